#!/bin/bash
# debian/postrm finds the metrics directory in /etc/default/quarnel-swap-checker
# as systemd reads that file for the service, and on a removal deletes the
# metrics file there only when the directory is a real one. The parsing runs
# under dash, the Debian /bin/sh, on a table of settings files in a temporary
# directory; the whole script runs as root in a private mount namespace with
# a tmpfs over /etc/default (skipped elsewhere).
# Usage: postrm_test.sh SOURCE_DIR
set -euo pipefail

src=$(cd "$1" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# The script's own function, as it is in the script.
sed -n '/^metrics_dir() {$/,/^}$/p' "$src/debian/postrm" >"$tmp/metrics_dir.sh"
if ! grep -q . "$tmp/metrics_dir.sh"; then
  echo "FAIL: no metrics_dir function in debian/postrm"
  exit 1
fi

# The directory the function reads in FILE, under dash.
parse() {
  # shellcheck disable=SC2016 # expanded by dash
  dash -c '. "$1"; metrics_dir "$2"' sh "$tmp/metrics_dir.sh" "$1"
}

n=QUARNEL_SWAP_CHECKER_METRICS_DIR
# The settings file (printf's format: \n, \t) | the directory read.
cases=(
  "$n=/var/lib/m\n|/var/lib/m"
  "  $n = /var/lib/m  \n|/var/lib/m"
  "\t$n\t=\t/var/lib/m\t\n|/var/lib/m"
  "$n=\"/var/lib/m\"\n|/var/lib/m"
  "$n='/var/lib/m'\n|/var/lib/m"
  "$n = \"/var/lib/m d\"  \n|/var/lib/m d"
  "$n=/var/lib/m d\n|/var/lib/m d"
  "$n=\"\"\n|"
  "$n=\n|"
  "$n=/var/*\n|/var/*"
  "$n=/var/lib/m|/var/lib/m"
  "#$n=/var/lib/m\n|"
  "  # $n=/var/lib/m\n|"
  ";$n=/var/lib/m\n|"
  "${n}_OLD=/x\n|"
  "${n}X=/x\n|"
  "$n /x\n|"
  "OTHER=1\n$n=/a\nLATER=2\n|/a"
  "$n=/a\n$n=/b\n|/b"
  "$n=/a\n#$n=/b\n|/a"
  "$n=/a\n$n=\n|"
  "\n\n$n=/a\n\n|/a"
)
i=0
for c in "${cases[@]}"; do
  i=$((i + 1))
  settings=${c%|*}
  want=${c##*|}
  # shellcheck disable=SC2059 # the table's format
  printf "$settings" >"$tmp/settings"
  got=$(parse "$tmp/settings")
  [[ $got == "$want" ]] || fail "case $i ($settings): got '$got', want '$want'"
done
# The package's own settings file leaves it unset.
got=$(parse "$src/packaging/quarnel-swap-checker.default")
[[ -z $got ]] || fail "the packaged settings file: got '$got', want nothing"

# The whole script on a removal, with a fake deb-systemd-helper first in PATH.
if [[ $(id -u) == 0 ]] && unshare -m true 2>/dev/null; then
  mkdir -p "$tmp/bin"
  printf '#!/bin/sh\necho "$@" >>"%s/helper.log"\n' "$tmp" >"$tmp/bin/deb-systemd-helper"
  chmod +x "$tmp/bin/deb-systemd-helper"
  # The settings line | the directory made, "link" for a link to one | whether the file is gone.
  removals=(
    "$n = \"$tmp/real\"  |real|gone"
    "$n=$tmp/link|link|kept"
    "$n=$tmp/link/|link|kept"
    "#$n=$tmp/real|real|kept"
  )
  for r in "${removals[@]}"; do
    IFS='|' read -r line kind want <<<"$r"
    rm -rf "$tmp/real" "$tmp/link" "$tmp/helper.log"
    mkdir "$tmp/real"
    echo stale >"$tmp/real/quarnel_swap_checker.prom"
    echo other >"$tmp/real/other.prom"
    [[ $kind == link ]] && ln -s "$tmp/real" "$tmp/link"
    # shellcheck disable=SC2016 # expanded by the inner shell
    unshare -m sh -c '
      mount -t tmpfs tmpfs /etc/default
      printf "%s\n" "$1" >/etc/default/quarnel-swap-checker
      PATH="$2:$PATH" sh "$3" remove' sh "$line" "$tmp/bin" "$src/debian/postrm"
    got=kept
    [[ -e $tmp/real/quarnel_swap_checker.prom ]] || got=gone
    [[ $got == "$want" ]] || fail "removal with '$line': the file is $got, want $want"
    [[ -e $tmp/real/other.prom ]] || fail "removal with '$line': another file was removed"
    [[ $(cat "$tmp/helper.log") == $'disable quarnel-swap-checker.timer\ndisable quarnel-swap-checker-recover.service' ]] ||
      fail "removal with '$line': deb-systemd-helper got: $(cat "$tmp/helper.log")"
  done
else
  echo "not root or no mount namespace: the removal itself not run"
fi

if ((failures > 0)); then
  echo "$failures failure(s)"
  exit 1
fi
echo "all cases pass"
