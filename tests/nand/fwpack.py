#!/usr/bin/env python3
"""Firmware files of the flash programmer's format and the update's backup files, written and read
from their formats (not from the firmware's code).

Firmware file: a head of 102 little-endian words (408 bytes):
  0-13  {start, end} file offsets of the images bst, bld, pba, pri, rmd, rom, dsp; an image is
        its 256-byte header and its data; start >= end: absent
  14    0x33219FBD (partition information present)
  15-32 NAND layout, nine {first block, block count}
  33-50 NOR layout, 51-68 sector-media layout
  69-77 firmware partition sizes in bytes, ids 0 to 8
  78-81 translation-layer partition sizes: pref, calib, raw, stg2
  82-101 five {zone maximum, per-mille, reserve floor, table factor}: pref, calib, raw, stg, stg2
Image header (256 bytes): crc32 of the data, ver_num, ver_date, img_len, mem_addr, flag,
magic 0xA324EB90, zeros. Images start on 2048-byte boundaries, the first at 2048.

Backup file nvd_<i>.bin: bytes 0-183 the update context (path[32], changed[5], keep, 2 zero,
two 72-byte records {count, copied, offset[5], size[5], name[16], total, largest}), the objects
from byte 512 in id order; 512 + total bytes long.

  fwpack.py pack OUT [--size ID=BYTES]... [--nftl IDX=BYTES]... [--param IDX=a,b,c,d]...
                 NAME=FILE[,ver=V][,date=D][,mem=M][,flag=F]...
  fwpack.py check FILE [--extract DIR]     prints one line per image: name start end crc
  fwpack.py backup FILE INSTANCE [--extract DIR]   checks a backup file, prints its record
  fwpack.py nand IMAGE MAIN,SPARE,PAGES,BLOCKS [--extract DIR] [--lines]
        reads a NAND chip image (every byte stored inverted; per page the main area, then the
        spare): the bad-block marks (byte 5 of a 16-byte spare, else byte 0, pages 0-3), the
        partition table (the first block of partition 1 whose device block has its magic), and
        each recorded image read from its partition's good blocks, its CRC checked; --lines
        prints the table's entries instead, one line each by name: name, magic_ok, crc_ok (- when
        not read), ver_num, crc
  fwpack.py tags DUMP ADDR     walks a boot tag list dumped from memory at ADDR: one JSON line
        per tag (its address offset, size, tag value, and the command line's text); a
        command-line tag's size is its text's length plus 3, and the next tag follows size words on
  fwpack.py sector IMAGE --extract DIR    the same from a card image: the table in the
        sectors of partition 1, the images in partitions 0-8, the boot parameter block (sector 1)
"""
import json
import os
import struct
import sys
import zlib

HEAD_WORDS = 102
HEAD_SIZE = HEAD_WORDS * 4
FW_MAGIC = 0x33219FBD
IMG_MAGIC = 0xA324EB90
SLOTS = ["bst", "bld", "pba", "pri", "rmd", "rom", "dsp"]
PART_SIZE = [0x800, 0x40000, 0x40000, 0, 0x500000, 0, 0, 0x500000, 0x200000]
NFTL_SIZE = [0x80000, 0x40000, 0x500000, 0]
NFTL_PARAM = [[1000, 24, 5, 0], [1000, 24, 5, 0], [1000, 24, 24, 0], [1000, 24, 24, 16], [1000, 24, 24, 16]]
ALIGN = 2048
# The chip image stores every byte inverted; one table lookup a byte undoes it (a per-byte Python
# loop took seconds over a whole chip's bad-block marks).
INVERT = bytes(255 - b for b in range(256))


def fail(msg):
    print("fwpack: " + msg, file=sys.stderr)
    sys.exit(1)


def num(text):
    return int(text, 0)


