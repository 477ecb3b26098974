"""Mends of the generated X.509 extension modules, run by the common mend step after its own.

1. Criteria is recursive (and, or, not hold further criteria). Its content decoder gets a guard
   that bounds the nesting, so hostile data ends in a decode error instead of a stack overflow.
2. Every user of a generated header notes the registrations of these modules, so that the linker
   keeps them; the tables are filled at the first look-up in them, not while the library loads.
"""

import re

GUARD_HEADER = '#include "scframework/framework-asn1/framework-asn1-common/src/X509Registrations.h"\n'
SIGNATURE = re.compile(r"^void Criteria::BDecContent \([^)]*\)[^\n]*\n\{\n", re.M)
GUARD = '  scframework::asn1::CriteriaNestingGuard nestingGuard_("Criteria::BDecContent()");\n'

CALL = """
// registrations of sc_asn1_x509, made at the first look-up in the ANY tables
namespace scframework::asn1 {
int registerX509AnyTypes();
namespace {
[[maybe_unused]] const int %s_x509_registered_ = scframework::asn1::mend::addAnyTableFiller(&registerX509AnyTypes);
}
}
"""


def guard_criteria(text):
    if GUARD in text:
        return text
    m = SIGNATURE.search(text)
    if not m:
        raise RuntimeError("mends.py: Criteria::BDecContent not found")
    text = text[: m.end()] + GUARD + text[m.end():]
    first_include = text.index("#include")
    return text[:first_include] + GUARD_HEADER + text[first_include:]


def call_registrations(name, text):
    if "registerX509AnyTypes" in text:
        return text
    guard_end = text.rstrip().rfind("#endif")
    if guard_end < 0:
        raise RuntimeError("mends.py: %s has no include guard" % name)
    return text[:guard_end] + CALL % re.sub(r"\W", "_", name[:-2]) + text[guard_end:]


def mend(name, text):
    if name == "selectedattributetypes.cpp":
        return guard_criteria(text)
    if name.endswith(".h"):
        return call_registrations(name, text)
    return text
