#!/bin/sh
# lsusb -v of the boot loader's download device through this machine's own kernel (usbip attach
# over vhci-hcd): the descriptors a PC sees.
#   usbdl_lsusb.sh PORT      exits 77 with the reason where the kernel cannot attach
set -u
here=$(cd "$(dirname "$0")" && pwd)
sh "$here/../usb/kernel_host.sh" --check || exit 77
port=$1
usbip --tcp-port "$port" attach -r 127.0.0.1 -b 1-1 || { echo "FAIL: attach"; exit 1; }
n=0; while ! lsusb -d 4255:0001 >/dev/null 2>&1 && [ $n -lt 100 ]; do sleep 0.2; n=$((n+1)); done
out=$(lsusb -v -d 4255:0001 2>/dev/null)
fail=0
for want in "bcdUSB *2.00" "idProduct *0x0001" "iManufacturer.*QOVA" \
    "iProduct.*Zarvenic USB generic class" "iSerial.*123456789ABC" "bmAttributes *0xc0" \
    "MaxPower *200mA" "bInterfaceClass *255" "bEndpointAddress *0x01" "bEndpointAddress *0x81" \
    "wMaxPacketSize *0x0200"; do
  echo "$out" | grep -q "$want" || { echo "FAIL: lsusb shows no '$want'"; fail=1; }
done
usbip detach -p 0 >/dev/null 2>&1 || usbip detach -p 00 >/dev/null 2>&1
exit $fail
