// EF.CardAccess decoding, the key derivation, password formatting, the mappings and the card-answer checks of
// the PACE steps, each against a published vector or an independent computation.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "scframework/framework-crypto/ECKey.h"
#include "scframework/framework-crypto/Mac.h"
#include "scframework/framework-crypto/Random.h"
#include "scframework/sm/Pace.h"
#include "scframework/sm/PaceMapping.h"
#include "tests/iso7816/ScriptedStack.h"

using namespace scframework;
using namespace scframework::pace;

namespace {

// Turns hex text into bytes. testhex::norm runs before the decoder, so the vectors below can set
// TLV fields apart with blanks, as in "3124 3010 0609".
std::vector<uint8_t> h(const std::string& text)
{
    return core::hexToBytes(testhex::norm(text));
}

// Gives the character codes and not the digit values: "1234" becomes 31 32 33 34, the form in
// which formatPassword and packBcdDigits take a password.
std::vector<uint8_t> digits(const std::string& text)
{
    return std::vector<uint8_t>(text.begin(), text.end());
}

}  // namespace

TEST(SecurityInfos, CardAccessOfOnePaceInfo)
{
    // ECDH generic mapping, AES-128, version 2, brainpoolP256r1 (the form libeac reads).
    const CardSecurityInfos infos = parseSecurityInfos(h("31143012060A04007F0007020204020202010202010D"));
    ASSERT_EQ(1u, infos.paceInfos.size());
    const PaceProtocolInfo& p = infos.paceInfos.front();
    EXPECT_EQ("0.4.0.127.0.7.2.2.4.2.2", p.oid);
    EXPECT_EQ(2, p.version);
    EXPECT_EQ(13, p.parameterId);
    // The encoding holds only the OID, the version and the parameter id, so the getters from here
    // on must derive their results from those.
    EXPECT_EQ(3, p.getCipherAlgorithm());
    EXPECT_EQ(19, p.getMacAlgorithm());
    EXPECT_EQ(128, p.getKeyLength());
    EXPECT_EQ(0, p.getHashAlgorithm());
    EXPECT_EQ(6, p.getKeyType());
    // These are the content bytes of the OID without tag 06 and length 0A. The first two arcs
    // share one byte (40 * 0 + 4 = 04), so the eleven arcs of this OID take ten bytes.
    EXPECT_EQ("04007F00070202040202", testhex::hex(p.getOidBytes().data(), p.getOidBytes().size()));
}

TEST(SecurityInfos, BadInputAndOversizedIntegers)
{
    // Input that is no SET (tag 31), or no input at all, gives an empty result without an
    // exception. The oversized integer below behaves differently: it throws.
    EXPECT_TRUE(parseSecurityInfos(h("0102030405")).paceInfos.empty());
    EXPECT_TRUE(parseSecurityInfos({}).paceInfos.empty());
    // A parameter id of 5 content bytes does not fit 32 bits: the decoder throws to the caller.
    EXPECT_ANY_THROW(parseSecurityInfos(h("31183016060A04007F00070202040202020102020501020304 05")));
    // A password info for the PIN without attributes takes the defaults; a second one for the PIN is ignored.
    const CardSecurityInfos infos =
        parseSecurityInfos(h("3124 3010 0609 04007F000702020C03 3003 020101 3010 0609 04007F000702020C03 3003 020102"));
    // The map key 3 is the last arc of the OID 04007F000702020C03. The two entries differ only in
    // their integer, 1 and then 2, so passwordId 1 below shows that the first one was kept.
    ASSERT_EQ(1u, infos.passwordInfos.count(3));
    const PasswordInfo& pin = infos.passwordInfos.at(3);
    EXPECT_EQ(1, pin.passwordId);
    EXPECT_EQ(1, pin.encoding);
    EXPECT_EQ(4, pin.minLength);
    EXPECT_EQ(8, pin.maxLength);
    EXPECT_EQ(8, pin.storedLength);
    EXPECT_EQ(0xFF, pin.pad);
}

