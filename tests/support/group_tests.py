#!/usr/bin/env python3
"""Registers a test program's cases with CTest in groups, one process per group.

group_tests.py PROGRAM NAME OUT XMLDIR COSTS UNLISTED [PROPERTY VALUE]...

Lists the program's cases (--gtest_list_tests) and writes OUT, a CTest script with one test per
group: consecutive cases of the listing (a fixture's cases stay together, so that what a program
makes once, a card image or a booted board, serves the whole group) whose estimated cost stays
under the group budget. Each group is named NAME:FIRST_CASE..., runs its cases through
--gtest_filter, writes its results to XMLDIR (scripts/test.sh counts the cases from there) and
carries the PROPERTY VALUE pairs, and a time-out that follows its estimated cost. The estimated cost of a case is the program's entry in COSTS
("program seconds-per-case" lines, measured CPU seconds; a "program.Suite" entry overrides it
for that suite), or DEFAULT_CASE_SECONDS (one case a group) for a program not listed there. A
"program.Suite seconds new" line also starts a group at that suite: a program made of several
earlier programs' sources keeps each one's cases in groups of their own, as they ran before (a
driver's static state left by another source's cases would change what a case sees).
UNLISTED, when not 0, is the seconds per case assumed instead for a program not listed (the
build's CARDV_TEST_GROUP_UNLISTED): a run that tries whether such programs pass in groups.
An argument --only=PATTERN:PATTERN... after UNLISTED registers the cases matching the patterns alone
(gtest's wildcards over SUITE.CASE: the cases of a program of the sanitizer set that run outside
it, see cardv_test()); each pattern must match a case of the listing.
"""
import fnmatch
import os
import subprocess
import sys

GROUP_SECONDS = 20.0        # a group's estimated CPU seconds in the normal build
# A program not listed yet runs one case per process, as its cases may rely on a fresh process
# (a driver's static state left by an earlier case's boot); it is listed once its cases have
# passed in groups.
DEFAULT_CASE_SECONDS = GROUP_SECONDS
MAX_GROUP_CASES = 200       # keeps a group's filter and its log short
# A group's time-out only ends a hang. Its wall time is its estimated CPU seconds stretched by the
# sanitizers (about three times), by whatever else the machine runs (four times at a load of twice
# the cores) and by its cases' own costs against their program's mean (up to five times), so the
# bound is a wide multiple of the estimate, and never less than ten minutes.
TIMEOUT_PER_COST = 60
TIMEOUT_FLOOR = 600
NOTHING_RAN = r"\] 0 tests from 0 test suites ran"


def list_cases(program):
    # A listing runs no case: the leak checker's scan at the exit of a sanitizer build's program
    # finds nothing of a case's, and is a quarter of the listing step (0.78 against 0.58 CPU s).
    env = dict(os.environ)
    env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "detect_leaks=0"]))
    # The time-out only ends a hang: a loaded machine may take long to start the program.
    out = subprocess.run([program, "--gtest_list_tests"], check=True, capture_output=True,
                         text=True, timeout=TIMEOUT_FLOOR, env=env).stdout
    cases, suite = [], None
    for line in out.splitlines():
        text = line.split("#", 1)[0].rstrip()
        if not text.strip():
            continue
        if not line.startswith(" "):
            suite = text.strip()
            continue
        case = text.strip()
        if suite.startswith("DISABLED_") or case.startswith("DISABLED_"):
            continue
        cases.append((suite[:-1], case))
    return cases


def read_costs(path):
    """{key: seconds per case}, and the keys whose suite starts a group."""
    costs, starts = {}, set()
    with open(path) as f:
        for line in f:
            words = line.split("#", 1)[0].split()
            if len(words) == 2 or (len(words) == 3 and words[2] == "new"):
                costs[words[0]] = float(words[1])
                if len(words) == 3:
                    starts.add(words[0])
    return costs, starts


def cmake_quote(s):
    eq = "="
    while "]" + eq + "]" in s:
        eq += "="
    return "[" + eq + "[" + s + "]" + eq + "]"


def main():
    program, name, out, xmldir, costs_path, unlisted = sys.argv[1:7]
    props = sys.argv[7:]
    only = None
    if props and props[0].startswith("--only="):
        only = props.pop(0)[len("--only="):].split(":")
    costs, starts = read_costs(costs_path)
    default = float(unlisted) or DEFAULT_CASE_SECONDS
    listed = cases = list_cases(program)
    if only is not None:
        names = ["%s.%s" % c for c in cases]
        missing = [p for p in only if not fnmatch.filter(names, p)]
        if missing:
            sys.exit("%s: no cases match %s" % (name, " ".join(missing)))
        cases = [c for c, n in zip(cases, names) if any(fnmatch.fnmatchcase(n, p) for p in only)]

    groups, current, spent = [], [], 0.0
    for suite, case in cases:
        key = name + "." + suite
        cost = costs.get(key, costs.get(name, default))
        fresh = key in starts and current and current[-1][0] != suite
        if current and (spent + cost > GROUP_SECONDS or len(current) >= MAX_GROUP_CASES or fresh):
            groups.append((current, spent))
            current, spent = [], 0.0
        current.append((suite, case))
        spent += cost
    if current:
        groups.append((current, spent))

    lines = []
    for i, (group, spent) in enumerate(groups):
        # A suite whose cases are all in the group is named by its pattern.
        by_suite = {}
        for suite, case in group:
            by_suite.setdefault(suite, []).append(case)
        patterns = []
        for suite, names in by_suite.items():
            whole = sum(1 for s, _ in listed if s == suite) == len(names)
            patterns += [suite + ".*"] if whole else [suite + "." + c for c in names]
        first = "%s.%s" % group[0]
        test = "%s:%s%s" % (name, first, "" if len(group) == 1 else "+%d" % (len(group) - 1))
        xml = os.path.join(xmldir, "%s.%d.xml" % (name, i))
        lines.append("add_test(%s %s %s %s)" %
                     (cmake_quote(test), cmake_quote(program),
                      cmake_quote("--gtest_filter=" + ":".join(patterns)),
                      cmake_quote("--gtest_output=xml:" + xml)))
        # A group whose filter selects nothing fails rather than passing empty.
        timeout = max(TIMEOUT_FLOOR, TIMEOUT_PER_COST * spent)
        lines.append("set_tests_properties(%s PROPERTIES COST %.1f TIMEOUT %d "
                     "FAIL_REGULAR_EXPRESSION %s %s)" %
                     (cmake_quote(test), spent, timeout, cmake_quote(NOTHING_RAN),
                      " ".join(cmake_quote(p) for p in props)))
    tmp = out + ".tmp"
    with open(tmp, "w") as f:
        f.write("\n".join(lines) + "\n")
    os.replace(tmp, out)


if __name__ == "__main__":
    main()
