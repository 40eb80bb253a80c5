#!/bin/bash
# The shipped package on a Debian 12 or 13 VM under qemu: systemd as PID 1,
# cgroup v2, Debian's own LXD with real tenants and real swap, and Debian's
# Prometheus node exporter. The package is built for the VM's release with
# scripts/package (its CMake build kept in BUILD_DIR/deb for this host's
# release, BUILD_DIR/deb-RELEASE for the other) and installed in the VM with
# apt; an
# earlier build (the same files under a lower version) is there for the
# upgrade case. guest.sh runs the cases inside and prints a summary on the
# serial console, which is also read back from the payload disk after
# power-off.
#
#   vm_test.sh BUILD_DIR SOURCE_DIR WORK_DIR [RELEASE]
#
# RELEASE is bookworm (the default) or trixie. The root image is cached in
# $QSC_VM_CACHE (default /var/cache/quarnel-swap-checker-vm), keyed by the
# release, the package list and the image recipe; a changed key builds a new
# one (3 to 5 minutes, downloads included) and removes the release's old one. Exits 77 (skipped) where the tools or root
# are missing.
set -euo pipefail

build=$(cd "$1" && pwd)
src=$(cd "$2" && pwd)
workdir=$3
release=${4:-bookworm}
here=$src/tests/vm
cache=${QSC_VM_CACHE:-/var/cache/quarnel-swap-checker-vm}

for tool in qemu-system-x86_64 debootstrap mkfs.ext4 debugfs mkswap dpkg-buildpackage timeout cc; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done
[ "$(id -u)" -eq 0 ] || { echo "SKIP: not root"; exit 77; }

