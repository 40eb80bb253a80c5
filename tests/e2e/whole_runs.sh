#!/bin/bash
# Whole runs of the shipped checker, unchanged, against a private LXD daemon
# whose tenants hold real swap, real UDP sockets and a real (full) disk. Each
# case compares the whole report byte for byte, the exit status, the calls of
# the host's systemctl, and the tenants' state afterwards. Figures that the
# host decides (swap totals, the daemon's memory) are read from the report,
# checked against the host's own files, and put into the expected text.
#
#   whole_runs.sh CHECKER LXD-SANDBOX
#
# Exits 77 (skipped) where LXD containers cannot run at all.
set -u

checker=$1
sandbox=$2

if ! why=$("$sandbox" can-run); then
  echo "SKIP: $why"
  exit 77
fi

dir=$("$sandbox" claim /tmp/qsce2e $$) || exit 1
work="$dir/case"

# Tear-down runs on every way out, and must leave nothing of the sandbox.
tearDown() {
  local daemon left=""
  daemon=$(cat "$dir/lxd.pid" 2>/dev/null)
  "$sandbox" down "$dir"
  awk -v f="$dir/" 'index($1, f) == 1 { found = 1 } END { exit !found }' /proc/swaps && left+=" swap"
  awk -v d="$dir" 'index($2, d) == 1 { found = 1 } END { exit !found }' /proc/self/mounts && left+=" mounts"
  [ -e "$dir" ] && left+=" directory"
  containerCgroups | grep -q "^qsce2e-" && left+=" containers"
  [ -n "$daemon" ] && kill -0 "$daemon" 2>/dev/null && left+=" daemon"
  if [ -n "$left" ]; then
    echo "FAIL: the sandbox left behind:$left"
    exit 1
  fi
}
trap tearDown EXIT
trap 'exit 130' INT TERM HUP

big=qsce2e-big      # the most swap; a few sockets
busy=qsce2e-busy    # carries calls; over the socket limit
full=qsce2e-full    # its root file system is full
small=qsce2e-small  # the least swap; the most sockets
tenants=("$big" "$busy" "$full" "$small")
declare -A swapMiB=([$big]=96 [$busy]=64 [$full]=32 [$small]=16)
declare -A ports=([$big]=3 [$busy]=11 [$full]=0 [$small]=12)

sb() { "$sandbox" "$@"; }
# A tenant's files as its processes see them, reached from the host.
troot() { sb root "$dir" "$1"; }

passed=0
failed=0
current=""
caseFailed=0

problem() {
  echo "FAIL [$current]: $*"
  caseFailed=1
}

begin() {
  current=$1
  caseFailed=0
  started=$SECONDS
  echo "=== $current"
  waitForeignContainers
  mkdir -p "$work"
  rm -f "$dir"/host/fail.*
  : > "$dir/host/systemctl.log"
  local root
  for t in "${tenants[@]}"; do
    root=$(troot "$t" 2>/dev/null) || continue
    : > "$root/var/log/systemctl.log" 2>/dev/null
    rm -f "$root/run/qsc/rasterisk-status"
  done
}

end() {
  if [ "$caseFailed" -eq 0 ]; then
    echo "ok: $current ($((SECONDS - started)) s)"
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
  fi
}

prefix=qsce2e
. "$(dirname "$0")/host_containers.sh"

# Runs the checker where the host looks like a snap LXD host with systemd.
runChecker() {
  sb host "$dir" "$checker" "$@" >"$work/out" 2>"$work/err"
  status=$?
}

expectStatus() {
  [ "$status" -eq "$1" ] || problem "exit status $status, want $1"
  [ -s "$work/err" ] && problem "standard error not empty: $(cat "$work/err")"
}

# Compares the whole report with the expected text on standard input.
expectReport() {
  cat > "$work/want"
  if ! diff -u "$work/want" "$work/out" > "$work/diff"; then
    problem "the report differs (- want, + got):"
    cat "$work/diff"
  fi
}

# The host systemctl's calls, one per line, in order.
expectHostCalls() {
  cat > "$work/want.calls"
  if ! diff -u "$work/want.calls" "$dir/host/systemctl.log" > "$work/diff"; then
    problem "the host's systemctl calls differ (- want, + got):"
    cat "$work/diff"
  fi
}

expectTenantCalls() {
  local name=$1 want got
  want=$(cat)
  got=$(cat "$(troot "$name")/var/log/systemctl.log")
  [ "$got" = "$want" ] || problem "systemctl calls inside $name: got '${got//$'\n'/|}', want '${want//$'\n'/|}'"
}

