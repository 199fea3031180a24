#!/bin/sh
# The card reader judged by the Linux kernel's usb-storage, inside the QEMU guest of
# qemu_host.sh (vhci-hcd, usb-storage, sd_mod and vfat loaded there):
#   kernel_msc.sh --judge HOST PORT SIZE
# The card attaches as a disk of SIZE bytes; its partition mounts and shows the camera's
# HELLO.TXT (its listing on "msc ls NAME" lines); a 20 MB file and a tree of small files written onto it read back equal after an
# unmount and a new mount. The card pulled and put back is a media change the kernel sees; put
# back with its write-protect switch on, the disk is read-only and mounts read-only. The board
# acts on a line the guest writes on its second serial port (answered "ok" there).
# Prints "msc big MD5" for the caller to find the file on the card image.
set -u
fail=0
expect() { if ! eval "$2"; then echo "FAIL: $1"; fail=1; fi; }
# Polls CONDITION every 0.2 s until it holds. The board answers in its own time, which a loaded
# machine (and a guest in software emulation) stretches without bound, so the five minutes only
# end a hang; false when they pass.
until_() { n=0; until eval "$1"; do n=$((n+1)); [ $n -lt 1500 ] || return 1; sleep 0.2; done; }
# The board acts: "eject", "insert", "insert protected".
ask() { echo "board: $1" >&5; read -r ans <&5; }
# The kernel looks at the medium when the disk is opened: the first sector read, retried while
# the card manager sets a card put back up.
readable() { until_ 'dd if=/dev/sda of=/dev/null bs=512 count=1 2>/dev/null'; }
partition() { until_ '[ -b /dev/sda1 ]'; }
media() {
  size=$1
  exec 5<>/dev/ttyS1
  stty raw -echo <&5
  ask eject
  expect "card pulled: the disk has no medium" '! dd if=/dev/sda of=/dev/null bs=512 count=1 2>/dev/null'
  expect "card pulled: the disk's size is 0" '[ "$(cat /sys/block/sda/size)" = 0 ]'
  ask insert
  expect "card back: the medium is seen again" 'readable'
  expect "card back: of the card's size" '[ "$(($(cat /sys/block/sda/size) * 512))" = "$size" ]'
  expect "card back: its partition is there" 'partition'
  expect "card back: it mounts" 'mount -t vfat /dev/sda1 /mnt'
  expect "card back: the PC's file is on it" 'cmp /tmp/big /mnt/BIG.BIN'
  expect "card back: unmounted" 'umount /mnt'
  ask eject
  ask "insert protected"
  expect "protected card: the medium is seen" 'readable'
  expect "protected card: the disk is read-only" '[ "$(cat /sys/block/sda/ro)" = 1 ]'
  expect "protected card: its partition is there" 'partition'
  mount -t vfat /dev/sda1 /mnt 2>/dev/null
  expect "protected card: mounted read-only" 'grep -q "^/dev/sda1 /mnt vfat ro," /proc/mounts'
  expect "protected card: a new file is refused" '! touch /mnt/NEW.TXT 2>/dev/null'
  expect "protected card: a file is not changed" '! sh -c "echo x >> /mnt/HELLO.TXT" 2>/dev/null'
  expect "protected card: the disk refuses a raw write" '! dd if=/dev/zero of=/dev/sda bs=512 count=1 seek=100 2>/dev/null'
  expect "protected card: the files read" 'cmp /tmp/big /mnt/BIG.BIN'
  umount /mnt 2>/dev/null
  exec 5<&-
}
judge() {
  host=$1 port=$2 size=$3
  dmesg -c >/dev/null 2>&1
  usbip --tcp-port "$port" attach -r "$host" -b 1-1 || { echo "FAIL: attach"; return 1; }
  expect "the card is a disk" 'partition'
  # A SCSI command's time-out (30 s) is the kernel's, in wall time: on a loaded machine the board
  # may take longer to answer, and the reset that follows is not what is judged here.
  echo 600 > /sys/block/sda/device/timeout 2>/dev/null
  expect "of the card's size" '[ "$(($(cat /sys/block/sda/size) * 512))" = "$size" ]'
  mkdir -p /mnt
  expect "its partition mounts" 'mount -t vfat /dev/sda1 /mnt'
  expect "the camera's file is there" '[ "$(cat /mnt/HELLO.TXT)" = "hello from the camera" ]'
  ls /mnt | sed 's/^/msc ls /'
  dd if=/dev/urandom of=/tmp/big bs=1048576 count=20 2>/dev/null
  expect "a 20 MB file copied" 'cp /tmp/big /mnt/BIG.BIN'
  mkdir -p /mnt/TREE/SUB
  i=0
  while [ $i -lt 40 ]; do
    echo "small file $i of the PC" > /mnt/TREE/SUB/F$i.TXT
    i=$((i+1))
  done
  sync
  expect "unmounted" 'umount /mnt'
  expect "mounted again" 'mount -t vfat /dev/sda1 /mnt'
  expect "the 20 MB file reads back equal" 'cmp /tmp/big /mnt/BIG.BIN'
  expect "the tree reads back" '[ "$(cat /mnt/TREE/SUB/F39.TXT)" = "small file 39 of the PC" ]'
  expect "unmounted again" 'umount /mnt'
  media "$size"
  echo "msc big $(md5sum /tmp/big | cut -d' ' -f1)"
  usbip detach -p 0 >/dev/null 2>&1 || usbip detach -p 00 >/dev/null 2>&1
  # The kernel's complaints about the detach are in before the disk has gone.
  expect "the disk goes with the detach" "until_ '[ ! -b /dev/sda ]'"
  expect "no I/O error" '! dmesg 2>/dev/null | grep -iE "I/O error|FAT-fs.*error|reset high-speed.*failed"'
  expect "the kernel saw the protection" 'dmesg 2>/dev/null | grep -q "Write Protect is on"'
  dmesg 2>/dev/null | grep -iE "sd |usb-storage|FAT|protect|medi" | sed 's/^/msc dmesg: /' | head -30
  return $fail
}
case "${1:-}" in
  --judge) shift; judge "$@"; exit $? ;;
esac
echo "usage: kernel_msc.sh --judge HOST PORT SIZE"
exit 2