tmp=$(mktemp -d /var/tmp/qscvm.XXXXXX)
qemu_pid=""
cleanup() {
  [ -n "$qemu_pid" ] && kill "$qemu_pid" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

stage() { printf '%s\n' "--- $*"; }
t0=$SECONDS

# --- the package ------------------------------------------------------------
stage "package"
out=$build/deb
[ "$release" = "$(. /etc/os-release && echo "${VERSION_CODENAME:-}")" ] || out=$build/deb-$release
"$src/scripts/package" --release "$release" "$out" >"$tmp/package.log" 2>&1 || {
  tail -50 "$tmp/package.log"; echo "FAIL: scripts/package"; exit 1; }
deb=$(tail -n 1 "$tmp/package.log")
# The earlier build: the same package under a lower version, so that
# installing this one over it is an upgrade with both builds' maintainer
# scripts.
version=$(dpkg-deb -f "$deb" Version)
mkdir -p "$tmp/earlier/tree" "$tmp/earlier/out"
dpkg-deb -R "$deb" "$tmp/earlier/tree"
sed -i "s/^Version: .*/Version: ${version%%+*}~earlier/" "$tmp/earlier/tree/DEBIAN/control"
# A service file that differs, so that the upgrade shows systemd reloaded.
# (/lib on Debian 12, /usr/lib on 13.)
find "$tmp/earlier/tree" -path '*/systemd/system/quarnel-swap-checker.service' \
  -exec sh -c 'echo "# The earlier build." >> "$1"' sh {} \;
dpkg-deb -b --root-owner-group "$tmp/earlier/tree" "$tmp/earlier/out/earlier.deb" >/dev/null
# The package's own dependencies go into the image, as apt would install them
# (the VM has no network): apt install then proves the list complete.
depends=$(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/|.*//; s/(.*)//; s/ //g' | grep -v '^$' | sort -u | paste -sd, -)
echo "$(basename "$deb"), depends on $depends"

# --- the root image ---------------------------------------------------------
stage "image"
image_started=$SECONDS
packages="systemd-sysv,udev,kmod,linux-image-amd64,lxd,lxd-client,busybox-static,iproute2,procps,dbus,e2fsprogs,prometheus-node-exporter,curl,$depends"
# Debian 13's guest also runs a case on Incus, from its main archive (the
# daemon without virtual machines).
[ "$release" = bookworm ] || packages="$packages,incus-base"
key=$( { cat "$here/build-image.sh"; echo "$release $packages"; } | sha256sum | cut -c1-16)
image="$cache/image-$release-$key"
mkdir -p "$cache"
exec 9>"$cache/lock"
flock -w 1200 9 || { echo "FAIL: the image cache stays locked"; exit 1; }
image_state=cached
if [ -f "$image/root.img" ]; then
  echo "cached: $image"
else
  echo "building $image ($packages)"
  rm -rf "$cache"/image-"$release"-* "$cache"/build.*
  # Images named before they were kept per release: image-KEY.
  find "$cache" -maxdepth 1 -name 'image-????????????????' -exec rm -rf {} +
  timeout 1200 bash "$here/build-image.sh" "$cache/build.$$" "$cache/debs-$release" "$packages" "$release" || {
    rm -rf "$cache/build.$$"; echo "FAIL: the image was not built"; exit 1; }
  mv "$cache/build.$$" "$image"
  image_state=built
fi
flock -u 9
image_time=$((SECONDS - image_started))

# --- the run's disks --------------------------------------------------------
stage "payload"
payload="$tmp/payload"
mkdir -p "$payload/results"
cp "$deb" "$payload/"
mkdir -p "$payload/earlier"
cp "$tmp/earlier/out/earlier.deb" "$payload/earlier/quarnel-swap-checker_${version%%+*}~earlier_$(dpkg-deb -f "$deb" Architecture).deb"
cp "$here/guest.sh" "$src/tests/e2e/swap_figures.sh" "$src/tests/e2e/report_text.sh" "$src/tests/sandbox/lxd-sandbox" \
  "$payload/"
mkdir -p "$tmp/tenant"
QSC_IMAGE_OUT="$payload/tenant-image.tar.gz" "$src/tests/sandbox/lxd-sandbox" tenant-image "$tmp/tenant" || {
  echo "FAIL: the tenant image"; exit 1; }
truncate -s 256M "$tmp/payload.img"
mkfs.ext4 -q -F -L payload -d "$payload" "$tmp/payload.img"
# The host's swap in the VM: 192 MiB, so that the tenants' 168 MiB are over 80 %.
truncate -s 192M "$tmp/swap.img"
mkswap -q "$tmp/swap.img" >/dev/null

# --- boot, cases, power-off -------------------------------------------------
stage "boot"
mkdir -p "$workdir"
console="$workdir/console.log"
qemu_started=$SECONDS
# Software emulation: no KVM on these machines. The root image is used as a
# snapshot, so the cached file never changes; what the guest writes to it
# lasts as long as this qemu, across the guest's own reboot (one case
# reboots it; a guest that reboots on its own stops at its next boot). The limit only ends a VM that
# hangs: on a 2-core machine the VM ran 3 minutes idle, 6 to 9 beside other
# builds, and 14 with both cores kept busy as well.
timeout --kill-after=10 1800 qemu-system-x86_64 \
  -accel tcg,thread=multi -cpu max -smp 2 -m 2048 -nographic -nic none \
  -kernel "$image/vmlinuz" -initrd "$image/initrd.img" \
  -append "root=/dev/vda rw console=ttyS0 systemd.unified_cgroup_hierarchy=1 panic=-1 quiet systemd.show_status=0" \
  -drive "file=$image/root.img,format=raw,if=virtio,snapshot=on" \
  -drive "file=$tmp/swap.img,format=raw,if=virtio" \
  -drive "file=$tmp/payload.img,format=raw,if=virtio" \
  </dev/null >"$console" 2>&1 &
qemu_pid=$!
status=0
wait "$qemu_pid" || status=$?
qemu_pid=""
vm_time=$((SECONDS - qemu_started))
[ "$status" -eq 124 ] && echo "FAIL: the VM did not power off within its time"

# --- results ----------------------------------------------------------------
stage "results"
debugfs -R "rdump /results $tmp" "$tmp/payload.img" >/dev/null 2>&1 || true
summary="$tmp/results/summary"
if [ ! -s "$summary" ]; then
  echo "FAIL: no summary from the VM; the serial console:"
  tail -100 "$console"
  exit 1
fi
if grep -q '^FAIL' "$tmp/results/log" 2>/dev/null; then
  echo "--- the guest's failures:"
  grep -A30 '^FAIL' "$tmp/results/log" | head -200
fi
cp "$tmp/results/log" "$workdir/guest.log" 2>/dev/null || true
# The node exporter case's metrics, for the record.
cp "$tmp/results/sample.prom" "$tmp/results/metrics-from-exporter" "$workdir/" 2>/dev/null || true
cat "$summary"
last_uptime=$(sed -n 's/^QSC-VM uptime at power-off: \([0-9]*\).*/\1/p' "$summary")
# The uptime counts from the last boot: with the guest's reboot, the rest is
# the first boot's life and both shutdowns.
shutdown="shutdown about $((vm_time - ${last_uptime:-0})) s"
grep -q '^QSC-VM stage reboot:' "$summary" && shutdown="the last boot's uptime ${last_uptime:-?} s"
echo "stage times: package and image $image_time s (image $image_state), VM $vm_time s ($shutdown), whole test $((SECONDS - t0)) s"
grep -qx 'QSC-VM result: [0-9]* passed, 0 failed' "$summary" && [ "$status" -ne 124 ]
