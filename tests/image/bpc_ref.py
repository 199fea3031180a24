#!/usr/bin/env python3
"""Reference of the bad-pixel map codes and shifted copies, written from their description.

  bpc_ref.py pack MAP BITS OUT       run-length codes of the first BITS bits of MAP
  bpc_ref.py unpack CODES OUT        the map the codes give (whole bytes only)
  bpc_ref.py shifts MAP PITCH OUT     copies 1 to 7: each row of PITCH bytes shifted 1..7 bits up
                                     (numpy), one after the other
"""
import sys

import numpy as np


def bits_of(data):
    return np.unpackbits(np.frombuffer(data, dtype=np.uint8), bitorder="little")


def pack(data, nbits):
    out, clear = bytearray(), 0
    for b in bits_of(data)[:nbits]:
        if b:
            out.append(clear)
            clear = 0
        else:
            clear += 1
            if clear == 255:
                out.append(255)
                clear = 0
    out.append(clear)
    return bytes(out)


def unpack(codes):
    bits = []
    for n, c in enumerate(codes):
        bits += [0] * c
        if c != 255 and n + 1 < len(codes):
            bits.append(1)
    whole = len(bits) // 8 * 8
    return np.packbits(np.array(bits[:whole], dtype=np.uint8), bitorder="little").tobytes()


def shift(data, pitch, k):
    rows = bits_of(data).reshape(-1, pitch * 8)
    moved = np.zeros_like(rows)
    moved[:, k:] = rows[:, :rows.shape[1] - k]
    return np.packbits(moved, axis=1, bitorder="little").tobytes()


if __name__ == "__main__":
    a = sys.argv
    if a[1] == "pack":
        open(a[4], "wb").write(pack(open(a[2], "rb").read(), int(a[3])))
    elif a[1] == "unpack":
        open(a[3], "wb").write(unpack(open(a[2], "rb").read()))
    elif a[1] == "shifts":
        data = open(a[2], "rb").read()
        open(a[4], "wb").write(b"".join(shift(data, int(a[3]), k) for k in range(1, 8)))
