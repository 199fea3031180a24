#!/bin/sh
# The web camera as a PC sees it through the Linux kernel's uvcvideo: the board's USB/IP server's
# device attached with usbip (vhci-hcd), its formats listed, 50 frames captured at each size with
# ffmpeg and judged by ffprobe and a decode, and the brightness set through the kernel.
#   kernel_webcam.sh --check              exits 77 with the reason when this machine cannot do it
#   kernel_webcam.sh PORT CONTROLS [SWITCH]  the checks against a server on 127.0.0.1:PORT
#   kernel_webcam.sh --judge HOST PORT CONTROLS [SWITCH]
#                                         the checks alone, where vhci-hcd and uvcvideo are
#                                         loaded already (inside the QEMU guest of qemu_host.sh)
# CONTROLS is the pc_controls program. SWITCH is the port on HOST where a connection asks the board
# to turn the camera into the microphone: then snd-usb-audio's mixer is set too (the volume to its
# top, then the capture switch off). Results go out on lines starting "webcam ", failures on lines
# starting "FAIL".
set -u
reason() { echo "skipped: $*"; exit 77; }
check() {
  [ "$(id -u)" = 0 ] || reason "attaching needs root"
  for t in usbip ffmpeg ffprobe modprobe; do command -v $t >/dev/null || reason "no $t"; done
  modprobe vhci-hcd 2>/dev/null || reason "modprobe vhci-hcd failed: the kernel ($(uname -r)) has no USB/IP host driver"
  modprobe uvcvideo 2>/dev/null || reason "modprobe uvcvideo failed"
}
fail=0
expect() { if ! eval "$2"; then echo "FAIL: $1"; fail=1; fi; }
# Polls CONDITION every 0.2 s until it holds; the five minutes only end a hang.
until_() { n=0; until eval "$1"; do n=$((n+1)); [ $n -lt 1500 ] || return 1; sleep 0.2; done; }
judge() {
  host=$1 port=$2 ctl=$3 switch=${4:-}
  for t in ffmpeg ffprobe; do command -v $t >/dev/null || echo "FAIL: no $t in $PATH"; done
  usbip --tcp-port "$port" attach -r "$host" -b 1-1 || { echo "FAIL: attach"; return 1; }
  until_ '[ -e /dev/video0 ]' || { echo "FAIL: no /dev/video0"; dmesg | tail -20; return 1; }
  dev=/dev/video0
  ffmpeg -hide_banner -f v4l2 -list_formats all -i $dev 2>&1 | sed -n 's/^\[video4linux2.*\] */webcam list /p'
  "$ctl" formats $dev | sed 's/^/webcam /'
  for size in 320x240 640x480; do
    out=/tmp/cap-$size.mjpeg
    # -c copy keeps the camera's own JPEGs, one after the other without the capture's times (a
    # guest in software emulation bunches them); the decode below judges every one of them.
    ffmpeg -v error -f v4l2 -input_format mjpeg -video_size $size -i $dev -frames:v 50 -c:v copy \
      -f mjpeg -y $out 2>/tmp/err || { echo "FAIL: capture at $size"; sed 's/^/webcam error /' /tmp/err; }
    echo "webcam probe $size $(ffprobe -v error -count_packets -select_streams v:0 \
      -show_entries stream=codec_name,width,height,nb_read_packets -of csv=p=0 -f mjpeg $out 2>&1 |
      head -1)"
    ffmpeg -v error -f mjpeg -i $out -f null - >/tmp/dec 2>&1
    echo "webcam decode $size errors $(wc -l < /tmp/dec)"
    head -3 /tmp/dec | sed "s/^/webcam decode-error $size /"
    echo "webcam decoded $size frames $(ffmpeg -v info -f mjpeg -i $out -f null - 2>&1 | tr '\r' '\n' |
      sed -n 's/^frame= *\([0-9]*\).*/\1/p' | tail -1)"
  done
  # The picture's brightness as a PC's slider sets it.
  if "$ctl" ctrl $dev 0x00980900 -100 >/tmp/ctl 2>&1; then sed 's/^/webcam /' /tmp/ctl; else
    echo "FAIL: brightness"; sed 's/^/webcam error /' /tmp/ctl; fi
  dmesg | grep -iE "usbip|vhci|seqnum|urb|usb 1-1|uvcvideo" | tail -25 | sed 's/^/webcam kmsg /'
  usbip detach -p 0 >/dev/null 2>&1 || usbip detach -p 00 >/dev/null 2>&1
  until_ '[ ! -e /dev/video0 ]' || echo "FAIL: the camera leaves"
  if [ -n "$switch" ]; then
    echo switch | nc "$host" "$switch" >/dev/null 2>&1
    # The board restarts its class as the microphone; the import takes once it is back.
    until_ 'usbip --tcp-port "$port" attach -r "$host" -b 1-1 >/dev/null 2>&1' || echo "FAIL: attach the microphone"
    until_ '[ -e /dev/snd/controlC0 ]' || echo "FAIL: no sound card"
    "$ctl" mixer 0 "Mic Capture Volume" max | sed 's/^/webcam /'
    "$ctl" mixer 0 "Mic Capture Switch" 0 | sed 's/^/webcam /'
    usbip detach -p 0 >/dev/null 2>&1 || usbip detach -p 00 >/dev/null 2>&1
  fi
  # snd-usb-audio finds the volume's announced range (-128 to +128 dB in 1/256 dB steps, the
  # microphone's own table) unlikely; uvcvideo's stop kills its URBs while the last ones complete,
  # and the resubmit of one being killed is refused (-EPERM) as on any host controller; any other
  # complaint fails.
  warned() {
    dmesg 2>/dev/null | grep -iE "warn|uvcvideo.*(fail|error)" |
      grep -vE "Unlikely big volume range|Failed to resubmit video URB \(-1\)"
  }
  expect "no kernel warning" '! warned >/dev/null'
  warned | head -5 | sed 's/^/webcam dmesg /'
  return $fail
}
case "${1:-}" in
  --check) check; exit 0 ;;
  --judge) shift; judge "$@"; exit $? ;;
esac
check
judge 127.0.0.1 "$@"
exit $?
