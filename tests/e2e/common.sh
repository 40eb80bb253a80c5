# Sourced by the end-to-end scripts that drive the shipped checker against a
# few tenants of a private sandbox (interrupt.sh, hung_tenants.sh): the skip
# where LXD cannot run, the sandbox and its tear-down, and the helpers they
# share. Before sourcing, set `prefix`: the sandbox folder's and the tenants'
# names begin with it. The script's arguments are CHECKER LXD-SANDBOX.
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

tearDown() {
  [ -n "$checkerPid" ] && kill -KILL "$checkerPid" 2>/dev/null
  "$sandbox" down "$dir"
  if [ -e "$dir" ] || awk -v d="$dir" 'index($2, d) == 1 { f = 1 } END { exit !f }' /proc/self/mounts; then
    echo "FAIL: the sandbox left something behind in $dir"
    exit 1
  fi
}
trap tearDown EXIT
trap 'exit 130' INT TERM HUP

sb() { "$sandbox" "$@"; }
troot() { sb root "$dir" "$1"; }

failed=0
current="set-up"  # problems found before the first case name it
problem() {
  echo "FAIL [$current]: $*"
  failed=1
}

. "$(dirname "$0")/host_containers.sh"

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
