#!/usr/bin/env python3
"""Checks that no source file includes a header of a layer above its own.

The layers, from the bottom: platform, scframework, minidriver, shim, tools; tests may include any of
them. A file may include headers of its own layer and of the layers below it, never above. Rooted
includes ("scframework/core/IntBuffer.h", in quotes or angle brackets) and relative ones
("../../minidriver/x.h") are both checked.

Usage: check-layering.py ROOT        prints one line per offending include; exits 1 if there is any
"""
import os
import re
import sys

LAYERS = ["platform", "scframework", "minidriver", "shim", "tools", "tests"]
RANK = {name: i for i, name in enumerate(LAYERS)}
SUFFIXES = (".h", ".hh", ".hpp", ".hxx", ".c", ".cc", ".cpp", ".cxx", ".inc", ".inl", ".ipp", ".rc", ".in")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')


def layer_of(rel_path):
    top = rel_path.replace("\\", "/").split("/", 1)[0]
    return top if top in RANK else None


def target_layer(rel_file, name):
    """The layer an include names: rooted at the repository, or relative to the including file."""
    name = name.replace("\\", "/")
    rooted = layer_of(name)
    if rooted and not name.startswith("."):
        return rooted, name
    if name.startswith("."):
        resolved = os.path.normpath(os.path.join(os.path.dirname(rel_file), name)).replace("\\", "/")
        if resolved.startswith("../"):
            return None, resolved
        return layer_of(resolved), resolved
    return None, name


def check(root):
    failures = []
    for layer in LAYERS:
        base = os.path.join(root, layer)
        if not os.path.isdir(base):
            continue
        for folder, dirs, files in os.walk(base):
            dirs.sort()
            for f in sorted(files):
                if not f.endswith(SUFFIXES):
                    continue
                path = os.path.join(folder, f)
                rel = os.path.relpath(path, root).replace("\\", "/")
                try:
                    with open(path, encoding="utf-8", errors="replace") as text:
                        lines = text.read().splitlines()
                except OSError as e:
                    failures.append(f"{rel}: cannot read: {e}")
                    continue
                for number, line in enumerate(lines, 1):
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    included, resolved = target_layer(rel, m.group(2))
                    if included and RANK[included] > RANK[layer]:
                        failures.append(f"{rel}:{number}: {layer} includes {resolved} of the layer above "
                                        f"({included})")
    return failures


def main():
    if len(sys.argv) != 2:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    failures = check(sys.argv[1])
    for f in failures:
        print(f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
