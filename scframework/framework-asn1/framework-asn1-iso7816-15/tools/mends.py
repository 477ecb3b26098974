"""Mends of this module's generated code, run by the common ASN.1 mend step after its own mends.

1. SecurityCondition is recursive (opNot, opAnd, opOr hold further conditions). Its content decoder
   gets a guard that bounds the nesting, so hostile card data ends in a decode error instead of a
   stack overflow.
2. Certificate serial numbers are read in the constructed form of the INTEGER tag too (22), as some
   card writers produce it; they are written back primitive (02).
"""

import re

GUARD_HEADER = '#include "scframework/framework-asn1/framework-asn1-iso7816-15/src/NestingGuard.h"\n'
SIGNATURE = re.compile(r"^void SecurityCondition::BDecContent \([^)]*\)[^\n]*\n\{\n", re.M)
GUARD = '  scframework::iso7816_15::SecurityConditionGuard nestingGuard("SecurityCondition::BDecContent()");\n'

SERIAL_HOLDERS = ("CertId", "X509CertificateAttributes", "X509AttributeCertificateAttributes")
PRIM_INTEGER = "if ((tag1 == MAKE_TAG_ID (UNIV, PRIM, INTEGER_TAG_CODE)))\n"
BOTH_INTEGER = ("if ((tag1 == MAKE_TAG_ID (UNIV, PRIM, INTEGER_TAG_CODE))\n"
                "    || (tag1 == MAKE_TAG_ID (UNIV, CONS, INTEGER_TAG_CODE)))\n")


def guard_security_condition(text):
    if GUARD in text:
        return text
    m = SIGNATURE.search(text)
    if not m:
        raise RuntimeError("mends.py: SecurityCondition::BDecContent not found")
    text = text[: m.end()] + GUARD + text[m.end():]
    first_include = text.index("#include")
    return text[:first_include] + GUARD_HEADER + text[first_include:]


def accept_constructed_serial(text):
    for holder in SERIAL_HOLDERS:
        start = text.find("void %s::BDecContent (" % holder)
        end = text.find("} // %s::BDecContent" % holder, start)
        if start < 0 or end < 0:
            raise RuntimeError("mends.py: %s::BDecContent not found" % holder)
        body = text[start:end]
        decode = re.search(r"serialNumber(->|\.)BDecContent", body)
        if not decode:
            raise RuntimeError("mends.py: serialNumber decoding of %s not found" % holder)
        check = body.rfind(PRIM_INTEGER, 0, decode.start())
        if check < 0:
            if BOTH_INTEGER in body:
                continue
            raise RuntimeError("mends.py: serialNumber tag check of %s not found" % holder)
        body = body[:check] + BOTH_INTEGER + body[check + len(PRIM_INTEGER):]
        text = text[:start] + body + text[end:]
    return text


def mend(name, text):
    if name != "cryptographicinformationframework.cpp":
        return text
    return accept_constructed_serial(guard_security_condition(text))
