#!/bin/sh
# The Linux kernel's own USB host stack on the far side of the cable: the board's USB/IP
# server's device attached with usbip (vhci-hcd) and judged with lsusb, a libusb loop-back and
# dmesg.
#   kernel_host.sh --check                 exits 77 with the reason when this machine cannot do it
#   kernel_host.sh PORT VID [LOOP [SWITCH]]  the checks against a server on 127.0.0.1:PORT
#   kernel_host.sh --judge HOST PORT VID [LOOP [SWITCH]]
#                                          the checks alone, where vhci-hcd is loaded already
#                                          (inside the QEMU guest of qemu_host.sh)
# LOOP is the libusb loop-back program (libusb_loop); without it that check is left out. SWITCH is
# the port on HOST where a connection asks the firmware to switch its class; without it the class
# switch is left out.
set -u
reason() { echo "skipped: $*"; exit 77; }
check() {
  [ "$(id -u)" = 0 ] || reason "attaching needs root"
  command -v usbip >/dev/null || reason "no usbip tool (Debian's usbip)"
  command -v lsusb >/dev/null || reason "no lsusb (Debian's usbutils)"
  command -v modprobe >/dev/null || reason "no modprobe: this kernel has no loadable modules"
  modprobe vhci-hcd 2>/dev/null || reason "modprobe vhci-hcd failed: the kernel ($(uname -r)) has no USB/IP host driver"
}
fail=0
expect() { if ! eval "$2"; then echo "FAIL: $1"; fail=1; fi; }
# Polls CONDITION every 0.2 s until it holds. The board answers in its own time, which a loaded
# machine (and a guest in software emulation) stretches without bound, so the five minutes only
# end a hang; false when they pass.
until_() { n=0; until eval "$1"; do n=$((n+1)); [ $n -lt 1500 ] || return 1; sleep 0.2; done; }
# One connection to the firmware's switch port (busybox's nc where there is no other).
ask_switch() {
  if command -v nc >/dev/null 2>&1; then echo switch | nc "$host" "$switch"
  else echo switch | busybox nc "$host" "$switch"; fi >/dev/null 2>&1
}
# Attach, list, loop back and detach twice, then a class switch; the kernel must not complain.
judge() {
  host=$1 port=$2 vid=$3 loop=${4:-} switch=${5:-}
  dmesg -c >/dev/null 2>&1
  for round in 1 2; do
    usbip --tcp-port "$port" attach -r "$host" -b 1-1 || { echo "FAIL: attach $round"; return 1; }
    until_ 'lsusb -d "$vid:0001" >/dev/null 2>&1'
    out=$(lsusb -v -d "$vid:0001" 2>/dev/null)
    expect "lsusb lists the simple class ($round)" 'echo "$out" | grep -q "Qova Simple Class"'
    expect "idProduct ($round)" 'echo "$out" | grep -q "idProduct *0x0001"'
    expect "manufacturer ($round)" 'echo "$out" | grep -q "iManufacturer.*QOVA"'
    expect "serial ($round)" 'echo "$out" | grep -q "iSerial.*123456789ABC"'
    [ -n "$loop" ] && expect "libusb loop-back ($round)" '"$loop" "$vid"'
    usbip detach -p 0 >/dev/null 2>&1 || usbip detach -p 00 >/dev/null 2>&1
    # The next attach finds the port free once the kernel has let the device go.
    until_ '! lsusb -d "$vid:0001" >/dev/null 2>&1' || { echo "FAIL: the device leaves the bus ($round)"; fail=1; }
  done
  # The firmware switches its class under an imported connection: the device leaves the bus
  # and enumerates again when the host imports it anew. The host asks for the switch once it has
  # seen the device, so each wait here is for the other side's progress, however slow.
  if [ -n "$switch" ]; then
    usbip --tcp-port "$port" attach -r "$host" -b 1-1 || { echo "FAIL: attach 3"; return 1; }
    until_ 'lsusb -d "$vid:0001" >/dev/null 2>&1' || { echo "FAIL: the device comes on the bus"; fail=1; }
    ask_switch
    until_ '! lsusb -d "$vid:0001" >/dev/null 2>&1' ||
      { echo "FAIL: the class switch takes the device off the bus"; fail=1; }
    until_ 'usbip --tcp-port "$port" attach -r "$host" -b 1-1 >/dev/null 2>&1'
    until_ 'lsusb -d "$vid:0001" >/dev/null 2>&1'
    expect "it enumerates again after the switch" 'lsusb -v -d "$vid:0001" 2>/dev/null | grep -q "Qova Simple Class"'
    usbip detach -p 0 >/dev/null 2>&1 || usbip detach -p 00 >/dev/null 2>&1
  fi
  expect "no kernel warning" '! dmesg 2>/dev/null | grep -iE "warn|error.*usb"'
  return $fail
}
case "${1:-}" in
  --check) check; exit 0 ;;
  --judge) shift; judge "$@"; exit $? ;;
esac
check
judge 127.0.0.1 "$@"
exit $?
