#!/bin/bash
# Whole runs of the shipped checker, with its real wait limits, against a
# private LXD daemon whose tenants hang: one whose rasterisk never answers,
# one whose init ignores the stop signal, a daemon restarted while the run
# waits on a stop, and one whose ss and rasterisk write without end (the run
# must keep its memory small while they do). Each time the run must end, the other tenant must be
# restarted, the product server started again (the host's systemctl stand-in
# logs the calls), nothing the run started may be left running in a tenant,
# and the report and the exit status must say what happened.
#
#   hung_tenants.sh CHECKER LXD-SANDBOX
#
# With QSC_DAEMON=incus, against Incus's daemon, and only the first case:
# enough to show that the limits hold on that daemon too.
#
# Exits 77 (skipped) where LXD containers cannot run at all.
set -u

# Apart from the LXD tenants' names: both daemons' containers have their
# cgroups in one namespace.
prefix=qschung
[ "${QSC_DAEMON:-lxd}" = incus ] && prefix=qscinchung
. "$(dirname "$0")/common.sh"

startDaemon() {
  LXD_DIR="$dir/lxd" setsid lxd --group root --logfile "$dir/lxd.log" </dev/null >>"$dir/lxd.out" 2>&1 &
  echo $! > "$dir/lxd.pid"
  LXD_DIR="$dir/lxd" lxd waitready --timeout 60
}

startChecker() {
  : > "$dir/host/systemctl.log"
  for t in "$first" "$second"; do : > "$(troot "$t")/var/log/systemctl.log"; done
  began=$(date +%s.%N)
  "$sandbox" host "$dir" "$checker" -mode container -max-cont -1 >"$work/out" 2>"$work/err" &
  checkerPid=$!
}

# Waits for the checker to end; sets status, its end (seconds since boot in
# endedUp, since the epoch in endedAt) and took (seconds since its start).
waitChecker() {
  wait "$checkerPid"
  status=$?
  checkerPid=""
  endedUp=$(uptimeNow)
  endedAt=$(date +%s.%N)
  took=$(awk -v s="$began" -v e="$endedAt" 'BEGIN { printf "%.1f", e - s }')
}