TEST(SecurityInfos, StandardizedParametersAndPredicates)
{
    // Id 5 lies in the gap between the DH groups (0 to 2) and the curves (8 to 18), and 19 is just
    // past the last curve. Such ids give null, which a caller has to test before using the result.
    EXPECT_EQ(nullptr, getStandardizedDomainParameters(5));
    EXPECT_EQ(nullptr, getStandardizedDomainParameters(19));
    // The returned owner is a temporary that lives until the end of the full expression, long
    // enough for the null check. The raw pointer must not be kept beyond it. A wrong parameter
    // type fails here just as a null result does, since the cast then gives null.
    for (unsigned id : {0u, 1u, 2u})
        EXPECT_NE(nullptr, dynamic_cast<crypto::DHParameter*>(getStandardizedDomainParameters(id).get())) << id;
    for (unsigned id = 8; id <= 18; ++id)
        EXPECT_NE(nullptr, dynamic_cast<crypto::ECParameter*>(getStandardizedDomainParameters(id).get())) << id;
    for (int m = 1; m <= 4; ++m)
        for (int c = 1; c <= 4; ++c) {
            const std::string oid = "0.4.0.127.0.7.2.2.4." + std::to_string(m) + "." + std::to_string(c);
            PaceProtocolInfo info;
            // Only the OID is set: the mapping class has to follow from its second to last arc,
            // whichever cipher the last arc names.
            info.oid = oid;
            auto mapping = createMapping(info);
            ASSERT_NE(nullptr, mapping) << oid;
            // The four casts together demand that exactly one of them succeeds for each OID.
            // Deriving one of these mapping classes from another would break the test.
            EXPECT_EQ(m == 1, dynamic_cast<GenericDHMapping*>(mapping.get()) != nullptr) << oid;
            EXPECT_EQ(m == 2, dynamic_cast<GenericECDHMapping*>(mapping.get()) != nullptr) << oid;
            EXPECT_EQ(m == 3, dynamic_cast<IntegratedDHMapping*>(mapping.get()) != nullptr) << oid;
            EXPECT_EQ(m == 4, dynamic_cast<IntegratedECDHMapping*>(mapping.get()) != nullptr) << oid;
        }
    EXPECT_FALSE(isPaceOid("0.4.0.127.0.7.2.2.4.5.1"));
    EXPECT_TRUE(isChipAuthenticationOid("0.4.0.127.0.7.2.2.3.2.4"));
    // The bytes 00 01 00 make 1 * 256, as the outer two add nothing. The ternary turns the
    // comparison into an int, so a wrong value is reported as 0 against 256.
    EXPECT_EQ(256, bigIntegerFromBytes({0x00, 0x01, 0x00}) == crypto::BigInteger(256) ? 256 : 0);
}

TEST(Kdf, Sha1Derivation)
{
    // First 16 bytes of SHA-1(secret || 00 00 00 01), computed by OpenSSL.
    const std::vector<uint8_t> secret = h("00112233445566778899");
    // The encryption key uses counter 1, appended to the secret as four big-endian bytes.
    const std::vector<uint8_t> input = h("00112233445566778899 00000001");
    unsigned char md[20];
    unsigned int n = 0;
    EVP_Digest(input.data(), input.size(), md, &n, EVP_sha1(), nullptr);
    Kdf kdf(128, crypto::KEY_AES, crypto::createHash(crypto::HASH_SHA1));
    // SHA-1 gives 20 bytes and a 128-bit key takes the first 16 of them; the last four are
    // dropped.
    EXPECT_EQ(testhex::hex(md, 16), testhex::hex(kdf.deriveEncKey(core::IntBuffer<uint8_t>(secret))));
    // The length 112 counts the effective bits of two-key triple DES, 2 * 56. With the parity bits
    // the key takes 2 * 8 = 16 bytes, and that is the size expected below.
    Kdf tdes(112, crypto::KEY_DES, crypto::createHash(crypto::HASH_SHA1));
    EXPECT_EQ(16u, tdes.deriveMacKey(core::IntBuffer<uint8_t>(secret)).size());
}

