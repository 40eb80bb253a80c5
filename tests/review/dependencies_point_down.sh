#!/bin/sh
# The folders of src/ depend downwards only: cli on remediation, remediation
# on probes, probes on lxd, lxd on platform, never the other way; and the
# files at the top of src/ on platform alone. Lists every include that runs
# back up.
# Usage: dependencies_point_down.sh [directory]   (default: src)
set -eu
dir=${1:-src}
status=0
check() {  # folder, the folders it must not include
  folder=$1
  shift
  for above in "$@"; do
    if grep -rn "#include \"$above/" $folder; then status=1; fi
  done
}
check "$dir/platform" lxd probes remediation cli
check "$dir/lxd" probes remediation cli
check "$dir/probes" remediation cli
check "$dir/remediation" cli
check "$dir/*.h $dir/*.cc" lxd probes remediation cli
exit $status
