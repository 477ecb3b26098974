#!/usr/bin/env python3
"""Mends the known defects of the C++ code that esnacc 1.8.1 generates, in place.

Run by the build after esnacc over the generated .cpp and .h files of one library. Every mend is a
function from text to text that changes only what it recognises, so running the step twice changes
nothing more. A mend that expects a generated pattern and does not find it where the pattern must be
fails the build instead of leaving a defect in place silently.
"""

import argparse
import os
import re
import sys


class MendError(Exception):
    pass


# ---------------------------------------------------------------------------------------------------
# Headers


def mark_system_header(text):
    """The generated code is not ours: its headers are system headers wherever they are included."""
    if "#pragma GCC system_header" in text:
        return text
    return "#pragma GCC system_header\n" + text


def rewrite_includes(text, headers):
    """Replaces #include "stub.h" by the rooted header of the hand-written type the stub declares."""
    for stub, rooted in headers.items():
        text = text.replace('#include "%s"' % stub, '#include "%s"' % rooted)
    return text


def add_support_include(text):
    """The mended code calls our helpers; the generated header brings them in after the runtime."""
    inc = '#include "scframework/framework-asn1/support/AsnMendSupport.h"\n'
    if inc in text:
        return text
    m = re.search(r'#include "asn-listset.h"\n', text)
    if not m:
        raise MendError("generated header without asn-listset.h include")
    return text[: m.end()] + inc + text[m.end():]


def use_imported_namespaces(text, namespaces):
    """Imported types may be named unqualified inside the module namespace: make them visible."""
    own = re.search(r"^namespace ([\w:]+) \{$", text, re.M)
    if not own or not namespaces:
        return text
    wanted = [ns for ns in namespaces if ns != own.group(1)]
    if not wanted:
        return text
    marker = "// imported namespaces\n"
    if marker in text:
        return text
    decl = "".join("namespace %s {}\n" % ns for ns in wanted)
    uses = "".join("using namespace %s;\n" % ns for ns in wanted)
    return text[: own.start()] + marker + decl + own.group(0) + "\n" + uses + text[own.end() + 1:]


def namespace_of(asn1_path):
    with open(asn1_path, encoding="utf-8") as f:
        m = re.search(r'--snacc namespace:\s*"([\w:]+)"', f.read())
    return m.group(1) if m else None


# ---------------------------------------------------------------------------------------------------
# Sources


def drop_untagged_any_problem(text):
    """An untagged ANY OPTIONAL makes esnacc write a line of prose into the code; without it the
    generated decoder takes the next element as the ANY value, which is the rule we want."""
    return re.sub(r"^.*<problems with untagged ANY[^\n]*\n", "", text, flags=re.M)


SOURCE_MENDS = [drop_untagged_any_problem]


def mend_source(text):
    for mend in SOURCE_MENDS:
        text = mend(text)
    return text


def mend_header(text, headers, namespaces):
    text = rewrite_includes(text, headers)
    text = add_support_include(text)
    text = use_imported_namespaces(text, namespaces)
    return mark_system_header(text)


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--header", action="append", default=[], help="stub.h=rooted/path.h")
    ap.add_argument("--import-file", action="append", default=[], help="an imported .asn1 module")
    ap.add_argument("--extra", action="append", default=[], help="a further mend script")
    ap.add_argument("files", nargs="+")
    args = ap.parse_args(argv)

    headers = dict(h.split("=", 1) for h in args.header)
    namespaces = [ns for ns in (namespace_of(f) for f in args.import_file) if ns]
    extras = []
    for path in args.extra:
        scope = {"__file__": path, "__name__": "asn1_extra_mend"}
        with open(path, encoding="utf-8") as f:
            exec(compile(f.read(), path, "exec"), scope)  # our own script, named by our CMake code
        extras.append(scope["mend"])

    for path in args.files:
        with open(path, encoding="utf-8") as f:
            text = f.read()
        if path.endswith(".h"):
            text = mend_header(text, headers, namespaces)
        else:
            text = mend_source(text)
        for extra in extras:
            text = extra(os.path.basename(path), text)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv[1:]))
    except MendError as e:
        print("asn1_mend: %s" % e, file=sys.stderr)
        sys.exit(1)
