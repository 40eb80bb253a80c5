#!/bin/bash
# Builds the VM's root image from Debian's packages: debootstrap, a few files
# for an unattended test boot, then an ext4 disk image made from the folder.
# The image boots with its own kernel and initrd (written beside it); at boot
# it mounts the third disk (the run's payload) and runs its guest.sh, with
# the output on the serial console. Everything that changes from run to run
# is on that disk, so one image serves every run with the same packages.
#
#   build-image.sh OUT_DIR DEB_CACHE PACKAGES RELEASE
#
# OUT_DIR gets root.img, vmlinuz, initrd.img. The text of this file and the
# package list make the cache key (see vm_test.sh).
set -euo pipefail

out=$1
debs=$2
packages=$3
release=$4
mkdir -p "$out" "$debs"
root="$out/rootfs"

debootstrap --variant=minbase --cache-dir="$debs" --include="$packages" \
  "$release" "$root" http://deb.debian.org/debian >"$out/debootstrap.log" 2>&1 || {
  tail -20 "$out/debootstrap.log" >&2
  exit 1
}

# Every file written below must land inside the folder: a link in it (even a
# relative one, resolved from the host) could point at the host's own file.
place() {  # place PATH-IN-ROOT: refuses a path that leaves the root
  local parent
  parent=$(realpath -m "$root/$(dirname "$1")")
  case "$parent/" in
    "$(realpath "$root")"/*) ;;
    *) echo "build-image: $1 leaves the root file system" >&2; exit 1 ;;
  esac
  if [ -L "$root/$1" ]; then rm -f "$root/$1"; fi
  mkdir -p "$parent"
  echo "$root/$1"
}

echo qscvm > "$(place /etc/hostname)"
printf '127.0.0.1 localhost\n127.0.1.1 qscvm\n' > "$(place /etc/hosts)"
printf '/dev/vda / ext4 rw,errors=remount-ro 0 1\n' > "$(place /etc/fstab)"
mkdir -p "$root/mnt/payload"

# Nothing but the test on the console; no timers that start work of their own.
for unit in serial-getty@ttyS0.service getty@tty1.service apt-daily.timer apt-daily-upgrade.timer \
            e2scrub_all.timer fstrim.timer systemd-timesyncd.service; do
  ln -sfn /dev/null "$(place "/etc/systemd/system/$unit")"
done

cat > "$(place /etc/systemd/system/qsc-vm-test.service)" <<'UNIT'
[Unit]
Description=The checker's VM test (guest.sh from the payload disk)
After=local-fs.target systemd-journald.service
[Service]
Type=oneshot
ExecStart=/bin/sh -c 'mount /dev/vdc /mnt/payload && exec /bin/bash /mnt/payload/guest.sh'
StandardOutput=tty
StandardError=tty
TTYPath=/dev/ttyS0
[Install]
WantedBy=multi-user.target
UNIT
ln -sfn /etc/systemd/system/qsc-vm-test.service \
  "$(place /etc/systemd/system/multi-user.target.wants/qsc-vm-test.service)"

kernel=$(ls "$root"/boot/vmlinuz-* | sort -V | tail -1)
initrd=$(ls "$root"/boot/initrd.img-* | sort -V | tail -1)
cp "$kernel" "$out/vmlinuz"
cp "$initrd" "$out/initrd.img"

# Room for LXD's pool and the tenants.
truncate -s 3G "$out/root.img"
mkfs.ext4 -q -F -L root -d "$root" "$out/root.img"
rm -rf "$root"
