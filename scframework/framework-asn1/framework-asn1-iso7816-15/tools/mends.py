"""Mends of this module's generated code, run by the common ASN.1 mend step after its own mends.

SecurityCondition is recursive (opNot, opAnd, opOr hold further conditions). Its content decoder
gets a guard that bounds the nesting, so hostile card data ends in a decode error instead of a
stack overflow.
"""

import re

GUARD_HEADER = '#include "scframework/framework-asn1/framework-asn1-iso7816-15/src/NestingGuard.h"\n'
SIGNATURE = re.compile(r"^void SecurityCondition::BDecContent \([^)]*\)[^\n]*\n\{\n", re.M)
GUARD = '  scframework::iso7816_15::SecurityConditionGuard nestingGuard("SecurityCondition::BDecContent()");\n'


def mend(name, text):
    if name != "cryptographicinformationframework.cpp":
        return text
    if GUARD in text:
        return text
    m = SIGNATURE.search(text)
    if not m:
        raise RuntimeError("mends.py: SecurityCondition::BDecContent not found")
    text = text[: m.end()] + GUARD + text[m.end():]
    first_include = text.index("#include")
    return text[:first_include] + GUARD_HEADER + text[first_include:]
