#!/usr/bin/env python3
"""Builds the embedded administration GUI of the web API listener.

Reads the GUI's own files (each at its served path below --source), the
library files that --libraries maps from --node-modules, and merges the
language fragments langs/strings/*.json into langs/strings.json. The served
set must be exactly the list in --paths: a listed path without a source, a
source whose path is not listed, or two sources for one path fail the build
with the names. Writes into --out:

  gui_blob.bin      every file's bytes one after another (equal files once)
  GuiBlob.S         brings the blob into the program's read-only data
  GuiFiles.cpp      FindGuiFile and GuiFileETag: a decision tree over the
                    path's characters, fixed here
  gui_manifest.txt  "path<TAB>source file<TAB>ETag" per served file (tests)
  strings.json      the merged language file

Outputs whose contents did not change are not rewritten, so that the build
recompiles only what changed.
"""

import argparse
import hashlib
import json
import os
import re
import sys

STRINGS_PATH = "langs/strings.json"
FRAGMENT_DIR = "langs/strings"
LANGUAGES = ("de", "en")
SAFE_PATH = re.compile(r"^[A-Za-z0-9._/-]+$")


class BuildError(Exception):
    pass


def read_list(path):
    with open(path, encoding="utf-8") as f:
        return [line.strip() for line in f if line.strip() and not line.lstrip().startswith("#")]


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def write_if_changed(path, data):
    if isinstance(data, str):
        data = data.encode("utf-8")
    try:
        if read_bytes(path) == data:
            return
    except FileNotFoundError:
        pass
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


# --- Language fragments ---

def _no_duplicate_keys(source):
    def hook(pairs):
        seen = {}
        for key, value in pairs:
            if key in seen:
                raise BuildError(f"{source}: key \"{key}\" is defined twice")
            seen[key] = value
        return seen
    return hook


def _flat_keys(value, prefix=""):
    if not isinstance(value, dict):
        return {prefix}
    keys = set()
    for key, child in value.items():
        keys |= _flat_keys(child, f"{prefix}.{key}" if prefix else key)
    return keys


def merge_strings(fragment_files):
    """Merges {"de": {...}, "en": {...}} fragments; a key defined twice or
    present in only one language fails."""
    merged = {lang: {} for lang in LANGUAGES}
    origin = {}
    for path in sorted(fragment_files):
        name = os.path.basename(path)
        try:
            with open(path, encoding="utf-8") as f:
                data = json.load(f, object_pairs_hook=_no_duplicate_keys(name))
        except ValueError as e:
            raise BuildError(f"{name}: not valid JSON: {e}") from None
        if not isinstance(data, dict) or set(data) != set(LANGUAGES):
            raise BuildError(f"{name}: must be an object with exactly the members \"de\" and \"en\"")
        for lang in LANGUAGES:
            if not isinstance(data[lang], dict):
                raise BuildError(f"{name}: \"{lang}\" must be an object")
        only = {lang: _flat_keys(data[lang]) - _flat_keys(data[other])
                for lang, other in (("de", "en"), ("en", "de"))}
        for lang, keys in only.items():
            if keys:
                missing = "en" if lang == "de" else "de"
                raise BuildError(f"{name}: keys in \"{lang}\" but missing in \"{missing}\": "
                                 + ", ".join(sorted(keys)))
        for lang in LANGUAGES:
            for key, value in data[lang].items():
                if key in merged[lang]:
                    raise BuildError(f"{name}: key \"{key}\" is already defined in {origin[key]}")
                merged[lang][key] = value
                origin.setdefault(key, name)
    return (json.dumps(merged, ensure_ascii=False, indent=1, sort_keys=False) + "\n").encode("utf-8")


# --- Sources of the served set ---

