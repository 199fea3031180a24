#!/bin/sh
# The card reader judged by the Linux kernel's usb-storage, inside the QEMU guest of
# qemu_host.sh (vhci-hcd, usb-storage, sd_mod and vfat loaded there):
#   kernel_msc.sh --judge HOST PORT SIZE
# The card attaches as a disk of SIZE bytes; its partition mounts and shows the camera's
# HELLO.TXT; a 20 MB file and a tree of small files written onto it read back equal after an
# unmount and a new mount. Prints "msc big MD5" for the caller to find the file on the card image.
set -u
fail=0
expect() { if ! eval "$2"; then echo "FAIL: $1"; fail=1; fi; }
judge() {
  host=$1 port=$2 size=$3
  dmesg -c >/dev/null 2>&1
  usbip --tcp-port "$port" attach -r "$host" -b 1-1 || { echo "FAIL: attach"; return 1; }
  n=0; while [ ! -b /dev/sda1 ] && [ $n -lt 300 ]; do sleep 0.2; n=$((n+1)); done
  expect "the card is a disk" '[ -b /dev/sda1 ]'
  expect "of the card's size" '[ "$(($(cat /sys/block/sda/size) * 512))" = "$size" ]'
  mkdir -p /mnt
  expect "its partition mounts" 'mount -t vfat /dev/sda1 /mnt'
  expect "the camera's file is there" '[ "$(cat /mnt/HELLO.TXT)" = "hello from the camera" ]'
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
  echo "msc big $(md5sum /tmp/big | cut -d' ' -f1)"
  usbip detach -p 0 >/dev/null 2>&1 || usbip detach -p 00 >/dev/null 2>&1
  sleep 1
  expect "no I/O error" '! dmesg 2>/dev/null | grep -iE "I/O error|FAT-fs.*error|reset high-speed.*failed"'
  dmesg 2>/dev/null | grep -iE "sd |usb-storage|FAT" | sed 's/^/msc dmesg: /' | head -20
  return $fail
}
case "${1:-}" in
  --judge) shift; judge "$@"; exit $? ;;
esac
echo "usage: kernel_msc.sh --judge HOST PORT SIZE"
exit 2
