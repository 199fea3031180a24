#!/usr/bin/env python3
"""What a change spends of CI's two-core budget: scripts/spend.py [--base REV] [--keep FILE] [--against FILE] [DIR ...]

CI's cost is CPU seconds: compiling both build trees and running both test phases (see "CI on two
cores" in docs/performance.md). This prints both parts of a change's share, for each build tree
DIR (build and build-san where they exist):

compile  every object whose source, or a header it includes (ninja's dependency log), the change
         adds or edits since REV (default: main), compiled again without the compiler cache, one
         after the other, and the compiler's CPU seconds (user + system) summed. For an object the
         change adds this is what it adds to an empty-cache build; for one it edits, an upper
         bound. Links are left out (about a second a test program).
test     the CPU seconds of each test program in the tree's last test run (DIR/Testing/gtest,
         which scripts/test.sh fills; every case and process reports its CPU seconds, judges
         included). With --against FILE (a record made with --keep before the change, on the
         same machine kind), the programs whose CPU changed by a second or more, and the total
         change; without it, the programs the change adds or whose objects it touches.

--keep FILE writes the test runs' per-program CPU seconds of every DIR to FILE (JSON), to be
compared against after the change. The usual way, on the change's branch:

    git stash / or a clean checkout of the base, then:
    bash scripts/test.sh && python3 scripts/spend.py --keep /tmp/base.json
    (the change checked out again)
    bash scripts/test.sh && python3 scripts/spend.py --against /tmp/base.json
"""
import argparse
import glob
import json
import os
import re
import shlex
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET

top = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))


def git(*args):
    return subprocess.run(["git", "-C", top, *args], check=True, capture_output=True,
                          text=True).stdout


def changed_files(base):
    """Absolute paths of the files added or edited since base, and of untracked ones."""
    names = git("diff", "--name-only", "--diff-filter=AM", base).split()
    names += git("ls-files", "--others", "--exclude-standard").split()
    return {os.path.join(top, n) for n in names}


def object_deps(tree):
    """{object path relative to the tree: [its source and headers, absolute]} from ninja's log."""
    out = subprocess.run(["ninja", "-C", tree, "-t", "deps"], check=True, capture_output=True,
                         text=True).stdout
    deps, current = {}, None
    for line in out.splitlines():
        if not line.strip():
            current = None
        elif not line.startswith(" "):
            current = line.split(":", 1)[0]
            deps[current] = []
        elif current is not None:
            path = line.strip()
            deps[current].append(os.path.normpath(os.path.join(tree, path)))
    return deps


def cpu_of_command(argv, cwd):
    """CPU seconds (user + system) of one compile, its output thrown away."""
    with tempfile.TemporaryDirectory() as tmp:
        args = list(argv)
        for flag, name in (("-o", "obj.o"), ("-MF", "obj.d")):
            if flag in args:
                args[args.index(flag) + 1] = os.path.join(tmp, name)
        pid = os.fork()
        if pid == 0:
            os.chdir(cwd)
            fd = os.open(os.devnull, os.O_WRONLY)
            os.dup2(fd, 1)
            os.dup2(fd, 2)
            try:
                os.execvp(args[0], args)
            finally:
                os._exit(127)
        _, status, usage = os.wait4(pid, 0)
        if os.waitstatus_to_exitcode(status) != 0:
            print("  (failed: %s)" % " ".join(argv)[:200], file=sys.stderr)
        return usage.ru_utime + usage.ru_stime


def program_of(obj):
    """The CMake target an object belongs to (tests/CMakeFiles/NAME.dir/...)."""
    m = re.search(r"CMakeFiles/([^/]+)\.dir/", obj)
    return m.group(1) if m else "?"


def compile_spend(tree, changed):
    db = json.load(open(os.path.join(tree, "compile_commands.json")))
    deps = object_deps(tree)
    touched, total = {}, 0.0
    for entry in db:
        argv = entry.get("arguments") or shlex.split(entry["command"])
        out = argv[argv.index("-o") + 1] if "-o" in argv else None
        if out is None:
            continue
        srcs = set(deps.get(out, [])) | {os.path.normpath(entry["file"])}
        if not srcs & changed:
            continue
        cpu = cpu_of_command(argv, entry["directory"])
        total += cpu
        touched.setdefault(program_of(out), 0.0)
        touched[program_of(out)] += cpu
    return touched, total


def cpu_attr(elem):
    v = elem.get("cpu")
    return float(v) if v is not None else None


def test_cpu(tree):
    """{program: CPU seconds of its processes} from the tree's last run."""
    progs = {}
    for path in glob.glob(os.path.join(tree, "Testing", "gtest", "*.xml")):
        prog = os.path.basename(path).rsplit(".", 2)[0]
        cpu = cpu_attr(ET.parse(path).getroot())
        if cpu is not None:
            progs[prog] = progs.get(prog, 0.0) + cpu
    return progs


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--base", default="main")
    ap.add_argument("--keep")
    ap.add_argument("--against")
    ap.add_argument("--no-compile", action="store_true", help="the test part only")
    ap.add_argument("dirs", nargs="*")
    a = ap.parse_args()
    dirs = a.dirs or [d for d in ("build", "build-san") if os.path.isdir(os.path.join(top, d))]
    trees = {d: os.path.join(top, d) for d in dirs}
    if a.keep:
        json.dump({d: test_cpu(t) for d, t in trees.items()}, open(a.keep, "w"), indent=1)
        print("kept the test CPU of %s in %s" % (", ".join(dirs), a.keep))
        return
    changed = changed_files(a.base)
    before = json.load(open(a.against)) if a.against else None
    grand = {"compile": 0.0, "test": 0.0}
    for d, tree in trees.items():
        print("## %s" % d)
        touched = {}
        if not a.no_compile:
            touched, total = compile_spend(tree, changed)
            grand["compile"] += total
            print("compile: %d objects' programs touched, %.1f CPU s without the cache" %
                  (len(touched), total))
            for prog, cpu in sorted(touched.items(), key=lambda r: -r[1]):
                print("  %-40s %7.1f" % (prog, cpu))
        now = test_cpu(tree)
        if before is not None:
            was = before.get(d, {})
            rows = [(p, now.get(p, 0.0) - was.get(p, 0.0)) for p in set(now) | set(was)]
            rows = [r for r in rows if abs(r[1]) >= 1.0]
            total = sum(now.values()) - sum(was.values())
            print("test: %.1f CPU s against the record (%.1f -> %.1f)" %
                  (total, sum(was.values()), sum(now.values())))
        else:
            rows = [(p, c) for p, c in now.items() if p in touched]
            total = sum(c for _, c in rows)
            print("test: %.1f CPU s in the programs the change touches" % total)
        grand["test"] += total
        for prog, cpu in sorted(rows, key=lambda r: -abs(r[1])):
            print("  %-40s %+7.1f" % (prog, cpu))
    print("spend: compile %.0f CPU s, test %.0f CPU s (both trees; two cores: %.1f minutes)" %
          (grand["compile"], grand["test"], (grand["compile"] + grand["test"]) / 120))


if __name__ == "__main__":
    main()
