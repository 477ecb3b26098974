// Byte-exact encodings of the IAS-ECC security data objects, the compact access conditions and the builders, and
// the decoders of the card's answers with their refusals of malformed input.
#include <gtest/gtest.h>

#include <string>

#include "scframework/ias/SdoBuilders.h"
#include "scframework/ias/SecurityDataObjects.h"
#include "tests/card/ScriptedApduStack.h"

using namespace scframework::ias;
using cardtest::fromHex;

namespace {

// The results go straight into decoders and builders that take Bytes. An empty text is used too,
// as the empty answer that the decoders must refuse.
Bytes hex(const std::string& text)
{
    return Bytes(fromHex(text));
}

// Comparing text instead of bytes lets a failed expectation print both encodings. The expectations
// rely on upper-case digits without separators, which is why spaced literals pass through clean()
// before they are compared.
std::string hexOf(const Bytes& b)
{
    return cardtest::toHex(b.data(), b.size());
}

// n counts copies of the given text, so with one byte of two digits it is also the byte count:
// repeat("C3", 256) gives 512 digits, the content of a 2048-bit modulus.
std::string repeat(const std::string& byteHex, size_t n)
{
    std::string s;
    for (size_t i = 0; i < n; ++i) s += byteHex;
    return s;
}

// Only blanks are dropped, so half the length of the result is the number of bytes. The length
// checks below and the TLV helpers rsaAnswer and pin depend on that.
std::string clean(std::string s)
{
    std::string out;
    for (char c : s)
        if (c != ' ') out += c;
    return out;
}

}  // namespace

TEST(SdoEncoding, ControlParameters)
{
    // The pointer is to the base class DOCP, so the results of different builders fit one table.
    // It also makes a Case move-only, which is why the loop below takes its elements by reference.
    struct Case
    {
        const char* name;
        std::unique_ptr<DOCP> docp;
        std::string expected;
    };
    // A lone access mode byte 00 carries no condition bytes. As both attributes it encodes to 8C
    // 01 00 9C 01 00, the six bytes inside A1.
    const Bytes zero = hex("00");
    // Lengths add up from the inside. In the first case the size object has 4 bytes and A1 has 8,
    // so A0 holds 12 (0C); with its header that makes 14 (0E) under BF A0 01, and with those four
    // header bytes 18 (12) under 70. The other cases fix which objects a kind of key adds and
    // their order: label, counters and user consent come before the size, while the proprietary
    // objects A5 and 85 follow A1.
    Case cases[] = {
        {"RSA public key, identifier 01, size 0100",
         DOCPRsaPublicKeyBuilder()
             .setSdoId(0x01)
             .setSize(0x0100)
             .setPrimarySecurityAttributes(zero)
             .setSecondarySecurityAttributes(zero)
             .build(),
         "70 12 BF A0 01 0E A0 0C 80 02 01 00 A1 06 8C 01 00 9C 01 00"},
        {"private key writes the user consent, label and counters",
         DOCPRsaPrivateKeyBuilder()
             .setSdoId(0x02)
             .setLabel("AB")
             .setCounterLimit(0x0102)
             .setCounterRemaining(0x0304)
             .setUserConsent(1)
             .setSize(0x0800)
             .setPrimarySecurityAttributes(hex("4B1200"))
             .setSecondarySecurityAttributes(hex("4B1200"))
             .build(),
         "70 25 BF 90 02 21 A0 1F 54 02 41 42 9C 02 01 02 9D 02 03 04 9E 01 01 80 02 08 00"
         " A1 0A 8C 03 4B 12 00 9C 03 4B 12 00"},
        {"symmetric key writes both try counters even when 0, class OR 8B",
         DOCPSymmetricKeyBuilder()
             .setSdoClass(0x80)
             .setSdoId(0x03)
             .setPrimarySecurityAttributes(zero)
             .setSecondarySecurityAttributes(zero)
             .build(),
         "70 18 BF 8B 03 14 A0 12 9A 01 00 9B 01 00 80 02 00 00 A1 06 8C 01 00 9C 01 00"},
        {"proprietary template and data, EC public key, size 0 still written",
         DOCPEcPublicKeyBuilder()
             .setSdoId(0x05)
             .setPrimarySecurityAttributes(zero)
             .setSecondarySecurityAttributes(zero)
             .setProprietaryTemplate(hex("8001FF"))
             .setProprietaryData(hex("AA"))
             .build(),
         "70 1A BF A2 05 16 A0 14 80 02 00 00 A1 06 8C 01 00 9C 01 00 A5 03 80 01 FF 85 01 AA"},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string want = clean(c.expected);
        EXPECT_EQ(want, hexOf(c.docp->encoded()));
        // The announced length must match the real encoding, because callers size their buffers by
        // it.
        EXPECT_EQ(want.size() / 2, c.docp->encodedLength());
        // encode() gets a bare pointer and no capacity, so the buffer must have encodedLength()
        // bytes beforehand. The return value is the number of bytes written.
        std::vector<unsigned char> buffer(c.docp->encodedLength());
        EXPECT_EQ(buffer.size(), c.docp->encode(buffer.data()));
        EXPECT_EQ(want, cardtest::toHex(buffer.data(), buffer.size()));
    }
}

