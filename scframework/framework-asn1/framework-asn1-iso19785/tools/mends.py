"""Mends of the generated biometric-template module, run by the common mend step after its own.

A new biometric header template holds an empty patron header version (80 00 when encoded) until
the caller sets or removes it; a decoded one holds it only when the card sent it.
"""

import re

INIT = re.compile(r"(void BiometricHeaderTemplate::Init\(void\)\n\{\n  )patronHeaderVersion = NULL;")


def mend(name, text):
    if name != "cbeff-smartcard-bido.cpp" or "patronHeaderVersion = new AsnOcts; // empty" in text:
        return text
    text, n = INIT.subn(r"\1patronHeaderVersion = new AsnOcts; // empty", text)
    if n != 1:
        raise RuntimeError("mends.py: BiometricHeaderTemplate::Init not found")
    return text
