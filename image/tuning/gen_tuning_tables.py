#!/usr/bin/env python3
"""Writes the four tuning tables the bring-up installs as C++ data.

    python3 image/tuning/gen_tuning_tables.py           # rewrite img_tuning_tables.cpp
    python3 image/tuning/gen_tuning_tables.py --check   # verify the committed file, change nothing

The tables' layouts are fixed by the image pipeline (image/include/image/img_tables.h); their
values are a sensor maker's tuning, which this board does not have. What is written here is
neutral data: the black level that takes the sensor's pedestal away (-64 in 12-bit samples), unity
white-balance gains and colour matrices, the BT.601 studio-range RGB-to-YUV conversion (1/1024
units, offsets 16, 128, 128), a plain display gamma (exponent 1/2.2, 10-bit
output), statistics tile layouts fitted to each sensor read-out, the filters off but a
middle luma sharpening, the 3A control
record 01 01 01 01 00 07 01 00, the AWB block derived from the board's sensor model, and for the auto exposure: four metering
tables, an AE parameter record, the flash threshold 176 and ADJ tables of one neutral AGC row and
one neutral EV row (its AE target chosen for this board's scene). Which of these values are
invented is said where they are written. Later tuning replaces the values, not the layout.

The three colour styles stay neutral except where a style change must be visible: style 1 has a
warmer matrix (red x 1.1, blue x 0.9) and style 2 a steeper gamma (the display gamma stretched
by 1.25 about mid-scale). Both are invented values, chosen only so that a style change shows in
the picture; no sensor tuning gives them.
"""
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "img_tuning_tables.cpp")

PARAM_SIZE = 0x1A70
DEFAULT_SIZE = 0x9D8
ADJ_SIZE = 0xEC9


def put(buf, off, fmt, *vals):
    struct.pack_into("<" + fmt, buf, off, *vals)


def rgb2rgb_unity():
    return struct.pack("<9h", 1024, 0, 0, 0, 1024, 0, 0, 0, 1024)


def rgb2yuv_bt601():
    return struct.pack("<12h", 263, 516, 100, -152, -298, 450, 450, -377, -73, 16, 128, 128)


def rgb2rgb_warm():
    # Invented: a visibly warmer style.
    return struct.pack("<9h", 1126, 0, 0, 0, 1024, 0, 0, 0, 922)


def display_curve():
    return [min(1023, round(1023 * (i / 255) ** (1 / 2.2))) for i in range(256)]


def gamma_display():
    return struct.pack("<256H", *display_curve()) * 3 + bytes(4)


def gamma_steep():
    # Invented: a visibly steeper style.
    curve = [max(0, min(1023, round(512 + (v - 512) * 1.25))) for v in display_curve()]
    return struct.pack("<256H", *curve) * 3 + bytes(4)


def sum_shift(pixels):
    # The shift that keeps a tile's sum of 10-bit samples within its 16-bit field even when every
    # pixel is white, so that a blown-out picture meters as far too bright; at least 6.
    s = 6
    while (1023 * pixels) >> s > 0xFFFF:
        s += 1
    return s


def aeawb_tile(w, h):
    cols, rows = 12, 8
    tw, th = w // cols, h // rows
    shift = sum_shift(tw * th)
    # start x, start y, width, height, columns, rows, pixel max, pixel min, shifts
    return struct.pack("<8HbBBB", (w - tw * cols) // 2, (h - th * rows) // 2, tw, th, cols, rows,
                       0x3FFF, 100, shift, shift, 0, 0)


def af_tile(w, h):
    cols, rows = 8, 5
    tw, th = w // cols, h // rows
    return struct.pack("<8HbBBB", (w - tw * cols) // 2, (h - th * rows) // 2, tw, th, cols, rows,
                       tw, th, 7, 12, 1, 0)


# Read-out sizes the layouts are fitted to: the full 1080p read-out (read-outs 1, 6, 16 and any
# other), the 720p read-outs 3, 4, 8, 9, the binned read-outs 5 and 10, the VGA read-outs 11 and
# 12 and the still-calibration read-outs 13 and 14.
FULL = (1920, 1080)
READOUTS = [(0x1964, (1280, 720)), (0x198C, (960, 540)), (0x19B4, (640, 480)), (0x1A04, (1920, 1088))]


# The black level R, Gr, Gb, B: what the video input adds to the sensor's 12-bit samples, the
# OV2710's pedestal of 64 negated.
BLACK_LEVEL = -64


