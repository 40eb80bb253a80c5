#!/bin/bash
# Whole runs of the shipped checker, unchanged, on a host that moved to Incus:
# a private Incus daemon (the sandbox with QSC_DAEMON=incus), whose tenants
# hold real swap and real UDP sockets, and a private mount namespace that has
# /var/lib/incus and none of LXD's marks. Each case compares the whole report
# byte for byte, the exit status, the calls of the host's systemctl, and the
# tenants' state afterwards, as whole_runs.sh does for LXD.
#
#   incus_runs.sh CHECKER LXD-SANDBOX
#
# Exits 77 (skipped) where Incus is not installed or cannot run containers.
set -u

export QSC_DAEMON=incus
# Apart from the LXD tests' tenants: both daemons' containers have their
# cgroups in one namespace.
prefix=qscinc
. "$(dirname "$0")/common.sh"

big=qscinc-big      # the most swap
busy=qscinc-busy    # carries calls; over the socket limit
small=qscinc-small  # the least swap; the most sockets
tenants=("$big" "$busy" "$small")
declare -A swapMiB=([$big]=96 [$busy]=64 [$small]=16)
declare -A ports=([$big]=3 [$busy]=11 [$small]=12)

echo "--- Incus $(/usr/libexec/incus/incusd --version) sandbox in $dir"
started=$SECONDS
sb up "$dir" || exit 1
sb tenant-image "$dir" || exit 1
sb pool "$dir" tenants 256 || exit 1
for t in "${tenants[@]}"; do sb tenant "$dir" "$t" -s tenants --ports "${ports[$t]}" || exit 1; done
mkdir -p "$work"
sb host "$dir" true || exit 1
# 176 MiB of tenant swap in 192 MiB: 92 %, over the default limit of 80 %.
sb swap-on "$dir" 192 || exit 1
for t in "${tenants[@]}"; do prepare "$t" "${swapMiB[$t]}" 0 || exit 1; done
sb calls "$dir" "$busy" 2
busyDisk=$(diskUse "$busy")
echo "--- set up in $((SECONDS - started)) s"

# The system pass frees host swap from the largest tenant down; the
# per-container pass then finds a tenant carrying calls, which is declined.
begin "system mode: a tenant restarted and its swap freed, one declined with a call"
snapshot
read -r total used < <(hostSwap)
runChecker -verbose -max-cont 50000
expectStatus 0
expectSwapFreed 98304
expectReport <<EOF
Maximum allowed swap memory usage: 80.00%
Container=$big  Swap=98304 kiB
Container=$busy  Swap=65536 kiB
Container=$small  Swap=16384 kiB
$(systemPassReport "$big")
$(containerPassHead 50000)
Restart container $busy ...container can not be restarted. Active calls: 2, Used Disk Space: $busyDisk% 
Done
$(restartedCount 1)
EOF
expectHostCalls <<EOF
stop quarnel-server.service
start quarnel-server.service
EOF
expectRestarted "$big"
expectTenantCalls "$big" <<<"stop norvad"
expectUnchanged "$busy" "$small"
for t in "$busy" "$small"; do expectTenantCalls "$t" </dev/null; done
end

# In the order of their swap, as every pass goes.
begin "Asterisk restarted where it leaks sockets"
snapshot
runChecker -mode container -max-cont 1000000 -ast-restart -max-ast-ports 10
expectStatus 0
expectReport <<EOF
$(containerLimitLine 1000000)
$(containerPassHead 1000000)
$(restartedCount 0)
INFO: Restarting Asterisk services that have more than 10 UDP ports open.
Restart Asterisk in container $busy (11 ports open)...asterisk can not be restarted. Active calls: 2
Done
Restart Asterisk in container $small (12 ports open)...Done
Number of restarted Asterisk services: 2
EOF
expectHostCalls </dev/null
expectAsteriskRestarted "$small" 12
expectUnchanged "$big" "$busy"
for t in "$big" "$busy"; do expectTenantCalls "$t" </dev/null; done
end

# The host's systemctl stand-in restarts the sandbox's daemon for the guard's
# unit, as systemd does: the daemon goes and comes back, the tenants run on.
begin "Incus restarted over its memory limit"
snapshot
daemonBefore=$(cat "$dir/incus.pid")
runGuard
expectStatus 0
expectReport <<EOF
$(lxdGuardReport)Done
EOF
expectHostCalls <<EOF
stop quarnel-server.service
restart incus.service
start quarnel-server.service
EOF
daemonAfter=$(cat "$dir/incus.pid")
[ "$daemonAfter" != "$daemonBefore" ] || problem "the daemon was not restarted: still $daemonBefore"
serverPid=$(sb lxc "$dir" info | awk '$1 == "server_pid:" { print $2 }')
[ "$serverPid" = "$daemonAfter" ] || problem "the daemon answering is $serverPid, not the restarted $daemonAfter"
expectUnchanged "${tenants[@]}"
end

# Nothing names the socket: the marker says Incus, and its socket is found
# where the packaged daemon keeps it (the sandbox's, in the run's namespace).
# The dry run still asks every tenant over the socket.
begin "Incus detected with no socket given"
snapshot
QSC_HOST_SOCKET=default runChecker -dry-run -mode container -max-cont 10000
expectStatus 0
expectReport <<EOF
$(containerLimitLine 10000)
$(containerPassHead 10000)
Restart container $busy ...container can not be restarted. Active calls: 2, Used Disk Space: $busyDisk% 
Done
Restart container $small ...Done
$(restartedCount 2)
EOF
expectHostCalls </dev/null
expectUnchanged "${tenants[@]}"
for t in "${tenants[@]}"; do expectTenantCalls "$t" </dev/null; done
end

echo "$passed passed, $failedCases failed"
[ "$failed" -eq 0 ]