TEST(PacePasswords, Formatting)
{
    // Encoding 0 packs two digits into a byte, 3 stores one digit value per byte, and 4 does the
    // same behind a length byte: "1234" becomes 04 01 02 03 04. A password outside min to max
    // comes back as its plain characters without padding, as "123" does with a minimum of 4. With
    // encoding 0, "12a4" cannot be packed, so its characters are kept but still padded.
    const struct
    {
        std::string in;
        int encoding;
        // A result shorter than stored is filled up with pad, and stored 0 means no filling.
        // Encoding 4 fills with FF even where pad is 00, as the third case shows.
        uint8_t min, max, stored, pad;
        std::string out;
    } cases[] = {
        {"1234", 0, 4, 8, 8, 0xFF, "1234FFFFFFFFFFFF"},        {"12345", 3, 4, 8, 8, 0xFF, "0102030405FFFFFF"},
        {"1234", 4, 4, 8, 8, 0x00, "0401020304FFFFFF"},        {"123", 0, 4, 8, 8, 0xFF, "313233"},
        {"123456789", 0, 4, 8, 8, 0xFF, "313233343536373839"}, {"12a4", 1, 4, 8, 8, 0xFF, "31326134"},
        {"12a4", 0, 4, 8, 8, 0xFF, "31326134FFFFFFFF"},        {"1234", 4, 4, 8, 0, 0xFF, "0401020304"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in + " " + std::to_string(c.encoding));
        const auto out = PACE::formatPassword(digits(c.in), c.encoding, c.min, c.max, c.stored, c.pad);
        EXPECT_EQ(c.out, testhex::hex(out.data(), out.size()));
    }
    // Five digits leave the last byte half used; its low half becomes F, so 5 ends up as 5F.
    const auto bcd = PACE::packBcdDigits(digits("12345"), false);
    EXPECT_EQ("12345F", testhex::hex(bcd.data(), bcd.size()));
}

TEST(PaceMappings, IntegratedMappingPieces)
{
    PaceProtocolInfo info;
    info.oid = "0.4.0.127.0.7.2.2.4.4.2";
    info.parameterId = 13;
    IntegratedECDHMapping mapping(info);
    core::IntBuffer<uint8_t> t;
    // Null is no failure here: the integrated mapping delivers its data through t alone. The nonce
    // has 16 bytes for this AES-128 OID, and 32 for the OID ending in 4.4 at the end of the test.
    EXPECT_EQ(nullptr, mapping.createMappingData(t));
    EXPECT_EQ(16u, t.size());
    core::IntBuffer<uint8_t> t2;
    mapping.createMappingData(t2);
    EXPECT_NE(t, t2) << "a fresh nonce each time";
    // The curve pointer owns the parameters that ec refers to, so it has to stay in scope as long
    // as ec is used. A cast to a reference throws on the wrong type, where a pointer cast would
    // give null.
    const auto curve = getStandardizedDomainParameters(13);
    const auto& ec = dynamic_cast<const crypto::ECParameter&>(*curve);
    const core::IntBuffer<uint8_t> s(std::vector<uint8_t>(16, 0x5A));
    const auto x = mapping.pseudoRandom(s, t, crypto::CIPHER_AES_128, ec.curve.p);
    ASSERT_FALSE(x.empty());
    // The result has to be a field element, hence the bound p. An empty buffer is the failure
    // answer and is ruled out first, since it could otherwise pass as the number zero.
    EXPECT_TRUE(bigIntegerFromBytes(x.toVector()) < ec.curve.p);
    // An s of 10 bytes does not fill a 16-byte AES block. The failure shows as an empty buffer,
    // not as an exception.
    EXPECT_TRUE(
        mapping
            .pseudoRandom(core::IntBuffer<uint8_t>(std::vector<uint8_t>(10, 1)), t, crypto::CIPHER_AES_128, ec.curve.p)
            .empty());
    for (int id : {12, 13, 16}) {
        SCOPED_TRACE(id);
        info.parameterId = id;
        IntegratedECDHMapping m(info);
        const auto params = getStandardizedDomainParameters(static_cast<unsigned>(id));
        const auto& e = dynamic_cast<const crypto::ECParameter&>(*params);
        for (int k = 0; k < 8; ++k) {
            // Random input need not be below p. For brainpoolP256r1, whose p starts with A9FB,
            // about one 32-byte value in three is larger, and encodePoint must still give a point
            // on the curve.
            const crypto::ECPoint p = m.encodePoint(crypto::generateRandom(32));
            // Infinity is how encodePoint reports that it has no result, so it is checked before
            // the curve equation. The P-224 case below expects exactly that answer.
            ASSERT_FALSE(p.isInfinity());
            EXPECT_TRUE(crypto::ECFpCurve(e.curve).isOnCurve(p));
        }
    }
    info.parameterId = 10;  // NIST P-224: p = 1 mod 4, no encoding
    EXPECT_TRUE(
        IntegratedECDHMapping(info).encodePoint(core::IntBuffer<uint8_t>(std::vector<uint8_t>(28, 3))).isInfinity());
    info.oid = "0.4.0.127.0.7.2.2.4.4.4";
    core::IntBuffer<uint8_t> t3;
    IntegratedECDHMapping(info).createMappingData(t3);
    EXPECT_EQ(32u, t3.size());
}

