#!/usr/bin/env python3
"""Reads a text playlist on its own terms and prints what it holds, one line per record:

  title <title> files <n> marks <m> size <w>x<h>
  item <path> parts <size>:<start>:<end> ...
  marks <part>:<time>:<flag> ...   (one line per item, in order)

Every length and position the file states is checked against what its records take; a
playlist that does not hold together prints "bad <reason>" and exits 1.
"""
import sys


def bad(why):
    print("bad " + why)
    sys.exit(1)


def fields(text):
    return text.split("|")


def main(path):
    raw = open(path, "rb").read()
    if len(raw) % 2:
        bad("odd byte count")
    text = raw.decode("utf-16-le")
    nl = text.find("\r\n")
    if nl < 0:
        bad("no information line")
    info = fields(text[:nl])
    if len(info) != 12 or not info[0].startswith("#") or info[11] != "":
        bad("information line")
    title = info[0][1:]
    pi, mk, files, mk1, end, marks, w, h = (int(x, 16) for x in info[1:9])
    if len(info[9]) != 16:
        bad("frame rate field")
    if mk1 != mk:
        bad("mark positions differ")
    out = ["title %s files %d marks %d size %dx%d" % (title, files, marks, w, h)]
    if files == 0:
        if pi or mk or end or len(raw) != 2 * (nl + 2):
            bad("empty playlist with sections")
        print("\n".join(out))
        return
    if pi != 2 * (nl + 2) or end != len(raw):
        bad("section positions")

    def record(at, limit):
        if at % 2 or at + 40 > limit:
            bad("record position %d" % at)
        head = text[at // 2: at // 2 + 8]
        n = int(head, 16)
        body = text[at // 2: at // 2 + n]
        if raw[at + 2 * n: at + 2 * n + 4] != b"\r\x00\n\x00" or body[-8:] != head:
            bad("record at %d does not close" % at)
        return n, body

    at, items = pi, []
    for _ in range(files):
        n, body = record(at, mk)
        f = fields(body)
        parts = int(f[3], 16)
        if len(f) != 5 + 3 * parts or n != 26 + len(f[2]) + 27 * parts:
            bad("play item at %d" % at)
        els = ["%x:%x:%x" % tuple(int(x, 16) for x in f[4 + 3 * k: 7 + 3 * k]) for k in range(parts)]
        items.append("item %s parts %s" % (f[2], " ".join(els)))
        at += 2 * n + 4
    if at != mk:
        bad("play items end at %d, marks start at %d" % (at, mk))
    total, lines = 0, []
    for _ in range(files):
        n, body = record(at, end)
        f = fields(body)
        count = int(f[1], 16)
        if len(f) != 3 + 3 * count or n != 22 + 17 * count:
            bad("mark item at %d" % at)
        els = ["%x:%x:%x" % tuple(int(x, 16) for x in f[2 + 3 * k: 5 + 3 * k]) for k in range(count)]
        lines.append(("marks " + " ".join(els)).rstrip())
        total += count
        at += 2 * n + 4
    if at != end or total != marks:
        bad("mark count %d, the line says %d" % (total, marks))
    for i, l in zip(items, lines):
        out.append(i)
        out.append(l)
    print("\n".join(out))


if __name__ == "__main__":
    main(sys.argv[1])
