#!/usr/bin/env bash
# Installs, from Debian's packages, whatever the build, the recorder and the tests need and this
# machine lacks. Quiet and quick when everything is there already.
set -euo pipefail
pkgs=(cmake ninja-build g++ libgtest-dev libgmock-dev libbenchmark-dev zlib1g-dev
      dosfstools mtools fdisk python3 ccache ffmpeg sox faad liba52-0.7.4-dev libpng-dev
      python3-pyte python3-pexpect twolame lame libavcodec-dev pkg-config libjpeg-turbo-progs
      espeak-ng libx264-dev libswscale-dev libjpeg62-turbo-dev x264 mpg123 lld python3-pil
      libimage-exiftool-perl libfreetype-dev fonts-dejavu-core python3-numpy jpeginfo imagemagick
      tshark edid-decode usbip usbutils python3-scipy qemu-system-x86 busybox-static
      libusb-1.0-0-dev file python3-nmea2 gpsbabel llvm python3-unicorn lrzsz)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "installing: ${missing[*]}"
SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
