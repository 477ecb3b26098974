// Wire forms of the Kalm applet's commands over a scripted stack: path selection, algorithm references,
// symmetric operations, the biometric template group and the applet versions.
#include <gtest/gtest.h>

#include "scframework/ias/KalmCard.h"
#include "tests/card/ScriptedApduStack.h"

using namespace scframework::kalm;
using cardtest::fromHex;
using cardtest::ScriptedApduStack;
namespace code = scframework::card::card_code;

namespace {

std::string repeat(const std::string& byteHex, size_t n)
{
    std::string s;
    for (size_t i = 0; i < n; ++i) s += byteHex;
    return s;
}

std::string hexOf(const ByteVector& v)
{
    return cardtest::toHex(v.data(), v.size());
}

}  // namespace

// Paths are given as bytes and go out with 3F00 in front, so {50, 15} becomes the 4-byte field
// 3F005015. Steps are scripted in the order of the calls below them, so the two have to be moved
// together.
TEST(KalmCardWire, Selection)
{
    ScriptedApduStack stack;
    KalmCard card(&stack);
    stack.expect(
        {{"00A4090C 04 3F005015", "9000", "path from the master file"}, {"00A4090C 02 3F00", "9000", "empty path"}});
    EXPECT_EQ(0u, card.selectPath({0x50, 0x15}));
    EXPECT_EQ(0u, card.selectPath({}));
    // A path that already starts at the master file names it once.
    stack.expect({{"00A4090C 04 3F005015", "9000", "path beginning at the master file"},
                  {"00A4090C 02 3F00", "9000", "the master file alone"}});
    EXPECT_EQ(0u, card.selectPath({0x3F, 0x00, 0x50, 0x15}));
    EXPECT_EQ(0u, card.selectPath({0x3F, 0x00}));
    // The fourth field is the PC/SC error 8010006A: the failure comes from the transport, without
    // a status word, and has to reach the caller as kSecureMessaging.
    stack.expect({{"00A4090C 04 3F005015", "", "security violation", static_cast<LONG>(0x8010006A)}});
    EXPECT_EQ(code::kSecureMessaging, card.selectPath({0x50, 0x15}));

    // Starts with one byte so that the fallback can be seen to clear it. P2 04 asks for the FCP;
    // after 6A86 the same path goes out with P2 0C, which asks for no data, and the call succeeds.
    ByteVector fci{0x01};
    stack.expect({{"00A40904 04 3F005015 00", "6A86", "no FCP"}, {"00A4090C 04 3F005015", "9000", "again without"}});
    EXPECT_EQ(0u, card.selectPathWithFci({0x50, 0x15}, fci));
    EXPECT_TRUE(fci.empty());
    stack.expect({{"00A40904 04 3F005015 00", "620A8002001E 9000", "with FCP"}});
    EXPECT_EQ(0u, card.selectPathWithFci({0x50, 0x15}, fci));
    EXPECT_EQ("620A8002001E", hexOf(fci));
    stack.expect({{"00A40904 04 3F005015 00", "620A8002001E 9000", "with FCP, path beginning at the MF"}});
    EXPECT_EQ(0u, card.selectPathWithFci({0x3F, 0x00, 0x50, 0x15}, fci));
    EXPECT_TRUE(stack.done());
    // No exchange is scripted for these four queries. Command data stops at 255 bytes, the most a
    // one-byte Lc can state.
    EXPECT_TRUE(card.supportsSelectByPath());
    EXPECT_EQ(65536u, card.getMaxResponseLength());
    EXPECT_EQ(255u, card.getMaxCommandDataLength());
    EXPECT_EQ(code::kGeneralFailure, card.detectExtendedLength());
}