def collect_sources(source_dir, mapping_file, node_modules, out_dir):
    """Returns {served path: source file}; fails on two sources for a path."""
    sources = {}

    def add(path, file, what):
        if path in sources:
            raise BuildError(f"{path}: two sources ({sources[path]} and {file}, {what})")
        sources[path] = file

    fragments = []
    for root, dirs, files in os.walk(source_dir):
        dirs.sort()
        for name in sorted(files):
            full = os.path.join(root, name)
            rel = os.path.relpath(full, source_dir).replace(os.sep, "/")
            if rel.startswith(FRAGMENT_DIR + "/"):
                if not name.endswith(".json") or "/" in rel[len(FRAGMENT_DIR) + 1:]:
                    raise BuildError(f"{rel}: only *.json language fragments belong in {FRAGMENT_DIR}/")
                fragments.append(full)
                continue
            add(rel, full, "GUI source")

    if mapping_file:
        for line in read_list(mapping_file):
            served, arrow, module_path = (part.strip() for part in line.partition("<-"))
            if not arrow or not served or not module_path:
                raise BuildError(f"{mapping_file}: line \"{line}\" is not \"served path <- node_modules path\"")
            full = os.path.join(node_modules, module_path)
            if not os.path.isfile(full):
                raise BuildError(f"{served}: library file {full} is missing (run \"npm ci\" in "
                                 f"{os.path.dirname(os.path.abspath(mapping_file))})")
            add(served, full, "library")

    if fragments:
        strings_file = os.path.join(out_dir, "strings.json")
        data = merge_strings(fragments)
        write_if_changed(strings_file, data)
        add(STRINGS_PATH, strings_file, "merged language fragments")
    return sources


def check_set(sources, expected):
    missing = sorted(set(expected) - set(sources))
    extra = sorted(set(sources) - set(expected))
    problems = [f"missing GUI file (no source): {p}" for p in missing]
    problems += [f"not a GUI path (source {sources[p]}): {p}" for p in extra]
    if problems:
        raise BuildError("the served set differs from the path list:\n  " + "\n  ".join(problems))
    for path in expected:
        if not SAFE_PATH.match(path) or path.startswith("/") or path.endswith("/"):
            raise BuildError(f"{path}: a served path holds only letters, digits, \".\", \"_\", \"-\" and inner \"/\"")


# --- The lookup ---

def c_char(byte):
    return "0" if byte == 0 else "'" + chr(byte) + "'"


def c_string(data):
    return '"' + data.decode("ascii") + '"'


def emit_tree(names, depth, indent, lines):
    """names: [(path bytes with a terminating 0, index)], all equal up to depth
    and checked up to there."""
    pad = "    " * indent
    if len(names) == 1:
        name, index = names[0]
        if depth >= len(name):
            lines.append(f"{pad}return {index};")
        else:
            lines.append(f"{pad}return Same(p + {depth}, {c_string(name[depth:-1])}) ? {index} : -1;")
        return
    common = depth
    while all(len(n) > common and n[common] == names[0][0][common] for n, _ in names):
        common += 1
    if common > depth:
        checks = " || ".join(f"p[{i}] != {c_char(names[0][0][i])}" for i in range(depth, common))
        lines.append(f"{pad}if ({checks}) return -1;")
    groups = {}
    for name, index in names:
        groups.setdefault(name[common], []).append((name, index))
    lines.append(f"{pad}switch (p[{common}]) {{")
    for byte in sorted(groups):
        lines.append(f"{pad}    case {c_char(byte)}: {{")
        emit_tree(groups[byte], common + 1, indent + 2, lines)
        lines.append(f"{pad}    }}")
    lines.append(f"{pad}    default:")
    lines.append(f"{pad}        return -1;")
    lines.append(f"{pad}}}")


