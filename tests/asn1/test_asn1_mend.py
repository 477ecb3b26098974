"""Tests of the post-generation mend step on small pieces of generated code."""

import unittest

import asn1_mend as m

EXT_SEQ = """void S::BDecContent (const AsnBuf &_b, AsnTag /*tag0*/, AsnLen elmtLen0, AsnLen &bytesDecoded)
{
  FUNC(" S::BDecContent");
  Clear();
  AsnTag tag1 = AsnTag();
  AsnLen seqBytesDecoded = 0;
  tag1 = BDecTag (_b, seqBytesDecoded);
  if (x) {
      tag1 = _b.PeekByte();
  }

  bytesDecoded += seqBytesDecoded;
  if (elmtLen0 == INDEFINITE_LEN)
  {
    // keep grabbing any's into the extension list
    bool b_not_EOC = true;
    while(b_not_EOC) { tag1 = _b.PeekByte(); }
  }
  else
    return;
} // S::BDecContent
"""


class ExtensionMend(unittest.TestCase):
    def test_tail_goes_back_to_the_last_tag_and_uses_the_helper(self):
        out = m.mend_extension_decoding(EXT_SEQ)
        self.assertIn("decodeExtensionTail (_b, elmtLen0, seqBytesDecoded, extension)", out)
        self.assertIn("extension.extList.clear();", out)
        self.assertNotIn("keep grabbing", out)
        # every look at a tag is preceded by remembering where it starts
        self.assertEqual(out.count("extLoc_ = _b.GetReadLoc(); extCount_ = seqBytesDecoded;"), 2)
        self.assertEqual(m.mend_extension_decoding(out), out)  # a second run changes nothing

    def test_an_unknown_tail_shape_fails_the_build(self):
        broken = EXT_SEQ.replace("  bytesDecoded += seqBytesDecoded;\n  if (elmtLen0", "  if (elmtLen0")
        with self.assertRaises(m.MendError):
            m.mend_extension_decoding(broken)


class KeywordMend(unittest.TestCase):
    def test_identifiers_change_texts_and_comments_do_not(self):
        src = 'Logic *and; // and\nos << "and "; x = new Logic(*that.not); andCid; NOT_NULL(or);'
        out = m.rename_keywords(src)
        self.assertEqual(out, 'Logic *and_; // and\nos << "and "; x = new Logic(*that.not_); andCid; NOT_NULL(or_);')
        self.assertEqual(m.rename_keywords(out), out)


CHOICE = """void C::Clear()
{
  switch (choiceId)
  {
    case xCid:
      delete x;
      x = NULL;
      break;
    case nCid:
      delete n;
      n = NULL;
      break;
  } // end of switch
} // end of Clear()

int C::checkConstraints(ConstraintFailList* pConstraintFails) const
{
	if (x != NULL)
		x->checkConstraints(pConstraintFails);

	if (n != NULL)
		n->checkConstraints(pConstraintFails);

	return 0;
}

AsnLen
C::BEncContent (AsnBuf &_b) const
{
  switch (choiceId)
  {
    case xCid:
      l = x->BEncContent (_b);
    l += BEncTag1 (_b, CNTX, PRIM, 0);
      break;

    case nCid:
      l = n->BEncContent (_b);
    l += BEncTag1 (_b, UNIV, PRIM, NULLTYPE_TAG_CODE);
      break;

      default:
         throw EXCEPT("Choice is empty", ENCODE_ERROR);
  } // end switch
  return l;
} // C::BEncContent
"""


class CountMends(unittest.TestCase):
    def test_content_is_counted_by_the_buffer_and_tags_stay_within_the_length(self):
        out = m.mend_content_counts("    b->BDecContent (_b, tag1, elmtLen1, seqBytesDecoded);\n")
        self.assertEqual(out, "    scframework::asn1::mend::decodeCounted (_b, b, tag1, elmtLen1, seqBytesDecoded, [&] (AsnLen &n_) "
                              "{ b->BDecContent (_b, tag1, elmtLen1, n_); });\n")
        self.assertEqual(m.mend_content_counts(out), out)
        body = m.mend_read_within_length(EXT_SEQ)
        self.assertIn("? scframework::asn1::mend::kNoTagPastLength : BDecTag (_b, seqBytesDecoded);", body)
        # the extension mend still sees where each tag starts
        self.assertIn("extLoc_ = _b.GetReadLoc(); extCount_ = seqBytesDecoded;\n  tag1 = (elmtLen0",
                      m.mend_extension_decoding(body))