# state NAME: "name status initpid asteriskpid swapKiB calls udpSockets"
declare -A before
snapshot() {
  local line
  while read -r line; do before[${line%% *}]=$line; done < <(sb state "$dir" "${tenants[@]}")
}

field() { echo "$1" | cut -d' ' -f"$2"; }

expectUnchanged() {
  local line
  while read -r line; do
    [ "$line" = "${before[${line%% *}]}" ] || problem "${line%% *} changed: was '${before[${line%% *}]}', is '$line'"
  done < <(sb state "$dir" "$@")
}

# A restarted tenant runs again under a new init, with its services up and
# nothing in swap.
expectRestarted() {
  local name=$1 now
  sb ready "$dir" "$name" || problem "$name has not come back"
  now=$(sb state "$dir" "$name")
  [ "$(field "$now" 2)" = RUNNING ] || problem "$name is not running: $now"
  [ "$(field "$now" 3)" != "$(field "${before[$name]}" 3)" ] || problem "$name has its old init PID: $now"
  [ "$(field "$now" 4)" != "$(field "${before[$name]}" 4)" ] || problem "$name has its old asterisk: $now"
  [ "$(field "$now" 5)" -eq 0 ] || problem "$name still has swap: $now"
}

# Puts a tenant into the given state: running, SWAP MiB in swap, CALLS calls.
prepare() {
  local name=$1 mib=$2 calls=$3 now
  now=$(sb state "$dir" "$name")
  if [ "$(field "$now" 2)" != RUNNING ]; then
    sb lxc "$dir" start "$name" 2>/dev/null
    sb ready "$dir" "$name"
    now=$(sb state "$dir" "$name")
  fi
  [ "$(field "$now" 5)" -eq $((mib * 1024)) ] || sb hog "$dir" "$name" "$mib"
  sb calls "$dir" "$name" "$calls"
}

# Host swap in KiB as /proc/meminfo gives it: "total used".
hostSwap() {
  awk '$1 == "SwapTotal:" { t = $2 } $1 == "SwapFree:" { f = $2 } END { print t, t - f }' /proc/meminfo
}

# The figures of the report's "The WHICH status" line: "total used".
reportedSwap() {
  sed -n "s/^The $1 status: Total=\([0-9]*\) KiB, Used=\([0-9]*\) KiB, .*/\1 \2/p" "$work/out" | head -1
}

statusLine() {
  awk -v w="$1" -v t="$2" -v u="$3" 'BEGIN {
    r = t == 0 ? 0 : u / t * 100
    printf "The %s status: Total=%d KiB, Used=%d KiB, Usage ratio=%.2f%%\n", w, t, u, r }'
}

toBeFreed() {
  awk -v m="$1" -v t="$2" -v u="$3" 'BEGIN { printf "%d\n", int(u - m / 100 * t) }'
}

# Host swap moves by a few pages on its own (swap cache, other processes).
expectNear() {
  local what=$1 got=$2 want=$3 slack=$4
  if [ -z "$got" ] || [ $((got > want ? got - want : want - got)) -gt "$slack" ]; then
    problem "$what: got ${got:-nothing}, want $want (within $slack)"
  fi
}

diskUse() {
  sb lxc "$dir" exec "$1" -- df / | awk 'NR == 2 { sub(/%$/, "", $5); print $5 }'
}

serverRss() {
  local pid
  pid=$(sb lxc "$dir" info | awk '$1 == "server_pid:" { print $2 }')
  awk '$1 == "VmRSS:" { print $2 }' "/proc/$pid/status"
}

echo "--- sandbox in $dir"
started=$SECONDS
sb up "$dir" || exit 1
sb tenant-image "$dir" || exit 1
sb pool "$dir" tenants 256 || exit 1
sb pool "$dir" full 24 || exit 1
for t in $big $busy $small; do sb tenant "$dir" "$t" -s tenants --ports "${ports[$t]}" || exit 1; done
sb tenant "$dir" "$full" -s full --ports "${ports[$full]}" || exit 1
sb fill-pool "$dir" full
[ "$(diskUse "$full")" = 100 ] || { echo "the full tenant's disk is not full"; exit 1; }
mkdir -p "$work"
sb host "$dir" true || exit 1
echo "--- set up in $((SECONDS - started)) s"

# A host without swap has nothing to free.
begin "a host without swap"
if [ "$(wc -l < /proc/swaps)" -gt 1 ]; then
  echo "skipped: this host has swap of its own"
else
  runChecker
  expectStatus 0
  expectReport <<EOF
