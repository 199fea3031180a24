#!/usr/bin/env python3
"""The slowest tests of the last scripts/test.sh run in a build tree: test_times.py DIR [N] [--costs CPU]

Lists the N (30) slowest CTest entries (one process each: a group of a program's cases, or a
script) from DIR/Testing/ctest.xml, and the N slowest test cases from the groups' results in
DIR/Testing/gtest, each with its share of the total. Times are wall seconds as the run saw them.
"""
import glob
import os
import sys
import xml.etree.ElementTree as ET

top = sys.argv[1]
n = int(sys.argv[2]) if len(sys.argv) > 2 and sys.argv[2].isdigit() else 30


def show(title, rows):
    total = sum(t for _, t in rows)
    print("%s: %d, %.0f s in all" % (title, len(rows), total))
    print("| # | test | seconds | share |")
    print("|---|---|---|---|")
    for i, (name, t) in enumerate(sorted(rows, key=lambda r: -r[1])[:n], 1):
        print("| %d | %s | %.1f | %.1f %% |" % (i, name, t, 100 * t / total if total else 0))
    print()


entries = [(c.get("name"), float(c.get("time", 0)))
           for c in ET.parse(os.path.join(top, "Testing", "ctest.xml")).getroot().iter("testcase")]
show("CTest entries", entries)
cases = []
for path in glob.glob(os.path.join(top, "Testing", "gtest", "*.xml")):
    prog = os.path.basename(path).rsplit(".", 2)[0]
    for c in ET.parse(path).getroot().iter("testcase"):
        if c.get("status") != "notrun":
            cases.append(("%s %s.%s" % (prog, c.get("classname"), c.get("name")),
                          float(c.get("time", 0))))
show("Test cases", cases)

# --costs CPU: the table tests/costs.txt, each program's mean seconds per case from its groups'
# wall times, scaled so that the whole run adds up to CPU (the run's measured CPU seconds).
if "--costs" in sys.argv:
    cpu = float(sys.argv[sys.argv.index("--costs") + 1])
    per_prog = {}
    for name, t in entries:
        if ":" in name:
            prog = name.split(":", 1)[0]
            per_prog.setdefault(prog, [0.0, 0])[0] += t
    for name, _ in cases:
        prog = name.split(" ", 1)[0]
        if prog in per_prog:
            per_prog[prog][1] += 1
    scale = cpu / sum(t for _, t in entries)
    print("# program  CPU seconds per case (scripts/test_times.py --costs)")
    for prog in sorted(per_prog):
        t, k = per_prog[prog]
        if k:
            print("%s %.2f" % (prog, scale * t / k))