TEST(SdoEncoding, UsageParameters)
{
    const Bytes modulus = hex(repeat("C3", 256));
    // build() returns a temporary unique_ptr, so the object is copied out before the pointer dies
    // at the end of the statement.
    const DOUPRsaPublicKey rsa = *DOUPRsaPublicKeyBuilder().setSdoId(0x01).setModulus(modulus).build();
    // The key size comes from the modulus length: 256 bytes times 8.
    EXPECT_EQ(2048, rsa.keySizeBits);
    // Each level here is longer than 255 bytes, so its length takes the 82 form with two bytes.
    // The component is 4 + 256 = 260 (0104), the template 5 + 260 = 265 (0109), and the SDO 6 +
    // 265 = 271 (010F).
    EXPECT_EQ(clean("70 82 01 0F BF A0 01 82 01 09 7F 49 82 01 04 81 82 01 00") + repeat("C3", 256),
              hexOf(rsa.encodeComponent(0x81, modulus)));
    // An empty component is still written, as 82 00, rather than left out.
    EXPECT_EQ(clean("70 09 BF A0 01 05 7F 49 02 82 00"), hexOf(rsa.encodeComponent(0x82, Bytes())));

    const DOUPRsaPublicKey withExponent = *DOUPRsaPublicKeyBuilder()
                                               .setSdoId(0x04)
                                               .setAlgorithmReference(hex("FF120300"))
                                               .setPublicExponent(hex("010001"))
                                               .build();
    // Both objects share one template, algorithm first: 6 + 5 = 11 bytes (0B). The modulus is not
    // part of this encoding; it goes out through encodeComponent.
    EXPECT_EQ(clean("70 12 BF A0 04 0E 7F 49 0B 80 04 FF 12 03 00 82 03 01 00 01"),
              hexOf(withExponent.encodeAlgorithmAndExponent()));
    const DOUPRsaPublicKey empty(0xA0, 0x04, Bytes(), Bytes(), Bytes());
    // With nothing set, both objects remain with length zero, so the template still holds four
    // bytes.
    EXPECT_EQ(clean("70 0B BF A0 04 07 7F 49 04 80 00 82 00"), hexOf(empty.encodeAlgorithmAndExponent()));

    const DOUPRsaPrivateKey priv = *DOUPRsaPrivateKeyBuilder().setSdoId(0x02).setPrimeP(hex("0102")).build();
    // Private keys use template 7F48 where public keys use 7F49. The caller of encodeComponent
    // passes the component's tag, here 92 for the first prime.
    EXPECT_EQ(0x7F48, priv.getTemplateTag());
    EXPECT_EQ(clean("70 0B BF 90 02 07 7F 48 04 92 02 01 02"), hexOf(priv.encodeComponent(0x92, priv.primeP)));

    // The empty form ends after the SDO tag with length 00 and has no key template at all. Only
    // the class byte (92, A2 or 90) and the identifier differ between the three.
    EXPECT_EQ("7004BF920500", hexOf(makeEmptyDoupEcPrivateKey(0x05)->encodeEmpty()));
    EXPECT_EQ("7004BFA20700", hexOf(makeEmptyDoupEcPublicKey(0x07)->encodeEmpty()));
    EXPECT_EQ("7004BF900100", hexOf(makeEmptyDoupRsaPrivateKey(0x01)->encodeEmpty()));

    const DOUPEccPrivateKey ec = *DOUPEcPrivateKeyBuilder().setSdoId(3).setPrime(hex(repeat("FF", 32))).build();
    // For an EC private key the size follows from the prime: 32 bytes give 256 bits.
    EXPECT_EQ(256, ec.keySizeBits);
    EXPECT_EQ(0x92, ec.getSdoClass());
}

