#!/bin/bash
# Runs of the shipped checker killed outright (SIGKILL) at each point where it
# has stopped something and not yet started it again, against a private LXD
# daemon with real tenants (lxd-sandbox host keeps the runs' records in the
# sandbox, so they outlive the run as on a real host). After each kill the
# next run (which restarts nothing itself) must start again what the killed
# run's record lists. Checked each time: the tenant running with its norvad,
# the product server started (the host's systemctl stand-in logs the calls),
# the record directory empty, the next run's whole report (its RECOVERY lines
# computed from the record as `cat` shows it before that run) and its exit
# status. The points, each held by an event the test waits for:
#
#   1   after the server's stop: the tenant's `systemctl stop norvad` blocks
#   2   after norvad's stop: the tenant's init holds its shutdown; the next
#       run once that stop has ended
#   2b  the same, the next run while the stop is still under way: it waits
#       for that stop's end before it starts the container
#   3   during the container's stop, which an init ignoring the stop signal
#       keeps under way (the next run finds it still under way)
#   4   in the pause: the container stopped, the daemon's stop ended
#   5   after the container's start: the run has gone on to a second tenant
#       whose rasterisk never answers (the instant between the start and the
#       record's update cannot be held)
#   6   during the server's start at the end: the host's systemctl blocks
#
# Also two runs at once: a dry run and a normal run beside a live one recover
# nothing of it and leave its record alone. A summary table ends the output.
#
#   killed_runs.sh CHECKER LXD-SANDBOX
#
# Exits 77 (skipped) where LXD containers cannot run at all.
set -u

prefix=qsckill
. "$(dirname "$0")/common.sh"

state="$dir/host/state"   # /var/lib/quarnel-swap-checker of every run
stateInRun=/var/lib/quarnel-swap-checker
next=(-mode container -max-cont 1000000000)   # a next run that restarts nothing
nextReport="$(containerLimitLine 1000000000)
$(containerPassHead 1000000000)
$(restartedCount 0)"
rows=()

# Whether PID is a process that has not ended (a zombie has).
alive() {
  local s
  s=$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -c1)
  [ -n "$s" ] && [ "$s" != Z ]
}

# waitFor SECONDS WHAT CMD...: polls CMD until it succeeds. The bound is
# generous: it only ends a wait for an event that is not coming. A killed run
# waited for must not end first.
waitFor() {
  local limit=$1 what=$2 end
  shift 2
  end=$((SECONDS + limit))
  until "$@"; do
    if [ -n "$checkerPid" ] && ! alive "$checkerPid"; then
      problem "the run ended before: $what; its report:"
      cat "$work/out" "$work/err"
      return 1
    fi
    if [ "$SECONDS" -ge "$end" ]; then
      problem "not within $limit s: $what"
      return 1
    fi
    sleep 0.05
  done
}

cgroupProcs() {
  local procs="/sys/fs/cgroup/pids/lxc.payload.$1/cgroup.procs"
  [ -f "$procs" ] || procs="/sys/fs/cgroup/lxc.payload.$1/cgroup.procs"
  cat "$procs" 2>/dev/null
}
# The tenants in the order a run tries them (by swap, then in the order of
# the cgroup listing), as a dry run reports them.
attemptOrder() {
  "$sandbox" host "$dir" "$checker" -dry-run -mode container -max-cont -1 |
    sed -n 's/^Restart container \([^ ]*\) \.\.\..*/\1/p'
}
hasCgroup() { [ -d "/sys/fs/cgroup/pids/lxc.payload.$1" ] || [ -d "/sys/fs/cgroup/lxc.payload.$1" ]; }
# Command lines of a tenant's processes, from the host's cgroup and /proc files.
tenantCommands() {
  local pid
  for pid in $(cgroupProcs "$1"); do
    tr '\0' ' ' 2>/dev/null < "/proc/$pid/cmdline" && echo
  done
}
runsIn() { tenantCommands "$1" | grep -q "$2"; }
norvads() { tenantCommands "$1" | grep -c '^/usr/sbin/norvad' || true; }
stopUnderWay() { sb lxc "$dir" operation list --format csv | grep -q ',Stopping instance,RUNNING,'; }
tlog() { echo "$(troot "$1")/var/log/systemctl.log"; }
records() { ls "$state" | grep -v '\.lock$'; }