def pack(argv):
    out = argv[0]
    sizes, nftl, param = list(PART_SIZE), list(NFTL_SIZE), [list(p) for p in NFTL_PARAM]
    images = {}
    i = 1
    while i < len(argv):
        a = argv[i]
        if a in ("--size", "--nftl", "--param"):
            k, v = argv[i + 1].split("=", 1)
            if a == "--size":
                sizes[num(k)] = num(v)
            elif a == "--nftl":
                nftl[num(k)] = num(v)
            else:
                param[num(k)] = [num(x) for x in v.split(",")]
            i += 2
            continue
        name, rest = a.split("=", 1)
        fields = rest.split(",")
        opts = dict(f.split("=", 1) for f in fields[1:])
        if name not in SLOTS:
            fail("unknown image " + name)
        with open(fields[0], "rb") as f:
            data = f.read()
        images[name] = (data, num(opts.get("ver", "0x10002")), num(opts.get("date", "0x07EA0C0C")),
                        num(opts.get("mem", "0xC0100000")), num(opts.get("flag", "0")))
        i += 1
    head = [0] * HEAD_WORDS
    body = bytearray(HEAD_SIZE)
    for slot, name in enumerate(SLOTS):
        if name not in images:
            continue
        data, ver, date, mem, flag = images[name]
        body += bytes(ALIGN - len(body) % ALIGN)
        start = len(body)
        hdr = struct.pack("<7I", zlib.crc32(data) & 0xFFFFFFFF, ver, date, len(data), mem, flag, IMG_MAGIC)
        body += hdr + bytes(256 - len(hdr)) + data
        head[2 * slot], head[2 * slot + 1] = start, len(body)
    body += bytes(ALIGN - len(body) % ALIGN)
    head[14] = FW_MAGIC
    head[69:78] = sizes
    head[78:82] = nftl
    head[82:102] = [w for p in param for w in p]
    body[0:HEAD_SIZE] = struct.pack("<102I", *head)
    with open(out, "wb") as f:
        f.write(body)


def check(argv):
    path = argv[0]
    extract = argv[argv.index("--extract") + 1] if "--extract" in argv else None
    with open(path, "rb") as f:
        data = f.read()
    if len(data) < HEAD_SIZE:
        fail("shorter than the head")
    head = struct.unpack_from("<102I", data, 0)
    if head[14] != FW_MAGIC:
        fail("no partition information")
    if len(data) % ALIGN:
        fail("file does not end on a 2048-byte boundary")
    out = []
    last_end = HEAD_SIZE
    for slot, name in enumerate(SLOTS):
        start, end = head[2 * slot], head[2 * slot + 1]
        if start >= end:
            if start or end:
                fail("%s: absent image with offsets %d %d" % (name, start, end))
            continue
        if start % ALIGN or start < last_end or end > len(data):
            fail("%s: bad offsets %d %d" % (name, start, end))
        crc, ver, date, length, mem, flag, magic = struct.unpack_from("<7I", data, start)
        if magic != IMG_MAGIC or length + 256 != end - start:
            fail("%s: bad header" % name)
        if any(data[start + 28:start + 256]):
            fail("%s: header tail not zero" % name)
        body = data[start + 256:end]
        if zlib.crc32(body) & 0xFFFFFFFF != crc:
            fail("%s: CRC 0x%08x, header says 0x%08x" % (name, zlib.crc32(body) & 0xFFFFFFFF, crc))
        if extract:
            with open(os.path.join(extract, name + ".bin"), "wb") as f:
                f.write(body)
        out.append({"name": name, "start": start, "end": end, "crc": crc, "ver": ver, "date": date,
                    "mem": mem, "flag": flag})
        last_end = end
    print(json.dumps({"images": out, "words": list(head)}))


