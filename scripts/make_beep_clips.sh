#!/usr/bin/env bash
# Writes the beep clips of the ROM file system (gui/romfs/*_12k.pcm): raw signed 16-bit mono PCM at
# 12000 Hz, the project's own short tones, each with a 2 ms rise and fall so that it starts and
# ends without a click: scripts/make_beep_clips.sh [DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-gui/romfs}
python3 - "$dir" <<'PY'
import math, struct, sys
RATE = 12000
# name: (segments of (frequency Hz, milliseconds)), level as a fraction of full scale
CLIPS = {
    "poweron_12k.pcm": ([(660, 120), (880, 120), (1320, 160)], 0.5),
    "poweroff_12k.pcm": ([(1320, 120), (880, 120), (660, 160)], 0.5),
    "optone_12k.pcm": ([(1500, 40)], 0.45),
    "shutter_12k.pcm": ([(2200, 30), (0, 20), (1700, 60)], 0.5),
    "error_12k.pcm": ([(440, 100), (0, 50), (440, 100)], 0.5),
    "short_shutter_12k.pcm": ([(2200, 30)], 0.5),
}
ramp = RATE * 2 // 1000
for name, (segs, level) in CLIPS.items():
    out = bytearray()
    for hz, ms in segs:
        n = RATE * ms // 1000
        for i in range(n):
            env = min(1.0, i / ramp, (n - 1 - i) / ramp)
            v = level * env * math.sin(2 * math.pi * hz * i / RATE) if hz else 0.0
            out += struct.pack("<h", int(round(32767 * v)))
    with open(f"{sys.argv[1]}/{name}", "wb") as f:
        f.write(out)
PY