TEST(SdoEncoding, SymmetricKeyData)
{
    const std::string k1 = repeat("11", 16), k2 = repeat("22", 16);
    const std::unique_ptr<DOUPSymmetricKeyData> key = DOUPSymmetricKeyBuilder()
                                                          .setSdoId(0x03)
                                                          .setFirstKeyValue(hex(k1))
                                                          .setSecondKeyValue(hex(k2))
                                                          .setAlgorithmReference(hex("0C000000"))
                                                          .build();
    // The two key objects take 18 bytes each and the algorithm 6, together 42 (2A). The third key
    // was never set and leaves no object behind, unlike the empty RSA components above, which are
    // written with length zero.
    EXPECT_EQ(clean("70 30 BF 8A 03 2C A2 2A 90 10") + k1 + "9110" + k2 + "80040C000000", hexOf(key->encode()));

    const std::unique_ptr<DOUPSymmetricKeyData> fresh = DOUPSymmetricKeyBuilder().build();
    EXPECT_EQ(0x8A, fresh->sdoClass);
    EXPECT_EQ(0, fresh->sdoId);
    EXPECT_TRUE(fresh->firstKeyValue.empty() && fresh->secondKeyValue.empty() && fresh->thirdKeyValue.empty());
    // Without any value the A2 template stays, with length zero, so the whole object is six bytes
    // of content.
    EXPECT_EQ("7006BF8A0002A200", hexOf(fresh->encode()));
}

TEST(AccessConditionEncoding, CompactForm)
{
    struct Case
    {
        const char* name;
        std::unique_ptr<AccessConditions> conditions;
        std::string expected;
    };
    // The access mode byte comes first, then one condition for each set bit that has a pair, from
    // the highest bit down. Mode 43 sets bits 40, 02 and 01, so of the five RSA conditions the
    // first, fourth and fifth are written (10 40 50) and 20 and 30 are skipped. Bits 80 and 04
    // have no condition byte, so modes 80 and 84 encode to a single byte although all six
    // conditions are filled in.
    Case cases[] = {
        {"EC public key 4B",
         std::make_unique<EccPublicKeyAccessConditions>(0x4B, std::array<uint8_t, 4>{0x12, 0x00, 0x12, 0xFF}),
         "4B120012FF"},
        {"RSA public key 43 skips the unset pairs",
         std::make_unique<RsaPublicKeyAccessConditions>(0x43, std::array<uint8_t, 5>{0x10, 0x20, 0x30, 0x40, 0x50}),
         "43104050"},
        {"marker bit alone",
         std::make_unique<RsaPrivateKeyAccessConditions>(0x80, std::array<uint8_t, 6>{1, 2, 3, 4, 5, 6}), "80"},
        {"access mode 00", std::make_unique<EFAccessConditions>(0x00, std::array<uint8_t, 6>{1, 2, 3, 4, 5, 6}), "00"},
        {"unpaired bits 80 and 04 only",
         std::make_unique<SymmetricKeyAccessConditions>(0x84, std::array<uint8_t, 6>{1, 2, 3, 4, 5, 6}), "84"},
        {"all six file pairs", std::make_unique<EFAccessConditions>(0x7B, std::array<uint8_t, 6>{1, 2, 3, 4, 5, 6}),
         "7B010203040506"},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.expected, hexOf(c.conditions->encode()));
    }
}