def backup(argv):
    path, inst = argv[0], int(argv[1])
    extract = argv[argv.index("--extract") + 1] if "--extract" in argv else None
    with open(path, "rb") as f:
        data = f.read()
    if len(data) < 512:
        fail("shorter than 512 bytes")
    rec = 40 + 72 * inst
    count, copied = struct.unpack_from("<2I", data, rec)
    offsets = struct.unpack_from("<5I", data, rec + 8)
    sizes = struct.unpack_from("<5I", data, rec + 28)
    name = data[rec + 48:rec + 64]
    total, largest = struct.unpack_from("<2I", data, rec + 64)
    if b"\0" not in name:
        fail("name not terminated")
    if count != 5 or sum(sizes) != total or max(sizes) != largest:
        fail("record does not add up")
    if list(offsets) != [sum(sizes[:k]) for k in range(5)]:
        fail("offsets do not add up")
    if copied != sum(1 for s in sizes if s):
        fail("copied count %d" % copied)
    if len(data) != 512 + total:
        fail("file is %d bytes, record says %d" % (len(data), 512 + total))
    if extract:
        for k in range(5):
            if sizes[k]:
                with open(os.path.join(extract, "obj%d.bin" % k), "wb") as f:
                    f.write(data[512 + offsets[k]:512 + offsets[k] + sizes[k]])
    print(json.dumps({"path": data[0:32].split(b"\0")[0].decode("latin-1"), "keep": data[37],
                      "name": name.split(b"\0")[0].decode("latin-1"), "sizes": list(sizes),
                      "total": total}))


PTB_MAGIC = 0x8732DFE6
PTB_SLOT = {"bst": 0, "bld": 1, "pri": 2, "bak": 3, "rmd": 4, "rom": 5, "dsp": 6, "pba": 7}
PART_ID = {"bst": 0, "bld": 2, "pba": 3, "pri": 4, "bak": 5, "rmd": 6, "rom": 7, "dsp": 8}
PART_BYTES = [0x800, 0x40000, 0x40000, 0, 0x500000, 0, 0, 0x500000, 0x200000]


def ptb_parse(t):
    entries = {}
    for name, slot in PTB_SLOT.items():
        w = struct.unpack_from("<7I", t, 28 * slot)
        entries[name] = {"crc": w[0], "ver_num": w[1], "ver_date": w[2], "img_len": w[3],
                         "mem_addr": w[4], "flag": w[5], "magic_ok": w[6] == PTB_MAGIC}
    dev = {"auto_boot": t[0x101], "usbdl_mode": t[0x100],
           "cmdline": t[0x102:0x302].split(b"\0")[0].decode("latin-1"),
           "sn": t[0xE0:0x100].split(b"\0")[0].decode("latin-1"),
           "eth_mac": ":".join("%02x" % b for b in t[0x304:0x30A]),
           "lan_ip": ".".join(str(b) for b in t[0x30A:0x30E]),
           "auto_dl": t[0x316], "pri_addr": struct.unpack_from("<I", t, 0x31B)[0],
           "magic_ok": struct.unpack_from("<I", t, 0x38C)[0] == PTB_MAGIC,
           "tail_ff": all(b == 0xFF for b in t[0x390:2048])}
    return entries, dev