TEST(PaceSteps, ReadCardAccessT1AndFallbacks)
{
    {
        ScriptedStack card;
        card.expect("00A4020C02011C", "9000", "select EF.CardAccess");
        // The three zero bytes after P1 and P2 are an extended Le, a marker 00 and then 0000 for
        // 65536 bytes. One answer therefore brings the whole file.
        card.expect("00B0000000 0000", testhex::repeat("11", 100) + "9000", "one extended read");
        PACE p(&card);
        EXPECT_EQ(100u, p.readCardAccess({}).size());
        EXPECT_TRUE(card.done());
    }
    {
        ScriptedStack card;
        card.expect("00A4020C02011C", "9000", "select");
        // Status 6700 makes the reader start again at offset 0 with short reads of DC = 220 bytes.
        card.expect("00B0000000 0000", "6700", "no extended length");
        card.expect("00B00000DC", testhex::repeat("11", 220) + "9000", "offset 0");
        card.expect("00B000DCDC", testhex::repeat("22", 220) + "9000", "offset 220");
        // P1 and P2 carry the offset: 01B8 is 440, after two full blocks. This answer has 60
        // bytes, fewer than the 220 asked for, which ends the loop with 220 + 220 + 60 = 500
        // bytes.
        card.expect("00B001B8DC", testhex::repeat("33", 60) + "9000", "offset 440");
        PACE p(&card);
        EXPECT_EQ(500u, p.readCardAccess({}).size());
        EXPECT_TRUE(card.done());
    }
    {
        // A card that keeps answering 6987 to the selection: the read gives up.
        ScriptedStack card;
        // The selection is sent three times in all, and no READ BINARY follows a refused one.
        for (int i = 0; i < 3; ++i) card.expect("00A4020C02011C", "6987", "select");
        PACE p(&card);
        EXPECT_TRUE(p.readCardAccess({}).empty());
        EXPECT_TRUE(card.done());
    }
}

namespace {

/// Answers every command with the same response.
class Answering : public ScriptedStack
{
public:
    // The whole answer as hex text with the status word last. It is decoded anew at each transmit,
    // so a test can change it between two calls on the same stack.
    std::string reply;
    LONG transmit(const scframework::iso7816::CommandApdu&, std::unique_ptr<scframework::iso7816::ResponseApdu>& r,
                  bool) override
    {
        // The last two bytes become the status word and the rest is data: "6A80" gives no data and
        // 0x6A << 8 | 0x80 = 0x6A80. A reply needs at least two bytes, or the data length would
        // wrap around.
        const auto b = testhex::bytes(reply);
        r = std::make_unique<scframework::iso7816::ResponseApduBuffer>(
            b.data(), b.size() - 2, static_cast<uint16_t>(b[b.size() - 2] << 8 | b.back()));
        // The transport reports success even when the status word is an error, so the PACE steps
        // have to judge the response itself.
        return 0;
    }
};

}  // namespace