def param_table():
    t = bytearray(PARAM_SIZE)
    put(t, 0x0000, "4h", *[BLACK_LEVEL] * 4)
    put(t, 0x001A, "3H", 1024, 1024, 1024)
    # The white-balance calibration readings (R, Gr, Gb, B of three groups): this unit equal to
    # the reference, a neutral calibration (this project's values; a zero would mean none).
    put(t, 0x0020, "12H", *[1024] * 12)
    for i, m in enumerate([rgb2rgb_unity(), rgb2rgb_warm(), rgb2rgb_unity()]):
        t[0x0038 + 18 * i:0x0038 + 18 * (i + 1)] = m
    t[0x006E:0x0080] = rgb2rgb_unity()
    for i, g in enumerate([gamma_display(), gamma_display(), gamma_steep(), gamma_display()]):
        t[0x0080 + 0x604 * i:0x0080 + 0x604 * (i + 1)] = g
    for i in range(4):
        t[0x1890 + 24 * i:0x1890 + 24 * (i + 1)] = rgb2yuv_bt601()
    put(t, 0x18FA, "H", 0x3FFF)  # digital-gain saturation level: the full range
    put(t, 0x1909, "BB", 20, 20)  # resamplers at their widest bandwidth
    # Luma sharpening on with one low-pass kernel (invented); its gains and gradient come from the
    # ADJ table's AGC row, which the sharpness level scales.
    put(t, 0x18FE, "B6B", 1, 4, 8, 16, 24, 16, 8)
    t[0x1914:0x1928] = aeawb_tile(*FULL)
    t[0x1928:0x193C] = aeawb_tile(*FULL)
    t[0x193C:0x1950] = af_tile(*FULL)
    t[0x1950:0x1964] = af_tile(*FULL)
    for off, size in READOUTS:
        t[off:off + 20] = aeawb_tile(*size)
        t[off + 20:off + 40] = af_tile(*size)
    t[0x19DC:0x19F0] = aeawb_tile(*FULL)
    t[0x19F0:0x1A04] = af_tile(*FULL)
    return bytes(t)


# The four AE metering tables (12 x 8 tiles each): centre-bottom weighted, average, spot, none.
METER_AT = 0x0080


def meter_centre_bottom():
    w = []
    for r in range(8):
        for c in range(12):
            v = 1
            if 3 <= c <= 8:
                v = 2
                if 4 <= r <= 6:
                    v = 5 if 4 <= c <= 7 else 4
            if r == 7:
                v = max(v, 3)
            w.append(v)
    return bytes(w)


def meter_spot():
    w = [0] * 96
    for r in range(2, 6):
        for c in range(4, 8):
            w[12 * r + c] = 3 if 3 <= r <= 4 and 5 <= c <= 6 else 1
    return bytes(w)


METER_TABLES = [meter_centre_bottom(), bytes([1] * 96), meter_spot(), bytes(96)]

# The AE parameter record: anti-flicker fixed at 60 Hz (1), normal scene mode, centre-bottom
# metering, AE speed profile 3; analog gain limits in dB for the 60, 30, 15 and 120 frames per
# second lines (invented: 18 dB at every rate, so that the dark end of the program line slows the
# sensor down rather than raise the gain further; equal at 30 and 15 frames, so that the 30 frame
# table's lowest index lies 1 EV above index 0, at 128, below the night scene's thresholds, and a
# dark scene can reach the line's 1/15 s part: 6 dB more at 15 would put it at 256), no digital
# gain.
AE_PARAM = struct.pack("<4B4H4H4B", 1, 0, 0, 3, 18, 18, 18, 18, 0, 0, 0, 0, 0, 0, 0, 0)
FLASH_THRESHOLD = 176
ISO_THRESHOLDS = (120, 102, 86, 70, 52, 36, 30, 14)


# ---- white balance, derived from the board's sensor model ----
# The model's sensor is neutral: a grey card's R, G, B are the light's. Its black-body table (in
# sim/video/illuminant.cpp, read from there) gives the grey card's gain ratios 1024 G / R and
# 1024 G / B from 2300 K to 10000 K; the white zones are drawn around that locus and the presets
# set at named temperatures.
import re

ILLUMINANT_CPP = os.path.join(HERE, "..", "..", "sim", "video", "illuminant.cpp")


def blackbody_table():
    with open(ILLUMINANT_CPP, encoding="ascii") as f:
        text = f.read()
    body = text[text.index("BLACKBODY[] = {"):]
    body = body[:body.index("};")]
    return [(float(k), float(r), float(b))
            for k, r, b in re.findall(r"\{(\d+), ([\d.]+), ([\d.]+)\}", body)]


