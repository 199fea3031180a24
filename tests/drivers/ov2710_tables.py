#!/usr/bin/env python3
"""The OV2710's shutter and AGC tables regenerated from their formulas, one row a line:
   E index exposure(us x 512) code ev     (2048 rows)
   A index linear gain r350a r350b        (97 rows)"""

# Exposure time: 2^((384 - i) / 128) s in us x 512, truncated; the standard shutter times exact.
EXACT = {1: 4073879150, 884: round(512e6 / 15), 978: round(512e6 / 25), 1012: round(512e6 / 30),
         1106: round(512e6 / 50), 1140: round(512e6 / 60), 1234: round(512e6 / 100),
         1268: round(512e6 / 120)}
# From 1600 on the listed rows, straight lines between them.
SHORT = [(1600, 707106), (1700, 402622), (1800, 233005), (1900, 140054), (2047, 77616)]


def exposure(i):
    for (a, va), (b, vb) in zip(SHORT, SHORT[1:]):
        if a <= i <= b:
            return va - (va - vb) * (i - a) // (b - a)
    if i in EXACT:
        return EXACT[i]
    return int(512e6 * 2 ** ((384 - i) / 128))


def code(i):
    if i <= 384:
        return 0x4000 | int(10 * 2 ** ((384 - i) / 128))
    r = 2 ** ((i - 384) / 128)
    if int(10 * r) <= 0x3FFF:
        return 0xC000 | int(10 * r)
    return 0x8000 | int(r)


def ev(i):
    return int(1000 * (384 - i) / 128)


OCTAVE = [0x1F0, 0x0F0, 0x070, 0x030, 0x010, 0x000]


def agc(i):
    if i == 96:
        reg = 0
    else:
        fine = 1 if i % 16 == 15 else 15 - i % 16
        reg = OCTAVE[i // 16] + fine
    return round(16384 * 2 ** (-i / 16)), 6144 - 64 * i, reg >> 8, reg & 0xFF


for i in range(2048):
    print("E", i, exposure(i), code(i), ev(i))
for i in range(97):
    print("A", i, *agc(i))
