"""Makes every user of the generated headers of sc_asn1_common note the registrations of its ANY
types, so that the linker keeps them; the tables are filled at the first look-up in them
(scframework::asn1::mend::ensureAnyTables), not while the library loads."""

CALL = """
// registrations of sc_asn1_common, made at the first look-up in the ANY tables
namespace scframework::asn1 {
int registerCommonAnyTypes();
namespace {
[[maybe_unused]] const int %s_registered_ = scframework::asn1::mend::addAnyTableFiller(&registerCommonAnyTypes);
}
}
"""


def mend(name, text):
    if not name.endswith(".h") or "registerCommonAnyTypes" in text:
        return text
    guard_end = text.rstrip().rfind("#endif")
    if guard_end < 0:
        raise ValueError("%s: no include guard" % name)
    return text[:guard_end] + CALL % name[:-2] + text[guard_end:]