TEST(AccessConditionBuilders, DoneResetAndMerge)
{
    EXPECT_TRUE(ACFileBuilder().isDone());
    ACRsaPrivateKeyBuilder key;
    EXPECT_TRUE(key.isDone());
    // Position 5 is the lowest bit, 01. The private-key builder also sets the marker bit 80, which
    // gives 81; the file builders below never show that bit.
    key.set(5, condition::credential(1));
    EXPECT_EQ(0x81, key.accessMode);
    EXPECT_FALSE(key.isDone());
    key.reset();
    EXPECT_TRUE(key.isDone());
    // Resetting also zeroes the condition bytes and keeps all six positions.
    EXPECT_EQ(std::vector<uint8_t>(6, 0), key.conditions);

    // The worked example: agreeing and free positions move, a new bit moves over.
    ACFileBuilder a, b;
    // Positions 0 to 5 of a file stand for bits 40, 20, 10, 08, 02 and 01, so a starts with mode
    // 42 and b with 43.
    a.set(0, 0x12).set(4, 0x00);
    b.set(0, 0x12).set(4, 0x13).set(5, 0x14);
    EXPECT_TRUE(a.merge(b));
    EXPECT_EQ(0x43, a.accessMode);
    // At position 4 the receiver keeps its own 00 and b's 13 is dropped, because a free condition
    // already covers it. Position 5 was unset in a, so it takes 14 and adds bit 01 to the mode.
    EXPECT_EQ((std::vector<uint8_t>{0x12, 0, 0, 0, 0x00, 0x14}), a.conditions);
    // Nothing is left over, so b needs no object of its own; its condition bytes are cleared along
    // with its mode.
    EXPECT_TRUE(b.isDone());
    EXPECT_EQ(std::vector<uint8_t>(6, 0), b.conditions);

    // A conflicting condition stays behind while an agreeing one moves.
    ACFileBuilder c, d;
    c.set(0, 0x12).set(1, 0x20);
    d.set(0, 0x13).set(1, 0x20);
    // The result is true as soon as one position moves, even though position 0 (12 against 13)
    // stays in both builders.
    EXPECT_TRUE(c.merge(d));
    EXPECT_EQ(0x40, d.accessMode);
    EXPECT_EQ(0x13, d.conditions[0]);
    EXPECT_EQ(0x12, c.conditions[0]);
    // What remains in d is a valid object of its own: mode 40 with the single condition 13, while
    // c keeps both of its positions.
    EXPECT_EQ("4013", hexOf(d.build()->encode()));
    EXPECT_EQ("601220", hexOf(c.build()->encode()));

    // Merging an empty builder changes nothing; merging into an equal copy empties the copy.
    ACFileBuilder e, empty;
    e.set(2, 0x11);
    EXPECT_FALSE(e.merge(empty));
    EXPECT_EQ(0x10, e.accessMode);
    // A separate copy is needed because merge takes positions away from its argument.
    ACFileBuilder copy = e;
    // The merge counts as a change because the copy gives up its bit, although the receiver ends
    // up as it was.
    EXPECT_TRUE(e.merge(copy));
    EXPECT_TRUE(copy.isDone());
    EXPECT_EQ(0x10, e.accessMode);

    // A public-key builder's positions match its result class.
    ACEccPublicKeyBuilder ec;
    ec.set(0, 0x12).set(1, 0x00).set(2, 0x12).set(3, 0xFF);
    // The four positions are bits 40, 08, 02 and 01, or 4B, and the marker bit 80 makes that CB.
    // All four conditions follow, including the free 00.
    EXPECT_EQ("CB120012FF", hexOf(ec.build()->encode()));
}

