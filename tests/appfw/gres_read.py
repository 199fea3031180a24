#!/usr/bin/env python3
"""An independent reader of the GUI resource files (fonts.bin, strings.bin, bitmaps.bin), written
from their stored format alone.

gres_read.py check DIR
    decodes every glyph, string and bitmap; prints one summary line; fails on any damage.
gres_read.py bitmaps DIR
    prints the ids of the bitmaps each table holds, one line a table.
gres_read.py render DIR OBJECTS CANVAS WIDTH HEIGHT
    draws the objects listed in OBJECTS (one a line: "text LANG ID HEIGHT X Y W H C1 C2" or
    "bitmap TABLE ID X Y W H") onto a canvas of 0xFF and compares it byte for byte with the raw
    8-bit canvas in CANVAS; prints the first differing pixel and fails when they differ."""
import struct
import sys


def u16(b, o):
    return struct.unpack_from("<H", b, o)[0]


def u32(b, o):
    return struct.unpack_from("<I", b, o)[0]


def fonts(path):
    b = open(path, "rb").read()
    assert u16(b, 0) == 0x1234 and u16(b, 2) == 0x0100 and u16(b, 4) == 146
    pages, nfonts = u16(b, 128), u16(b, 132)
    result = []
    page_list = []
    for i in range(pages):
        r = 146 + 48 * nfonts + 24 * i
        kind, height, pitch, first, last = b[r], b[r + 3], u16(b, r + 4), u16(b, r + 6), u16(b, r + 8)
        off, size = u32(b, r + 12), u32(b, r + 20)
        n = last - first + 2
        xs = [u16(b, off + 2 * k) for k in range(n)]
        strip = b[off + 2 * n: off + size]
        assert len(strip) >= height * pitch
        glyphs = {}
        for c in range(first, last + 1):
            a, e = xs[c - first], xs[c - first + 1]
            assert a <= e <= pitch * 4
            if e == a:
                continue
            rows = []
            for y in range(height):
                row = []
                for x in range(a, e):
                    row.append((strip[y * pitch + x // 4] >> (6 - 2 * (x % 4))) & 3)
                rows.append(row)
            glyphs[c] = rows
        page_list.append({"kind": kind, "height": height, "first": first, "last": last,
                          "glyphs": glyphs})
    for i in range(nfonts):
        r = 146 + 48 * i
        height, fp, lp, fc, lc = (u16(b, r + 2 * k) for k in range(5))
        result.append({"height": height, "pages": page_list[fp:lp + 1], "first": fc, "last": lc})
    return result


def strings(path):
    b = open(path, "rb").read()
    assert u16(b, 0) == 0x3456 and u16(b, 2) == 0x0100 and u16(b, 4) == 32
    langs, n = u16(b, 6), u16(b, 8)
    out = []
    for l in range(langs):
        size, off = u32(b, 32 + 4 * l), u32(b, 32 + 4 * (langs + l))
        text = b[off + 4 * n: off + 4 * n + size]
        table = {}
        for i in range(n):
            o = u32(b, off + 4 * i)
            if l and o == 0:
                table[i] = out[0][i]
                continue
            end = o
            while u16(text, end):
                end += 2
            table[i] = text[o:end].decode("utf-16-le")
        out.append(table)
    return out


def bitmaps(path):
    b = open(path, "rb").read()
    assert u16(b, 0) == 0x2345 and u16(b, 2) == 0x0100 and u16(b, 4) == 32 and u16(b, 6) == 16
    tables, per = u16(b, 8), u16(b, 10)
    out = []
    for t in range(tables):
        table = {}
        for i in range(per):
            e = 32 + 16 * (t * per + i)
            off, size = u32(b, e), u32(b, e + 4)
            if not size:
                continue
            flags, w, h, key, length = u16(b, off), u16(b, off + 2), u16(b, off + 4), u32(b, off + 8), u32(b, off + 12)
            d = b[off + 16: off + 16 + length]
            p = 0
            rows = []
            for _ in range(h):
                row = []
                while len(row) < w:
                    c = d[p]
                    p += 1
                    if c & 0x80:
                        row += list(d[p:p + (c & 0x7F) + 1])
                        p += (c & 0x7F) + 1
                    else:
                        row += [d[p]] * (c + 1)
                        p += 1
                assert len(row) == w, "a run crosses a row end"
                rows.append(row)
            table[i] = {"flags": flags, "key": key & 0xFF if flags & 0x10 else None, "rows": rows}
        out.append(table)
    return out


def glyph_of(fs, height, c):
    for f in fs:
        if f["height"] == height and f["first"] <= c <= f["last"]:
            for p in f["pages"]:
                if p["first"] <= c <= p["last"]:
                    return p["glyphs"].get(c)
    return None


def render(d, objects, w, h):
    fs, ss, bs = fonts(d + "/fonts.bin"), strings(d + "/strings.bin"), bitmaps(d + "/bitmaps.bin")
    canvas = bytearray([0xFF]) * (w * h)

    def put(x, y, v, box):
        bx, by, bw, bh = box
        if bx <= x < bx + bw and by <= y < by + bh and 0 <= x < w and 0 <= y < h:
            canvas[y * w + x] = v

    for line in open(objects):
        f = line.split()
        if f[0] == "text":
            lang, sid, height, x, y, bw, bh, c1, c2 = map(int, f[1:])
            x0 = x
            for ch in ss[lang][sid]:
                g = glyph_of(fs, height, ord(ch)) or glyph_of(fs, height, ord("?"))
                for gy, row in enumerate(g):
                    for gx, v in enumerate(row):
                        if v == 1 and c2 != 0xFF:
                            put(x0 + gx, y + gy, c2, (x, y, bw, bh))
                        if v == 2 and c1 != 0xFF:
                            put(x0 + gx, y + gy, c1, (x, y, bw, bh))
                x0 += len(g[0])
        else:
            t, bid, x, y, bw, bh = map(int, f[1:])
            bm = bs[t][bid]
            for ry, row in enumerate(bm["rows"]):
                for rx, v in enumerate(row):
                    if v != bm["key"]:
                        put(x + rx, y + ry, v, (x, y, bw, bh))
    return canvas


def main():
    if sys.argv[1] == "check":
        d = sys.argv[2]
        fs, ss, bs = fonts(d + "/fonts.bin"), strings(d + "/strings.bin"), bitmaps(d + "/bitmaps.bin")
        glyphs = sum(len(p["glyphs"]) for f in fs for p in f["pages"])
        print("fonts %d glyphs %d languages %d strings %d bitmaps %s" % (
            len(fs), glyphs, len(ss), len(ss[0]), "/".join(str(len(t)) for t in bs)))
        return 0
    if sys.argv[1] == "bitmaps":
        for t in bitmaps(sys.argv[2] + "/bitmaps.bin"):
            print(" ".join(str(i) for i in sorted(t)))
        return 0
    d, objects, canvas, w, h = sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5]), int(sys.argv[6])
    want = render(d, objects, w, h)
    got = open(canvas, "rb").read()
    diff = [i for i in range(w * h) if want[i] != got[i]]
    if diff:
        xs, ys = [i % w for i in diff], [i // w for i in diff]
        i = diff[0]
        print("%d pixels differ in (%d, %d)-(%d, %d), first (%d, %d): reader %d, firmware %d" % (
            len(diff), min(xs), min(ys), max(xs), max(ys), i % w, i // w, want[i], got[i]))
        return 1
    print("equal")
    return 0


sys.exit(main())