def blackbody(kelvin):
    """The model's light of `kelvin`, R and B over G (interpolated in mired as the model does)."""
    t = blackbody_table()
    k = min(max(kelvin, t[0][0]), t[-1][0])
    i = 0
    while i + 2 < len(t) and t[i + 1][0] < k:
        i += 1
    (ka, ra, ba), (kb, rb, bb) = t[i], t[i + 1]
    u = (1e6 / ka - 1e6 / k) / (1e6 / ka - 1e6 / kb)
    return ra + (rb - ra) * u, ba + (bb - ba) * u


def grey_ratios(kelvin):
    r, b = blackbody(kelvin)
    return round(1024 / r), round(1024 / b)


# The presets 1..15 and their temperatures (1 daylight, 2 fluorescent, 3 incandescent; 4 and 5
# average to the flash's white point).
PRESET_KELVIN = [6500, 4000, 2850, 5000, 6000, 7500, 9000, 2300, 3000, 3500, 4500, 5500, 7000,
                 8000, 10000]
# The zones follow the locus between these temperatures (11 zones; the 12th unused).
ZONE_KELVIN = [2300, 2600, 2850, 3200, 3600, 4000, 4700, 5500, 6500, 7500, 8700, 10000]
ZONE_R_MARGIN, ZONE_B_MARGIN = 0.03, 0.06  # this project's: how far off the locus a grey may lie
OPEN_LOW, OPEN_HIGH = (0, -32768), (0, 32767)  # a line every tile passes


def awb_zone(k0, k1):
    (r0, b0), (r1, b1) = grey_ratios(k0), grey_ratios(k1)
    box = (round(min(r0, r1) * (1 - ZONE_R_MARGIN)), round(max(r0, r1) * (1 + ZONE_R_MARGIN)),
           round(min(b0, b1) * (1 - ZONE_B_MARGIN)), round(max(b0, b1) * (1 + ZONE_B_MARGIN)))
    # Lines 1 and 2: the chord through the segment's ends, scaled down and up by the B margin.
    slope = 1024 * (b1 - b0) / (r1 - r0)
    offset = b0 - slope * r0 / 1024
    lines = [OPEN_LOW, OPEN_HIGH, OPEN_LOW, OPEN_HIGH]
    lo = (round(slope * (1 - ZONE_B_MARGIN)), round(offset * (1 - ZONE_B_MARGIN)))
    hi = (round(slope * (1 + ZONE_B_MARGIN)), round(offset * (1 + ZONE_B_MARGIN)))
    if all(-32768 <= v <= 32767 for v in lo + hi):
        lines[0], lines[1] = lo, hi
    return struct.pack("<bB4H8h", 1, 0, *box, *[v for l in lines for v in l])


def awb_block():
    t = bytearray(586)
    zones = [awb_zone(a, b) for a, b in zip(ZONE_KELVIN, ZONE_KELVIN[1:])]
    for i, z in enumerate(zones):
        t[26 * i:26 * (i + 1)] = z
    # This project's neutral values: every zone in use weighs 1; no ratio correction; every
    # luma class weighs 1 except the darkest (no colour to trust) and the clipped top.
    t[0x138:0x144] = bytes([1] * len(zones) + [0] * (12 - len(zones)))
    put(t, 0x144, "4H", 1024, 1024, 1024, 1024)
    t[0x20A:0x24A] = bytes([0] + [1] * 62 + [0])
    return bytes(t)


def put_awb(t):
    # WB mode 2 (white check), a fixed speed of 16/64 per estimate and an estimate every frame
    # (video and video sources 11 and 12): this project's values, a light change is followed
    # within about a second; no manual preset.
    t[0x054A:0x054F] = bytes([2, 16, 0, 0, 0])
    t[0x0550:0x0550 + 586] = awb_block()
    for i in range(8):
        t[0x079A + 2 * i:0x079A + 2 * i + 2] = bytes([0, 12])
    t[0x07AA:0x07AC] = bytes([0, 12])
    for i, k in enumerate(PRESET_KELVIN):
        r, b = grey_ratios(k)
        put(t, 0x07C2 + 6 * i, "3H", r, 1024, b)


