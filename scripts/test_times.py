#!/usr/bin/env python3
"""The slowest tests of the last scripts/test.sh run in a build tree: test_times.py DIR [N] [--costs [CPU]]

Lists the N (30) slowest CTest entries (one process each: a group of a program's cases, or a
script) from DIR/Testing/ctest.xml by wall time, and, from the groups' results in
DIR/Testing/gtest, the N costliest processes and test cases by CPU seconds (user plus system
time, which every test program records: tests/support/case_cpu.cpp), each with its share of the
total, and the programs with their CPU seconds spent outside their cases (start-up, fixtures and
boots shared by a group's cases), per process, and what the outside judges' verdict store did
for each program that judges through it: verdicts taken, judged by the tool for want of one (in
the sanitizer build), kept (in the normal build). Wall times are as the run saw them; CPU seconds
mean the same on a busy machine as on an idle one.

--costs prints the table tests/costs.txt instead: each program's CPU seconds per case, its
processes' CPU spread over their cases. A run whose results carry no CPU seconds (older programs)
takes them from the groups' wall times, scaled so that the whole run adds up to CPU (the run's
measured CPU seconds).
"""
import glob
import os
import sys
import xml.etree.ElementTree as ET

top = sys.argv[1]
n = int(sys.argv[2]) if len(sys.argv) > 2 and sys.argv[2].isdigit() else 30


def show(title, rows, unit="seconds"):
    total = sum(t for _, t in rows)
    print("%s: %d, %.0f %s in all" % (title, len(rows), total, unit))
    print("| # | test | %s | share |" % unit)
    print("|---|---|---|---|")
    for i, (name, t) in enumerate(sorted(rows, key=lambda r: -r[1])[:n], 1):
        print("| %d | %s | %.1f | %.1f %% |" % (i, name, t, 100 * t / total if total else 0))
    print()


def cpu_of(elem):
    """The "cpu" attribute or property of a result element, or None."""
    if elem.get("cpu") is not None:
        return float(elem.get("cpu"))
    props = elem.find("properties")
    if props is not None:
        for p in props.iter("property"):
            if p.get("name") == "cpu":
                return float(p.get("value"))
    return None


ctest_xml = os.path.join(top, "Testing", "ctest.xml")
entries = []
if os.path.exists(ctest_xml):
    entries = [(c.get("name"), float(c.get("time", 0)))
               for c in ET.parse(ctest_xml).getroot().iter("testcase")]

cases, processes, programs = [], [], {}
for path in sorted(glob.glob(os.path.join(top, "Testing", "gtest", "*.xml"))):
    prog = os.path.basename(path).rsplit(".", 2)[0]
    root = ET.parse(path).getroot()
    ran = [c for c in root.iter("testcase") if c.get("status") != "notrun"]
    if not ran:
        continue
    cpus = [cpu_of(c) for c in ran]
    for c, cpu in zip(ran, cpus):
        cases.append(("%s %s.%s" % (prog, c.get("classname"), c.get("name")),
                      float(c.get("time", 0)), cpu))
    total = cpu_of(root)
    first = "%s:%s.%s%s" % (prog, ran[0].get("classname"), ran[0].get("name"),
                            "" if len(ran) == 1 else "+%d" % (len(ran) - 1))
    p = programs.setdefault(prog, {"cpu": 0.0, "cases_cpu": 0.0, "cases": 0, "procs": 0,
                                   "measured": True, "verdicts": [0, 0, 0]})
    for k, what in enumerate(("taken", "judged", "kept")):
        p["verdicts"][k] += int(root.get("verdicts_" + what, 0))
    p["cases"] += len(ran)
    p["procs"] += 1
    if total is None or None in cpus:
        p["measured"] = False
        continue
    processes.append((first, total))
    p["cpu"] += total
    p["cases_cpu"] += sum(cpus)

if "--costs" in sys.argv:
    at = sys.argv.index("--costs")
    run_cpu = float(sys.argv[at + 1]) if len(sys.argv) > at + 1 else None
    wall = {}
    for name, t in entries:
        if ":" in name:
            wall[name.split(":", 1)[0]] = wall.get(name.split(":", 1)[0], 0.0) + t
    scale = run_cpu / sum(t for _, t in entries) if run_cpu and entries else None
    print("# program  CPU seconds per case (scripts/test_times.py --costs)")
    for prog in sorted(programs):
        p = programs[prog]
        if p["measured"]:
            print("%s %.2f" % (prog, p["cpu"] / p["cases"]))
        elif scale and prog in wall:
            print("%s %.2f" % (prog, scale * wall[prog] / p["cases"]))
    sys.exit(0)

if entries:
    show("CTest entries by wall time", entries)
if processes:
    show("Test processes by CPU", processes, "CPU seconds")
measured = [(name, cpu) for name, _, cpu in cases if cpu is not None]
if measured:
    show("Test cases by CPU", measured, "CPU seconds")
else:
    show("Test cases by wall time", [(name, t) for name, t, _ in cases])
rows = [(prog, p) for prog, p in programs.items() if p["measured"] and p["procs"]]
if rows:
    print("Programs by CPU: %d, %.0f CPU seconds in all, %.0f of them outside the cases" %
          (len(rows), sum(p["cpu"] for _, p in rows),
           sum(p["cpu"] - p["cases_cpu"] for _, p in rows)))
    print("| # | program | cases | processes | CPU seconds | outside the cases, per process |")
    print("|---|---|---|---|---|---|")
    for i, (prog, p) in enumerate(sorted(rows, key=lambda r: -r[1]["cpu"])[:n], 1):
        print("| %d | %s | %d | %d | %.1f | %.2f |" % (i, prog, p["cases"], p["procs"], p["cpu"],
                                                      (p["cpu"] - p["cases_cpu"]) / p["procs"]))
judging = [(prog, p["verdicts"]) for prog, p in programs.items() if any(p["verdicts"])]
if judging:
    print()
    print("Verdicts per program: %d taken, %d judged, %d kept" %
          tuple(sum(v[k] for _, v in judging) for k in range(3)))
    print("| program | taken | judged | kept |")
    print("|---|---|---|---|")
    for prog, v in sorted(judging, key=lambda r: (-r[1][1], r[0])):
        print("| %s | %d | %d | %d |" % (prog, v[0], v[1], v[2]))