# An init that is the sandbox's own but for two marks in /run/qsc (a tmpfs,
# forgotten at the next boot): the stop signal leaves stop-signalled, so the
# test sees that the daemon's stop is under way; the shutdown waits while
# hold-stop exists, so a stop can be held half-way. ignore-stop works as before.
cat > "$work/init" <<'INIT'
#!/bin/sh
onStop() {
  : > /run/qsc/stop-signalled
  [ -e /run/qsc/ignore-stop ] && return 0
  while [ -e /run/qsc/hold-stop ]; do sleep 0.05; done
  kill -TERM -1 2>/dev/null; sleep 0.2; kill -KILL -1 2>/dev/null; exit 0
}
trap onStop PWR TERM INT
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
mount -t tmpfs tmpfs /run 2>/dev/null || true
[ -x /etc/rc.local ] && /etc/rc.local </dev/null >/var/log/rc.local.log 2>&1
while :; do sleep 3600 & wait $!; done
INIT

echo "--- sandbox in $dir"
started=$SECONDS
sb up "$dir" || exit 1
sb tenant-image "$dir" || exit 1
sb tenant "$dir" qsckill-a || exit 1
sb tenant "$dir" qsckill-b || exit 1
sb host "$dir" true || exit 1
waitForeignContainers
first=qsckill-a    # its init can hold its shutdown
second=qsckill-b   # runs only where a point needs two tenants
sb lxc "$dir" file push --mode 0755 "$work/init" "$first/sbin/init" >/dev/null || exit 1
sb lxc "$dir" restart --force "$first" && sb ready "$dir" "$first" || exit 1
sb lxc "$dir" stop "$second" || exit 1
echo "--- set up in $((SECONDS - started)) s"

