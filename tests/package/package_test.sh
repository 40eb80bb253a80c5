#!/bin/bash
# Builds the Debian package with scripts/package, runs lintian on it, unpacks
# it into a throwaway root and checks what an operator gets: the control
# fields, the maintainer scripts, the files, the binary, the systemd units and
# the settings file, the manual page and the bash completion, and that the
# manual page and the completion agree with -h. The plain install of the
# build tree is compared with the package's files.
# Usage: package_test.sh BUILD_DIR SOURCE_DIR [RELEASE]
# Nothing is installed on the host. RELEASE (bookworm, trixie) is the host's
# own by default; for the other one, the package is built with
# scripts/package --release, and lintian, the binary and the manual page run
# in that release's root (scripts/release-root), where lintian and man-db
# are installed if missing.
set -euo pipefail

build=$(cd "$1" && pwd)
src=$(cd "$2" && pwd)
name=quarnel-swap-checker
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
host_release=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
release=${3:-$host_release}
case $release in
  bookworm) release_id=12 fmt_package=libfmt9 unit_dir=/lib/systemd/system ;;
  trixie) release_id=13 fmt_package=libfmt10 unit_dir=/usr/lib/systemd/system ;;
  *) echo "FAIL: no package for release [$release]" >&2; exit 1 ;;
esac
# Runs a command on the release the package is for; it sees $tmp.
if [[ $release == "$host_release" ]]; then
  on_release() { "$@"; }
  out=$build/deb
else
  on_release() { "$src/scripts/release-root" "$release" --bind "$tmp" -- "$@"; }
  out=$build/deb-$release
  on_release sh -c 'command -v lintian >/dev/null && command -v man >/dev/null ||
    { apt-get update -qq && apt-get install -y -qq --no-install-recommends lintian man-db; }' >/dev/null
fi

failures=0
fail() {
  printf 'FAIL: %s\n' "$*" >&2
  failures=$((failures + 1))
}
expect_eq() {  # what, got, want
  [[ $2 == "$3" ]] || fail "$1: got [$2], want [$3]"
}

# An absolute install destination that escaped DESTDIR would land here.
host_unit=/lib/systemd/system/$name.service
host_unit_before=absent
[[ -e $host_unit ]] && host_unit_before=present

# --- build the package ------------------------------------------------------
if ! "$src/scripts/package" --release "$release" "$out" >"$tmp/package.log" 2>&1; then
  tail -50 "$tmp/package.log" >&2
  echo "FAIL: scripts/package failed" >&2
  exit 1
fi
deb=$(tail -n 1 "$tmp/package.log")
if [[ ! -f $deb || $(dirname "$deb") != "$out" ]]; then
  echo "FAIL: scripts/package named no package: $deb" >&2
  exit 1
fi
field() { dpkg-deb -f "$deb" "$1"; }

# --- lintian: no error and no warning ---------------------------------------
# Info and pedantic tags are listed for the reader but do not fail the test.
cp "$deb" "$tmp/"
if ! on_release lintian --fail-on error,warning --display-info "$tmp/$(basename "$deb")" \
       >"$tmp/lintian.out" 2>"$tmp/lintian.err"; then
  fail "lintian: $(cat "$tmp/lintian.out" "$tmp/lintian.err")"
fi
echo "lintian on $(basename "$deb"):"
sed 's/^/  /' "$tmp/lintian.out"

# --- control fields ---------------------------------------------------------
arch=$(dpkg --print-architecture)
version=$(field Version)
expect_eq Package "$(field Package)" "$name"
expect_eq Architecture "$(field Architecture)" "$arch"
expect_eq Section "$(field Section)" admin
expect_eq Priority "$(field Priority)" optional
expect_eq "file name" "$(basename "$deb")" "${name}_${version}_${arch}.deb"
[[ $version =~ ^[0-9]+\.[0-9]+\.[0-9]+(\+git[0-9]{14}\.([0-9a-f]{7}))?(\+dirty|\+deb$release_id)$ ]] ||
  fail "Version [$version] is not upstream+gitTIME.REVISION+deb$release_id (or +dirty)"
