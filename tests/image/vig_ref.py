#!/usr/bin/env python3
"""Reference of the vignette measurement with numpy, written from its description.

  vig_ref.py FRAME WIDTH HEIGHT BAYER SPACING RATIO SHIFT OUT
      FRAME: 16-bit little-endian samples; BAYER 0-3 (cell raster order of R, Gr, Gb, B);
      writes four planes of points (row after row), one byte a gain, plane p the channel at
      position p of the cell.
"""
import sys

import numpy as np

ORDER = [[3, 2, 1, 0], [0, 1, 2, 3], [2, 3, 0, 1], [1, 0, 3, 2]]  # R 0, Gr 1, Gb 2, B 3


def main(a):
    w, h, bayer, s, k, shift = map(int, a[2:8])
    raw = np.fromfile(a[1], dtype="<u2").reshape(h, w) & 0xFFF
    nh, nv = [n // s + (1 if n % s else 0) + 1 for n in (w, h)]
    planes = np.zeros((4, nv, nh), dtype=np.int64)
    for pos in range(4):
        chan = raw[pos >> 1::2, pos & 1::2]
        for ty in range(nv):
            cy = min(ty * s, h) // 2
            for tx in range(nh):
                cx = min(tx * s, w) // 2
                cells = chan[max(cy - 4, 0):cy + 5, max(cx - 4, 0):cx + 5].ravel()
                planes[pos, ty, tx] = np.sort(cells)[len(cells) // 2]
    planes = np.maximum(planes, 1)
    top = planes.reshape(4, -1).max(axis=1)[:, None, None]
    g = ((1024 - k) * 128 * planes + k * 128 * top) // 1024 // planes
    if shift == 0:
        g //= 2
    big = g.max(axis=0)
    g = np.where(big > 255, g * 255 // np.maximum(big, 1), g)
    open(a[8], "wb").write(g.astype(np.uint8).tobytes())
    ratio = int((top.ravel() * 1024 // planes.reshape(4, -1).min(axis=1)).max())
    print(ratio)


if __name__ == "__main__":
    main(sys.argv)