# A point begins with the first tenant running its services, the second as
# asked, no run left and nothing on record (a point that failed is not
# allowed to spoil the next one: what it left is reported and cleared).
begin() {
  current=$1
  pointStart=$(date +%s.%N)
  echo "=== $current"
  waitForeignContainers
  if [ -n "$(ls -A "$state")" ]; then
    problem "the record directory is not empty: $(ls -A "$state" | tr '\n' ' ')"
    rm -f "$state"/*
  fi
  rm -f "$dir"/host/block.* "$dir"/host/blocked.*
  : > "$dir/host/systemctl.log"
  local t
  for t in "$first" "$second"; do
    [ "$t" = "$second" ] && [ "$2" = one ] && { [ "$(tenantState "$t")" = "STOPPED -" ] || sb lxc "$dir" stop --force "$t"; continue; }
    if [ "$(tenantState "$t" | cut -d' ' -f1)" != RUNNING ]; then
      sb lxc "$dir" start "$t" || problem "cannot start $t"
    fi
    sb ready "$dir" "$t" || problem "$t's services do not run"
    rm -f "$(troot "$t")"/run/qsc/{block,blocked,hold-stop,ignore-stop,stop-signalled,rasterisk-hangs}*
    : > "$(tlog "$t")"
  done
  firstBefore=$(tenantState "$first")
  secondBefore=$(tenantState "$second")
}

# Starts the run to be killed in the host namespace; its PID is the sandbox
# tool's, which execs into it.
startRun() {
  "$sandbox" host "$dir" "$checker" -mode container -max-cont -1 >"$work/out" 2>"$work/err" &
  checkerPid=$!
}

# Kills the run and reads its record as the next run will find it: sets
# record (its text), recordName, and steps (its step lines).
killRun() {
  local pid=$checkerPid
  kill -KILL "$pid"
  wait "$pid" 2>/dev/null
  checkerPid=""
  recordName=$(records)
  if [ "$(echo "$recordName" | wc -w)" -ne 1 ] || [ "$(ls "$state" | wc -l)" -ne 2 ]; then
    problem "want one record and its lock file, the directory has: $(ls -A "$state" | tr '\n' ' ')"
    recordName=$(echo "$recordName" | head -1)
  fi
  record=$(cat "$state/$recordName" 2>/dev/null)
  echo "--- the record after the kill ($state/$recordName):"
  echo "$record" | sed 's/^/    /'
  steps=$(echo "$record" | grep '^stopped ')
  case "$recordName" in
    "run-$pid-"*) ;;
    *) problem "the record's name does not carry the run's PID $pid: $recordName" ;;
  esac
  echo "$record" | grep -qx "pid $pid" || problem "the record does not name the run's PID $pid"
}

# What the kill left down, as seen from outside (before the next run).
leftDown() {
  local down=() t
  [ "$(tail -1 "$dir/host/systemctl.log")" = "stop quarnel-server.service" ] && down+=("server")
  [ -e "$dir/host/blocked.start.quarnel-server.service" ] && down+=("server (its start cut off)")
  for t in "$first" "$second"; do
    [ "$t" = "$second" ] && [ "$secondBefore" = "STOPPED -" ] && continue
    if [ "$(tenantState "$t" | cut -d' ' -f1)" != RUNNING ]; then
      down+=("$t stopped")
      continue
    fi
    [ -e "$(troot "$t")/run/qsc/stop-signalled" ] && down+=("$t stopping")
    [ "$(norvads "$t")" -eq 0 ] && down+=("norvad in $t")
  done
  [ ${#down[@]} -eq 0 ] && down=("nothing")
  local IFS=,
  echo "${down[*]}" | sed 's/,/, /g'
}

# The next run's RECOVERY lines, from the record's text: what it stopped, in
# the order containers, their norvad, the product server.
wantRecovery() {
  local pid started boot
  pid=$(echo "$record" | sed -n 's/^pid //p')
  started=$(echo "$record" | sed -n 's/^started //p')
  boot=$(echo "$record" | sed -n 's/^boot //p')
  echo "RECOVERY: run $pid of quarnel-swap-checker, started $started, ended before it started again what it had stopped ($stateInRun/$recordName)"
  [ "$boot" = "$(cat /proc/sys/kernel/random/boot_id)" ] || echo "RECOVERY: the host has restarted since that run"
  echo "$steps" | sed -n 's/^stopped container \(.*\)/RECOVERY: starting container \1 again ...Done/p'
  echo "$steps" | sed -n 's/^stopped norvad in \(.*\)/RECOVERY: starting norvad in container \1 again ...Done/p'
  echo "$steps" | grep -qx 'stopped quarnel-server.service' && echo "RECOVERY: starting quarnel-server.service again ...Done"
  echo "RECOVERY: done; the record is removed"
}

# The next run, timed: sets nextStatus, nextTook; its report is in next.out.
nextRun() {
  local began
  began=$(date +%s.%N)
  "$sandbox" host "$dir" "$checker" "${next[@]}" >"$work/next.out" 2>"$work/next.err"
  nextStatus=$?
  nextTook=$(awk -v s="$began" -v e="$(date +%s.%N)" 'BEGIN { printf "%.1f", e - s }')
  echo "--- the next run (exit status $nextStatus, $nextTook s):"
  sed 's/^/    /' "$work/next.out" "$work/next.err"
}

# A tenant after the next run: running, its services up (one norvad), under
# a new init or the one it had (a kill before its stop).
expectTenant() {
  local name=$1 before=$2 init=$3 now
  sb ready "$dir" "$name" || problem "$name's services did not come back"
  now=$(tenantState "$name")
  [ "${now%% *}" = RUNNING ] || problem "$name is not running: $now"
  if [ "$init" = new ]; then
    [ "${now#* }" != "${before#* }" ] || problem "$name was not restarted: init ${before#* } still runs"
  else
    [ "$now" = "$before" ] || problem "$name was restarted: $before before, $now now"
  fi
  [ "$(norvads "$name")" -eq 1 ] || problem "$name runs $(norvads "$name") norvad processes, want 1"
}

expectTenantCalls() {
  local got
  got=$(cat "$(tlog "$1")")
  [ "$got" = "$2" ] || problem "$1's systemctl calls: $(echo "$got" | tr '\n' '|'), want $(echo "$2" | tr '\n' '|')"
}

# The checks after the next run, and the point's row in the summary.
expectRecovered() {
  local point=$1 down=$2 want
  want="$(wantRecovery)
$nextReport"
  [ "$nextStatus" -eq 0 ] || problem "the next run's exit status is $nextStatus, want 0"
  [ -s "$work/next.err" ] && problem "the next run's standard error is not empty"
  if [ "$(cat "$work/next.out")" != "$want" ]; then
    problem "the next run's report differs (- want, + got):"
    diff <(echo "$want") "$work/next.out"
  fi
  [ "$(tail -1 "$dir/host/systemctl.log")" = "start quarnel-server.service" ] ||
    problem "the host's systemctl log does not end with the server's start: $(tr '\n' '|' < "$dir/host/systemctl.log")"
  [ -z "$(ls -A "$state")" ] || problem "the record directory is not empty: $(ls -A "$state" | tr '\n' ' ')"
  row "$point" "$down"
}

row() {
  local point=$1 down=$2 rec lines took
  rec=$(echo "$steps" | sed 's/^stopped //; s/quarnel-server.service/server/' | paste -sd, | sed 's/,/, /g')
  lines=$(grep '^RECOVERY: starting\|^RECOVERY: done\|^RECOVERY: not' "$work/next.out" |
    sed 's/^RECOVERY: starting //; s/ again \.\.\./ /; s/container //; s/quarnel-server.service/server/;
         s/^RECOVERY: done; the record is removed/record removed/; s/^RECOVERY: not finished.*/record kept/' |
    paste -sd, | sed 's/,/, /g')
  [ -n "$lines" ] || lines="none"
  took=$(awk -v s="$pointStart" -v e="$(date +%s.%N)" 'BEGIN { printf "%.0f", e - s }')
  rows+=("$point | $down | ${rec:-nothing} | $lines | ${3:-$nextStatus} | $nextTook (point $took)")
}

