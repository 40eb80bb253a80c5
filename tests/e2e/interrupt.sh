#!/bin/bash
# A real run of the shipped checker interrupted by SIGTERM, against a private
# LXD daemon with two real tenants: once during the pause between a tenant's
# stop and its start, once while the daemon is still stopping a tenant whose
# init takes a few seconds over its shutdown (with a second SIGTERM during
# the clean-up). Each time the tenant must be running again with its
# services, the other tenant untouched, the product server started again
# (the host's systemctl stand-in logs the calls), and the report and the exit
# status must say what happened.
#
#   interrupt.sh CHECKER LXD-SANDBOX
#
# Exits 77 (skipped) where LXD containers cannot run at all.
set -u

prefix=qscint
. "$(dirname "$0")/common.sh"

# Starts the checker in the host namespace; its PID is the sandbox's, which
# execs into it (so no shell function stands in between).
startChecker() {
  : > "$dir/host/systemctl.log"
  "$sandbox" host "$dir" "$checker" -mode container -max-cont -1 >"$work/out" 2>"$work/err" &
  checkerPid=$!
  local deadline=$((SECONDS + 120))
  while [ $SECONDS -lt $deadline ]; do
    [ "$(readlink "/proc/$checkerPid/exe")" = "$(readlink -f "$checker")" ] && return 0
    sleep 0.05
  done
  problem "the checker did not start within 2 minutes"
}

# Whether the checker's main thread waits in poll(2): its pause does, and it
# is the run's only such wait while a tenant is down (replies of the daemon
# are waited for in epoll and futexes, host commands come before the stop).
checkerPolls() {
  case $(checkerSleepsIn) in
    *poll_schedule_timeout* | *do_sys_poll*) return 0 ;;
  esac
  return 1
}

# Waits for the checker to end; sets status and the seconds since `since`.
waitChecker() {
  local since=$1
  wait "$checkerPid"
  status=$?
  checkerPid=""
  took=$(awk -v s="$since" -v e="$(date +%s.%N)" 'BEGIN { printf "%.1f", e - s }')
}

