#!/usr/bin/env python3
"""Counts the test cases the groups of a CTest run ran: count_cases.py DIR (their XML results)."""
import glob
import os
import sys
import xml.etree.ElementTree as ET

ran = failed = skipped = 0
for path in glob.glob(os.path.join(sys.argv[1], "*.xml")):
    for case in ET.parse(path).getroot().iter("testcase"):
        if case.get("status") == "notrun" or case.get("result") == "suppressed":
            continue
        ran += 1
        if case.find("failure") is not None:
            failed += 1
        elif case.get("result") == "skipped":
            skipped += 1
print("cases: %d run, %d failed, %d skipped" % (ran, failed, skipped))
