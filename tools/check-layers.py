#!/usr/bin/env python3
"""Fails when a source file includes a header from a higher layer.

The top-level folders are layers, bottom-up; a file may include headers of its
own layer and of the layers below. Folders on one line share a layer and may
include each other. tests/, fuzz/, bench/ and tools/ may include anything;
platform/ holds stand-ins for outside libraries, built as their own libraries on
the library layers: they may include core, streams, codecs, unpack and net.
"""
import os
import re
import sys

LAYERS = [
    ["core"],
    ["streams"],
    ["codecs"],
    ["unpack"],
    ["net"],
    ["config"],
    ["service"],
    ["access", "scan", "filterlib"],
    ["webproxy", "mailproxy", "smtp"],
    ["webapi", "remotemgr", "reports", "updater", "wccp", "winhelper"],
]
RANK = {folder: i for i, layer in enumerate(LAYERS) for folder in layer}
RANK["platform"] = RANK["net"]
FREE = {"tests", "fuzz", "bench", "tools", "build", "install", "cmake"}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([A-Za-z0-9_]+)/')


def main(root):
    bad = []
    for top in sorted(os.listdir(root)):
        if top.startswith(".") or top in FREE or not os.path.isdir(os.path.join(root, top)):
            continue
        if top not in RANK:
            bad.append(f"{top}/: folder is not in the layer list")
            continue
        for dirpath, _, files in os.walk(os.path.join(root, top)):
            for name in files:
                if not name.endswith((".h", ".hpp", ".c", ".cpp", ".inc")):
                    continue
                path = os.path.join(dirpath, name)
                with open(path, encoding="utf-8", errors="replace") as f:
                    for lineno, line in enumerate(f, 1):
                        m = INCLUDE.match(line)
                        if not m:
                            continue
                        target = m.group(1)
                        if target in RANK and RANK[target] > RANK[top]:
                            rel = os.path.relpath(path, root)
                            bad.append(f"{rel}:{lineno}: {top}/ includes {target}/ (a higher layer)")
    for line in bad:
        print(line)
    if bad:
        print(f"layer check: {len(bad)} upward include(s)")
        return 1
    print("layer check: every include points down")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
