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

# "RUNNING <init PID>" or "STOPPED -".
tenantState() {
  local line
  line=$(sb state "$dir" "$1")
  echo "$(echo "$line" | cut -d' ' -f2) $(echo "$line" | cut -d' ' -f3)"
}