Maximum allowed swap memory usage: 80.00%
INFO: Restarting containers until swap usage will be 80.00%
The current status: Total=0 KiB, Used=0 KiB, Usage ratio=0.00%
No need to free the swap memory.
INFO: Restarting containers that use swap memory of more than 100000 KiB
Number of restarted containers: 0
EOF
  expectHostCalls </dev/null
fi
end

echo "--- swap on, tenants put into swap"
# 208 MiB of tenant swap in 240 MiB: 87 %, over the default limit of 80 %.
sb swap-on "$dir" 240 || exit 1
for t in "${tenants[@]}"; do prepare "$t" "${swapMiB[$t]}" 0 || exit 1; done
sb calls "$dir" "$busy" 2
busyDisk=$(diskUse "$busy")

# A dry run walks every pass as if each restart succeeded, and changes nothing.
begin "dry run with every pass"
snapshot
read -r total used < <(hostSwap)
rss=$(serverRss)
runChecker -verbose -dry-run -max-total 10 -ast-restart -max-ast-ports 10 -lxd-restart -max-lxd-ram 1
expectStatus 0
read -r gotTotal gotUsed < <(reportedSwap current)
expectNear "reported swap total" "$gotTotal" "$total" 0
expectNear "reported swap used" "$gotUsed" "$used" 1024
gotRss=$(sed -n 's/^INFO: The LXD service uses \([0-9]*\) KiB of RSS memory.*/\1/p' "$work/out")
expectNear "the daemon's RSS" "$gotRss" "$rss" $((rss / 2))
expectReport <<EOF
Maximum allowed swap memory usage: 10.00%
Container=$big  Swap=98304 kiB
Container=$busy  Swap=65536 kiB
Container=$full  Swap=32768 kiB
Container=$small  Swap=16384 kiB
INFO: Restarting containers until swap usage will be 10.00%
$(statusLine current "$gotTotal" "$gotUsed")
To be freed: $(toBeFreed 10 "$gotTotal" "$gotUsed") KiB
Restart container $big ...Done
Restart container $busy ...container can not be restarted. Active calls: 2, Used Disk Space: $busyDisk% 
Done
Restart container $full ...container can not be restarted. Active calls: 0, Used Disk Space: 100% 
Done
Number of restarted containers: 3
INFO: Restarting containers that use swap memory of more than 100000 KiB
Number of restarted containers: 0
INFO: Restarting Asterisk services that have more than 10 UDP ports open.
Restart Asterisk in container $small (12 ports open)...Done
Number of restarted Asterisk services: 1
INFO: The LXD service uses $gotRss KiB of RSS memory. It is more than the configured limit of 1 KiB. Restarting of LXD...Done
EOF
expectHostCalls </dev/null
expectUnchanged "${tenants[@]}"
for t in "${tenants[@]}"; do expectTenantCalls "$t" </dev/null; done
end

# The default run frees host swap from the largest tenant down until the
# usage falls under 80 %.
begin "system mode brings host swap under the limit"
snapshot
read -r total used < <(hostSwap)
runChecker -verbose
expectStatus 0
read -r gotTotal gotUsed < <(reportedSwap current)
read -r finalTotal finalUsed < <(reportedSwap final)
expectNear "reported swap total" "$gotTotal" "$total" 0
expectNear "reported swap used" "$gotUsed" "$used" 1024
expectNear "swap used after the restart" "$finalUsed" $((gotUsed - 98304)) 1024
[ "$(toBeFreed 80 "$gotTotal" "$gotUsed")" -gt 0 ] || problem "the tenants' swap is not over 80 % of the host's"
expectReport <<EOF
Maximum allowed swap memory usage: 80.00%
Container=$big  Swap=98304 kiB
Container=$busy  Swap=65536 kiB
Container=$full  Swap=32768 kiB
Container=$small  Swap=16384 kiB
INFO: Restarting containers until swap usage will be 80.00%
$(statusLine current "$gotTotal" "$gotUsed")
To be freed: $(toBeFreed 80 "$gotTotal" "$gotUsed") KiB
Restart container $big ...Done
Number of restarted containers: 1
$(statusLine final "$finalTotal" "$finalUsed")
INFO: Restarting containers that use swap memory of more than 100000 KiB
Number of restarted containers: 0
EOF
expectHostCalls <<EOF
stop quarnel-server.service
start quarnel-server.service
EOF
expectRestarted "$big"
expectTenantCalls "$big" <<<"stop norvad"
expectUnchanged $busy $full $small
end

