# The report's swap figures as the host shows them, shared by the e2e tests
# and the VM's guest, which both check a system pass against real swap.
# The sourcing script defines `problem` and `work` (its run's report is
# $work/out).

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

# The report of a system pass that restarted tenant NAME, under the default
# limit, from the figures read into gotTotal, gotUsed, finalTotal and finalUsed.
systemPassReport() {
  cat <<EOF
INFO: Restarting containers until swap usage will be 80.00%
$(statusLine current "$gotTotal" "$gotUsed")
To be freed: $(toBeFreed 80 "$gotTotal" "$gotUsed") KiB
Restart container $1 ...Done
$(restartedCount 1)
$(statusLine final "$finalTotal" "$finalUsed")
EOF
}
