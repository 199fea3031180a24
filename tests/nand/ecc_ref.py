#!/usr/bin/env python3
"""The SmartMedia Hamming code, written from the published scheme, against the firmware's codes."""
import subprocess
import sys


def parity(x):
    return bin(x).count("1") & 1


def lp_bits(data):
    """LP(2k) covers bytes whose index bit k is 0, LP(2k+1) those whose bit k is 1."""
    lp = [0] * 16
    for i, b in enumerate(data):
        p = parity(b)
        for k in range(8):
            lp[2 * k + ((i >> k) & 1)] ^= p
    return lp


def cp_bits(col):
    cp = [0] * 6
    for k in range(3):
        for bit in range(8):
            if (col >> bit) & 1:
                cp[2 * k + ((bit >> k) & 1)] ^= 1
    return cp


def pack(bits):
    v = 0
    for i, b in enumerate(bits):
        v |= b << i
    return v


def calc(data):
    lp = lp_bits(data)
    col = 0
    for b in data:
        col ^= b
    cp = cp_bits(col)
    b0 = pack(lp[0:8]) ^ 0xFF
    b1 = pack(lp[8:16]) ^ 0xFF
    b2 = ((pack(cp) ^ 0x3F) << 2) | 3
    return bytes([b0, b1, b2])


def sector(data):
    a, b = calc(data[:256]), calc(data[256:])
    c = bytes(x ^ y for x, y in zip(a, b))
    first = ((a[1] >> 7) ^ (a[1] >> 6)) & 1
    second = ((b[1] >> 7) ^ (b[1] >> 6)) & 1
    return bytes([c[0], c[1], (c[2] & 0xFC) | (second << 1) | first])


def parity3(data):
    p = [parity(x) for x in data]
    lp = [p[0] ^ p[2], p[1], p[0] ^ p[1], p[2]]
    cp = cp_bits(data[0] ^ data[1] ^ data[2])
    b0 = ((pack(cp[0:4]) << 4) | pack(lp)) ^ 0xFF
    b1 = 0xFC | ((pack(cp[4:6])) ^ 3)
    return bytes([b0, b1])


def main():
    out = subprocess.run([sys.argv[1]], check=True, capture_output=True, text=True).stdout
    n = 0
    for line in out.splitlines():
        kind, data, code = line.split()
        data, code = bytes.fromhex(data), bytes.fromhex(code)
        want = {"calc": calc, "sector": sector, "parity": parity3}[kind](data)
        if want != code:
            print(f"{kind}: firmware {code.hex()} reference {want.hex()}")
            return 1
        n += 1
    print(f"{n} codes agree")
    return 0 if n else 1


if __name__ == "__main__":
    sys.exit(main())