# 1. Killed after the product server's stop, while the tenant's norvad stop
#    is blocked at its start.
begin "1. after the product server's stop, during norvad's" one
touch "$(troot "$first")/run/qsc/block.stop.norvad"
startRun
if waitFor 60 "the norvad stop blocks" test -e "$(troot "$first")/run/qsc/blocked.stop.norvad"; then
  killRun
  # The daemon ends a command whose control stream closes: the blocked stop
  # goes with the run, before it has stopped anything.
  waitFor 30 "the blocked norvad stop ends with the run" eval '! runsIn "$first" "systemctl stop norvad"'
  rm -f "$(troot "$first")"/run/qsc/block*
  down=$(leftDown)
  nextRun
  expectTenant "$first" "$firstBefore" old
  expectTenantCalls "$first" "stop norvad
start norvad"
  expectRecovered 1 "$down"
fi

# 2. Killed after norvad's stop, while the daemon stops the container (its
#    init holds the shutdown); the next run once the stop has ended.
begin "2. after norvad's stop, while the container stops" one
touch "$(troot "$first")/run/qsc/hold-stop"
startRun
if waitFor 60 "the container's stop begins" test -e "$(troot "$first")/run/qsc/stop-signalled"; then
  killRun
  rm -f "$(troot "$first")/run/qsc/hold-stop"
  waitFor 60 "the container's stop ends" eval '[ "$(tenantState "$first")" = "STOPPED -" ] && ! stopUnderWay'
  down=$(leftDown)
  nextRun
  expectTenant "$first" "$firstBefore" new
  expectTenantCalls "$first" "stop norvad
start norvad"
  expectRecovered 2 "$down"
fi

# 2b. As 2, but the next run begins while the stop is still under way, as the
#     service's ExecStopPost= recovery does right after a kill; the stop is
#     let go once that run has ended.
begin "2b. after norvad's stop, the next run while the container still stops" one
touch "$(troot "$first")/run/qsc/hold-stop"
startRun
if waitFor 60 "the container's stop begins" test -e "$(troot "$first")/run/qsc/stop-signalled"; then
  killRun
  down=$(leftDown)
  began=$(date +%s.%N)
  "$sandbox" host "$dir" "$checker" "${next[@]}" >"$work/next.out" 2>"$work/next.err" &
  nextPid=$!
  # The stop is let go once the next run is at the container's start, which
  # must wait for it: started before the stop's end, the container would be
  # found running and the stop would then leave it down.
  waitFor 120 "the next run reaches the container's start" \
    grep -q "^RECOVERY: starting container $first again \.\.\." "$work/next.out"
  stillStopping=no
  stopUnderWay && alive "$nextPid" && stillStopping=yes
  rm -f "$(troot "$first")/run/qsc/hold-stop"
  wait "$nextPid"
  nextStatus=$?
  nextTook=$(awk -v s="$began" -v e="$(date +%s.%N)" 'BEGIN { printf "%.1f", e - s }')
  echo "--- the next run (exit status $nextStatus, $nextTook s):"
  sed 's/^/    /' "$work/next.out" "$work/next.err"
  waitFor 60 "the container's stop ends" eval '! stopUnderWay'
  [ "$stillStopping" = yes ] || problem "the stop was not under way while the next run waited at the start"
  expectTenant "$first" "$firstBefore" new
  expectRecovered 2b "$down"
fi