def lookup_source(entries):
    """entries: [(path, begin, end, etag)] sorted by path."""
    names = [(path.encode("ascii") + b"\0", i) for i, (path, _, _, _) in enumerate(entries)]
    tree = []
    emit_tree(names, 0, 1, tree)
    table = "\n".join(f"    {{{b}u, {e}u, \"\\\"{tag}\\\"\"}},  // {path}" for path, b, e, tag in entries)
    return f"""// Generated by tools/webgui/embed_gui.py from webapi/webgui/ and the GUI's
// library files: do not edit. The decision tree below is fixed at build time.

#include "webapi/gui/GuiFiles.h"

extern "C" const u8 vx_gui_blob[];

namespace {{

struct GuiFile {{
    u32 begin;         // offsets into vx_gui_blob
    u32 end;
    const char* etag;  // strong entity tag of the bytes, quotes included
}};

constexpr GuiFile kGuiFiles[{len(entries)}] = {{
{table}
}};

// True when the rest of the path equals rest, terminating zero included.
bool Same(const char* p, const char* rest) {{
    for (;; ++p, ++rest) {{
        if (*p != *rest) return false;
        if (*rest == 0) return true;
    }}
}}

// The file's index in kGuiFiles, or -1. Every comparison stops at the first
// differing byte, so nothing past the path's terminating zero is read.
int FindIndex(const char* p) {{
{chr(10).join(tree)}
}}

}}  // namespace

bool FindGuiFile(const char* path, const u8** begin, const u8** end) {{
    const int i = path != nullptr ? FindIndex(path) : -1;
    if (i < 0) {{
        *begin = nullptr;
        *end = nullptr;
        return false;
    }}
    *begin = vx_gui_blob + kGuiFiles[i].begin;
    *end = vx_gui_blob + kGuiFiles[i].end;
    return true;
}}

const char* GuiFileETag(const char* path) {{
    const int i = path != nullptr ? FindIndex(path) : -1;
    return i < 0 ? nullptr : kGuiFiles[i].etag;
}}
"""


def assembler_source(blob_path):
    quoted = blob_path.replace("\\", "\\\\").replace('"', '\\"')
    return f"""/* Generated by tools/webgui/embed_gui.py: the administration GUI's files,
   one after another, in read-only data. */
    .section .rodata.vx_gui_blob,"a",@progbits
    .globl vx_gui_blob
    .hidden vx_gui_blob
    .type vx_gui_blob, @object
    .p2align 4
vx_gui_blob:
    .incbin "{quoted}"
    .size vx_gui_blob, . - vx_gui_blob
    .section .note.GNU-stack,"",@progbits
"""


def build(args):
    os.makedirs(args.out, exist_ok=True)
    expected = read_list(args.paths)
    duplicates = sorted({p for p in expected if expected.count(p) > 1})
    if duplicates:
        raise BuildError(f"{args.paths}: listed twice: " + ", ".join(duplicates))
    sources = collect_sources(args.source, args.libraries, args.node_modules, args.out)
    check_set(sources, expected)

    blob = bytearray()
    placed = {}
    entries = []
    manifest = []
    for path in sorted(expected):
        data = read_bytes(sources[path])
        digest = hashlib.sha256(data).hexdigest()
        if digest not in placed:
            placed[digest] = len(blob)
            blob.extend(data)
        begin = placed[digest]
        tag = digest[:32]
        entries.append((path, begin, begin + len(data), tag))
        manifest.append(f"{path}\t{os.path.abspath(sources[path])}\t\"{tag}\"\n")
    if len(blob) >= 1 << 32:
        raise BuildError("the GUI files exceed 4 GiB")

    blob_path = os.path.abspath(os.path.join(args.out, "gui_blob.bin"))
    write_if_changed(blob_path, bytes(blob))
    write_if_changed(os.path.join(args.out, "GuiBlob.S"), assembler_source(blob_path))
    write_if_changed(os.path.join(args.out, "GuiFiles.cpp"), lookup_source(entries))
    write_if_changed(os.path.join(args.out, "gui_manifest.txt"), "".join(manifest))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--source", required=True, help="the GUI's own files, at their served paths")
    parser.add_argument("--libraries", help="mapping \"served path <- node_modules path\"")
    parser.add_argument("--node-modules", default="", help="the node_modules directory of the mapping")
    parser.add_argument("--paths", required=True, help="the served paths, one a line")
    parser.add_argument("--out", required=True, help="output directory")
    args = parser.parse_args()
    try:
        build(args)
    except BuildError as e:
        print(f"GUI embedding failed: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
