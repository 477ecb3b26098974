#!/usr/bin/env python3
"""Writes the built-in text tables (one C++ source per language) from the translation lists.

Each list holds the texts in the order of the English keys; None leaves a key out of that language
(its lookups fall back to English). Checks that every text keeps the English conversion specifiers.
Run by hand after editing a list, then clang-format the sources it wrote; they are committed.
"""
import importlib.util
import json
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.dirname(HERE)
LANGUAGES = [("FR_FR", 1), ("DE_DE", 2), ("IT_IT", 3), ("ES_ES", 4), ("PT_PT", 5), ("NL_NL", 7), ("RO_RO", 8),
             ("RU_RU", 9), ("ET_EE", 10), ("PL_PL", 11), ("AR_MA", 13), ("GL_ES", 15), ("KA_GE", 16),
             ("HY_AM", 17), ("FI_FI", 18), ("SV_SE", 19)]
SPEC = re.compile(r"%(?:%|[-+ #0']*[0-9*]*(?:\.[0-9*]*)?((?:hh|h|ll|l|L|q|j|z|t|I64|I32|I)?)([a-zA-Z]))")


def specifiers(text):
    return [m.groups() for m in SPEC.finditer(text) if m.group(0) != "%%"]


def english_pairs():
    src = open(os.path.join(OUT, "Texts_EN_US.cpp"), encoding="utf-8").read()
    return [(json.loads('"%s"' % k), json.loads('"%s"' % t))
            for k, t in re.findall(r'^\s*\{"((?:[^"\\]|\\.)*)", "((?:[^"\\]|\\.)*)"\},$', src, re.M)]


def cstr(s):
    return '"' + s.replace("\\", "\\\\").replace('"', '\\"') + '"'


def main():
    english = english_pairs()
    assert len(english) == 110, len(english)
    tables = {}
    for name in os.listdir(HERE):
        if name.endswith(".py") and name != "generate.py":
            spec = importlib.util.spec_from_file_location(name[:-3], os.path.join(HERE, name))
            module = importlib.util.module_from_spec(spec)
            spec.loader.exec_module(module)
            for code, _ in LANGUAGES:
                if hasattr(module, code):
                    tables[code] = getattr(module, code)
    ok = True
    for code, number in LANGUAGES:
        texts = tables[code]
        if len(texts) != len(english):
            print(f"{code}: {len(texts)} texts for {len(english)} keys", file=sys.stderr)
            ok = False
            continue
        lines = [f"// Built-in texts of language {code}.", '#include "minidriver/ui/texts/BuiltInTexts.h"', "",
                 "namespace tessel::minidriver::texts {", "", f"const BuiltInText k{code}[] = {{"]
        for (key, en), text in zip(english, texts):
            if text is None:
                continue
            if specifiers(text) != specifiers(en):
                print(f"{code}: {key}: specifiers differ: {text!r}", file=sys.stderr)
                ok = False
            lines.append(f"    {{{cstr(key)}, {cstr(text)}}},")
        lines += ["};", f"const size_t k{code}_count = sizeof(k{code}) / sizeof(k{code}[0]);", "",
                  "}  // namespace tessel::minidriver::texts", ""]
        with open(os.path.join(OUT, f"Texts_{code}.cpp"), "w", encoding="utf-8") as f:
            f.write("\n".join(lines))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
