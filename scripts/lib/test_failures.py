#!/usr/bin/env python3
"""Prints, for each failed test, its name and the lines that say why.

    test_failures.py --junit FILE        a ctest --output-junit report
    test_failures.py --gtest FILE...     plain outputs of GoogleTest programs

GoogleTest's assertion blocks ("file:line: Failure" and the lines after it)
and its "[  FAILED  ]" lines are shown; for a test that printed neither (a
crash, a time-out, a script), the last lines of its output."""
import sys
import xml.etree.ElementTree as ET

CONTEXT = 6   # lines shown after each "Failure" line
TAIL = 15     # lines shown of an output without GoogleTest markers
MAX_BLOCKS = 5


def reasons(text):
    lines = text.splitlines()
    shown = []
    blocks = 0
    i = 0
    while i < len(lines):
        line = lines[i]
        if line.rstrip().endswith(": Failure") and blocks < MAX_BLOCKS:
            # the block ends where GoogleTest's next "[ ... ]" line begins
            end = i + 1
            while end < len(lines) and end <= i + CONTEXT and not lines[end].startswith("["):
                end += 1
            shown.extend(lines[i:end])
            blocks += 1
            i = end
            continue
        # the per-test result line, not the list at the end of the run
        if line.startswith("[  FAILED  ]") and line.rstrip().endswith(" ms)"):
            shown.append(line)
        i += 1
    if not shown:
        shown = lines[-TAIL:]
    return shown


def from_junit(path):
    root = ET.parse(path).getroot()
    failed = 0
    for case in root.iter("testcase"):
        status = case.get("status", "")
        bad = case.find("failure") is not None or case.find("error") is not None
        if status in ("run", "notrun", "disabled") and not bad:
            continue
        if status not in ("fail", "failed") and not bad:
            continue
        failed += 1
        out = case.findtext("system-out") or ""
        print(f"---- failed: {case.get('name')} ({case.get('time', '?')} s)")
        for line in reasons(out):
            print("     " + line)
    return failed


def main(argv):
    if len(argv) >= 3 and argv[1] == "--junit":
        from_junit(argv[2])
        return 0
    if len(argv) >= 3 and argv[1] == "--gtest":
        for path in argv[2:]:
            with open(path, errors="replace") as f:
                text = f.read()
            print(f"---- {path}")
            for line in reasons(text):
                print("     " + line)
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