TEST(SdoBuilders, FreshControlParameters)
{
    const std::unique_ptr<DOCPEcPrivateKey> docp = DOCPEcPrivateKeyBuilder().build();
    EXPECT_EQ(0x92, docp->getSdoClass());
    EXPECT_EQ(0, docp->getSdoId());
    EXPECT_EQ(0, docp->getSize());
    EXPECT_EQ(0, docp->getUserConsent());
    EXPECT_TRUE(docp->getLabel().empty());
    // Attributes that were never set are empty, which differs from the one-byte access mode 00
    // used in the encoding cases.
    EXPECT_TRUE(docp->getPrimarySecurityAttributes().empty());
    EXPECT_EQ(0, docp->getLifeCycleStatus());
}

// ---- decoders

namespace {

// Wraps the content from the inside out in 7F49, the SDO tag and 70, taking each length from the
// digits built so far. Lengths are written in the 81 form with one byte, so no level may exceed
// 255 bytes. For "81 01 C1 82 01 03" the content is 6 bytes, the template 10 (0A) and the SDO 15
// (0F), so the answer starts 70 81 0F BF A0 01 81 0A.
std::string rsaAnswer(const std::string& keyTemplateContent, const std::string& sdoTag = "BFA001")
{
    const std::string t = clean(keyTemplateContent);
    const size_t n = t.size() / 2;
    char buf[64];
    std::snprintf(buf, sizeof buf, "7F4981%02zX", n);
    std::string kt = buf + t;
    // buf can be reused here because its previous text has already been copied into kt.
    std::snprintf(buf, sizeof buf, "%s81%02zX", sdoTag.c_str(), kt.size() / 2);
    std::string sdo = buf + kt;
    std::snprintf(buf, sizeof buf, "7081%02zX", sdo.size() / 2);
    return buf + sdo;
}

}  // namespace

TEST(SdoDecoding, RsaPublicKey)
{
    const std::unique_ptr<DOUPRsaPublicKey> key =
        decodeDoupRsaPublicKey(hex(rsaAnswer("80 04 FF 12 03 00 81 04 00 C1 C2 C3 82 03 01 00 01", "BFA005")));
    // This must be fatal, since the lines below dereference the pointer.
    ASSERT_TRUE(key);
    EXPECT_EQ(0xA0, key->getSdoClass());
    EXPECT_EQ(0x05, key->getSdoId());
    EXPECT_EQ("FF120300", hexOf(key->getAlgorithmReference()));
    EXPECT_EQ("00C1C2C3", hexOf(key->modulus));
    EXPECT_EQ("010001", hexOf(key->publicExponent));
    // The leading 00 of the modulus counts: four bytes give 32 bits.
    EXPECT_EQ(32, key->keySizeBits);

    // Object 80 is optional; without it the algorithm reference is empty and the key is still
    // accepted.
    const std::unique_ptr<DOUPRsaPublicKey> noAlgorithm = decodeDoupRsaPublicKey(hex(rsaAnswer("81 01 C1 82 01 03")));
    ASSERT_TRUE(noAlgorithm);
    EXPECT_TRUE(noAlgorithm->getAlgorithmReference().empty());

    // Two-byte long-form outer length.
    const std::string big = "81820100" + repeat("AB", 256) + "8203010001";
    // Built by hand because rsaAnswer writes one-byte lengths only. The content is 4 + 256 + 5 =
    // 265 bytes (0109), the template 270 (010E) and the SDO 276 (0114).
    const std::string kt = "7F49820109" + big;
    const std::string sdo = "BFA00182010E" + kt;
    ASSERT_TRUE(decodeDoupRsaPublicKey(hex("70820114" + sdo)));

    struct Bad
    {
        const char* name;
        std::string answer;
    };
    // Most cases change one thing in an answer that is otherwise accepted, so the refusal can be
    // put down to that change. In "value past the data" object 81 claims five bytes while four are
    // left. "Length cut off" keeps ten bytes and ends right after the tag 7F49, before its length.
    // The "bad length form" spells the length 1 in four bytes.
    const Bad bad[] = {
        {"empty", ""},
        {"one byte", "70"},
        {"too short to reach the SDO tag", "708105BF"},
        // The header's length bytes plus four: the SDO identifier would lie one byte past the answer.
        {"exactly the header's length plus four bytes", "708105BFA0"},
        {"the same with a two-byte length", "70820006BFA0"},
        {"additional tag 83", rsaAnswer("81 01 C1 82 01 03 83 01 00")},
        {"81 twice", rsaAnswer("81 01 C1 81 01 C1 82 01 03")},
        {"82 missing", rsaAnswer("81 01 C1")},
        {"class 90 normalises to BF 80 00", rsaAnswer("81 01 C1 82 01 03", "BF9001")},
        {"wrong outer tag", "71" + rsaAnswer("81 01 C1 82 01 03").substr(2)},
        {"value past the data", rsaAnswer("81 05 C1 82 01 03")},
        {"key template 7F48",
         [] {
             // The first 7F49 in the answer is the template tag. A replacement of equal size
             // leaves all the lengths right, so only the tag is wrong.
             std::string a = rsaAnswer("81 01 C1 82 01 03");
             return a.replace(a.find("7F49"), 4, "7F48");
         }()},
        {"length cut off", rsaAnswer("81 01 C1 82 01 03").substr(0, 20)},
        {"bad length form", rsaAnswer("81 84 00 00 00 01 C1 82 01 03")},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.name);
        EXPECT_FALSE(decodeDoupRsaPublicKey(hex(b.answer)));
    }
}