expectCommon() {
  local want=$1
  [ "$status" -eq "$want" ] || problem "exit status $status, want $want"
  [ -s "$work/err" ] && problem "standard error not empty: $(cat "$work/err")"
  [ "$(cat "$dir/host/systemctl.log")" = "stop quarnel-server.service
start quarnel-server.service" ] || problem "host systemctl calls: $(tr '\n' '|' < "$dir/host/systemctl.log")"
}

# A tenant restarted by the run: running under a new init with its services.
expectRestarted() {
  local name=$1 initBefore=$2 now
  sb ready "$dir" "$name" || problem "$name's services did not come back"
  now=$(tenantState "$name")
  [ "${now%% *}" = RUNNING ] || problem "$name is not running: $now"
  [ "${now#* }" != "$initBefore" ] || problem "$name was not restarted: init $initBefore still runs"
}

show() {
  echo "--- report (exit status $status, the run took $took s):"
  cat "$work/out"
  echo "--- host systemctl: $(tr '\n' '|' < "$dir/host/systemctl.log")"
  for t in "$first" "$second"; do
    echo "--- $t: $(tenantState "$t"); systemctl: $(tr '\n' '|' < "$(troot "$t")/var/log/systemctl.log")"
  done
}

echo "--- sandbox in $dir"
started=$SECONDS
sb up "$dir" || exit 1
sb tenant-image "$dir" || exit 1
sb tenant "$dir" "$prefix-a" || exit 1
sb tenant "$dir" "$prefix-b" || exit 1
sb host "$dir" true || exit 1
echo "--- set up in $((SECONDS - started)) s"

# Both tenants are over the limit and attempted in the order listed: the
# first is restarted (the product server is stopped for it), the second hangs.
waitForeignContainers
first=$(containerCgroups | grep "^$prefix-" | head -1)
second=$(containerCgroups | grep "^$prefix-" | sed -n 2p)

current="a tenant whose rasterisk never answers"
echo "=== $current"
touch "$(troot "$second")/run/qsc/rasterisk-hangs"
firstBefore=$(tenantState "$first"); secondBefore=$(tenantState "$second")
startChecker
# The wait on the hung console is timed from its start, not from the run's:
# the first tenant's restart before it takes longer on a busy machine.
hangBegan=""
deadline=$((SECONDS + 300))
while [ $SECONDS -lt $deadline ] && [ -z "$hangBegan" ] && checkerRuns; do
  hangBegan=$(tenantProcessStart "$second" '^sleep 2147483 $')
  [ -n "$hangBegan" ] || sleep 0.2
done
waitChecker
expectCommon 1
expectReport <<EOF
$(containerLimitLine -1)
$(containerPassHead -1)
Restart container $first ...Done
Restart container $second ...Error: failed to get number of active calls. Error the command did not finish within 30 s
$(restartedCount 1)
ERROR: some containers were not restarted.
EOF
expectRestarted "$first" "${firstBefore#* }"
[ "$(tenantState "$second")" = "$secondBefore" ] || problem "$second was touched: $(tenantState "$second")"
[ -s "$(troot "$second")/var/log/systemctl.log" ] && problem "$second saw systemctl calls"
tenantCommands "$second" | grep -q 'sleep 2147483' && problem "the hung rasterisk still runs in $second"
if [ -z "$hangBegan" ]; then
  problem "the hung rasterisk was not seen in $second"
else
  hang=$(awk -v s="$hangBegan" -v e="$endedUp" 'BEGIN { printf "%.1f", e - s }')
  echo "--- the run ended $hang s after the hung rasterisk started"
  awk -v t="$took" -v h="$hang" 'BEGIN { exit !(t >= 30 && h < 60) }' ||
    problem "the run took $took s, and ended $hang s after the hung rasterisk started"
fi
show
rm -f "$(troot "$second")/run/qsc/rasterisk-hangs"

if [ "${QSC_DAEMON:-lxd}" = incus ]; then
  [ "$failed" -eq 0 ] && echo "ok: the hung tenant let the run end in order on Incus ($((SECONDS - started)) s in all)"
  exit "$failed"
fi

current="a tenant whose init ignores the stop signal"
echo "=== $current"
touch "$(troot "$second")/run/qsc/ignore-stop"
firstBefore=$(tenantState "$first"); secondBefore=$(tenantState "$second")
startChecker
waitChecker
expectCommon 0
expectReport <<EOF
$(containerLimitLine -1)
$(containerPassHead -1)
Restart container $first ...Done
Restart container $second ...
failed to stop container. Error: error while stopping container: Failed shutting down instance, status is "Running": shutting down the container failed.
Trying to stop it forcibly.Done
$(restartedCount 2)
EOF
expectRestarted "$first" "${firstBefore#* }"
expectRestarted "$second" "${secondBefore#* }"
[ "$(cat "$(troot "$second")/var/log/systemctl.log")" = "stop norvad" ] ||
  problem "$second's systemctl calls: $(tr '\n' '|' < "$(troot "$second")/var/log/systemctl.log")"
# The stop's limit is timed from the stop request, which follows the
# companion service's stop at once, not from the run's start: from the time
# that line was written to the tenant's log (its last change).
stopAsked=$(stat -c %.9Y "$(troot "$second")/var/log/systemctl.log")
sinceStop=$(awk -v s="$stopAsked" -v e="$endedAt" 'BEGIN { printf "%.1f", e - s }')
echo "--- the run ended $sinceStop s after the companion service's stop in $second"
awk -v t="$took" -v d="$sinceStop" 'BEGIN { exit !(t >= 180 && d < 240) }' ||
  problem "the run took $took s, and ended $sinceStop s after the companion service's stop in $second"
show

current="the daemon restarted while the run waits on a stop"
echo "=== $current"
touch "$(troot "$second")/run/qsc/ignore-stop"
firstBefore=$(tenantState "$first"); secondBefore=$(tenantState "$second")
startChecker
# The daemon goes once the run waits on the second tenant's stop: after the
# companion service's stop there (the first tenant's restart is over by
# then), the daemon has a stop operation running and the run sleeps on its
# end in epoll with the event stream its only connection (a request to the
# daemon holds one of its own besides). Looked for, not waited out with a
# fixed sleep.
checkerSockets() { ls -l "/proc/$checkerPid/fd" 2>/dev/null | grep -c 'socket:'; }
waiting=no
deadline=$((SECONDS + 300))
while [ $SECONDS -lt $deadline ] && checkerRuns; do
  if grep -q "stop norvad" "$(troot "$second")/var/log/systemctl.log" 2>/dev/null &&
     sb lxc "$dir" operation list --format csv 2>/dev/null | grep -q ',Stopping instance,RUNNING,'; then
    if [ "$(checkerSockets)" -eq 1 ]; then
      case $(checkerSleepsIn) in *epoll*) waiting=yes; break ;; esac
    fi
  fi
  sleep 0.1
