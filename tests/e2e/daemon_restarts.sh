#!/bin/bash
# Whole runs of the shipped checker against a private LXD daemon that is
# killed (SIGKILL, as a crash or a refresh that does not wait) while the run
# waits on a tenant's start, and while it waits on the tenant's clean stop,
# and started again. Each time the tenant must run at the end, restarted
# cleanly, and the report must say "Done".
#
#   daemon_restarts.sh CHECKER LXD-SANDBOX
#
# Exits 77 (skipped) where LXD containers cannot run at all.
set -u

prefix=qscrestart
. "$(dirname "$0")/common.sh"

echo "--- sandbox in $dir"
began=$SECONDS
sb up "$dir" || exit 1
sb tenant-image "$dir" || exit 1
sb tenant "$dir" "$prefix-a" || exit 1
sb host "$dir" true || exit 1
echo "--- set up in $((SECONDS - began)) s"
waitForeignContainers
tenant=$prefix-a
tenants=("$tenant")

# Holds the tenant's start in LXD's pre-start hook while DIR/hold-start
# exists, with its PID in DIR/in-start meanwhile; fails the start when
# DIR/fail-start exists.
cat > "$dir/start-hook" <<EOF
#!/bin/sh
echo \$\$ > "$dir/in-start"
while [ -e "$dir/hold-start" ]; do sleep 0.1; done
[ ! -e "$dir/fail-start" ]
EOF
chmod 755 "$dir/start-hook"

daemonPid() { cat "$dir/lxd.pid"; }
killDaemon() {
  local pid
  pid=$(daemonPid)
  kill -KILL "$pid"
  while kill -0 "$pid" 2>/dev/null; do sleep 0.1; done
}

runInBackground() {
  sb host "$dir" "$checker" -mode container -max-cont -1 >"$work/out" 2>"$work/err" &
  checkerPid=$!
}
waitRun() {
  wait "$checkerPid"
  status=$?
  checkerPid=""
}

# Waits, while the run goes on, for COMMAND to succeed; false after 5 minutes.
waitFor() {
  local deadline=$((SECONDS + 300))
  while [ $SECONDS -lt $deadline ] && checkerRuns; do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

expectDone() {
  expectStatus 0
  expectReport <<EOF
$(containerLimitLine -1)
$(containerPassHead -1)
Restart container $tenant ...Done
$(restartedCount 1)
EOF
  expectHostCalls <<EOF
stop quarnel-server.service
start quarnel-server.service
EOF
  expectRestarted "$tenant"
}

# The start is lost with the daemon: the hook fails it meanwhile, so the
# tenant is left stopped, and the daemon that comes back knows nothing of it.
begin "the daemon killed during the tenant's start"
snapshot
sb lxc "$dir" config set "$tenant" raw.lxc "lxc.hook.pre-start = $dir/start-hook" || problem "cannot set the hook"
touch "$dir/hold-start"
rm -f "$dir/in-start" "$dir/fail-start"
runInBackground
waitFor test -s "$dir/in-start" || problem "the tenant's start was not seen held (within 5 minutes, while the run ran)"
killDaemon
hook=$(cat "$dir/in-start" 2>/dev/null)
touch "$dir/fail-start"
rm -f "$dir/hold-start"
while [ -n "$hook" ] && kill -0 "$hook" 2>/dev/null; do sleep 0.1; done
rm -f "$dir/fail-start"
# Read from the cgroups: the daemon is away.
containerCgroups | grep -qx "$tenant" && problem "the tenant runs although its start was lost"
sb start-daemon "$dir" || problem "the daemon did not start again"
waitRun
expectDone
sb lxc "$dir" config unset "$tenant" raw.lxc
end

# The stop is lost with the daemon while the tenant's init ignores the stop
# signal; it heeds the signal again before the daemon comes back, so a stop
# sent again ends cleanly, with no forced stop.
begin "the daemon killed during the tenant's clean stop"
snapshot
touch "$(troot "$tenant")/run/qsc/ignore-stop"
runInBackground
stopping() {
  grep -q "stop norvad" "$(troot "$tenant")/var/log/systemctl.log" 2>/dev/null &&
    sb lxc "$dir" operation list --format csv 2>/dev/null | grep -q ',Stopping instance,RUNNING,'
}
waitFor stopping || problem "the tenant's stop was not seen under way (within 5 minutes, while the run ran)"
killDaemon
rm -f "$(troot "$tenant")/run/qsc/ignore-stop"
sb start-daemon "$dir" || problem "the daemon did not start again"
waitRun
expectDone
end

echo "--- $passed passed, $failedCases failed ($((SECONDS - began)) s in all)"
exit "$failed"