TEST(SdoDecoding, EcPublicKey)
{
    const std::string content =
        "06 08 2A 86 48 CE 3D 03 01 07 81 01 01 82 01 02 83 01 03 84 03 04 AA BB 85 01 05"
        " 86 03 04 CC DD 87 01 01";
    std::string answer = rsaAnswer(content, "BFA202");
    const std::unique_ptr<DOUPEccPublicKey> key = decodeDoupEcPublicKey(hex(answer));
    ASSERT_TRUE(key);
    EXPECT_EQ(0xA2, key->getSdoClass());
    EXPECT_EQ(0x02, key->getSdoId());
    EXPECT_EQ("2A8648CE3D030107", hexOf(key->curveOid));
    // The generator (84) and the public point (86) have different values here, so a mix-up of the
    // two would show.
    EXPECT_EQ("04CCDD", hexOf(key->publicPoint));
    EXPECT_EQ("04AABB", hexOf(key->generator));
    EXPECT_EQ("01", hexOf(key->cofactor));

    const std::unique_ptr<DOUPEccPublicKey> noOid = decodeDoupEcPublicKey(
        hex(rsaAnswer("81 01 01 82 01 02 83 01 03 84 03 04 AA BB 85 01 05 86 03 04 CC DD 87 01 01", "BFA202")));
    ASSERT_TRUE(noOid);
    // The curve OID may be absent, while the domain parameter 87 may not, as the next check shows.
    EXPECT_TRUE(noOid->curveOid.empty());
    EXPECT_FALSE(decodeDoupEcPublicKey(
        hex(rsaAnswer("81 01 01 82 01 02 83 01 03 84 03 04 AA BB 85 01 05 86 03 04 CC DD", "BFA202"))))
        << "87 missing";
    // An unknown object is refused even when it is empty and everything required is present.
    EXPECT_FALSE(decodeDoupEcPublicKey(hex(rsaAnswer(content + " 88 00", "BFA202")))) << "unregistered tag";
}

