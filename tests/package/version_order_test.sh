#!/bin/bash
# The package version of a commit sorts above its parent's for dpkg, so that
# apt upgrades from one build to the next; and above what the earlier
# UPSTREAM+git<day>.<hash> scheme gave the same day with any hash, so that
# hosts with such a build upgrade too. Of one commit, Debian 13's build sorts
# above Debian 12's, and a build with uncommitted changes above both; every
# version leaves the package's file name within lintian's limit. The versions
# are made by packaging/version.cmake as a build makes them.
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
upstream=$(sed -n 's/^set(QSC_UPSTREAM_VERSION \([^ )]*\)).*/\1/p' "$src/CMakeLists.txt")

# version_of REV [bookworm|trixie|dirty]: the package version a build of REV
# gets on Debian 12 (the default) or 13, or from a tree with uncommitted
# changes.
version_of() {
  local rev dir mark=""
  rev=$(git -C "$src" rev-parse --short=12 "$1")
  [[ ${2-} == dirty ]] && mark=-dirty
  dir=$tmp/$rev-${2-bookworm}
  mkdir -p "$dir"
  printf 'const char* const build_info::commit = "%s";\n' "$rev$mark" >"$dir/build_info.cc"
  case ${2-bookworm} in
    trixie) printf 'ID=debian\nVERSION_ID="13"\n' ;;
    *) printf 'ID=debian\nVERSION_ID="12"\n' ;;
  esac >"$dir/os-release"
  env -u SOURCE_DATE_EPOCH cmake -DSRC="$src" -DBUILD_INFO="$dir/build_info.cc" -DOUT="$dir" \
    -DUPSTREAM="$upstream" -DMAINTAINER="Test <test@example.invalid>" -DGZIP=gzip \
    -DOS_RELEASE="$dir/os-release" -P "$src/packaging/version.cmake" >&2
  sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$dir/version.cmake"
}

head=$(version_of HEAD)
head13=$(version_of HEAD trixie)
head_dirty=$(version_of HEAD dirty)
parent=$(version_of HEAD~1)
parent13=$(version_of HEAD~1 trixie)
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
$head13|$parent13|HEAD against its parent, on Debian 13
$head|$upstream+git$day.999999999999|HEAD against the day-and-hash scheme's highest that day
$head|$upstream|HEAD against a build without a revision
$head13|$head|Debian 13's build of HEAD against Debian 12's
$head_dirty|$head13|a build of HEAD with changes against HEAD's own
EOF2

# lintian warns of a package file name over 80 characters with the longest
# architecture's name (14) in it: the version has 40.
for v in "$head" "$head13" "$head_dirty"; do
  if (( ${#v} > 40 )); then
    echo "FAIL: $v is longer than 40 characters" >&2
    failures=$((failures + 1))
  fi
done
exit $((failures > 0))
