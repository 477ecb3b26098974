#!/usr/bin/env python3
"""Writes the built-in text tables (one C++ source per language) from the translation lists.

en_us.py holds the English texts with their keys, in the order every table lists them; each other list
holds one language's texts in that order, None leaving a key out of that language (its lookups fall
back to English). Checks that every text keeps the English conversion specifiers and that each list
has a text or None for every key. Run by the build: the sources exist only in the build tree.

Usage: generate.py OUTPUT_DIR
"""
import importlib.util
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
LANGUAGES = [("EN_US", 0), ("FR_FR", 1), ("DE_DE", 2), ("IT_IT", 3), ("ES_ES", 4), ("PT_PT", 5), ("NL_NL", 7),
             ("RO_RO", 8), ("RU_RU", 9), ("ET_EE", 10), ("PL_PL", 11), ("AR_MA", 13), ("GL_ES", 15),
             ("KA_GE", 16), ("HY_AM", 17), ("FI_FI", 18), ("SV_SE", 19)]
SPEC = re.compile(r"%(?:%|[-+ #0']*[0-9*]*(?:\.[0-9*]*)?((?:hh|h|ll|l|L|q|j|z|t|I64|I32|I)?)([a-zA-Z]))")
KEY = re.compile(r"[a-z0-9_ ]+")


def specifiers(text):
    return [m.groups() for m in SPEC.finditer(text) if m.group(0) != "%%"]


def load(name):
    spec = importlib.util.spec_from_file_location(name[:-3], os.path.join(HERE, name))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def cstr(s):
    return '"' + s.replace("\\", "\\\\").replace('"', '\\"') + '"'


def main(out):
    english = load("en_us.py").EN_US
    tables = {"EN_US": [text for _, text in english]}
    for name in sorted(os.listdir(HERE)):
        if name.endswith(".py") and name not in ("generate.py", "en_us.py"):
            module = load(name)
            for code, _ in LANGUAGES:
                if hasattr(module, code):
                    tables[code] = getattr(module, code)
    ok = True
    keys = [key for key, _ in english]
    if len(set(keys)) != len(keys):
        print("en_us.py: a key occurs twice", file=sys.stderr)
        ok = False
    for key in keys:
        if not KEY.fullmatch(key):
            print(f"en_us.py: key {key!r} is not lower-case ASCII", file=sys.stderr)
            ok = False
    os.makedirs(out, exist_ok=True)
    for code, number in LANGUAGES:
        texts = tables.get(code)
        if texts is None or len(texts) != len(english):
            print(f"{code}: {0 if texts is None else len(texts)} texts for {len(english)} keys", file=sys.stderr)
            ok = False
            continue
        lines = [f"// Built-in texts of language {code} (language {number}), written by generate.py.",
                 '#include "minidriver/ui/texts/BuiltInTexts.h"', "", "namespace tessel::minidriver::texts {", "",
                 f"const char k{code}[] ="]
        count = 0
        for (key, en), text in zip(english, texts):
            if text is None:
                continue
            if specifiers(text) != specifiers(en):
                print(f"{code}: {key}: specifiers differ: {text!r}", file=sys.stderr)
                ok = False
            # Separate literals: a NUL escape must not run into a digit that follows it.
            lines.append(f'    {cstr(key)} "\\0" {cstr(text)} "\\0"')
            count += 1
        lines += ["    ;", f"const size_t k{code}_count = {count};", "",
                  "}  // namespace tessel::minidriver::texts", ""]
        with open(os.path.join(out, f"Texts_{code}.cpp"), "w", encoding="utf-8") as f:
            f.write("\n".join(lines))
    return 0 if ok else 1


if __name__ == "__main__":
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    sys.exit(main(sys.argv[1]))
