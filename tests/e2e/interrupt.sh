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
  for _ in $(seq 100); do
    [ "$(readlink "/proc/$checkerPid/exe")" = "$(readlink -f "$checker")" ] && return 0
    sleep 0.05
  done
  problem "the checker did not start"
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
  want="Maximum allowed swap memory space for a container: -1 KiB
INFO: Restarting containers that use swap memory of more than -1 KiB
Restart container $target ...
INFO: interrupted by SIGTERM; starting container $target again
Error: interrupted by SIGTERM
Number of restarted containers: 0
ERROR: interrupted by SIGTERM"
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
# The pause begins once the daemon has stopped the tenant.
for _ in $(seq 200); do
  [ "$(tenantState "$first")" = "STOPPED -" ] && break
  sleep 0.05
done
[ "$(tenantState "$first")" = "STOPPED -" ] || problem "$first was not stopped"
sleep 1
signalled=$(date +%s.%N)
kill -TERM "$checkerPid"
waitChecker "$signalled"
expectAfterwards "$first" "$second" "${before#* }" "$otherBefore"
[ "$(cat "$(troot "$first")/var/log/systemctl.log")" = "stop norvad" ] ||
  problem "$first's systemctl calls: $(tr '\n' '|' < "$(troot "$first")/var/log/systemctl.log")"
awk -v t="$took" 'BEGIN { exit !(t < 3) }' || problem "the pause was not cut short: $took s"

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
# The stop request follows the companion service's stop at once.
for _ in $(seq 200); do
  grep -q "stop norvad" "$(troot "$first")/var/log/systemctl.log" 2>/dev/null && break
  sleep 0.05
done
sleep 1
[ "$(tenantState "$first")" = "RUNNING ${before#* }" ] || problem "$first is not shutting down slowly: $(tenantState "$first")"
signalled=$(date +%s.%N)
kill -TERM "$checkerPid"
sleep 1
kill -TERM "$checkerPid" 2>/dev/null || problem "the checker ended before its clean-up"
waitChecker "$signalled"
expectAfterwards "$first" "$second" "${before#* }" "$otherBefore"
# The stop was not seen to end before the signal: norvad is started as well.
[ "$(cat "$(troot "$first")/var/log/systemctl.log")" = "stop norvad
start norvad" ] || problem "$first's systemctl calls: $(tr '\n' '|' < "$(troot "$first")/var/log/systemctl.log")"
awk -v t="$took" 'BEGIN { exit !(t >= 3) }' || problem "the clean-up did not wait for the stop: $took s"

[ "$failed" -eq 0 ] && echo "ok: both interruptions ended in order ($((SECONDS - started)) s in all)"
exit "$failed"
