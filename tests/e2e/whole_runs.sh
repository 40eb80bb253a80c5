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

prefix=qsce2e
. "$(dirname "$0")/common.sh"

big=qsce2e-big      # the most swap; a few sockets
busy=qsce2e-busy    # carries calls; over the socket limit
full=qsce2e-full    # its root file system is full
small=qsce2e-small  # the least swap; the most sockets
tenants=("$big" "$busy" "$full" "$small")
declare -A swapMiB=([$big]=96 [$busy]=64 [$full]=32 [$small]=16)
declare -A ports=([$big]=3 [$busy]=11 [$full]=0 [$small]=12)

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
$(containerPassHead 100000)
$(restartedCount 0)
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
$(restartedCount 3)
$(containerPassHead 100000)
$(restartedCount 0)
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
expectSwapFreed 98304
expectReport <<EOF
Maximum allowed swap memory usage: 80.00%
Container=$big  Swap=98304 kiB
Container=$busy  Swap=65536 kiB
Container=$full  Swap=32768 kiB
Container=$small  Swap=16384 kiB
$(systemPassReport "$big")
$(containerPassHead 100000)
$(restartedCount 0)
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
prepare "$big" 96 0 || exit 1
snapshot
runChecker -mode container -max-cont 20000
expectStatus 0
expectReport <<EOF
$(containerLimitLine 20000)
$(containerPassHead 20000)
Restart container $big ...Done
Restart container $busy ...container can not be restarted. Active calls: 2, Used Disk Space: $busyDisk% 
Done
Restart container $full ...container can not be restarted. Active calls: 0, Used Disk Space: 100% 
Done
$(restartedCount 3)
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
$(containerLimitLine 20000)
$(containerPassHead 20000)
Restart container $busy ...Error: failed to get number of active calls. Command returned non-zero exit code: 4
Restart container $full ...container can not be restarted. Active calls: 0, Used Disk Space: 100% 
Done
$(restartedCount 1)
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
$(containerLimitLine 40000)
$(containerPassHead 40000)
Restart container $busy ...Done
$(restartedCount 1)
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
prepare "$busy" 0 2 || exit 1
snapshot
runChecker -mode container -max-cont 1000000 -ast-restart -max-ast-ports 10
expectStatus 0
expectReport <<EOF
$(containerLimitLine 1000000)
$(containerPassHead 1000000)
$(restartedCount 0)
INFO: Restarting Asterisk services that have more than 10 UDP ports open.
Restart Asterisk in container $small (12 ports open)...Done
Restart Asterisk in container $busy (11 ports open)...asterisk can not be restarted. Active calls: 2
Done
Number of restarted Asterisk services: 2
EOF
expectHostCalls </dev/null
expectAsteriskRestarted "$small" 12
expectUnchanged $big $busy $full
for t in $big $busy $full; do expectTenantCalls "$t" </dev/null; done
end

# The snap's daemon is reloaded when it holds more memory than allowed.
begin "LXD reloaded over its memory limit"
snapshot
runGuard
expectStatus 0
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
QSC_HOST_LAYOUT=debian runGuard
expectStatus 0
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
$(containerLimitLine 10000)
$(containerPassHead 10000)
Restart container $full ...container can not be restarted. Active calls: 0, Used Disk Space: 100% 
Done
Restart container $small ...Done
$(restartedCount 2)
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

echo "$passed passed, $failedCases failed"
[ "$failed" -eq 0 ]