def default_table():
    t = bytearray(DEFAULT_SIZE)
    t[0x0001:0x0009] = bytes([1, 1, 1, 1, 0, 7, 1, 0])
    for i, m in enumerate(METER_TABLES):
        t[METER_AT + 96 * i:METER_AT + 96 * (i + 1)] = m
    t[0x0446:0x0446 + 24] = AE_PARAM
    put(t, 0x084E, "H", FLASH_THRESHOLD)
    # The AGC thresholds of ISO 50 to 6400 (installed values); the flash shutter 1/60 s and an
    # empty flash table (the board has no flash: invented).
    put(t, 0x0044, "8I", *ISO_THRESHOLDS)
    put(t, 0x0850, "H", 1140)
    put_awb(t)
    # Video and still exposure: EV 0, shutter, gain and iris 0, digital gain 1.0.
    put(t, 0x0028, "7H", 0, 0, 0, 0, 1024, 0, 0)
    put(t, 0x0036, "7H", 0, 0, 0, 0, 1024, 0, 0)
    put(t, 0x0070, "H", 0xFFFF)  # no EV limit
    put(t, 0x083A, "3H", 1024, 1024, 1024)
    put(t, 0x0840, "3H", 1024, 1024, 1024)
    # Stabilisation: gyro sample periods (calibration, sensor mode 8), skip frames, pan thresholds
    # across and down, low-pass sets at 60 and 30 frames/s.
    t[0x09D0:0x09D8] = bytes([1, 5, 0, 3, 12, 24, 0, 2])
    return bytes(t)


# The AE target factor of the neutral EV row (invented): the metered luma, in the 10-bit scale of
# the statistics, at which the daylight scene's grey patch lands near mid-grey in the preview.
AE_TARGET = 180


# The luma sharpening of the AGC row (invented): gains 32 and 16 and gradient 12, the middle of
# the sharpness levels (0x20 scales by one), so that every level sends gains of its own.
SHARP_POS, SHARP_NEG, SHARP_GRADIENT = 32, 16, 12


def adj_table():
    """One neutral ADJ table: one AGC row with the noise filter off and a middle sharpening, one EV
    row with unity white-balance multipliers, the AE target, unity saturation, knee and gamma
    ratio, unity colour points and the colour flags off (nothing sent), the display gamma as both
    curves."""
    t = bytearray(ADJ_SIZE)
    t[0x000] = 1
    put(t, 0x001 + 5, "BBH", SHARP_POS, SHARP_NEG, SHARP_GRADIENT)
    t[0x101] = 1
    put(t, 0x102, "14B", 128, 128, 128, 128, 128, 128, AE_TARGET, 128, 128, 128, 128, 128, 128, 128)
    for i, key in enumerate([512, 1024, 2048, 1024, 1024]):
        put(t, 0x253 + 22 * i, "2H", key, 0)
        t[0x253 + 22 * i + 4:0x253 + 22 * (i + 1)] = rgb2rgb_unity()
    t[0x2C1:0x2C1 + 0x604] = gamma_display()
    t[0x8C5:0x8C5 + 0x604] = gamma_display()
    return bytes(t)


def adj_tables(n):
    return adj_table() * n


def array(name, data):
    if not any(data):
        return f"alignas(4) const uint8_t {name}[{len(data)}] = {{}};  // all zero"
    lines = [f"alignas(4) const uint8_t {name}[{len(data)}] = {{"]
    for i in range(0, len(data), 16):
        lines.append("    " + ", ".join(f"0x{b:02x}" for b in data[i:i + 16]) + ",")
    lines.append("};")
    return "\n".join(lines)


def source():
    head = ("// Written by image/tuning/gen_tuning_tables.py: neutral tuning data (unity gains and\n"
            "// matrices, BT.601 studio-range conversion, a plain display gamma, tile layouts fitted to\n"
            "// each read-out; styles 1 and 2 a warmer matrix and a steeper gamma). Do not edit; change the script and run it again.\n"
            "#include \"image/img_tables.h\"\n")
    parts = [head,
             array("img_tuning_param", param_table()),
             array("img_tuning_default", default_table()),
             array("img_tuning_video_adj", adj_tables(3)),
             array("img_tuning_still_adj", adj_tables(1))]
    return "\n".join(parts) + "\n"


def main():
    text = source()
    if "--check" in sys.argv[1:]:
        with open(OUT, encoding="ascii") as f:
            if f.read() != text:
                raise SystemExit(f"{OUT} differs from what the script writes")
        return
    with open(OUT, "w", encoding="ascii") as f:
        f.write(text)


if __name__ == "__main__":
    main()
