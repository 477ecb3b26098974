"""Tests of the SET presence mend and of the ANY reset order of the common ASN.1 mend step."""
import unittest

import asn1_mend

SET_DECODER = """void PersonalName::BDecContent (const AsnBuf &_b, AsnTag /*tag0*/, AsnLen elmtLen0, AsnLen &bytesDecoded)
{
  AsnLen setBytesDecoded = 0;
  unsigned int mandatoryElmtsDecoded = 0;
  switch (tag1)
  {
      case MAKE_TAG_ID (CNTX, PRIM, 0):
        surname.BDecContent (_b, tag1, elmtLen1, setBytesDecoded);
          mandatoryElmtsDecoded++;
          break;
      case MAKE_TAG_ID (CNTX, PRIM, 1):
        given.BDecContent (_b, tag1, elmtLen1, setBytesDecoded);
          mandatoryElmtsDecoded++;
          break;
      case MAKE_TAG_ID (CNTX, PRIM, 3):
\t\tqualifier = new PersonalName::Qualifier;
        qualifier->BDecContent (_b, tag1, elmtLen1, setBytesDecoded);
          break;
  }
  if (mandatoryElmtsDecoded < 2)
  {
     throw EXCEPT("non-optional SET element missing", DECODE_ERROR);
  }
} // PersonalName::BDecContent
"""

SEQ_DECODER = """void Seq::BDecContent (const AsnBuf &_b, AsnTag /*tag0*/, AsnLen elmtLen0, AsnLen &bytesDecoded)
{
  AsnLen seqBytesDecoded = 0;
    b = new AsnOcts;
} // Seq::BDecContent
"""


class SetPresenceTest(unittest.TestCase):
    def test_each_mandatory_component_counts_once(self):
        out = asn1_mend.mend_set_presence(SET_DECODER)
        self.assertIn("unsigned long long mandatorySeen_ = 0;", out)
        self.assertIn("if (!(mandatorySeen_ & (1ull << 0))) { mandatorySeen_ |= 1ull << 0; mandatoryElmtsDecoded++; }", out)
        self.assertIn("if (!(mandatorySeen_ & (1ull << 1))) { mandatorySeen_ |= 1ull << 1; mandatoryElmtsDecoded++; }", out)
        self.assertNotIn("\n          mandatoryElmtsDecoded++;", out)

    def test_a_repeated_optional_component_replaces_the_earlier(self):
        out = asn1_mend.mend_set_presence(SET_DECODER)
        self.assertIn("\t\tdelete qualifier;\n\t\tqualifier = new PersonalName::Qualifier;", out)

    def test_idempotent_and_sequences_untouched(self):
        once = asn1_mend.mend_set_presence(SET_DECODER)
        self.assertEqual(asn1_mend.mend_set_presence(once), once)
        self.assertEqual(asn1_mend.mend_set_presence(SEQ_DECODER), SEQ_DECODER)


TYPED_ANY = """  // ANY type
    requiredData.SetTypeByOid (protocol);
  requiredData.BDec (_b, seqBytesDecoded);
  extensionAttributeValue.SetTypeByInt (extensionAttributeType);
  extensionAttributeValue.BDec (_b, seqBytesDecoded);
  value.BDec (_b, seqBytesDecoded);
"""


class AnyResetOrderTest(unittest.TestCase):
    def test_the_reset_comes_before_the_type_selection(self):
        out = asn1_mend.mend_any_member_reuse(TYPED_ANY)
        self.assertIn("    requiredData = SNACC::AsnAny(); // fresh ANY value\n    requiredData.SetTypeByOid (protocol);\n"
                      "  requiredData.BDec (_b, seqBytesDecoded);", out)
        self.assertIn("  extensionAttributeValue = SNACC::AsnAny(); // fresh ANY value\n"
                      "  extensionAttributeValue.SetTypeByInt (extensionAttributeType);\n", out)
        self.assertIn("  value = SNACC::AsnAny(); // fresh ANY value\n  value.BDec (_b, seqBytesDecoded);", out)
        self.assertEqual(out.count("fresh ANY value"), 3)
        self.assertEqual(asn1_mend.mend_any_member_reuse(out), out)


if __name__ == "__main__":
    unittest.main()