TEST(PaceSteps, CardAnswersThatEndTheRun)
{
    PaceProtocolInfo info;
    info.oid = "0.4.0.127.0.7.2.2.4.2.2";
    info.version = 2;
    info.parameterId = 13;
    Answering card;
    PACE p(&card);
    p.setProtocol(info);
    core::IntBuffer<uint8_t> mapping;
    card.reply = "7C00 9000";  // no mapping data of the card
    EXPECT_FALSE(p.performMapping(mapping));
    card.reply = "7C04 82020102 9000";  // 2 bytes are no point
    EXPECT_FALSE(p.performMapping(mapping));
    card.reply = "6A80";
    std::vector<uint8_t> nonce;
    EXPECT_FALSE(p.mseSetAt(2, nonce));

    // The card returning our own ephemeral key, or a point off the curve: no secret.
    const auto params = getStandardizedDomainParameters(13);
    crypto::ECKey own(dynamic_cast<const crypto::ECParameter&>(*params));
    const std::vector<uint8_t> ownPublic = own.getPublicKey();
    // The uncompressed point has 65 = 0x41 bytes; with its tag 84 and length byte the template 7C
    // holds 67 = 0x43.
    std::vector<uint8_t> reflected = h("7C43 8441 " + testhex::hex(ownPublic.data(), ownPublic.size()));
    card.reply = testhex::hex(reflected.data(), reflected.size()) + "9000";
    std::vector<uint8_t> cardKey;
    // Our own key is well formed and lies on the curve, so only a comparison with the key we sent
    // can refuse it. The refusal is an empty secret.
    EXPECT_TRUE(p.performKeyAgreement(own, cardKey).empty());
    std::vector<uint8_t> offCurve = reflected;
    // This changes the last bit of y while x stays the same, so the point leaves the curve. It
    // also differs from our own key now, which leaves the refusal to the curve check.
    offCurve.back() ^= 1;
    card.reply = testhex::hex(offCurve.data(), offCurve.size()) + "9000";
    EXPECT_TRUE(p.performKeyAgreement(own, cardKey).empty());

    // Tokens are exactly 8 bytes.
    auto mac = crypto::createMac(crypto::MAC_AES128_CMAC, core::IntBuffer<uint8_t>(std::vector<uint8_t>(16, 7)));
    // The card's token is computed over the terminal's public key, not over its own, so the
    // expected value is built from ownPublic together with the protocol OID.
    const auto object = encodeEcPublicKeyObject(info.getOidBytes(), ownPublic);
    std::vector<uint8_t> token = mac->digest(object);
    token.resize(8);
    EXPECT_TRUE(p.verifyCardToken(*mac, own, token));
    // The full 16-byte CMAC starts with the right 8 bytes and must still fail: comparing only a
    // common prefix would let it through, and the 7-byte token below as well.
    std::vector<uint8_t> longer = mac->digest(object);
    EXPECT_FALSE(p.verifyCardToken(*mac, own, longer));
    token.resize(7);
    EXPECT_FALSE(p.verifyCardToken(*mac, own, token));
}

