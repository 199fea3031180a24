#!/usr/bin/env bash
# Draws the menu's nine mode pictures of the ROM file system (gui/romfs/mode_menu00.jpg to
# mode_menu08.jpg) with ImageMagick: the mode's number on a card over a blue gradient, each one
# 320x240 baseline JPEG at 4:2:0 without metadata.
# scripts/make_mode_pictures.sh [DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-gui/romfs}
for i in 0 1 2 3 4 5 6 7 8; do
  convert -size 320x240 gradient:'#203060-#5080c0' -fill white -stroke '#102040' -strokewidth 3 \
    -draw "roundrectangle 40,60 280,180 20,20" -stroke none -fill '#203060' -font DejaVu-Sans-Bold \
    -pointsize 44 -gravity center -annotate +0+0 "MODE $i" -quality 80 -sampling-factor 2x2 \
    -strip "$dir/mode_menu0$i.jpg"
done