TEST(SdoDecoding, AuthenticationObject)
{
    // The defaults -1 and "-" mean that a value is not checked, so a case lists only what it is
    // about. An empty label is a real expectation and therefore cannot serve as that mark.
    struct Case
    {
        const char* name;
        std::string answer;
        bool ok;
        int tryLimit = -1, tries = -1, size = -1, counterLimit = -1, lifeCycle = -1;
        std::string label = "-";
    };
    // Builds the answer like rsaAnswer but with short one-byte lengths, so each level must stay
    // below 128 bytes. "PIN without 80" has 14 bytes in A0, giving 70 14 BF 81 01 10 A0 0E. cls
    // selects the PIN (81) or the reset code (82).
    auto pin = [](const std::string& a0Content, const std::string& cls = "81") {
        const std::string a0c = clean(a0Content);
        char buf[64];
        std::snprintf(buf, sizeof buf, "A0%02zX", a0c.size() / 2);
        const std::string a0 = buf + a0c;
        std::snprintf(buf, sizeof buf, "BF%s01%02zX", cls.c_str(), a0.size() / 2);
        const std::string sdo = buf + a0;
        std::snprintf(buf, sizeof buf, "70%02zX", sdo.size() / 2);
        return buf + sdo;
    };
    const std::string a1 = " A1 06 8C 01 00 9C 01 00";
    // A PIN may lack the size object 80 and then reads as size 0, but a reset code needs it, if
    // only empty. A missing counter limit reads as FFFF. Two zero try counters become FF, unknown,
    // whereas limit 3 with 0 left is kept as it is, so a blocked PIN can be told apart from one
    // without information. An empty 9A counts as zero.
    const Case cases[] = {
        {"PIN with everything", pin("54 02 0A 1B 9A 01 03 9B 01 02 9C 02 00 10 9D 02 00 05 8A 01 05 80 02 00 08" + a1),
         true, 3, 2, 8, 0x10, 5, "0A1B"},
        {"PIN without 80", pin("9A 01 03 9B 01 03" + a1), true, 3, 3, 0, 0xFFFF, 0, ""},
        {"reset code without 80", pin("9A 01 03 9B 01 03" + a1, "82"), false},
        {"reset code with an empty 80", pin("9A 01 03 9B 01 03 80 00" + a1, "82"), true, 3, 3, 0},
        {"both counters 0 read as unknown", pin("9A 01 00 9B 01 00" + a1), true, 0xFF, 0xFF},
        {"limit 3, none left", pin("9A 01 03 9B 01 00" + a1), true, 3, 0},
        {"empty 9A", pin("9A 00 9B 01 00" + a1), true, 0xFF, 0xFF},
        {"9B missing", pin("9A 01 03" + a1), false},
        {"A1 missing", pin("9A 01 03 9B 01 03"), false},
        {"two-byte try limit", pin("9A 02 00 03 9B 01 03" + a1), false},
        {"unknown tag in A0", pin("9A 01 03 9B 01 03 99 01 00" + a1), false},
        {"bad A1 content", pin("9A 01 03 9B 01 03 A1 03 8D 01 00"), false},
        {"four bytes", "70 02 BF 81", false},
        {"wrong outer tag", "71" + pin("9A 01 03 9B 01 03" + a1).substr(2), false},
        {"length past the data", pin("9A 01 03 9B 05 03" + a1), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::unique_ptr<DOCPAuthenticationObject> docp = decodeDocpAuthenticationObject(hex(c.answer));
        // Fatal on a mismatch, because an accepted answer is dereferenced below.
        ASSERT_EQ(c.ok, docp != nullptr);
        if (!docp) continue;
        if (c.tryLimit >= 0) {
            EXPECT_EQ(c.tryLimit, docp->getTryLimit());
        }
        if (c.tries >= 0) {
            EXPECT_EQ(c.tries, docp->getTriesRemaining());
        }
        if (c.size >= 0) {
            EXPECT_EQ(c.size, docp->getSize());
        }
        if (c.counterLimit >= 0) {
            EXPECT_EQ(c.counterLimit, docp->getCounterLimit());
        }
        if (c.lifeCycle >= 0) {
            EXPECT_EQ(c.lifeCycle, docp->getLifeCycleStatus());
        }
        if (c.label != "-") {
            EXPECT_EQ(c.label, docp->getLabel());
        }
        EXPECT_EQ(0x01, docp->getSdoId());
    }
}