done
[ "$waiting" = yes ] || problem "the run was not seen waiting on $second's stop (within 5 minutes, while it ran)"
[ "$(tenantState "$second")" = "$secondBefore" ] || problem "$second is not waiting on its stop: $(tenantState "$second")"
daemon=$(cat "$dir/lxd.pid")
# A snap refresh stops the daemon, which leaves its containers running, and
# kills it if it does not go in time.
kill -TERM "$daemon"
for _ in $(seq 50); do kill -0 "$daemon" 2>/dev/null || break; sleep 0.1; done
kill -KILL "$daemon" 2>/dev/null
while kill -0 "$daemon" 2>/dev/null; do sleep 0.1; done
sleep 2
startDaemon || problem "the daemon did not start again"
waitChecker
expectCommon 0
# The stop the restarted daemon forgot is sent again, for what is left of
# its limit, and fails as the daemon gives up on the hung init.
expectReport <<EOF
$(containerLimitLine -1)
$(containerPassHead -1)
Restart container $first ...Done
Restart container $second ...
failed to stop container. Error: error while stopping container: Failed shutting down instance, status is "Running": shutting down the container failed.
Trying to stop it forcibly.Done
$(restartedCount 2)
EOF
expectRestarted "$first" "${firstBefore#* }"
expectRestarted "$second" "${secondBefore#* }"
show

current="a tenant whose ss and rasterisk write without end"
echo "=== $current"
# Ahead of the real ones in the PATH the daemon gives a command.
printf '%s\n' '#!/bin/sh' \
  "exec yes 'UNCONN 0      0      0.0.0.0:5060      0.0.0.0:*    users:((\"asterisk\",pid=1,fd=3))'" > "$work/flood"
sb lxc "$dir" file push --create-dirs --mode 0755 "$work/flood" "$second/usr/local/bin/ss" ||
  problem "cannot put the flooding ss into $second"
sb lxc "$dir" file push --create-dirs --mode 0755 "$work/flood" "$second/usr/local/sbin/rasterisk" ||
  problem "cannot put the flooding rasterisk into $second"
firstBefore=$(tenantState "$first"); secondBefore=$(tenantState "$second")
: > "$dir/host/systemctl.log"
began=$(date +%s.%N)
"$sandbox" host "$dir" "$checker" -mode container -max-cont -1 -ast-restart -dry-run >"$work/out" 2>"$work/err" &
checkerPid=$!
# The peak is the kernel's own (VmHWM), read from outside while the run
# lasts: the last read before its end holds the peak of all but its last
# instants, which only print the report's end.
peak=0 locked=0
while checkerRuns; do
  while read -r key value _; do
    case $key in
      VmHWM:) [ "$value" -gt "$peak" ] && peak=$value ;;
      VmLck:) [ "$value" -gt "$locked" ] && locked=$value ;;
    esac
  done < "/proc/$checkerPid/status" 2>/dev/null
  sleep 0.2
done
waitChecker
[ "$status" -eq 1 ] || problem "exit status $status, want 1"
[ -s "$work/err" ] && problem "standard error not empty: $(cat "$work/err")"
[ -s "$dir/host/systemctl.log" ] && problem "host systemctl calls in a dry run: $(tr '\n' '|' < "$dir/host/systemctl.log")"
expectReport <<EOF
$(containerLimitLine -1)
WARNING: Failed to get the Asterisk open ports for container '$second'. Error the command did not finish within 30 s$(containerPassHead -1)
Restart container $first ...Done
Restart container $second ...Error: failed to get number of active calls. Error failed to read standard output: more than 1 MiB of output, the limit of what is kept
$(restartedCount 1)
INFO: Restarting Asterisk services that have more than 200 UDP ports open.
Number of restarted Asterisk services: 0
ERROR: some containers were not restarted.
EOF
[ "$(tenantState "$first")" = "$firstBefore" ] || problem "$first was touched: $(tenantState "$first")"
[ "$(tenantState "$second")" = "$secondBefore" ] || problem "$second was touched: $(tenantState "$second")"
tenantCommands "$second" | grep -q '^yes ' && problem "a flooding command still runs in $second"
echo "--- the run took $took s; its peak RSS was $peak KiB, its locked memory at most $locked KiB"
[ "$peak" -gt 0 ] && [ "$peak" -lt 8192 ] || problem "peak RSS $peak KiB, want under 8 MiB"
show
sb lxc "$dir" exec "$second" -- rm -f /usr/local/bin/ss /usr/local/sbin/rasterisk

[ "$failed" -eq 0 ] && echo "ok: every hung tenant let the run end in order ($((SECONDS - started)) s in all)"
exit "$failed"