version_rev=${BASH_REMATCH[2]-}
version_dirty=""
[[ ${BASH_REMATCH[3]-} == +dirty ]] && version_dirty=yes
expect_eq Suggests "$(field Suggests)" prometheus-node-exporter
[[ $(field Maintainer) =~ ^[^\<]+\ \<[^@\>]+@[^\>]+\>$ ]] || fail "Maintainer [$(field Maintainer)] is not 'Name <mail>'"
description=$(field Description)
summary=${description%%$'\n'*}
[[ -n $summary && ${#summary} -le 80 ]] || fail "short description [$summary] is empty or too long"
(( $(wc -l <<<"$description") >= 3 )) || fail "the long description is missing"

control_files=$(dpkg-deb --ctrl-tarfile "$deb" | tar -t | sed 's|^\./||' | grep -v '^$' | sort | tr '\n' ' ')
expect_eq "control archive" "$control_files" "conffiles control md5sums postinst postrm prerm "
dpkg-deb -e "$deb" "$tmp/control"
expect_eq "conffiles" "$(cat "$tmp/control/conffiles")" "/etc/default/$name"
# The service is one run that restarts tenants: no maintainer script names
# it, so none starts, restarts or stops it (dh_installsystemd would).
if grep -n "$name\.service" "$tmp/control/postinst" "$tmp/control/prerm" "$tmp/control/postrm"; then
  fail "a maintainer script acts on $name.service"
fi
for script in postinst prerm postrm; do
  sh -n "$tmp/control/$script" || fail "$script is no valid shell script"
done

# --- files ------------------------------------------------------------------
# Every file (directories aside), with its mode and owner.
files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { sub(/^\./, "", $6); print $1, $2, $6 }' | sort)
want_files=$(sort <<EOF
-rw-r--r-- root/root /etc/default/$name
-rw-r--r-- root/root $unit_dir/$name-recover.service
-rw-r--r-- root/root $unit_dir/$name.service
-rw-r--r-- root/root $unit_dir/$name.timer
-rw-r--r-- root/root /usr/share/bash-completion/completions/$name
-rw-r--r-- root/root /usr/share/doc/$name/README.md.gz
-rw-r--r-- root/root /usr/share/doc/$name/changelog.gz
-rw-r--r-- root/root /usr/share/doc/$name/copyright
-rw-r--r-- root/root /usr/share/doc/$name/examples/$name.rules.yml
-rw-r--r-- root/root /usr/share/man/man8/$name.8.gz
-rw-r--r-- root/root /usr/share/man/man8/$name-recover.8.gz
-rwxr-xr-x root/root /usr/sbin/$name
-rwxr-xr-x root/root /usr/sbin/$name-recover
EOF
)
expect_eq "package files" "$files" "$want_files"
if bad=$(dpkg-deb -c "$deb" | awk '$2 != "root/root"') && [[ -n $bad ]]; then
  fail "entries not owned by root: $bad"
fi

# A plain install of this host's build puts the same files in the same places;
# the README and the alerting rules are the package's documentation.
if [[ $release != "$host_release" ]]; then
  :
elif DESTDIR="$tmp/install" cmake --install "$build" >"$tmp/install.log" 2>&1; then
  installed=$(cd "$tmp/install" && find . ! -type d | sed 's|^\.||' | sort)
  expect_eq "cmake --install files" "$installed" \
    "$(awk '{ print $3 }' <<<"$want_files" | grep -v -e /README.md.gz -e /examples/ | sort)"
else
  cat "$tmp/install.log" >&2
  fail "cmake --install failed"
fi

root=$tmp/root
dpkg-deb -x "$deb" "$root"
bin=$root/usr/sbin/$name

# --- Depends follows the libraries the binary links -------------------------
depends=$(field Depends)
depends_names=$(tr ',' '\n' <<<"$depends" | sed 's/^ *//; s/ .*//' | grep -v '^$' | sort -u)
for p in libc6 "$fmt_package" libstdc++6 libgcc-s1; do
  grep -qx "$p" <<<"$depends_names" || fail "Depends [$depends] lacks $p"
done
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null)
needed=$(readelf -d "$bin" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
linked_packages=$(
  for so in $needed; do
    { on_release dpkg-query -S "*/$so" 2>/dev/null || true; } |
      awk -v so="$so" -v ma="$multiarch" '{
        path = $NF; pkg = $1; sub(/:.*/, "", pkg)
        if (path == "/lib/" ma "/" so || path == "/usr/lib/" ma "/" so) print pkg }'
  done | sort -u)
expect_eq "Depends packages [$depends] against linked libraries [$(tr '\n' ' ' <<<"$needed")]" \
  "$depends_names" "$linked_packages"
# Boost.JSON may be linked either way; Depends must say which.
if grep -q '^libboost_json' <<<"$needed"; then
  grep -q '^libboost-json' <<<"$depends_names" || fail "Boost.JSON is linked dynamically but not in Depends"
else
  ! grep -q '^libboost-json' <<<"$depends_names" || fail "Boost.JSON is linked statically but in Depends"
fi

# --- the binary -------------------------------------------------------------
rc=0
on_release "$bin" -version >"$tmp/version.out" 2>"$tmp/version.err" || rc=$?
expect_eq "-version status" "$rc" 0
expect_eq "-version stderr" "$(cat "$tmp/version.err")" ""
banner=$(cat "$tmp/version.out")
if [[ $banner =~ ^Quarnel\ Manager\ Swap\ memory\ checker\.$'\n'Version:\ GIT\ commit:\ ([^,]+),\ Buildtime:\ (.+)$ ]]; then
  commit=${BASH_REMATCH[1]}
  # The package and the banner name the same revision.
  if [[ -n $version_rev ]]; then
    [[ $commit == "$version_rev"* ]] || fail "banner commit [$commit] is not the package version's [$version_rev]"
    banner_dirty=""
    [[ $commit == *-dirty ]] && banner_dirty=yes
    expect_eq "banner commit -dirty against package version +dirty" "$banner_dirty" "$version_dirty"
  fi
else
  fail "-version printed [$banner]"
fi

rc=0
on_release "$bin" -h >"$tmp/help.out" 2>"$tmp/help.err" || rc=$?
expect_eq "-h status" "$rc" 0
expect_eq "-h stdout" "$(cat "$tmp/help.out")" ""
expect_eq "-h first line" "$(head -n 1 "$tmp/help.err")" "Usage of $bin:"
# One line per option: "  -name" or "  -name kind"; its help ends with the default.
help_options=$(awk '
  /^  -/ { if (name != "") print name, kind, dflt
           name = substr($1, 2); kind = ($2 == "" ? "switch" : $2); dflt = "-"; next }
  match($0, /\(default .*\)$/) { dflt = substr($0, RSTART + 9, RLENGTH - 10); gsub(/"/, "", dflt) }
  END { if (name != "") print name, kind, dflt }' "$tmp/help.err" | sort)
[[ -n $help_options ]] || fail "-h listed no options"

# --- manual page ------------------------------------------------------------
page=$root/usr/share/man/man8/$name.8.gz
# man's default warnings, then every kind (the default leaves out bad escapes).
for warnings in --warnings --warnings=all,mac; do
  if on_release env MANWIDTH=80 man "$warnings" -l "$page" >"$tmp/man.out" 2>"$tmp/man.err"; then
    [[ -s $tmp/man.out ]] || fail "the manual page renders empty"
    [[ ! -s $tmp/man.err ]] || fail "man $warnings: the manual page renders with warnings: $(cat "$tmp/man.err")"
  else
    fail "man $warnings could not render the page: $(cat "$tmp/man.err")"
  fi
done
# The options as the page documents them: ".B \-name" for a switch,
# ".BI \-name \" kind\"" for the others, then "Default: X." or "Off by default."
man_options=$(zcat "$page" | awk '
  /^\.SH/ { inopts = ($2 == "OPTIONS") }
  !inopts { next }
  /^\.TP/ { tp = 1; next }
  tp && /^\.BI? \\-/ {
    if (name != "") print name, kind, dflt
    name = $2; gsub(/\\/, "", name); sub(/^-/, "", name)
    kind = "switch"; if ($1 == ".BI") { kind = $NF; gsub(/"/, "", kind) }
    dflt = "?"; tp = 0; next }
  { tp = 0 }
  /^Default: .*\.$/ { dflt = substr($0, 10, length($0) - 10) }
  /Off by default\.$/ { dflt = "-" }
  END { if (name != "") print name, kind, dflt }' | sort)
expect_eq "options in the manual page (name kind default) against -h" "$man_options" "$help_options"

# --- documentation ----------------------------------------------------------
doc=$root/usr/share/doc/$name
# The README and the alerting rules it tells the operator to copy, as they
# are in the source.
zcat "$doc/README.md.gz" 2>/dev/null | cmp -s - "$src/README.md" || fail "the package's README is not the source's"
cmp -s "$doc/examples/$name.rules.yml" "$src/docs/$name.rules.yml" ||
  fail "the package's alerting rules are not docs/$name.rules.yml"
if zcat "$doc/changelog.gz" >"$tmp/changelog" 2>"$tmp/changelog.err"; then
  expect_eq "changelog version" "$(dpkg-parsechangelog -l "$tmp/changelog" -S Version 2>&1)" "$version"
  expect_eq "changelog package" "$(dpkg-parsechangelog -l "$tmp/changelog" -S Source 2>&1)" "$name"
else
  fail "changelog.gz is no gzip file"
fi
expect_eq "copyright format" "$(head -n 1 "$doc/copyright")" \
  "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/"

# --- systemd units ----------------------------------------------------------
units=$root$unit_dir
# systemd is not PID 1 here: verify the files offline, finding the service
# beside the timer and the standard targets in the host's unit directories.
# verify wants the programs the unit runs in place: in a private mount
# namespace, /usr/sbin holds the package's own, so the host stays as it is.
if ! SYSTEMD_UNIT_PATH="$units:" unshare -m --propagation private sh -c '
    mount -t tmpfs qscpkg /usr/sbin && cp "$1"/usr/sbin/* /usr/sbin/ && shift &&
    exec systemd-analyze verify --man=no --generators=no "$@"' sh "$root" \
  "$units/$name.service" "$units/$name-recover.service" "$units/$name.timer" >"$tmp/verify.out" 2>&1; then
  fail "systemd-analyze verify failed: $(cat "$tmp/verify.out")"
elif [[ -s $tmp/verify.out ]]; then
  fail "systemd-analyze verify warned: $(cat "$tmp/verify.out")"
fi
# verify checks that flock exists; the program flock runs must be the packaged one.
exec_start=$(sed -n 's/^ExecStart=//p' "$units/$name.service")
read -ra words <<<"$exec_start"
expect_eq "ExecStart" "${words[*]:0:5}" "/usr/bin/flock --nonblock --conflict-exit-code 75 --no-fork"
expect_eq "ExecStart lock" "${words[5]-}" "/run/$name.lock"
expect_eq "ExecStart program" "${words[6]-}" "/usr/sbin/$name"
[[ -x $root${words[6]-/missing} ]] || fail "ExecStart program ${words[6]-} is not in the package"
# The options from the settings file, split into words by systemd.
expect_eq "ExecStart options" "${words[*]:7}" '$QUARNEL_SWAP_CHECKER_OPTIONS'
expect_eq "EnvironmentFile" "$(sed -n 's/^EnvironmentFile=//p' "$units/$name.service")" "-/etc/default/$name"
# The settings: the options empty, so the defaults apply; the metrics off,
# with Debian's node exporter directory as the example.
settings=$(grep -v '^#' "$root/etc/default/$name" | grep -v '^$')
expect_eq "settings in /etc/default/$name" "$settings" 'QUARNEL_SWAP_CHECKER_OPTIONS=""'
grep -qx '#QUARNEL_SWAP_CHECKER_METRICS_DIR=/var/lib/prometheus/node-exporter' "$root/etc/default/$name" ||
  fail "the settings file lacks the commented metrics directory"
# After every end of a run, SIGKILL included, the recovery command starts
# again what a killed run left stopped; its records outlive a reboot.
expect_eq "ExecStopPost" "$(sed -n 's/^ExecStopPost=//p' "$units/$name.service")" "/usr/sbin/$name-recover"
[[ -x $root/usr/sbin/$name-recover ]] || fail "the ExecStopPost program is not in the package"
expect_eq "StateDirectory" "$(sed -n 's/^StateDirectory=//p' "$units/$name.service")" "$name"
grep -qx 'Type=oneshot' "$units/$name.service" || fail "the service is not Type=oneshot"
! grep -q '^Restart=' "$units/$name.service" || fail "the service restarts itself"
grep -qx 'WantedBy=timers.target' "$units/$name.timer" || fail "the timer is not wanted by timers.target"
# Confined: systemd's own exposure rating (0 to 10, lower is safer) at most
# 4.0 for both services.
for unit in "$name.service" "$name-recover.service"; do
  systemd-analyze security --offline=true --threshold=40 --no-pager "$units/$unit" >"$tmp/security.out" 2>&1 ||
    fail "$unit is exposed: $(tail -n 1 "$tmp/security.out")"
done
# The recovery at boot runs the recovery command alone, and only with records.
expect_eq "recovery at boot" "$(sed -n 's/^ExecStart=//p; s/^ConditionDirectoryNotEmpty=//p; s/^WantedBy=//p' \
  "$units/$name-recover.service" | tr '\n' ' ')" "/var/lib/$name /usr/sbin/$name-recover multi-user.target "
# Enabled on install, never started by a maintainer script.
grep -q "deb-systemd-helper.*enable.*$name-recover.service\|deb-systemd-helper.*$name-recover.service" \
  "$tmp/control/postinst" || fail "the postinst does not enable $name-recover.service"
if grep -n "start.*$name-recover.service\|$name-recover.service.*start" "$tmp/control/postinst" | grep -v enable; then
  fail "the postinst starts $name-recover.service"
fi

# --- bash completion --------------------------------------------------------
# Completes a command line the way readline splits it ("=" is a word of its own).
complete_line() {
  bash --norc --noprofile -c '
    source "$1"
    line=$2
    read -ra COMP_WORDS <<<"${line//=/ = }"
    [[ $line == *" " ]] && COMP_WORDS+=("")
    COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 ))
    _quarnel_swap_checker
    (( ${#COMPREPLY[@]} )) && printf "%s\n" "${COMPREPLY[@]}" | sort | tr "\n" " "' _ "$root/usr/share/bash-completion/completions/$name" "$1"
}
option_words=$(awk '{ print $1 }' <<<"$help_options"; echo help)
single=$(sed 's/^/-/' <<<"$option_words" | sort | tr '\n' ' ')
double=$(sed 's/^/--/' <<<"$option_words" | sort | tr '\n' ' ')
while IFS='|' read -r line want; do
  expect_eq "completion of [$line]" "$(complete_line "$line")" "$want"
done <<EOF
$name |$single
$name -|$single
$name --|$double
$name -verbose -|$single
$name -mode |container system 
$name --mode |container system 
$name -mode=|container system 
$name --mode=sy|system 
$name -max-cont |
$name -max-cont -1 -mode |container system 
$name -mode system --dry|--dry-run 
$name -- -|
$name -verbose false -|
EOF

if [[ $host_unit_before == absent && -e $host_unit ]]; then
  fail "building the package installed $host_unit on the host"
fi

if (( failures > 0 )); then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "package $(basename "$deb"): all checks passed"