# The container mode restarts every tenant over the per-container limit,
# except those with calls or a full disk, which count as handled.
begin "container mode with a per-container limit"
prepare "$big" 96 0
snapshot
runChecker -mode container -max-cont 20000
expectStatus 0
expectReport <<EOF
Maximum allowed swap memory space for a container: 20000 KiB
INFO: Restarting containers that use swap memory of more than 20000 KiB
Restart container $big ...Done
Restart container $busy ...container can not be restarted. Active calls: 2, Used Disk Space: $busyDisk% 
Done
Restart container $full ...container can not be restarted. Active calls: 0, Used Disk Space: 100% 
Done
Number of restarted containers: 3
EOF
expectHostCalls <<EOF
stop quarnel-server.service
start quarnel-server.service
EOF
expectRestarted "$big"
expectTenantCalls "$big" <<<"stop norvad"
expectUnchanged $busy $full $small
for t in $busy $full $small; do expectTenantCalls "$t" </dev/null; done
end

# A tenant whose call count cannot be read is not restarted, and the run says so.
begin "a tenant that cannot be measured"
echo 4 > "$(troot "$busy")/run/qsc/rasterisk-status"
snapshot
runChecker -mode container -max-cont 20000
expectStatus 1
expectReport <<EOF
Maximum allowed swap memory space for a container: 20000 KiB
INFO: Restarting containers that use swap memory of more than 20000 KiB
Restart container $busy ...Error: failed to get number of active calls. Command returned non-zero exit code: 4
Restart container $full ...container can not be restarted. Active calls: 0, Used Disk Space: 100% 
Done
Number of restarted containers: 1
ERROR: some containers were not restarted.
EOF
expectHostCalls </dev/null
expectUnchanged "${tenants[@]}"
end

# -force restarts the tenant that was declined for its calls.
begin "force restarts a tenant with calls"
snapshot
runChecker -mode container -max-cont 40000 -force
expectStatus 0
expectReport <<EOF
Maximum allowed swap memory space for a container: 40000 KiB
INFO: Restarting containers that use swap memory of more than 40000 KiB
Restart container $busy ...Done
Number of restarted containers: 1
EOF
expectHostCalls <<EOF
stop quarnel-server.service
start quarnel-server.service
EOF
expectRestarted "$busy"
expectTenantCalls "$busy" <<<"stop norvad"
[ "$(field "$(sb state "$dir" "$busy")" 6)" = 0 ] || problem "$busy still reports calls after its restart"
expectUnchanged $big $full $small
end

# Asterisk is restarted where it holds more UDP sockets than allowed, unless
# it carries calls; the product server is left alone.
begin "Asterisk restarted where it leaks sockets"
prepare "$busy" 0 2
snapshot
runChecker -mode container -max-cont 1000000 -ast-restart -max-ast-ports 10
expectStatus 0
expectReport <<EOF
Maximum allowed swap memory space for a container: 1000000 KiB
INFO: Restarting containers that use swap memory of more than 1000000 KiB
Number of restarted containers: 0
INFO: Restarting Asterisk services that have more than 10 UDP ports open.
Restart Asterisk in container $small (12 ports open)...Done
Restart Asterisk in container $busy (11 ports open)...asterisk can not be restarted. Active calls: 2
Done
Number of restarted Asterisk services: 2
EOF
expectHostCalls </dev/null
now=$(sb state "$dir" "$small")
[ "$(field "$now" 3)" = "$(field "${before[$small]}" 3)" ] || problem "$small was restarted as a whole: $now"
[ "$(field "$now" 4)" != "$(field "${before[$small]}" 4)" ] || problem "$small has its old asterisk: $now"
[ "$(field "$now" 7)" = 12 ] || problem "$small's new asterisk does not hold its sockets: $now"
expectTenantCalls "$small" <<<"restart asterisk"
expectUnchanged $big $busy $full
for t in $big $busy $full; do expectTenantCalls "$t" </dev/null; done
end

lxdGuardReport() {
  cat <<EOF
Maximum allowed swap memory space for a container: 1000000 KiB
INFO: Restarting containers that use swap memory of more than 1000000 KiB
Number of restarted containers: 0
INFO: The LXD service uses $gotRss KiB of RSS memory. It is more than the configured limit of 1 KiB. Restarting of LXD...
EOF
}

