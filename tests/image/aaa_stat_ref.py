#!/usr/bin/env python3
"""Reference per-tile measures of a statistics frame, for the image tests.

Reads the pixels the DSP model measured (little-endian: int32 w, h, step; then w*h uint16 R, G,
B) and a layout (int32 col_start, row_start, tile_w, tile_h, cols, rows, pix_min, pix_max) and
prints one line per tile: mean R, G, B of the pixels within the limits, mean luma of all pixels
and the RGB-weighted Y (as floats; 'nan' where no pixel is within the limits).
"""
import sys

import numpy as np


def main(pixels_path, layout):
    raw = open(pixels_path, 'rb').read()
    w, h, step = np.frombuffer(raw[:12], dtype='<i4')
    px = np.frombuffer(raw[12:], dtype='<u2').astype(np.float64).reshape(3, h, w)
    r, g, b = px
    luma = np.floor((299 * r + 587 * g + 114 * b) / 1000)
    c0, r0, tw, th, cols, rows, pmin, pmax = (int(v) for v in layout)
    # The pixel a sample stands for: step/2 into its step x step block.
    xs = np.arange(w) * step + step // 2
    ys = np.arange(h) * step + step // 2
    for ty in range(rows):
        in_y = (ys >= r0 + ty * th) & (ys < r0 + (ty + 1) * th)
        for tx in range(cols):
            in_x = (xs >= c0 + tx * tw) & (xs < c0 + (tx + 1) * tw)
            sel = np.outer(in_y, in_x)
            ok = sel & (luma >= pmin) & (luma <= pmax)
            lm = luma[sel].mean()
            if ok.any():
                rm, gm, bm = r[ok].mean(), g[ok].mean(), b[ok].mean()
                y = (rm * 213 + gm * 732 + bm * 74) / 1024
            else:
                rm = gm = bm = y = float('nan')
            print(f'{rm:.3f} {gm:.3f} {bm:.3f} {lm:.3f} {y:.3f}')


if __name__ == '__main__':
    main(sys.argv[1], sys.argv[2:])
