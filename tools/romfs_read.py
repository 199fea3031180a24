#!/usr/bin/env python3
"""Reads a ROM file-system image from its format table and checks it against a directory.

romfs_read.py IMAGE DIR [--leading-slash]: every file of DIR must be in the image with the same
bytes, the header and entries must be well formed, data on 2048-byte boundaries in entry order,
gaps 0xFF, the image a multiple of 2048 bytes."""
import os
import struct
import sys


def read_image(data):
    if len(data) < 2048 or len(data) % 2048:
        raise ValueError("image length %d is not a multiple of 2048" % len(data))
    count, magic = struct.unpack_from("<II", data, 0)
    if magic != 0x66FC328A:
        raise ValueError("bad magic %#x" % magic)
    if any(b != 0xFF for b in data[8:2048]):
        raise ValueError("header padding is not 0xFF")
    files = []
    end = 2048 + 128 * count
    expect = (end + 2047) // 2048 * 2048
    for i in range(count):
        raw = data[2048 + 128 * i: 2048 + 128 * (i + 1)]
        name, off, size, emagic = struct.unpack("<116sIII", raw)
        if b"\0" not in name:
            raise ValueError("entry %d: name without NUL" % i)
        text, rest = name.split(b"\0", 1)
        if any(rest):
            raise ValueError("entry %d: name not zero-padded" % i)
        if emagic != 0x2387AB76:
            raise ValueError("entry %d: bad magic" % i)
        if off != expect:
            raise ValueError("entry %d: data at %#x, expected %#x" % (i, off, expect))
        body = data[off: off + size]
        if len(body) != size:
            raise ValueError("entry %d: data past the image" % i)
        pad_end = (off + size + 2047) // 2048 * 2048
        if any(b != 0xFF for b in data[off + size: pad_end]):
            raise ValueError("entry %d: gap not 0xFF" % i)
        expect = pad_end
        files.append((text.decode(), body))
    if expect != len(data) and not (count == 0 and len(data) == (end + 2047) // 2048 * 2048):
        raise ValueError("image length %d, files end at %d" % (len(data), expect))
    return files


def main():
    image, root = sys.argv[1], sys.argv[2]
    slash = "--leading-slash" in sys.argv[3:]
    files = dict(read_image(open(image, "rb").read()))
    want = {}
    for d, _, names in os.walk(root):
        for n in names:
            p = os.path.join(d, n)
            rel = os.path.relpath(p, root).replace(os.sep, "/")
            want[("/" if slash else "") + rel] = open(p, "rb").read()
    if files != want:
        print("image and directory differ: %s vs %s" % (sorted(files), sorted(want)))
        return 1
    print("%d files agree" % len(files))
    return 0


if __name__ == "__main__":
    sys.exit(main())
