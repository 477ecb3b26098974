"""Makes every user of the generated headers of sc_asn1_common call the start-up registrations,
so that the linker keeps them and the table is filled before the first decoding."""

CALL = """
// start-up registrations of sc_asn1_common
namespace scframework::asn1 {
int registerCommonAnyTypes();
namespace {
[[maybe_unused]] const int %s_registered_ = (registerCommonAnyTypes(), 0);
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
