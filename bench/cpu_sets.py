#!/usr/bin/env python3
"""Processor sets of the load benches, from the processors this process may
run on (its affinity, so that a bench started under taskset stays inside it).

  cpu_sets.py servers [N]   the first N allowed processors (default: a
                            quarter of them, rounded; all of them when
                            fewer than 4)
  cpu_sets.py rest LIST     the allowed processors outside the taskset LIST

Each prints a taskset list ("0,1,2,3"); "rest" prints nothing when LIST
takes every allowed processor.
"""
import os
import sys


def parse(text):
    chosen = set()
    for part in text.split(","):
        lo, _, hi = part.partition("-")
        chosen.update(range(int(lo), int(hi or lo) + 1))
    return chosen


def main():
    allowed = sorted(os.sched_getaffinity(0))
    if len(sys.argv) >= 2 and sys.argv[1] == "servers":
        count = int(sys.argv[2]) if len(sys.argv) > 2 else ((len(allowed) + 2) // 4 if len(allowed) >= 4 else len(allowed))
        print(",".join(map(str, allowed[:count])))
    elif len(sys.argv) == 3 and sys.argv[1] == "rest":
        print(",".join(map(str, [cpu for cpu in allowed if cpu not in parse(sys.argv[2])])))
    else:
        sys.exit("usage: cpu_sets.py servers [N] | rest LIST")


main()