# 3. Killed while the container's normal stop waits on an init that ignores
#    the stop signal (the daemon would give up after 3 min): the stop is
#    still under way in the daemon. The next run waits for it up to the
#    clean-up's limit (1 min), then keeps the container on the record, starts
#    the rest and exits 1. Once the stop has ended (forced here, leaving the
#    tenant stopped), the run after that starts the container.
begin "3. while the container stops" one
touch "$(troot "$first")/run/qsc/ignore-stop"
startRun
if waitFor 60 "the container's stop begins" test -e "$(troot "$first")/run/qsc/stop-signalled"; then
  stopUnderWay || problem "the daemon has no stop under way"
  killRun
  down="$(leftDown)"
  nextRun
  want="$(wantRecovery | sed "s/^RECOVERY: starting container $first again \.\.\.Done\$/RECOVERY: starting container $first again ...Error: container $first was not started again: operation ID on the container is still under way after 1 min/; s/^RECOVERY: done; the record is removed\$/RECOVERY: not finished; the record stays for the next run/")
$nextReport"
  got=$(sed 's/operation [0-9a-f-]* on the container/operation ID on the container/' "$work/next.out")
  [ "$nextStatus" -eq 1 ] || problem "the next run's exit status is $nextStatus, want 1"
  [ "$got" = "$want" ] || { problem "the next run's report differs (- want, + got):"; diff <(echo "$want") <(echo "$got"); }
  [ "$(grep '^stopped ' "$state/$recordName")" = "stopped container $first" ] ||
    problem "the record kept: $(grep '^stopped ' "$state/$recordName" | tr '\n' '|'), want the container alone"
  row 3 "$down"
  # The daemon's stop would go on until its limit: ended here, which leaves
  # the tenant stopped for the run after to start.
  rm -f "$(troot "$first")"/run/qsc/{ignore-stop,stop-signalled}
  sb lxc "$dir" stop --force "$first" || problem "cannot end the stop under way"
  record=$(cat "$state/$recordName")
  steps=$(echo "$record" | grep '^stopped ')
  nextRun
  expectTenant "$first" "$firstBefore" new
  expectRecovered "3, the run after" "the container (its stop ended)"
fi

# 4. Killed in the pause between the stop and the start: the tenant's cgroup
#    is gone, the daemon's stop has ended, the run is alive.
begin "4. in the pause" one
startRun
if waitFor 60 "the container is stopped and the run pauses" \
    eval '! hasCgroup "$first" && [ "$(tenantState "$first")" = "STOPPED -" ] && ! stopUnderWay'; then
  killRun
  down=$(leftDown)
  nextRun
  expectTenant "$first" "$firstBefore" new
  expectTenantCalls "$first" "stop norvad
start norvad"
  expectRecovered 4 "$down"
fi

# 5. Killed after the container's start: the first tenant is running under a
#    new init and the run has gone on to the second, whose rasterisk never
#    answers (the instant between the start and the record's update is too
#    short to hold).
begin "5. after the container's start" two
order=$(attemptOrder | grep -xF -e "$first" -e "$second")
restarted=$(echo "$order" | head -1)
hung=$(echo "$order" | sed -n 2p)
[ -n "$hung" ] || problem "a dry run does not try both tenants: $order"
restartedBefore=$(tenantState "$restarted")
hungBefore=$(tenantState "$hung")
touch "$(troot "$hung")/run/qsc/rasterisk-hangs"
startRun
if waitFor 60 "$restarted runs again and the run waits on $hung" \
    eval '[ "$(tenantState "$restarted")" != "$restartedBefore" ] && [ "$(tenantState "$restarted" | cut -d" " -f1)" = RUNNING ] &&
          runsIn "$hung" "sleep 2147483"'; then
  killRun
  sb ready "$dir" "$restarted" || problem "$restarted's services did not start"
  waitFor 30 "the hung rasterisk ends with the run" eval '! runsIn "$hung" "sleep 2147483"'
  rm -f "$(troot "$hung")/run/qsc/rasterisk-hangs"
  down=$(leftDown)
  nextRun
  expectTenant "$restarted" "$restartedBefore" new
  expectTenant "$hung" "$hungBefore" old
  expectTenantCalls "$restarted" "stop norvad"
  expectTenantCalls "$hung" ""
  expectRecovered 5 "$down"
fi

