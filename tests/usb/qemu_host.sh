#!/bin/sh
# The Linux kernel's USB host stack where this machine's own kernel cannot load vhci-hcd: a
# Debian kernel booted under QEMU (software emulation) with a small initramfs runs the checks of
# kernel_host.sh in the guest. The guest reaches the board's USB/IP server on the host's
# loopback through QEMU's user-mode network (10.0.2.2). One guest boot runs every check.
#   qemu_host.sh --check            exits 77 with the reason when this machine cannot do it
#   qemu_host.sh PORT VID LOOP SWITCH  boots the guest against a server on 127.0.0.1:PORT (the
#                                   class switch asked for on 127.0.0.1:SWITCH)
#   qemu_host.sh --usbdl PORT SCRIPT  the boot loader's download device: SCRIPT --judge in the
#                                   guest (tests/boot/usbdl_lsusb.sh)
#   qemu_host.sh --webcam PORT CONTROLS [SWITCH]  the web camera's checks of kernel_webcam.sh
#                                   (uvcvideo, snd-usb-audio, ffmpeg and ffprobe in the guest;
#                                   CONTROLS the pc_controls program)
#   qemu_host.sh --msc PORT SIZE    the card reader's checks of kernel_msc.sh instead (the card
#                                   SIZE bytes; its results, and the md5sum of the file the guest
#                                   wrote, on lines the caller reads); the guest's second
#                                   serial port carries its requests to the board to fd 3 and
#                                   the answers from fd 4 back (the caller's request pipe)
# The guest kernel (Debian's linux-image-amd64: vmlinuz and the modules below) is fetched once
# with apt-get download into $CARDV_GUEST_KERNEL (default ~/.cache/cardv/guest-kernel).
set -u
here=$(cd "$(dirname "$0")" && pwd)
cache=${CARDV_GUEST_KERNEL:-${XDG_CACHE_HOME:-$HOME/.cache}/cardv/guest-kernel}
mods="drivers/usb/common/usb-common.ko drivers/usb/core/usbcore.ko drivers/usb/usbip/usbip-core.ko
      drivers/usb/usbip/vhci-hcd.ko drivers/net/ethernet/intel/e1000/e1000.ko"
# The card reader's: SCSI disks over usb-storage, and FAT.
msc_mods="drivers/scsi/scsi_common.ko drivers/scsi/scsi_mod.ko crypto/crct10dif_common.ko
      crypto/crct10dif_generic.ko lib/crc-t10dif.ko lib/crc64.ko crypto/crc64_rocksoft_generic.ko
      lib/crc64-rocksoft.ko block/t10-pi.ko drivers/scsi/sd_mod.ko
      drivers/usb/storage/usb-storage.ko fs/fat/fat.ko fs/fat/vfat.ko fs/nls/nls_cp437.ko
      fs/nls/nls_utf8.ko fs/nls/nls_ascii.ko"
# The web camera's: V4L2 and uvcvideo, ALSA and snd-usb-audio, each after what it needs.
cam_mods="drivers/media/mc/mc.ko drivers/media/v4l2-core/videodev.ko
      drivers/media/common/videobuf2/videobuf2-common.ko
      drivers/media/common/videobuf2/videobuf2-v4l2.ko
      drivers/media/common/videobuf2/videobuf2-memops.ko
      drivers/media/common/videobuf2/videobuf2-vmalloc.ko drivers/media/usb/uvc/uvcvideo.ko
      sound/soundcore.ko sound/core/snd.ko sound/core/snd-timer.ko sound/core/snd-pcm.ko
      sound/core/snd-hwdep.ko sound/core/snd-seq-device.ko sound/core/snd-rawmidi.ko
      sound/usb/snd-usbmidi-lib.ko sound/usb/snd-usb-audio.ko"
all_mods="$mods $msc_mods $cam_mods"
reason() { echo "skipped: $*"; exit 77; }

