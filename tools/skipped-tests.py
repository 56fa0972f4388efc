#!/usr/bin/env python3
"""Lists the tests that skipped in the last ctest run, each with its reason.

Reads Testing/Temporary/LastTest.log of the build directory given as the
argument (default: the current directory). GoogleTest writes a skip as
"<file>:<line>: Skipped", the reason lines, then "[  SKIPPED ] <name>".
"""
import os
import re
import sys

build = sys.argv[1] if len(sys.argv) > 1 else "."
log = os.path.join(build, "Testing", "Temporary", "LastTest.log")
try:
    with open(log, encoding="utf-8", errors="replace") as f:
        lines = f.read().splitlines()
except OSError:
    sys.exit(0)

skips = []
reason = None
for line in lines:
    if re.match(r"^.*:\d+: Skipped$", line):
        reason = []
        continue
    m = re.match(r"^\[  SKIPPED \] (\S+)", line)
    # Only the line that ends a skip's report; GoogleTest's closing summary
    # repeats the names without reasons.
    if m and reason is not None:
        text = " ".join(part.strip() for part in (reason or []) if part.strip())
        if len(text) > 300:  # a reason may quote a whole log
            text = text[:300] + " ..."
        skips.append((m.group(1), text or "(no reason given)"))
        reason = None
        continue
    if reason is not None:
        reason.append(line)

if skips:
    print(f"\n{len(skips)} test(s) skipped:")
    for name, text in sorted(set(skips)):
        print(f"  {name}: {text}")