# 6. Killed during the product server's start at the end: the host's
#    systemctl blocks on it; it is let go after the kill.
begin "6. during the product server's start" one
touch "$dir/host/block.start.quarnel-server.service"
startRun
if waitFor 60 "the server's start blocks" test -e "$dir/host/blocked.start.quarnel-server.service"; then
  killRun
  sb ready "$dir" "$first" || problem "$first's services did not start"
  down=$(leftDown)
  standin=$(cat "$dir/host/blocked.start.quarnel-server.service")
  rm -f "$dir/host/block.start.quarnel-server.service"
  waitFor 30 "the host's systemctl ends once let go" eval '! alive "$standin"'
  nextRun
  expectTenant "$first" "$firstBefore" new
  expectTenantCalls "$first" "stop norvad"
  [ "$(cat "$dir/host/systemctl.log")" = "stop quarnel-server.service
start quarnel-server.service
start quarnel-server.service" ] || problem "host systemctl calls: $(tr '\n' '|' < "$dir/host/systemctl.log")"
  expectRecovered 6 "$down"
fi

# Two runs at once: beside a live run held in its norvad stop, a dry run and
# a normal one recover nothing and leave its record as it is; let go, the
# held run puts everything back and leaves no record.
begin "two runs at once" one
touch "$(troot "$first")/run/qsc/block.stop.norvad"
startRun
if waitFor 60 "the norvad stop blocks" test -e "$(troot "$first")/run/qsc/blocked.stop.norvad"; then
  heldPid=$checkerPid
  ls -A "$state" > "$work/listing"
  recordName=$(records)
  cp "$state/$recordName" "$work/record"
  steps=$(grep '^stopped ' "$work/record")
  statuses=""
  for opts in "-dry-run" ""; do
    # shellcheck disable=SC2086
    "$sandbox" host "$dir" "$checker" $opts "${next[@]}" >"$work/next.out" 2>"$work/next.err"
    s=$?
    statuses+="${statuses:+, }$s"
    [ "$s" -eq 0 ] || problem "the run ${opts:-(normal)} beside a live one: exit status $s"
    [ "$(cat "$work/next.out")" = "$nextReport" ] || { problem "the run ${opts:-(normal)} beside a live one reported:"; cat "$work/next.out"; }
    [ -s "$work/next.err" ] && problem "standard error: $(cat "$work/next.err")"
    cmp -s "$state/$recordName" "$work/record" || problem "the live run's record changed after the run ${opts:-(normal)}"
    [ "$(ls -A "$state")" = "$(cat "$work/listing")" ] || problem "the record directory changed: $(ls -A "$state" | tr '\n' ' ')"
  done
  [ "$(cat "$dir/host/systemctl.log")" = "stop quarnel-server.service" ] ||
    problem "host systemctl calls while the first run is held: $(tr '\n' '|' < "$dir/host/systemctl.log")"
  alive "$heldPid" || problem "the held run has ended"
  rm -f "$(troot "$first")/run/qsc/block.stop.norvad"
  wait "$heldPid"
  heldStatus=$?
  checkerPid=""
  want="$(containerLimitLine -1)
$(containerPassHead -1)
Restart container $first ...Done
$(restartedCount 1)"
  [ "$heldStatus" -eq 0 ] || problem "the held run's exit status is $heldStatus"
  [ "$(cat "$work/out")" = "$want" ] || { problem "the held run's report differs (- want, + got):"; diff <(echo "$want") "$work/out"; }
  expectTenant "$first" "$firstBefore" new
  expectTenantCalls "$first" "stop norvad"
  [ "$(cat "$dir/host/systemctl.log")" = "stop quarnel-server.service
start quarnel-server.service" ] || problem "host systemctl calls: $(tr '\n' '|' < "$dir/host/systemctl.log")"
  [ -z "$(ls -A "$state")" ] || problem "the record directory is not empty: $(ls -A "$state" | tr '\n' ' ')"
  nextTook="-"
  lines="none (dry run, normal run)"
  took=$(awk -v s="$pointStart" -v e="$(date +%s.%N)" 'BEGIN { printf "%.0f", e - s }')
  rows+=("two at once | (the first run alive, held in norvad's stop) | $(echo "$steps" | sed 's/^stopped //; s/quarnel-server.service/server/' | paste -sd, | sed 's/,/, /g') | $lines | $statuses; the first run $heldStatus | - (point $took)")
fi

echo
echo "point | left down before the next run | record contents | next run's RECOVERY lines | exit status | seconds (next run, point)"
for r in "${rows[@]}"; do echo "$r"; done
echo
[ "$failed" -eq 0 ] && echo "ok: every killed run was recovered by the next ($((SECONDS - started)) s in all)"
exit "$failed"
