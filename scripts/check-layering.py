#!/usr/bin/env python3
"""Checks that no source file includes a header of a layer above its own.

The layers, from the bottom: platform, scframework, minidriver, shim, tools; tests may include any of
them. A file may include headers of its own layer and of the layers below it, never above. Rooted
includes ("scframework/core/IntBuffer.h", in quotes or angle brackets) and relative ones
("../../minidriver/x.h") are both checked.

Inside scframework/ and minidriver/ the folders have an order of their own (INNER, rows from the bottom): a
folder includes its own headers and those of the rows below it, never those of its own row or a row above;
a folder that is in no row is reported, so that a new one gets its place.

Usage: check-layering.py ROOT        prints one line per offending include; exits 1 if there is any
"""
import os
import re
import sys

LAYERS = ["platform", "scframework", "minidriver", "shim", "tools", "tests"]
RANK = {name: i for i, name in enumerate(LAYERS)}
# The folders of a layer, row by row from the bottom; folders of one row do not include each other.
INNER = {
    "scframework": [
        ["core"],
        ["datamodel", "framework-asn1", "framework-crypto", "iso7816", "settings"],
        ["cache", "card", "pkcs15map"],
        ["pkcs15", "sm"],
        ["ias"],
    ],
    "minidriver": [
        ["credui", "ui"],
        ["settings"],
        ["cache"],
        ["sm"],
        ["context"],
        ["card"],
        ["api"],
        ["dll"],
    ],
}
INNER_ROW = {layer: {folder: i for i, row in enumerate(rows) for folder in row} for layer, rows in INNER.items()}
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


def folder_of(rel_path):
    """The folder of a layer with an inner order that a path lies in (scframework/card/x.h: card); None for a
    file of the layer's own top or a layer without one."""
    parts = rel_path.replace("\\", "/").split("/")
    if parts[0] not in INNER or len(parts) < 3:
        return None
    return parts[1]


def inner_failure(rel, layer, resolved):
    """Why an include inside one layer breaks its inner order; None when it keeps it."""
    if layer not in INNER or layer_of(resolved) != layer:
        return None
    own, included = folder_of(rel), folder_of(resolved)
    if own is None or included is None or own == included:
        return None
    rows = INNER_ROW[layer]
    if own not in rows:
        return f"{layer}/{own} has no place in the inner order of {layer}"
    if included not in rows:
        return f"{layer}/{included} has no place in the inner order of {layer}"
    if rows[included] < rows[own]:
        return None
    where = "of its own row" if rows[included] == rows[own] else "of a row above"
    return f"{layer}/{own} includes {resolved} {where} ({layer}/{included})"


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
                        continue
                    inner = inner_failure(rel, layer, resolved)
                    if inner:
                        failures.append(f"{rel}:{number}: {inner}")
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
