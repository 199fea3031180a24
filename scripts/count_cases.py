#!/usr/bin/env python3
"""Counts the test cases the groups of a CTest run ran:
count_cases.py [--failures] DIR [CTEST_JUNIT].

DIR holds the groups' own XML results. A group whose process died (an abort, a sanitizer's
report, a time-out) leaves none; CTest's JUnit file, when given, tells how many failed so, so
that the count never shows a clean run where CTest saw a failure. With --failures the count is
followed by the failed CTest entries (from the JUnit file) and the failed cases (from DIR), one a
line."""
import glob
import os
import sys
import xml.etree.ElementTree as ET

args = sys.argv[1:]
list_failures = args[:1] == ["--failures"]
if list_failures:
    args = args[1:]
ran = failed = skipped = 0
with_failures = set()
failed_cases = []
for path in sorted(glob.glob(os.path.join(args[0], "*.xml"))):
    group_failed = False
    for case in ET.parse(path).getroot().iter("testcase"):
        if case.get("status") == "notrun" or case.get("result") == "suppressed":
            continue
        ran += 1
        if case.find("failure") is not None:
            failed += 1
            group_failed = True
            failed_cases.append("%s.%s" % (case.get("classname"), case.get("name")))
        elif case.get("result") == "skipped":
            skipped += 1
    if group_failed:
        with_failures.add(os.path.basename(path))
line = "cases: %d run, %d failed, %d skipped" % (ran, failed, skipped)
failed_entries = []
if len(args) > 1 and os.path.exists(args[1]):
    entries = ET.parse(args[1]).getroot().iter("testcase")
    failed_entries = [t.get("name") for t in entries if t.get("status") == "fail"]
    silent = len(failed_entries) - len(with_failures)
    if silent > 0:
        line += "; %d test processes failed without results (see CTest's list above)" % silent
print(line)
if list_failures:
    for name in failed_entries:
        print("failed entry: %s" % name)
    for name in failed_cases:
        print("failed case:  %s" % name)