expectAfterwards() {
  local target=$1 other=$2 initBefore=$3 otherBefore=$4 want
  [ "$status" -eq 1 ] || problem "exit status $status, want 1"
  [ -s "$work/err" ] && problem "standard error not empty: $(cat "$work/err")"
  want="$(containerLimitLine -1)
$(containerPassHead -1)
Restart container $target ...
$(interruptedRestart "$target")"
  [ "$(cat "$work/out")" = "$want" ] || { problem "the report differs (- want, + got):"; diff <(echo "$want") "$work/out"; }
  [ "$(cat "$dir/host/systemctl.log")" = "stop quarnel-server.service
start quarnel-server.service" ] || problem "host systemctl calls: $(tr '\n' '|' < "$dir/host/systemctl.log")"
  sb ready "$dir" "$target" || problem "$target's services did not come back"
  local now
  now=$(tenantState "$target")
  [ "${now%% *}" = RUNNING ] || problem "$target is not running: $now"
  [ "${now#* }" != "$initBefore" ] || problem "$target was not restarted: init $initBefore still runs"
  [ "$(tenantState "$other")" = "$otherBefore" ] || problem "$other was touched: $(tenantState "$other")"
  [ -s "$(troot "$other")/var/log/systemctl.log" ] && problem "$other saw systemctl calls"
  echo "--- report (exit status $status, ended $took s after the signal):"
  cat "$work/out"
  echo "--- host systemctl: $(tr '\n' '|' < "$dir/host/systemctl.log")"
  echo "--- $target's systemctl: $(tr '\n' '|' < "$(troot "$target")/var/log/systemctl.log")"
  echo "--- $target: $(tenantState "$target") (was RUNNING $initBefore); $other: $(tenantState "$other")"
}

echo "--- sandbox in $dir"
started=$SECONDS
sb up "$dir" || exit 1
sb tenant-image "$dir" || exit 1
sb tenant "$dir" qscint-a || exit 1
sb tenant "$dir" qscint-b || exit 1
sb host "$dir" true || exit 1
echo "--- set up in $((SECONDS - started)) s"

# Both tenants are over the limit; the first one listed is attempted first.
waitForeignContainers
first=$(containerCgroups | grep '^qscint-' | head -1)
second=$(containerCgroups | grep '^qscint-' | sed -n 2p)

current="SIGTERM during the pause"
echo "=== $current"
: > "$(troot "$first")/var/log/systemctl.log"
before=$(tenantState "$first"); otherBefore=$(tenantState "$second")
startChecker
# The signal goes in once the run is in its pause: the tenant is down and the
# run waits in poll(2). Looked for, not waited out with a fixed sleep: on a
# busy machine the run gets there late and then has less of its 5 s left.
# `up` is the last moment the tenant was seen up: the pause began after it.
up=$EPOCHREALTIME
inPause=no
deadline=$((SECONDS + 300))
while [ $SECONDS -lt $deadline ] && checkerRuns; do
  t=$EPOCHREALTIME
  if hasCgroup "$first"; then
    up=$t
  elif checkerPolls && ! hasCgroup "$first"; then
    inPause=yes
    break
  fi
  sleep 0.02
done
if [ "$inPause" != yes ]; then
  problem "the run was not seen in its pause with $first down (within 5 minutes, while it ran)"
  kill -TERM "$checkerPid"
  waitChecker "$(date +%s.%N)"
else
  signalled=$(date +%s.%N)
  kill -TERM "$checkerPid"
  # Cut short, the pause ends at once and the tenant is started again well
  # before 5 s after it was last seen up; a pause waited out would end later.
  back=""
  deadline=$((SECONDS + 120))
  while [ $SECONDS -lt $deadline ]; do
    hasCgroup "$first" && { back=$EPOCHREALTIME; break; }
    sleep 0.02
  done
  waitChecker "$signalled"
  expectAfterwards "$first" "$second" "${before#* }" "$otherBefore"
  [ "$(cat "$(troot "$first")/var/log/systemctl.log")" = "stop norvad" ] ||
    problem "$first's systemctl calls: $(tr '\n' '|' < "$(troot "$first")/var/log/systemctl.log")"
  if [ -z "$back" ]; then
    problem "$first was not started again within 2 minutes of the signal"
  else
    down=$(awk -v u="$up" -v b="$back" 'BEGIN { printf "%.1f", b - u }')
    echo "--- $first was down for at most $down s"
    awk -v d="$down" 'BEGIN { exit !(d < 5) }' || problem "the pause was not cut short: $first was down for $down s"
  fi
fi

current="SIGTERM while the daemon stops a slow tenant, and again during the clean-up"
echo "=== $current"
# An init that takes 5 seconds over its shutdown.
cat > "$work/init" <<'INIT'
#!/bin/sh
trap 'sleep 5; kill -TERM -1 2>/dev/null; sleep 0.2; kill -KILL -1 2>/dev/null; exit 0' PWR TERM INT
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
mount -t tmpfs tmpfs /run 2>/dev/null || true
[ -x /etc/rc.local ] && /etc/rc.local </dev/null >/var/log/rc.local.log 2>&1
while :; do sleep 3600 & wait $!; done
INIT
sb lxc "$dir" file push --mode 0755 "$work/init" "$first/sbin/init" >/dev/null || problem "cannot install the slow init"
sb lxc "$dir" restart --force "$first" && sb ready "$dir" "$first" || problem "$first did not come back with the slow init"
: > "$(troot "$first")/var/log/systemctl.log"
before=$(tenantState "$first"); otherBefore=$(tenantState "$second")
startChecker
# The daemon's stop has reached the tenant once its init sleeps in its slow
# shutdown: the first signal goes in then, while the daemon waits on it.
shutdownBegan=""
deadline=$((SECONDS + 300))
while [ $SECONDS -lt $deadline ] && checkerRuns; do
  shutdownBegan=$(tenantProcessStart "$first" '^sleep 5 $')
  [ -n "$shutdownBegan" ] && break
  sleep 0.05
done
if [ -z "$shutdownBegan" ]; then
  problem "$first's slow shutdown was not seen to begin (within 5 minutes, while the run ran)"
  kill -TERM "$checkerPid"
  waitChecker "$(date +%s.%N)"
else
  signalled=$(date +%s.%N)
  kill -TERM "$checkerPid"
  kill -0 "${before#* }" 2>/dev/null || problem "$first's init ended before the signal: its shutdown was not slow"
  # The second signal once the clean-up has begun (the report says so), while
  # it waits for the slow stop to end.
  deadline=$((SECONDS + 120))
  while [ $SECONDS -lt $deadline ] && checkerRuns; do
    grep -qx "INFO: interrupted by SIGTERM; starting container $first again" "$work/out" && break
    sleep 0.05
  done
  checkerRuns && kill -TERM "$checkerPid" 2>/dev/null || problem "the checker ended before its clean-up"
  waitChecker "$signalled"
  endedAt=$(uptimeNow)
  expectAfterwards "$first" "$second" "${before#* }" "$otherBefore"
  # The stop was not seen to end before the signal: norvad is started as well.
  [ "$(cat "$(troot "$first")/var/log/systemctl.log")" = "stop norvad
start norvad" ] || problem "$first's systemctl calls: $(tr '\n' '|' < "$(troot "$first")/var/log/systemctl.log")"
  # The clean-up waited for the stop: the run ended after the init's 5 s.
  awk -v e="$endedAt" -v s="$shutdownBegan" 'BEGIN { exit !(e >= s + 4.95) }' ||
    problem "the clean-up did not wait for the stop: the run ended $(awk -v e="$endedAt" -v s="$shutdownBegan" 'BEGIN { printf "%.1f", e - s }') s after the slow shutdown began"
fi

[ "$failed" -eq 0 ] && echo "ok: both interruptions ended in order ($((SECONDS - started)) s in all)"
exit "$failed"