def nand(argv):
    path = argv[0]
    main_sz, spare, ppb, blocks = (num(x) for x in argv[1].split(","))
    extract = argv[argv.index("--extract") + 1] if "--extract" in argv else None
    unit = main_sz + spare
    chip = open(path, "rb")

    def page(p):
        chip.seek(p * unit)
        chunk = chip.read(unit)
        chunk += bytes(unit - len(chunk))
        return chunk.translate(INVERT)

    mark = 5 if main_sz == 512 else 0
    bad = {}
    for b in range(blocks):
        for k in range(4):
            if page(b * ppb + k)[main_sz + mark] != 0xFF:
                bad[b] = 1 if k < 2 else 2
                break
    runs, nxt, bs = [], 0, main_sz * ppb
    for size in PART_BYTES:
        n = (size + bs - 1) // bs
        runs.append((nxt, n))
        nxt += n

    def read_run(first, count, length):
        out = bytearray()
        for b in range(first, first + count):
            if len(out) >= length:
                break
            if b in bad:
                continue
            for k in range(ppb):
                if len(out) >= length:
                    break
                out += page(b * ppb + k)[:main_sz]
        return bytes(out[:length]) if len(out) >= length else None

    table, ptb_block = None, None
    for b in range(runs[1][0], runs[1][0] + runs[1][1]):
        if b in bad:
            continue
        t = read_run(b, 1, 2048)
        if struct.unpack_from("<I", t, 0x38C)[0] == PTB_MAGIC:
            table, ptb_block = t, b
            break
    out = {"bad": {str(k): v for k, v in sorted(bad.items())}, "ptb_block": ptb_block}
    if table is not None:
        entries, dev = ptb_parse(table)
        for name, e in entries.items():
            if not e["magic_ok"] or e["img_len"] in (0, 0xFFFFFFFF):
                continue
            first, count = runs[PART_ID[name]]
            body = read_run(first, count, e["img_len"])
            e["crc_ok"] = body is not None and zlib.crc32(body) & 0xFFFFFFFF == e["crc"]
            if extract and body is not None:
                with open(os.path.join(extract, name + ".bin"), "wb") as f:
                    f.write(body)
        out["entries"], out["dev"] = entries, dev
    if "--lines" in argv:
        for n, e in sorted(out.get("entries", {}).items()):
            print(n, e["magic_ok"], e.get("crc_ok", "-"), e["ver_num"], e["crc"])
        return
    print(json.dumps(out))


SM_PARTS = [(0, 4), (4, 512), (516, 512), (0, 0), (1028, 10240), (0, 0), (0, 0), (11268, 10240),
            (21508, 4096)]


def sector(argv):
    path = argv[0]
    extract = argv[argv.index("--extract") + 1] if "--extract" in argv else None
    with open(path, "rb") as f:
        data = f.read()
    table = data[4 * 512:4 * 512 + 2048]
    entries, dev = ptb_parse(table)
    for name, e in entries.items():
        if not e["magic_ok"] or e["img_len"] in (0, 0xFFFFFFFF):
            continue
        start, count = SM_PARTS[PART_ID[name]]
        body = data[start * 512:start * 512 + e["img_len"]] if e["img_len"] <= count * 512 else b""
        e["crc_ok"] = len(body) == e["img_len"] and zlib.crc32(body) & 0xFFFFFFFF == e["crc"]
        if extract:
            with open(os.path.join(extract, name + ".bin"), "wb") as f:
                f.write(body)
    bp = struct.unpack_from("<32I", data, 512)
    print(json.dumps({"entries": entries, "dev": dev,
                      "boot_param": {"magic": bp[0], "word8": bp[2], "start": bp[28],
                                     "count": bp[29], "load": bp[30]}}))


def tags(argv):
    data = open(argv[0], "rb").read()
    at = 0
    while at + 8 <= len(data):
        size, tag = struct.unpack_from("<II", data, at)
        rec = {"at": at, "size": size, "tag": "0x%08x" % tag}
        if tag == 0x54410009:
            rec["cmdline"] = data[at + 8:at + 8 + size - 3].decode("latin-1")
            rec["after"] = data[at + 8 + size - 3:at + 4 * size].count(0)
        elif tag == 0x54410002:
            rec["mem"] = list(struct.unpack_from("<II", data, at + 8))
        elif tag == 0x54420005:
            rec["initrd"] = list(struct.unpack_from("<II", data, at + 8))
        print(json.dumps(rec))
        if tag == 0 and size == 0:
            return
        if size < 2:
            fail("tag at %d: size %d" % (at, size))
        at += 4 * size
    fail("no end tag")


def main():
    if len(sys.argv) < 3:
        fail(__doc__)
    cmd = sys.argv[1]
    if cmd == "pack":
        pack(sys.argv[2:])
    elif cmd == "check":
        check(sys.argv[2:])
    elif cmd == "backup":
        backup(sys.argv[2:])
    elif cmd == "nand":
        nand(sys.argv[2:])
    elif cmd == "sector":
        sector(sys.argv[2:])
    elif cmd == "tags":
        tags(sys.argv[2:])
    else:
        fail("unknown command " + cmd)


if __name__ == "__main__":
    main()
