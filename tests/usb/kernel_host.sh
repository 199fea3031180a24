#!/bin/sh
# The Linux kernel's own USB host stack on the far side of the cable: the board's USB/IP
# server's device attached with usbip (vhci-hcd) and judged with lsusb and dmesg.
#   kernel_host.sh --check      exits 77 with the reason when this machine cannot do it
#   kernel_host.sh PORT VID     the checks against a server on 127.0.0.1:PORT
set -u
reason() { echo "skipped: $*"; exit 77; }
check() {
  [ "$(id -u)" = 0 ] || reason "attaching needs root"
  command -v usbip >/dev/null || reason "no usbip tool (Debian's usbip)"
  command -v lsusb >/dev/null || reason "no lsusb (Debian's usbutils)"
  command -v modprobe >/dev/null || reason "no modprobe: this kernel has no loadable modules"
  modprobe vhci-hcd 2>/dev/null || reason "modprobe vhci-hcd failed: the kernel ($(uname -r)) has no USB/IP host driver"
}
check
[ "${1:-}" = --check ] && exit 0
port=$1 vid=$2
fail=0
expect() { if ! eval "$2"; then echo "FAIL: $1"; fail=1; fi; }
dmesg -C 2>/dev/null
for round in 1 2; do
  usbip --tcp-port "$port" attach -r 127.0.0.1 -b 1-1 || { echo "FAIL: attach $round"; exit 1; }
  n=0; while ! lsusb -d "$vid:0001" >/dev/null 2>&1 && [ $n -lt 50 ]; do sleep 0.2; n=$((n+1)); done
  out=$(lsusb -v -d "$vid:0001" 2>/dev/null)
  expect "lsusb lists the simple class ($round)" 'echo "$out" | grep -q "Qova Simple Class"'
  expect "idProduct ($round)" 'echo "$out" | grep -q "idProduct *0x0001"'
  expect "manufacturer ($round)" 'echo "$out" | grep -q "iManufacturer.*QOVA"'
  expect "serial ($round)" 'echo "$out" | grep -q "iSerial.*123456789ABC"'
  usbip detach -p 0 >/dev/null 2>&1 || usbip detach -p 00 >/dev/null 2>&1
  sleep 1
done
expect "no kernel warning" '! dmesg 2>/dev/null | grep -qiE "warn|error.*usb"'
exit $fail
