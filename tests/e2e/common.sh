# Sourced by the end-to-end scripts that drive the shipped checker against a
# few tenants of a private sandbox (whole_runs.sh, interrupt.sh, ...): the skip
# where the daemon cannot run, the sandbox and its tear-down, and the helpers
# they share. Before sourcing, set `prefix`: the sandbox folder's and the
# tenants' names begin with it; export QSC_DAEMON=incus for a sandbox that
# runs Incus. The script's arguments are CHECKER LXD-SANDBOX.
checker=$1
sandbox=$2

if ! why=$("$sandbox" can-run); then
  echo "SKIP: $why"
  exit 77
fi

dir=$("$sandbox" claim "/tmp/$prefix" $$) || exit 1
work="$dir/case"
mkdir -p "$work"
checkerPid=""

# Tear-down runs on every way out, and must leave nothing of the sandbox.
tearDown() {
  local daemon left=""
  [ -n "$checkerPid" ] && kill -KILL "$checkerPid" 2>/dev/null
  daemon=$(cat "$dir/lxd.pid" "$dir/incus.pid" 2>/dev/null)
  "$sandbox" down "$dir"
  awk -v f="$dir/" 'index($1, f) == 1 { found = 1 } END { exit !found }' /proc/swaps && left+=" swap"
  awk -v d="$dir" 'index($2, d) == 1 { found = 1 } END { exit !found }' /proc/self/mounts && left+=" mounts"
  [ -e "$dir" ] && left+=" directory"
  containerCgroups | grep -q "^$prefix-" && left+=" containers"
  [ -n "$daemon" ] && kill -0 "$daemon" 2>/dev/null && left+=" daemon"
  if [ -n "$left" ]; then
    echo "FAIL: the sandbox in $dir left behind:$left"
    exit 1
  fi
}
trap tearDown EXIT
trap 'exit 130' INT TERM HUP

sb() { "$sandbox" "$@"; }
troot() { sb root "$dir" "$1"; }

failed=0
caseFailed=0
current="set-up"  # problems found before the first case name it
problem() {
  echo "FAIL [$current]: $*"
  failed=1
  caseFailed=1
}

. "$(dirname "$0")/host_containers.sh"
. "$(dirname "$0")/swap_figures.sh"
. "$(dirname "$0")/report_text.sh"

# Whether the checker started in the background still runs (it is not gone,
# nor a zombie waiting to be reaped). Reads with the shell alone, for loops
# that look often.
checkerRuns() {
  local line
  { read -r line < "/proc/$checkerPid/stat"; } 2>/dev/null || return 1
  line=${line##*) }
  [ "${line%% *}" != Z ]
}

# The kernel function the checker's main thread sleeps in (its wchan): the
# only outside sign of which of its waits a run is in.
checkerSleepsIn() { cat "/proc/$checkerPid/wchan" 2>/dev/null; }

# Command lines of a tenant's processes, one a line (the arguments joined by
# blanks), from the host's cgroup files.
tenantCommands() {
  local procs pid
  procs="/sys/fs/cgroup/pids/lxc.payload.$1/cgroup.procs"
  [ -f "$procs" ] || procs="/sys/fs/cgroup/lxc.payload.$1/cgroup.procs"
  [ -f "$procs" ] || return 0
  while read -r pid; do
    tr '\0' ' ' 2>/dev/null < "/proc/$pid/cmdline" && echo
  done < "$procs"
}

# Seconds since boot (as /proc/uptime counts) at which the first process of
# tenant NAME whose command line matches the extended regular expression
# PATTERN started; nothing while there is none.
tenantProcessStart() {
  local procs pid ticks
  procs="/sys/fs/cgroup/pids/lxc.payload.$1/cgroup.procs"
  [ -f "$procs" ] || procs="/sys/fs/cgroup/lxc.payload.$1/cgroup.procs"
  [ -f "$procs" ] || return 0
  while read -r pid; do
    tr '\0' ' ' 2>/dev/null < "/proc/$pid/cmdline" | grep -Eq "$2" || continue
    ticks=$(sed 's/.*) //' "/proc/$pid/stat" 2>/dev/null | cut -d' ' -f20)
    [ -n "$ticks" ] || continue
    awk -v t="$ticks" -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "%.2f\n", t / hz }'
    return 0
  done < "$procs"
}

# Seconds since boot.
uptimeNow() { cut -d' ' -f1 /proc/uptime; }

# "RUNNING <init PID>" or "STOPPED -".
tenantState() {
  local line
  line=$(sb state "$dir" "$1")
  echo "$(echo "$line" | cut -d' ' -f2) $(echo "$line" | cut -d' ' -f3)"
}