# The kernel image and the modules the guest needs, from the package, once.
kernel() {
  [ -s "$cache/vmlinuz" ] && [ -s "$cache/vhci-hcd.ko" ] && [ -s "$cache/nls_ascii.ko" ] &&
    [ -s "$cache/snd-usb-audio.ko" ] && return 0
  command -v apt-get >/dev/null || return 1
  pkg=$(apt-cache depends linux-image-amd64 2>/dev/null | awk '/Depends: linux-image-/ {print $2; exit}')
  [ -n "$pkg" ] || return 1
  tmp=$(mktemp -d) || return 1
  (cd "$tmp" && apt-get download "$pkg" >/dev/null 2>&1) || { rm -rf "$tmp"; return 1; }
  mkdir -p "$tmp/x" "$cache" &&
    dpkg-deb --fsys-tarfile "$tmp"/*.deb | tar -x -C "$tmp/x" --wildcards './boot/vmlinuz-*' \
      $(for m in $all_mods; do printf './lib/modules/*/kernel/%s ' "$m"; done) || { rm -rf "$tmp"; return 1; }
  for m in $all_mods; do cp "$tmp"/x/lib/modules/*/kernel/"$m" "$cache/" || { rm -rf "$tmp"; return 1; }; done
  cp "$tmp"/x/boot/vmlinuz-* "$cache/vmlinuz.part" && mv "$cache/vmlinuz.part" "$cache/vmlinuz"
  rm -rf "$tmp"
}

check() {
  command -v qemu-system-x86_64 >/dev/null || reason "no qemu-system-x86_64 (Debian's qemu-system-x86)"
  [ -x /bin/busybox ] && file -L /bin/busybox 2>/dev/null | grep -q "statically linked" ||
    reason "no static busybox (Debian's busybox-static)"
  for t in usbip lsusb gzip; do command -v $t >/dev/null || reason "no $t"; done
  kernel || reason "no guest kernel: apt-get download of linux-image-amd64 failed"
}

# Copies a program and the shared libraries it loads to the same paths under $root.
take() {
  for f in "$1" $(ldd "$1" 2>/dev/null | awk '/=> \// {print $3} /^\t\/lib/ {print $1}'); do
    mkdir -p "$root$(dirname "$f")" && cp -L "$f" "$root$f"
  done
}

# The program itself on the PATH: a test's PATH may put a stand-in of the same name first, a link
# to a program of another name.
program() {
  for d in $(echo "$PATH" | tr : ' ') /usr/bin /bin; do
    [ -x "$d/$1" ] && [ "$(basename "$(readlink -f "$d/$1")")" = "$1" ] && { echo "$d/$1"; return 0; }
  done
  return 1
}

check
[ "${1:-}" = --check ] && exit 0
extra=
if [ "$1" = --usbdl ]; then
  port=$2 vid=usbdl loop= extra=$3
  judge="sh /bin/$(basename "$3") --judge 10.0.2.2 $port"
  load=$mods
elif [ "$1" = --webcam ]; then
  port=$2 vid=cam loop=
  judge="sh /bin/kernel_webcam.sh --judge 10.0.2.2 $port /bin/pc_controls ${4:-}"
  load="$mods $cam_mods"
elif [ "$1" = --msc ]; then
  port=$2 size=$3 vid=x loop=
  judge="sh /bin/kernel_msc.sh --judge 10.0.2.2 $port $size"
  load="$mods $msc_mods"
else
  port=$1 vid=$2 loop=$3
  judge="sh /bin/kernel_host.sh --judge 10.0.2.2 $port $vid /bin/libusb_loop ${4:-}"
  load=$mods
fi
work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT
root=$work/root
mkdir -p "$root/bin" "$root/proc" "$root/sys" "$root/dev" "$root/tmp" "$root/var/run" "$root/mods"
cp /bin/busybox "$root/bin/busybox"
take "$(command -v usbip)"; take "$(command -v lsusb)"
[ -n "$loop" ] && take "$loop" && cp "$loop" "$root/bin/libusb_loop"
mem=512
if [ "$vid" = cam ]; then
  # ffmpeg with every library it loads is large: the guest gets the memory to hold it unpacked.
  take "$(program ffmpeg)"; take "$(program ffprobe)"
  take "$3" && cp "$3" "$root/bin/pc_controls"
  mem=1536
fi
cp "$here/kernel_host.sh" "$here/kernel_msc.sh" "$here/kernel_webcam.sh" $extra "$root/bin/"
names=
for m in $load; do cp "$cache/$(basename "$m")" "$root/mods/"; names="$names $(basename "$m" .ko)"; done
cat > "$root/init" <<INIT
#!/bin/busybox sh
/bin/busybox --install -s /bin
export PATH=/bin:/sbin:/usr/bin:/usr/sbin
mount -t proc proc /proc; mount -t sysfs sys /sys; mount -t devtmpfs dev /dev
for m in $names; do insmod /mods/\$m.ko || echo "FAIL: insmod \$m"; done
ip link set lo up; ip link set eth0 up
ip addr add 10.0.2.15/24 dev eth0; ip route add default via 10.0.2.2
$judge
echo "guest-result \$?"
poweroff -f
INIT
chmod +x "$root/init"
(cd "$root" && find . | /bin/busybox cpio -o -H newc 2>/dev/null | gzip -1) > "$work/initrd.gz" || exit 1
# -no-reboot with panic=-1: a guest that goes wrong ends QEMU instead of hanging; the caller's
# CTest time-out bounds the rest. The guest runs in software emulation beside a board paced to the
# wall clock, both slowed by whatever else the machine runs: the time-out only ends a hang, and
# stays under the CTest time-out of a case of its own (tests/support/group_tests.py).
ctl=
if [ "$vid" = x ]; then
  mkfifo "$work/ctl.in" "$work/ctl.out" || exit 1
  ctl="-serial stdio -serial pipe:$work/ctl"
  # The firmware of the guest's machine writes on its serial ports too: only the guest's requests go on.
  grep --line-buffered '^board: ' "$work/ctl.out" | sed -u 's/^board: //' >&3 &
  up=$!
  cat <&4 > "$work/ctl.in" &
  down=$!
fi
timeout 1000 qemu-system-x86_64 -m $mem -smp 1 -nographic -no-reboot -monitor none \
  -kernel "$cache/vmlinuz" -initrd "$work/initrd.gz" \
  -append "console=ttyS0 quiet loglevel=3 panic=-1" \
  -nic user,model=e1000 $ctl > "$work/console" 2>&1
[ -n "$ctl" ] && kill "$up" "$down" 2>/dev/null
grep -E "^FAIL|^libusb|^skipped|^msc |^lsusb: |^webcam " "$work/console"
[ -n "$extra" ] && grep -q "^FAIL" "$work/console" && tail -30 "$work/console"
rc=$(sed -n 's/^guest-result \([0-9]*\).*/\1/p' "$work/console" | tail -1)
if [ -z "$rc" ]; then echo "FAIL: the guest ended without a result; its console:"; tail -40 "$work/console"; exit 1; fi
exit "$rc"
