#!/bin/sh
# lsusb -v of the boot loader's download device through the Linux kernel's own host stack (usbip
# attach over vhci-hcd): the descriptors a PC sees. This machine's kernel where it can load
# vhci-hcd, else a Debian kernel under QEMU (tests/usb/qemu_host.sh).
#   usbdl_lsusb.sh PORT               exits 77 with the reason where neither can attach
#   usbdl_lsusb.sh --judge HOST PORT  the checks alone, where vhci-hcd is loaded already
set -u
here=$(cd "$(dirname "$0")" && pwd)
judge() {
  host=$1 port=$2 fail=0
  usbip --tcp-port "$port" attach -r "$host" -b 1-1 || { echo "FAIL: attach"; return 1; }
  n=0; while ! lsusb -d 4255:0001 >/dev/null 2>&1 && [ $n -lt 1500 ]; do sleep 0.2; n=$((n+1)); done
  out=$(lsusb -v -d 4255:0001 2>/dev/null)
  for want in "bcdUSB *2.00" "idProduct *0x0001" "iManufacturer.*QOVA" \
      "iProduct.*Zarvenic USB generic class" "iSerial.*123456789ABC" "bmAttributes *0xc0" \
      "MaxPower *200mA" "bInterfaceClass *255" "bEndpointAddress *0x01" "bEndpointAddress *0x81" \
      "wMaxPacketSize *0x0200"; do
    echo "$out" | grep -q "$want" || { echo "FAIL: lsusb shows no '$want'"; fail=1; }
  done
  [ $fail = 0 ] || echo "$out" | sed 's/^/lsusb: /'
  usbip detach -p 0 >/dev/null 2>&1 || usbip detach -p 00 >/dev/null 2>&1
  return $fail
}
if [ "${1:-}" = --judge ]; then judge "$2" "$3"; exit $?; fi
if sh "$here/../usb/kernel_host.sh" --check >/dev/null 2>&1; then
  judge 127.0.0.1 "$1"
  exit $?
fi
sh "$here/../usb/qemu_host.sh" --check || exit 77
exec sh "$here/../usb/qemu_host.sh" --usbdl "$1" "$here/usbdl_lsusb.sh"
