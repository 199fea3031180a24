#!/usr/bin/env python3
"""Fails when two top-level folders of the tree (or a sub-folder that is a layer of its own) include
each other's headers, directly or through other folders. Each quoted include is resolved to the
folder that holds the header (the including file's own folder first). Prints the folder graph."""
import os
import re
import sys

root = sys.argv[1]
SKIP = {"tests", "bench", "docs", "scripts"}
# One target while their circle stands.
MERGED = {"drivers": "system"}
# Sub-folders that are a layer of their own below the rest of their folder: the codec library
# interface, which the DSP interface's CAVLC library uses and the audio framework stands on.
SPLIT = ("audio/codec",)


def node_of(f, path):
    rel = os.path.relpath(path, root).replace(os.sep, "/")
    for s in SPLIT:
        if rel == s or rel.startswith(s + "/"):
            return s
    return MERGED.get(f, f)

folders = sorted(d for d in os.listdir(root)
                 if os.path.isdir(os.path.join(root, d)) and not d.startswith((".", "build"))
                 and d not in SKIP)
headers = {}  # relative include path -> folders holding it
public = {}  # the same, for the headers under include/ directories
files = {}
for f in folders:
    for dirpath, _, names in os.walk(os.path.join(root, f)):
        for n in names:
            p = os.path.join(dirpath, n)
            rel = os.path.relpath(p, os.path.join(root, f))
            parts = rel.split(os.sep)
            node = node_of(f, p)
            for i in range(len(parts)):
                headers.setdefault("/".join(parts[i:]), set()).add(node)
                if i > 0 and parts[i - 1] == "include":
                    public.setdefault("/".join(parts[i:]), set()).add(node)
            if n.endswith((".cpp", ".h", ".c")):
                files.setdefault(f, []).append(p)

edges = {}
include = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
for f, paths in files.items():
    for p in paths:
        src = node_of(f, p)
        with open(p, encoding="utf-8", errors="replace") as fh:
            text = fh.read()
        for inc in include.findall(text):
            # A public header (under one of a folder's include/ directories) first, then any
            # header of the name (a private one).
            owners = public.get(inc) or headers.get(inc, set())
            if not owners or src in owners:
                continue
            for o in owners:
                dst = o
                if dst != src:
                    edges.setdefault(src, {}).setdefault(dst, set()).add(
                        f"{os.path.relpath(p, root)} -> {inc}")

nodes = sorted(set(edges) | {d for e in edges.values() for d in e})
for n in nodes:
    print(f"{n}: {' '.join(sorted(edges.get(n, {})))}")

# Circles: a folder that reaches itself.
def reach(start):
    seen, todo = set(), [start]
    while todo:
        for d in edges.get(todo.pop(), {}):
            if d not in seen:
                seen.add(d)
                todo.append(d)
    return seen

bad = False
for n in nodes:
    for d in edges.get(n, {}):
        if n in reach(d):
            bad = True
            print(f"circle: {n} -> {d} ({sorted(edges[n][d])[0]}) and back")
sys.exit(1 if bad else 0)
