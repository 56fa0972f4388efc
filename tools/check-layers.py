#!/usr/bin/env python3
"""Fails when a source file includes a header from a higher layer.

The top-level folders are layers, bottom-up; a file may include headers of its
own folder and of the layers below. Folders of one layer do not include each
other, except where the layer orders them: a tuple in the list is such a chain,
and a folder in it stands on those before it. tests/, fuzz/, bench/ and tools/
may include anything;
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
    [("filterlib", "access", "scan")],
    ["smtp"],
    ["webproxy", "mailproxy"],
    [("reports", "remotemgr", "webapi"), "updater", "wccp", "winhelper"],
]


def ranks(layers):
    """Maps each folder to (layer, chain, place in its chain)."""
    rank = {}
    for i, layer in enumerate(layers):
        for j, entry in enumerate(layer):
            chain = entry if isinstance(entry, tuple) else (entry,)
            for k, folder in enumerate(chain):
                rank[folder] = (i, j, k)
    return rank


RANK = ranks(LAYERS)
# platform/ stands just above net/ in net's layer: it may include net/.
RANK["platform"] = RANK["net"][:2] + (1,)


def refusal(top, target):
    """Why top/ may not include target/, or None when it may."""
    if target == top or target not in RANK or top not in RANK:
        return None
    (layer, chain, place), (tlayer, tchain, tplace) = RANK[top], RANK[target]
    if tlayer < layer:
        return None
    if tlayer > layer:
        return "a higher layer"
    if tchain == chain and tplace < place:
        return None
    if tchain == chain:
        return "a folder above it in its layer"
    return "a folder of its own layer"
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
                        why = refusal(top, target)
                        if why:
                            rel = os.path.relpath(path, root)
                            bad.append(f"{rel}:{lineno}: {top}/ includes {target}/ ({why})")
    for line in bad:
        print(line)
    if bad:
        print(f"layer check: {len(bad)} include(s) against the layers")
        return 1
    print("layer check: every include points down")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
