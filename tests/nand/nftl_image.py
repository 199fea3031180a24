#!/usr/bin/env python3
"""Offline reader of the NAND translation layer, written from its on-flash formats.

  nftl_image.py sectors IMAGE MAIN SPARE PPB FIRST ZONES PPZ LPZ OUT
      rebuilds the logical sectors of one partition from a board NAND image (every byte stored
      inverted, each page its main area then its spare) into OUT.
  nftl_image.py nvd PART_FILE INSTANCE
      parses an object-store partition and prints one JSON object: header fields, whether the
      header CRC holds, and per object its record, its chain and whether its CRC holds.

Spare format: 512-byte pages: 0-1 logical block, 5 bad marker, page 0: 9 copy counter, 11-14
page-use map (inverted), 15 completion mark. 2 KiB pages: byte 0 bad marker, 2-3 logical block,
5 page used (0x00), page 0: 1 copy counter, 63 completion mark. Of two complete copies of a
logical block the newer counter (modulo 255) wins; incomplete copies never do. A block with a
bad marker in page 0 or 1 holds nothing; one marked in page 2 or 3 (gone bad in service) still
holds its copy, which any copy in a good block beats.
"""
import json
import struct
import sys
import zlib


INVERT = bytes(255 - i for i in range(256))


def read_block(f, block, main, spare, ppb):
    size = (main + spare) * ppb
    f.seek(block * size)
    raw = f.read(size)
    raw = raw + b"\x00" * (size - len(raw))  # never written: erased after inversion
    data = raw.translate(INVERT)
    pages = []
    for p in range(ppb):
        at = p * (main + spare)
        pages.append((data[at:at + main], data[at + main:at + main + spare]))
    return pages


def decode(pages, main):
    """(bad, log, used pages, counter, complete) of one block; bad: 0, 1 initial, 2 late."""
    small = main == 512
    marked = [pages[p][1][5 if small else 0] != 0xFF for p in range(4)]
    bad = 1 if marked[0] or marked[1] else 2 if marked[2] or marked[3] else 0
    sp0 = pages[0][1]
    if small:
        used = (~struct.unpack_from("<I", sp0, 11)[0]) & 0xFFFFFFFF
        used = [p for p in range(32) if used >> p & 1]
        log = struct.unpack_from("<H", sp0, 0)[0]
        if log == 0xFFFF and used:
            log = struct.unpack_from("<H", pages[used[0]][1], 0)[0]
        return bad, log, used, sp0[9], sp0[15] == 0
    used = [p for p in range(len(pages)) if pages[p][1][5] == 0]
    return bad, struct.unpack_from("<H", sp0, 2)[0], used, sp0[1], sp0[63] == 0


def newer(a, b):
    d = (a - b) % 255
    return 0 < d < 128


def sectors(image, main, spare, ppb, first, zones, ppz, lpz, out):
    spb = main // 512 * ppb
    with open(image, "rb") as f, open(out, "wb") as o:
        for z in range(zones):
            mapped = {}
            for i in range(ppz):
                pages = read_block(f, first + z * ppz + i, main, spare, ppb)
                bad, log, used, ctr, done = decode(pages, main)
                if bad == 1 or not used or log >= lpz or not done:
                    continue
                good = bad == 0
                if log in mapped and mapped[log][3] != good:
                    take = good
                else:
                    take = log not in mapped or newer(ctr, mapped[log][1])
                if take:
                    mapped[log] = (pages, ctr, used, good)
            for log in range(lpz):
                if log not in mapped:
                    o.write(b"\xff" * spb * 512)
                    continue
                pages, _, used, _ = mapped[log]
                for p in range(ppb):
                    o.write(pages[p][0] if p in used else b"\xff" * main)


def nvd(path, instance):
    data = open(path, "rb").read()
    n = len(data) // 512
    m = (108 + 4 * n + 511) // 512
    magic, reserved, meta_size = struct.unpack_from("<III", data, 0)
    objs = [struct.unpack_from("<IIII", data, 12 + 16 * i) for i in range(5)]
    first_meta, meta_sectors, free, crc = struct.unpack_from("<IIII", data, 92)
    meta = bytearray(data[:meta_size]) if meta_size <= len(data) else bytearray()
    if meta:
        meta[104:108] = b"\0\0\0\0"
    oat = struct.unpack_from("<%dI" % n, data, 108) if 108 + 4 * n <= len(data) else ()
    out = {
        "valid": magic == 0x3044564E + (instance << 24) and reserved == 0
        and meta_size == 108 + 4 * n and first_meta == 0 and meta_sectors == m
        and bool(meta) and zlib.crc32(bytes(meta)) == crc,
        "meta_sectors": meta_sectors, "free": free, "objects": [],
    }
    used = 0
    for size, first, count, ocrc in objs:
        chain, s = [], first
        for _ in range(count):
            chain.append(s)
            s = oat[s] if s < len(oat) else 0
        ok_chain = count == 0 or (s == 0xFFFFFFF8 and all(m <= c < n for c in chain))
        body = b"".join(data[c * 512:(c + 1) * 512] for c in chain)[:size]
        used += count
        out["objects"].append({"size": size, "first": first, "count": count, "chain": chain,
                               "chain_ok": ok_chain, "crc_ok": zlib.crc32(body) == ocrc})
    out["free_ok"] = free == n - m - used
    print(json.dumps(out))


def nvd_object(path, instance, obj, out):
    """Writes the body of one object of a store partition's sectors to `out`."""
    data = open(path, "rb").read()
    n = len(data) // 512
    size, first, count, _ = struct.unpack_from("<IIII", data, 12 + 16 * obj)
    oat = struct.unpack_from("<%dI" % n, data, 108)
    chain, s = [], first
    for _ in range(count):
        chain.append(s)
        s = oat[s] if s < len(oat) else 0
    open(out, "wb").write(b"".join(data[c * 512:(c + 1) * 512] for c in chain)[:size])


if __name__ == "__main__":
    if sys.argv[1] == "sectors":
        a = sys.argv[2:]
        sectors(a[0], *map(int, a[1:8]), a[8])
    elif sys.argv[1] == "nvd":
        nvd(sys.argv[2], int(sys.argv[3]))
    elif sys.argv[1] == "nvd-object":
        nvd_object(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5])
    else:
        sys.exit("usage: nftl_image.py sectors|nvd|nvd-object ...")
