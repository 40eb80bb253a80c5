#!/bin/bash
# The package version of a commit sorts above its parent's for dpkg, so that
# apt upgrades from one build to the next; and above what the earlier
# UPSTREAM+git<day>.<hash> scheme gave the same day with any hash, so that
# hosts with such a build upgrade too. The versions are made by
# packaging/version.cmake as a build makes them.
# Usage: version_order_test.sh SOURCE_DIR
# Exits 77 (skipped) without git or without the parent commit (shallow clone).
set -euo pipefail

src=$(cd "$1" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

if ! command -v git >/dev/null || ! git -C "$src" rev-parse -q --verify HEAD~1 >/dev/null; then
  echo "SKIP: no git history with a parent of HEAD in $src"
  exit 77
fi
upstream=$(sed -n 's/^set(QSC_UPSTREAM_VERSION \([^ )]*\)).*/\1/p' "$src/cmake/packaging.cmake")

version_of() {  # version_of REV: the package version a build of REV gets
  local rev dir
  rev=$(git -C "$src" rev-parse --short=12 "$1")
  dir=$tmp/$rev
  mkdir -p "$dir"
  printf 'const char* const build_info::commit = "%s";\n' "$rev" >"$dir/build_info.cc"
  env -u SOURCE_DATE_EPOCH cmake -DSRC="$src" -DBUILD_INFO="$dir/build_info.cc" -DOUT="$dir" \
    -DUPSTREAM="$upstream" -DMAINTAINER="Test <test@example.invalid>" -DGZIP=gzip \
    -P "$src/packaging/version.cmake" >&2
  sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$dir/version.cmake"
}

head=$(version_of HEAD)
parent=$(version_of HEAD~1)
day=$(TZ=UTC git -C "$src" log -1 --date=format-local:%Y%m%d --format=%cd HEAD)

failures=0
# higher, lower, why
while IFS='|' read -r higher lower why; do
  if dpkg --compare-versions "$higher" gt "$lower"; then
    echo "ok: $higher > $lower ($why)"
  else
    echo "FAIL: $higher is not above $lower ($why)" >&2
    failures=$((failures + 1))
  fi
done <<EOF2
$head|$parent|HEAD against its parent
$head|$upstream+git$day.999999999999|HEAD against the day-and-hash scheme's highest that day
$head|$upstream|HEAD against a build without a revision
EOF2
exit $((failures > 0))