TEST(SecurityInfos, ChipAuthenticationKeyWithoutInfo)
{
    // A ChipAuthenticationPublicKeyInfo (EC, P-256 by name, key id 1) and no ChipAuthenticationInfo.
    const auto p256 = getStandardizedDomainParameters(12);
    const auto& curve = dynamic_cast<const crypto::ECParameter&>(*p256);
    crypto::ECKey key(curve);
    const std::vector<uint8_t> point = key.getPublicKey();
    // The lengths in the hex text below are fixed for a 65-byte point. The bit string has 0x42 = 1
    // + 65 bytes, its first byte giving the number of unused bits.
    ASSERT_EQ(65u, point.size());
    const std::string spki =
        "3059 3013 0607 2A8648CE3D0201 0608 2A8648CE3D030107 0342 00" + testhex::hex(point.data(), point.size());
    const std::string element = "3069 0609 04007F000702020102" + spki + "020101";
    const CardSecurityInfos infos = parseSecurityInfos(h("316B" + element));
    ASSERT_EQ(1u, infos.chipAuthenticationPublicKeys.size());
    const auto& k = infos.chipAuthenticationPublicKeys.front();
    EXPECT_EQ("0.4.0.127.0.7.2.2.1.2", k.protocol);
    EXPECT_EQ(1, k.keyId);
    EXPECT_EQ(point, k.publicKey);
    // The key names its curve only by OID, so the parser has to fill in the domain parameters.
    // They must equal those of standardized id 12.
    EXPECT_TRUE(k.ecParameter.n == curve.n);
    EXPECT_TRUE(k.ecParameter.G == curve.G);
    // The parser adds an info of its own for a key that has none. It takes over the key's OID and
    // key id, and its version 0 tells it apart from the encoded version 2 seen in the PACE entry.
    ASSERT_EQ(1u, infos.chipAuthenticationInfos.size());
    EXPECT_EQ("0.4.0.127.0.7.2.2.1.2", infos.chipAuthenticationInfos.front().oid);
    EXPECT_EQ(0, infos.chipAuthenticationInfos.front().version);
    EXPECT_EQ(1, infos.chipAuthenticationInfos.front().keyId);
}

TEST(SecurityInfos, ChipAuthenticationDhKeyIsOneWholeInteger)
{
    // A ChipAuthenticationPublicKeyInfo (DH, 1.2.840.113549.1.3.1, no parameters, key id 1) whose bit string
    // holds the public value as a DER INTEGER (TR-03110 Part 3, D.3.2); anything but exactly one INTEGER is no key.
    auto tlv = [](const std::string& tag, const std::string& value) {
        // The length counts decoded bytes, not hex characters. It is written as a single byte,
        // which in DER works only up to 127, so values passed to this helper have to stay below
        // 128 bytes.
        const size_t n = h(value).size();
        char length[3];
        std::snprintf(length, sizeof length, "%02X", static_cast<unsigned>(n));
        return tag + length + value;
    };
    const struct
    {
        const char* why;
        std::string bitStringContent;
        bool kept;
    } cases[] = {
        {"one INTEGER", "020401020304", true},
        {"a stray byte after the INTEGER", "02040102030400", false},
        {"two stray bytes after the INTEGER", "020401020304FFFF", false},
        {"an INTEGER longer than its bytes", "0205010203", false},
        {"no INTEGER", "040401020304", false},
        {"only a tag", "02", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // The 00 in front of the content is the bit string's count of unused bits and not part of
        // the INTEGER.
        const std::string spki = tlv("30", tlv("30", "06092A864886F70D010301") + tlv("03", "00" + c.bitStringContent));
        const std::string element = tlv("30", "060904007F000702020101" + spki + "020101");
        const CardSecurityInfos infos = parseSecurityInfos(h(tlv("31", element)));
        // A malformed key is left out of the result and the parser does not throw, so a caller
        // sees only an empty list.
        if (!c.kept) {
            EXPECT_TRUE(infos.chipAuthenticationPublicKeys.empty());
            continue;
        }
        ASSERT_EQ(1u, infos.chipAuthenticationPublicKeys.size());
        // The stored key is the content of the INTEGER without its tag and length: 02 04 01020304
        // gives 01020304. An EC key, by contrast, is the bit string's point as it stands.
        EXPECT_EQ(h("01020304"), infos.chipAuthenticationPublicKeys.front().publicKey);
        EXPECT_EQ(1, infos.chipAuthenticationPublicKeys.front().keyId);
    }
}
