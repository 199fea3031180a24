#!/usr/bin/env bash
# Draws the start-up picture of the ROM file system (gui/romfs/Halvorn1.jpg) with ImageMagick: a
# road under a blue sky with the camera, one 320x240 baseline JPEG at 4:2:0 without metadata.
# scripts/make_boot_picture.sh [OUT]
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-gui/romfs/Halvorn1.jpg}
convert -size 320x240 gradient:'#1d3b6e'-'#7fb2e5' \
  -fill '#3a3f44' -draw "polygon 0,240 320,240 200,130 120,130" \
  -fill '#2e7d32' -draw "polygon 0,240 0,150 120,130" -draw "polygon 320,240 320,150 200,130" \
  -fill '#f2f2f2' -draw "polygon 156,235 164,235 162,200 158,200" \
  -draw "polygon 158,190 162,190 161,165 159,165" \
  -draw "polygon 159,158 161,158 160.6,140 159.4,140" \
  -fill '#ffd54f' -draw "circle 260,55 260,80" \
  -fill '#202020' -draw "roundrectangle 40,30 130,90 10,10" \
  -fill '#90a4ae' -draw "circle 85,60 85,80" -fill '#263238' -draw "circle 85,60 85,72" \
  -fill '#e53935' -draw "circle 118,40 118,45" \
  -sampling-factor 2x2 -quality 92 -strip "$out"