// Each accepted mechanism is checked through the MSE SET that its key operation sends first. The
// mapping depends on the operation too: 0x43 gives FF240300 for authentication but FF140200 for a
// signature.
TEST(KalmCardWire, AlgorithmReferences)
{
    struct Case
    {
        const char* name;
        int setter;  // 0 authentication, 1 signature, 2 decipher
        uint32_t mechanism;
        uint32_t code;
        // Null where the mechanism is refused.
        const char* algorithm;  // the 80 element of the MSE SET that follows
    };
    const Case cases[] = {
        {"authentication PKCS#1", 0, 0x01, 0, "800102"},
        {"authentication SHA-256 PSS", 0, 0x43, 0, "8004FF240300"},
        {"authentication SHA-1 PSS", 0, 0x0E, 0, "8004FF210300"},
        {"signature SHA-224", 1, 0x46, 0, "800132"},
        {"signature SHA-384", 1, 0x41, 0, "800152"},
        {"signature SHA-512", 1, 0x42, 0, "800162"},
        {"signature SHA-256 PSS", 1, 0x43, 0, "8004FF140200"},
        {"signature SHA-512 PSS", 1, 0x45, 0, "8004FF160200"},
        {"decipher OAEP", 2, 0x09, 0, "8004FF340200"},
        {"decipher vendor 2", 2, 0x80000002, 0, "8004FF340200"},
        {"decipher vendor 1", 2, 0x80000001, 0, "80012A"},
        {"decipher without padding", 2, 0x03, 0, "80010A"},
        {"decipher unknown", 2, 0x04, code::kNotImplemented, nullptr},
        {"signature unknown", 1, 0x1041, code::kNotImplemented, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedApduStack stack;
        KalmCard card(&stack);
        ByteVector out;
        const ByteVector data(32, 0x11);
        std::vector<cardtest::Step> script;
        // A std::string must not be built from a null pointer, so refused mechanisms get an empty
        // text.
        const std::string alg = c.algorithm ? c.algorithm : "";
        // Tag 84 with one byte: key 0x01 goes out as 81, with the top bit set.
        const std::string ref = "840181";
        char lc[24];
        // Lc counts bytes, two hex digits each: 800102 and 840181 make 12 digits, so 06; with
        // 8004FF240300 there are 18, so 09.
        std::snprintf(lc, sizeof lc, "%02zX", (alg.size() + ref.size()) / 2);
        // For a refused mechanism no branch is taken and the script stays empty, so
        // kNotImplemented is expected without any exchange. Authentication and signature data use
        // the extended form, Lc 000020 and Le 0000, even for 32 bytes.
        if (c.setter == 0 && c.algorithm) {
            script = {{std::string("002241A4") + lc + alg + ref, "9000", "MSE SET AT"},
                      {"00880000 000020" + repeat("11", 32) + "0000", "AB 9000", "INTERNAL AUTHENTICATE"}};
        } else if (c.setter == 1 && c.algorithm) {
            script = {{std::string("002241B6") + lc + alg + ref, "9000", "MSE SET DST"},
                      {"002A9E9A 000020" + repeat("11", 32) + "0000", "AB 9000", "PSO CDS"}};
        } else if (c.setter == 2 && c.algorithm) {
            // PSO DECIPHER has the short form and puts the byte 81 before the 32 data bytes, so Lc
            // is 33, written 21.
            script = {{std::string("002241B8") + lc + alg + ref, "9000", "MSE SET CT"},
                      {"002A8086 21 81" + repeat("11", 32) + "00", "AB 9000", "PSO DECIPHER"}};
        }
        stack.expect(script);
        uint32_t result;
        if (c.setter == 0)
            result = card.internalAuthenticate(0x01, c.mechanism, data, out);
        else if (c.setter == 1)
            result = card.computeDigitalSignature(0x01, c.mechanism, 0, data, out);
        else
            result = card.decipherRsa(0x01, c.mechanism, data, out);
        EXPECT_EQ(c.code, result);
        EXPECT_TRUE(stack.done());
    }
}

// One card object runs symmetric and RSA operations in turn, so a P1, key tag or initial value
// kept from one call would show in the next MSE SET. Keep the order: each RSA call follows a
// symmetric call that had an initial value.
TEST(KalmCardWire, SymmetricOperationsLeaveNothingBehind)
{
    ScriptedApduStack stack;
    KalmCard card(&stack);
    const ByteVector iv(16, 0x0F);
    const ByteVector data(16, 0x22);
    ByteVector out;
    // Two 3-byte objects give Lc 06; the initial value adds tag 87, a length byte and 16 bytes, so
    // 24, written 18. Enciphering sets P1 81 and deciphering P1 41, both with key tag 83. The
    // cryptogram to decipher is wrapped in tag 84, 2 + 16 bytes, hence 000012.
    stack.expect({{"002281B8 06 8001FF 830183", "9000", "MSE SET without initial value"},
                  {"002A8480 000010" + repeat("22", 16) + "0000", "8711 01" + repeat("CC", 16) + "9000", "PSO ENC"},
                  {"002281B8 18 8001FF 830183 8710" + repeat("0F", 16), "9000", "with the initial value"},
                  {"002A8480 000010" + repeat("22", 16) + "0000", "8711 01" + repeat("DD", 16) + "9000", "PSO ENC"},
                  // The RSA signature that follows carries P1 41, tag 84 and no initial value again.
                  {"002241B6 06 800142 840181", "9000", "MSE SET DST"},
                  {"002A9E9A 000020" + repeat("11", 32) + "0000", "AB 9000", "PSO CDS"},
                  {"002241B8 18 8001FF 830183 8710" + repeat("0F", 16), "9000", "MSE SET decipher"},
                  {"002A8084 000012 8410" + repeat("33", 16) + "0000", repeat("22", 16) + "9000", "PSO DEC"},
                  {"002241B8 06 80011A 840181", "9000", "the RSA decipher that follows"},
                  {"002A8086 21 81" + repeat("11", 32) + "00", "EE 9000", "PSO DECIPHER"}});
    // An empty initial value leaves out the 87 object. Tag and length are stripped from the answer
    // but its 01 stays, so 16 bytes of input give 17 of output.
    EXPECT_EQ(0u, card.encipherSymmetric(0x03, 0, {}, data, out));
    EXPECT_EQ("01" + repeat("CC", 16), hexOf(out));
    EXPECT_EQ(0u, card.encipherSymmetric(0x03, 0, iv, data, out));
    EXPECT_EQ("01" + repeat("DD", 16), hexOf(out));
    EXPECT_EQ(0u, card.computeDigitalSignature(0x01, 0x40, 0, ByteVector(32, 0x11), out));
    EXPECT_EQ(0u, card.decipherSymmetric(0x03, 0, iv, ByteVector(16, 0x33), out));
    EXPECT_EQ(repeat("22", 16), hexOf(out));
    EXPECT_EQ(0u, card.decipherRsa(0x01, 1, ByteVector(32, 0x11), out));
    EXPECT_EQ("EE", hexOf(out));
    EXPECT_TRUE(stack.done());

    // Short or malformed cryptogram answers and refusals; the output stays as it was.
    out = {0x77};
    // 87 01 announces one byte and none follows; 87 05 announces five and one follows. Both fail
    // in spite of status 9000. When the MSE SET itself is refused, no PSO may follow.
    stack.expect({{"002281B8 06 8001FF 830183", "9000", "MSE SET"},
                  {"002A8480 000010" + repeat("22", 16) + "0000", "8701 9000", "two bytes"},
                  {"002281B8 06 8001FF 830183", "9000", "MSE SET"},
                  {"002A8480 000010" + repeat("22", 16) + "0000", "8705 01 9000", "length past the data"},
                  {"002281B8 06 8001FF 830183", "6982", "refused"}});
    EXPECT_EQ(code::kGeneralFailure, card.encipherSymmetric(0x03, 0, {}, data, out));
    EXPECT_EQ(code::kGeneralFailure, card.encipherSymmetric(0x03, 0, {}, data, out));
    EXPECT_EQ(code::kSecurityStatus, card.encipherSymmetric(0x03, 0, {}, data, out));
    // One check covers the three calls, since the test does not set out again between them.
    EXPECT_EQ("77", hexOf(out));
    EXPECT_TRUE(stack.done());
}

TEST(KalmCardWire, BiometricsAndVersions)
{
    ScriptedApduStack stack;
    KalmCard card(&stack);
    std::unique_ptr<scframework::iso7816::BiometricInfoTemplateGroup> group;
    // Status 9000 without data is not a success here: it gives kWrongLength, while 6A88 gives
    // kNotFound.
    stack.expect({{"00CB3FFF 02 7F61 00", "9000", "no data"}, {"00CB3FFF 02 7F61 00", "6A88", "absent"}});
    EXPECT_EQ(code::kWrongLength, card.readBiometricTemplate(group));
    EXPECT_EQ(code::kNotFound, card.readBiometricTemplate(group));
    // The script is empty because a null buffer and one of length 0 have to be refused before
    // anything is sent.
    stack.expect({});
    EXPECT_EQ(code::kWrongParameters, card.changeBiometricReferenceData(0x84, nullptr));
    EXPECT_EQ(code::kWrongParameters,
              card.changeBiometricReferenceData(0x84, scframework::core::ProtectedBuffer::create(nullptr, 0)));
    const std::vector<unsigned char> ref{1, 2, 3};
    // The argument 84 goes into P2 unchanged, and the data field is the new reference alone.
    stack.expect({{"00250184 03 010203", "9000", "CHANGE REFERENCE DATA odd INS"}});
    EXPECT_EQ(0u, card.changeBiometricReferenceData(0x84, scframework::core::ProtectedBuffer::create(ref.data(), 3)));
    EXPECT_TRUE(stack.done());

    struct Version
    {
        std::string prefix;
        size_t length;
        uint32_t code, version;
    };
    // Success needs a known prefix and exactly 20 bytes: 417693FF passes at 20 but fails at 19 and
    // 21, and 417694FF fails at 20.
    const Version versions[] = {
        {"417692FF", 20, 0, 100},
        {"417693FF", 20, 0, 100},
        {"419261FF", 20, 0, 101},
        {"417694FF", 20, code::kGeneralFailure, 0},
        {"417693FF", 19, code::kGeneralFailure, 0},
        {"417693FF", 21, code::kGeneralFailure, 0},
    };
    for (const Version& v : versions) {
        SCOPED_TRACE(v.prefix + " " + std::to_string(v.length));
        ByteVector data = fromHex(v.prefix);
        data.resize(v.length, 0);
        uint32_t version = 0;
        EXPECT_EQ(v.code, card.parseAppletVersion(data, version));
        // After a failure the version output is not checked, so the 0 in those rows has no effect.
        if (v.code == 0) {
            EXPECT_EQ(v.version, version);
        }
    }
}
