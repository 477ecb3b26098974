"""Tests of the SET presence mend of the common ASN.1 mend step (run by CTest)."""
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


if __name__ == "__main__":
    unittest.main()