# Cases of whole runs, one after the other on the same tenants (those in the
# array `tenants`): each begins with a clean slate of the host's and the
# tenants' logs, and ends counted in `passed` or `failedCases`.
passed=0
failedCases=0
begin() {
  current=$1
  caseFailed=0
  started=$SECONDS
  echo "=== $current"
  waitForeignContainers
  mkdir -p "$work"
  rm -f "$work/out" "$dir"/host/fail.*
  : > "$dir/host/systemctl.log"
  local root
  for t in "${tenants[@]}"; do
    root=$(troot "$t" 2>/dev/null) || continue
    : > "$root/var/log/systemctl.log" 2>/dev/null
    rm -f "$root/run/qsc/rasterisk-status"
  done
}

end() {
  # The report the case checked, for the log.
  if [ -f "$work/out" ]; then
    echo "--- report (exit status $status):"
    sed 's/^/    /' "$work/out"
  fi
  if [ "$caseFailed" -eq 0 ]; then
    echo "ok: $current ($((SECONDS - started)) s)"
    passed=$((passed + 1))
  else
    failedCases=$((failedCases + 1))
  fi
}

# Runs the checker where the host looks like one with the sandbox's daemon
# and systemd (the sandbox's "host"; QSC_HOST_LAYOUT picks another layout).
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
  # A tenant left without its swap would fail every case after it for a
  # wrong reason: the caller stops instead.
  [ "$(field "$now" 5)" -eq $((mib * 1024)) ] || sb hog "$dir" "$name" "$mib" || return 1
  sb calls "$dir" "$name" "$calls"
}


# After a run whose system pass restarted one tenant holding FREED KiB of
# swap, under the default limit: the report's figures checked against the
# host's (read into total and used before the run), and kept in gotTotal,
# gotUsed, finalTotal and finalUsed for systemPassReport.
expectSwapFreed() {
  read -r gotTotal gotUsed < <(reportedSwap current)
  read -r finalTotal finalUsed < <(reportedSwap final)
  expectNear "reported swap total" "$gotTotal" "$total" 0
  expectNear "reported swap used" "$gotUsed" "$used" 1024
  expectNear "swap used after the restart" "$finalUsed" $(($gotUsed - $1)) 1024
  [ "$(toBeFreed 80 "$gotTotal" "$gotUsed")" -gt 0 ] || problem "the tenants' swap is not over 80 % of the host's"
}



diskUse() {
  sb lxc "$dir" exec "$1" -- df / | awk 'NR == 2 { sub(/%$/, "", $5); print $5 }'
}

serverRss() {
  local pid
  pid=$(sb lxc "$dir" info | awk '$1 == "server_pid:" { print $2 }')
  awk '$1 == "VmRSS:" { print $2 }' "/proc/$pid/status"
}

# Tenant NAME had Asterisk restarted alone: the same init, a new asterisk
# holding SOCKETS UDP sockets again, and the one systemctl call inside.
expectAsteriskRestarted() {
  local name=$1 sockets=$2 now
  now=$(sb state "$dir" "$name")
  [ "$(field "$now" 3)" = "$(field "${before[$name]}" 3)" ] || problem "$name was restarted as a whole: $now"
  [ "$(field "$now" 4)" != "$(field "${before[$name]}" 4)" ] || problem "$name has its old asterisk: $now"
  [ "$(field "$now" 7)" = "$sockets" ] || problem "$name's new asterisk does not hold its sockets: $now"
  expectTenantCalls "$name" <<<"restart asterisk"
}

# Runs the checker in container mode with the guard's limit at 1 KiB, and
# checks the daemon's memory the report gives (kept in gotRss) against the
# daemon's own.
runGuard() {
  local rss
  rss=$(serverRss)
  runChecker -mode container -max-cont 1000000 -lxd-restart -max-lxd-ram 1
  gotRss=$(sed -n 's/^INFO: The LXD service uses \([0-9]*\) KiB of RSS memory.*/\1/p' "$work/out")
  expectNear "the daemon's RSS" "$gotRss" "$rss" $((rss / 2))
}

# The report of runGuard up to the guard's open line.
lxdGuardReport() {
  cat <<EOF
$(containerLimitLine 1000000)
$(containerPassHead 1000000)
$(restartedCount 0)
INFO: The LXD service uses $gotRss KiB of RSS memory. It is more than the configured limit of 1 KiB. Restarting of LXD...
EOF
}