# The snap's daemon is reloaded when it holds more memory than allowed.
begin "LXD reloaded over its memory limit"
snapshot
rss=$(serverRss)
runChecker -mode container -max-cont 1000000 -lxd-restart -max-lxd-ram 1
expectStatus 0
gotRss=$(sed -n 's/^INFO: The LXD service uses \([0-9]*\) KiB of RSS memory.*/\1/p' "$work/out")
expectNear "the daemon's RSS" "$gotRss" "$rss" $((rss / 2))
expectReport <<EOF
$(lxdGuardReport)Done
EOF
expectHostCalls <<EOF
stop quarnel-server.service
reload snap.lxd.daemon.service
start quarnel-server.service
EOF
expectUnchanged "${tenants[@]}"
end

# Debian's own LXD (no snap, /var/lib/lxd) is restarted through its unit.
begin "Debian's LXD restarted over its memory limit"
snapshot
rss=$(serverRss)
QSC_HOST_LAYOUT=debian runChecker -mode container -max-cont 1000000 -lxd-restart -max-lxd-ram 1
expectStatus 0
gotRss=$(sed -n 's/^INFO: The LXD service uses \([0-9]*\) KiB of RSS memory.*/\1/p' "$work/out")
expectNear "the daemon's RSS" "$gotRss" "$rss" $((rss / 2))
expectReport <<EOF
$(lxdGuardReport)Done
EOF
expectHostCalls <<EOF
stop quarnel-server.service
restart lxd.service
start quarnel-server.service
EOF
expectUnchanged "${tenants[@]}"
end

# Its containers are found under the same cgroup names as the snap's.
begin "Debian's LXD: tenants found and measured"
snapshot
# By now only these two hold swap.
QSC_HOST_LAYOUT=debian runChecker -dry-run -mode container -max-cont 10000
expectStatus 0
expectReport <<EOF
Maximum allowed swap memory space for a container: 10000 KiB
INFO: Restarting containers that use swap memory of more than 10000 KiB
Restart container $full ...container can not be restarted. Active calls: 0, Used Disk Space: 100% 
Done
Restart container $small ...Done
Number of restarted containers: 2
EOF
expectHostCalls </dev/null
expectUnchanged "${tenants[@]}"
end

begin "a failed LXD reload fails the run"
echo 3 > "$dir/host/fail.reload.snap.lxd.daemon.service"
runChecker -mode container -max-cont 1000000 -lxd-restart -max-lxd-ram 1
expectStatus 1
gotRss=$(sed -n 's/^INFO: The LXD service uses \([0-9]*\) KiB of RSS memory.*/\1/p' "$work/out")
expectReport <<EOF
$(lxdGuardReport)
ERROR: Failed to restart LXD service snap.lxd.daemon.service. Error: exit status 3. Output: Job for snap.lxd.daemon.service failed because the control process exited with error code.

ERROR: LXD restart failed
EOF
expectHostCalls <<EOF
stop quarnel-server.service
reload snap.lxd.daemon.service
start quarnel-server.service
EOF
end

begin "a product server that does not start again fails the run"
echo 5 > "$dir/host/fail.start.quarnel-server.service"
runChecker -mode container -max-cont 1000000 -lxd-restart -max-lxd-ram 1
expectStatus 1
gotRss=$(sed -n 's/^INFO: The LXD service uses \([0-9]*\) KiB of RSS memory.*/\1/p' "$work/out")
expectReport <<EOF
$(lxdGuardReport)Done

ERROR: Failed to start the quarnel-server service. Error: exit status 5. Output: Job for quarnel-server.service failed because the control process exited with error code.
EOF
expectHostCalls <<EOF
stop quarnel-server.service
reload snap.lxd.daemon.service
start quarnel-server.service
EOF
# Kept on the run's record for the recovery after it (the sandbox keeps
# records across runs); cleared, so that the next case's run recovers nothing.
grep -qx "stopped quarnel-server.service" "$dir"/host/state/run-*[0-9] || problem "the server is not on the run's record"
rm -f "$dir"/host/state/*
end

begin "a host without LXD's marks"
snapshot
QSC_HOST_LAYOUT=none runChecker -verbose
expectStatus 1
expectReport <<EOF
Maximum allowed swap memory usage: 80.00%
ERROR: LXD is not detected.
EOF
expectHostCalls </dev/null
expectUnchanged "${tenants[@]}"
end

begin "the LXD daemon stopped before the run"
LXD_DIR="$dir/lxd" timeout 120 lxd shutdown >/dev/null 2>&1 || problem "the sandbox daemon did not shut down"
runChecker -verbose
expectStatus 1
if ! grep -qx 'ERROR: failed to connect to LXD: .\+' "$work/out" || [ "$(wc -l < "$work/out")" -ne 1 ]; then
  problem "the report is not the one connection error line:"
  cat "$work/out"
fi
expectHostCalls </dev/null
end

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