class AnyReuseMend(unittest.TestCase):
    def test_member_any_is_reset_before_decoding(self):
        out = m.mend_any_member_reuse("  value.BDec (_b, seqBytesDecoded);\n")
        self.assertEqual(out, "  value = SNACC::AsnAny(); // fresh ANY value\n  value.BDec (_b, seqBytesDecoded);\n")
        self.assertEqual(m.mend_any_member_reuse(out), out)


class AnyBoundsMend(unittest.TestCase):
    def test_every_whole_element_decoding_goes_through_the_helper(self):
        src = ("    p.SetTypeByOid (algorithm);\n  p.BDec (_b, seqBytesDecoded);\n"
               "        direct = new AsnAny;\n        direct->BDec (_b, bytesDecoded);\n"
               "    x->BDecContent (_b, tag1, elmtLen1, seqBytesDecoded);\n")
        out = m.mend_source(src)
        self.assertIn("    p.SetTypeByOid (algorithm);\n  scframework::asn1::mend::decodeAny (p, _b, seqBytesDecoded);", out)
        self.assertIn("        scframework::asn1::mend::decodeAny (*direct, _b, bytesDecoded);", out)
        self.assertNotIn(".BDec (_b", out)
        self.assertNotIn("->BDec (_b", out)
        self.assertEqual(m.mend_source(out), out)


class AnyTablesMend(unittest.TestCase):
    def test_every_type_look_up_has_the_tables_filled_first(self):
        src = ("    if (NOT_NULL(parameters)) {\n    parameters->SetTypeByOid (algorithm);\n"
               "    l = parameters->BEnc (_b);\n  }\n"
               "    value = SNACC::AsnAny(); // fresh ANY value\n    value.SetTypeByInt (kind);\n")
        out = m.mend_source(src)
        self.assertIn("{\n    scframework::asn1::mend::ensureAnyTables ();\n    parameters->SetTypeByOid (algorithm);\n", out)
        self.assertIn("// fresh ANY value\n    scframework::asn1::mend::ensureAnyTables ();\n    value.SetTypeByInt (kind);", out)
        self.assertEqual(out.count("ensureAnyTables"), 2)
        self.assertEqual(m.mend_source(out), out)

    def test_a_look_up_as_an_unbraced_body_fails_the_build(self):
        with self.assertRaises(m.MendError):
            m.mend_any_tables_first("  if (x)\n    p.SetTypeByOid (a);\n")


class ChoiceMends(unittest.TestCase):
    def test_constraints_switch_on_the_choice(self):
        out = m.mend_choice_constraints(CHOICE)
        self.assertIn("switch (choiceId)\n\t{\n\tcase xCid:\n\t\tif (x != NULL)", out)
        self.assertEqual(m.mend_choice_constraints(out), out)

    def test_absent_alternative_throws_and_null_needs_no_object(self):
        out = m.mend_empty_choice_encoding(CHOICE)
        self.assertIn('if (x == NULL) // choice alternative checked\n        throw EXCEPT("Choice is empty", ENCODE_ERROR);', out)
        self.assertIn("l = 0; // choice alternative checked: NULL has no content", out)
        self.assertNotIn("n->BEncContent", out)
        self.assertEqual(m.mend_empty_choice_encoding(out), out)


class HeaderMends(unittest.TestCase):
    HEADER = ('#include "asn-incl.h"\n#include "asn-listset.h"\n#include "imported_stub.h"\n'
              '#include "imported_other.h"\nusing namespace SNACC;\n'
              "namespace a::b {\nclass  F: public AsnBits\n{\npublic:\n\tF() {}\n};\n}\n")

    def test_header(self):
        out = m.mend_header(self.HEADER, {"stub.h": "x/y/Stub.h"}, ["c::d"])
        self.assertTrue(out.startswith("#pragma GCC system_header\n"))
        self.assertIn('#include "x/y/Stub.h"', out)
        self.assertIn('#include "other.h"', out)  # the build's import prefix is gone
        self.assertIn('#include "scframework/framework-asn1/support/AsnMendSupport.h"', out)
        self.assertIn("namespace c::d {}\nnamespace a::b {\nusing namespace c::d;\n", out)
        self.assertIn("encodeNamedBitsContent (*this, b)", out)
        self.assertEqual(m.mend_header(out, {"stub.h": "x/y/Stub.h"}, ["c::d"]), out)


if __name__ == "__main__":
    unittest.main()
