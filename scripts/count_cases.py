#!/usr/bin/env python3
"""Counts the test cases the groups of a CTest run ran: count_cases.py DIR [CTEST_JUNIT].

DIR holds the groups' own XML results. A group whose process died (an abort, a sanitizer's
report, a time-out) leaves none; CTest's JUnit file, when given, tells how many failed so, so
that the count never shows a clean run where CTest saw a failure."""
import glob
import os
import sys
import xml.etree.ElementTree as ET

ran = failed = skipped = 0
with_failures = set()
for path in glob.glob(os.path.join(sys.argv[1], "*.xml")):
    group_failed = False
    for case in ET.parse(path).getroot().iter("testcase"):
        if case.get("status") == "notrun" or case.get("result") == "suppressed":
            continue
        ran += 1
        if case.find("failure") is not None:
            failed += 1
            group_failed = True
        elif case.get("result") == "skipped":
            skipped += 1
    if group_failed:
        with_failures.add(os.path.basename(path))
line = "cases: %d run, %d failed, %d skipped" % (ran, failed, skipped)
if len(sys.argv) > 2 and os.path.exists(sys.argv[2]):
    ctest_failed = sum(1 for t in ET.parse(sys.argv[2]).getroot().iter("testcase")
                       if t.get("status") == "fail")
    silent = ctest_failed - len(with_failures)
    if silent > 0:
        line += "; %d test processes failed without results (see CTest's list above)" % silent
print(line)
