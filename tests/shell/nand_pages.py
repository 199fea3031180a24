#!/usr/bin/env python3
"""Reads pages of a NAND image (every byte stored inverted; per page the main area, then the
spare) and checks them against a flash_op write: the pattern over the transfer, and for "me"
pages the controller's code of each 512-byte sector in bytes 8 to 10 of the sector's 16-byte
spare group: the complement of the sector's Hamming code, computed by the independent reference.

nand_pages.py IMAGE MAIN SPARE PPB BLOCK PAGE COUNT AREA PATTERN"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "nand"))
import ecc_ref  # noqa: E402


def pattern(name, i):
    return {"inc": i % 256, "dec": 255 - i % 256, "zero": 0}[name]


def main():
    img, main_size, spare, ppb, block, page, count, area, pat = sys.argv[1:10]
    main_size, spare, ppb, block, page, count = map(int, (main_size, spare, ppb, block, page, count))
    errors = 0
    with open(img, "rb") as f:
        for n in range(count):
            f.seek(((block * ppb) + page + n) * (main_size + spare))
            raw = f.read(main_size + spare).ljust(main_size + spare, b"\0")
            data = bytes(b ^ 0xFF for b in raw)
            m, s = data[:main_size], data[main_size:]
            if area == "s":
                got, unit = s, spare
            else:
                got, unit = m, main_size
            for j, b in enumerate(got):
                if b != pattern(pat, n * unit + j):
                    print(f"page {n} byte {j}: {b:#x}")
                    errors += 1
                    break
            if area == "me":
                for k in range(main_size // 512):
                    want = bytes(b ^ 0xFF for b in ecc_ref.sector(m[k * 512:k * 512 + 512]))
                    if s[16 * k + 8:16 * k + 11] != want:
                        print(f"page {n} sector {k}: code {s[16 * k + 8:16 * k + 11].hex()} want {want.hex()}")
                        errors += 1
    print("ok" if errors == 0 else f"{errors} errors")
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
