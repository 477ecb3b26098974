// The secure-messaging layer at the byte level: the protected command forms, the counter, and every malformed
// or stripped answer; MACs checked against OpenSSL's own CMAC.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <functional>

#include "scframework/framework-crypto/Mac.h"
#include "scframework/sm/SmEncapsulationLayer.h"
#include "tests/iso7816/StubApduStack.h"
#include "tests/iso7816/TestHex.h"

using namespace scframework;
using iso7816::Bytes;
using iso7816::CommandApduBuffer;
using iso7816::ResponseApdu;
using iso7816::ResponseApduBuffer;

namespace {

// The two keys differ, so a layer that used one where the other belongs would not reproduce the
// MACs and cryptograms computed here with OpenSSL.
const std::vector<uint8_t> kEnc = core::hexToBytes("000102030405060708090A0B0C0D0E0F");
const std::vector<uint8_t> kMac = core::hexToBytes("F0E0D0C0B0A090807060504030201000");

std::string hex(const std::vector<uint8_t>& v)
{
    return testhex::hex(v.data(), v.size());
}

/// Records the protected command and answers with a prepared response.
class Capture : public isotest::StubApduStack
{
public:
    // Data field of the latest command as it reached the card, so with the secure-messaging
    // objects around it; each transmit overwrites it.
    std::vector<uint8_t> lastData;
    uint8_t lastCla = 0;
    size_t lastNe = 0;
    int sent = 0;
    // By default the card refuses in clear with 6982, an error status that leaves the session
    // open. Tests that look only at the command need no answer of their own.
    std::function<std::unique_ptr<ResponseApdu>()> answer = [] {
        return std::make_unique<ResponseApduBuffer>(Bytes(), 0x6982);
    };
    LONG transmit(const iso7816::CommandApdu& c, std::unique_ptr<ResponseApdu>& r, bool) override
    {
        ++sent;
        lastCla = c.getCla();
        lastNe = c.getNe();
        // getData writes into the caller's buffer, so the vector must have its full size of Nc
        // bytes first.
        lastData.resize(c.getNc());
        c.getData(lastData.data());
        // The answer is built here, inside the layer's transmit and after the command was wrapped.
        // A lambda that reads the layer's counter therefore sees the command's value and has to
        // step it once for the response.
        r = answer();
        return 0;
    }
};

// Returns the first 8 of the 16 CMAC bytes, the length that object 8E carries. The data goes in as
// it is, so callers apply the secure-messaging padding themselves with pad16.
std::vector<uint8_t> opensslCmac(const std::vector<uint8_t>& key, const std::vector<uint8_t>& data)
{
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "CMAC", nullptr);
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    // CMAC takes its block cipher as a named parameter. The array is writable because the
    // parameter constructor takes a non-const char pointer; the length 0 makes it measure the
    // string.
    char cipher[] = "AES-128-CBC";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("cipher", cipher, 0), OSSL_PARAM_construct_end()};
    std::vector<uint8_t> out(16);
    size_t n = 0;
    EVP_MAC_init(ctx, key.data(), key.size(), params);
    EVP_MAC_update(ctx, data.data(), data.size());
    EVP_MAC_final(ctx, out.data(), &n, out.size());
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
    out.resize(8);
    return out;
}

// Adds 80 and then zeros up to a multiple of 16. The marker goes on even when the input is already
// whole blocks: 4 bytes become 16, and 16 bytes become 32.
std::vector<uint8_t> pad16(std::vector<uint8_t> v)
{
    v.push_back(0x80);
    while (v.size() % 16) v.push_back(0);
    return v;
}

// An open AES-128 session over a capturing card. The card is declared before the layer because the
// layer is constructed with its address and must be destroyed first.
struct Session
{
    Capture card;
    pace::PaceEncapsulationLayer layer{&card};
    Session()
    {
        auto key = crypto::createCipherKey(crypto::CIPHER_AES_128, crypto::MODE_CBC, 0, core::IntBuffer<uint8_t>(kEnc));
        // The session is started before it receives its keys; the cipher and the MAC then belong
        // to the layer, which takes both as unique pointers.
        layer.startSession();
        layer.setSessionKeys(std::make_unique<crypto::SymmetricCipher>(std::move(key)),
                             crypto::createMac(crypto::MAC_AES128_CMAC, core::IntBuffer<uint8_t>(kMac)));
    }
    /// SSC as it will be for the response of the next command.
    std::vector<uint8_t> sscAfter(int steps) const
    {
        // Works on a copy, so asking for a future counter does not move the layer's own. The
        // increment starts at the last byte, the least significant one.
        std::vector<uint8_t> ssc = layer.getSsc();
        for (int i = 0; i < steps; ++i) iso7816::SmIsoEncapsulationLayer::incrementSsc(ssc, ssc.size() - 1);
        return ssc;
    }
};

/// A MAC of no value that tells when it is destroyed.
class ObservedMac : public crypto::Hash
{
public:
    explicit ObservedMac(bool& destroyed) : m_destroyed(destroyed) {}
    ~ObservedMac() override { m_destroyed = true; }
    size_t getDigestSize() const override { return 16; }
    size_t getDigestBitSize() const override { return 128; }
    std::string getName() const override { return "observed"; }

protected:
    void doUpdate(const uint8_t*, size_t) override {}
    void doFinal(uint8_t* output, size_t length) override { std::fill(output, output + length, uint8_t{0}); }
    void doReset() override {}

private:
    bool& m_destroyed;
};

}  // namespace

// Checks how Ne is coded in object 97. Up to 256 takes one byte, with 256 as 00; above that it
// takes two, so 257 is 0101 and 65536 is 0000. Without data, Ne 0 still yields 970100; with data
// it yields no object 97. The protected command itself asks for 256 bytes, or for 65536 once the
// two-byte form is used.
TEST(SmLayer, LeObjectAndProtectedNe)
{
    struct Case
    {
        size_t nc, ne;
        std::string le;
        size_t protectedNe;
    } cases[] = {
        {0, 0, "970100", 256},       {0, 256, "970100", 256},       {0, 255, "9701FF", 256},
        {0, 257, "97020101", 65536}, {0, 65536, "97020000", 65536}, {4, 0, "", 256},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.nc) + "/" + std::to_string(c.ne));
        Session s;
        std::unique_ptr<ResponseApdu> r;
        ASSERT_EQ(0, s.layer.transmit(CommandApduBuffer(0x00, 0xB0, 0, 0, Bytes(std::vector<uint8_t>(c.nc, 1)), c.ne),
                                      r, false));
        // Class 00 leaves as 0C, which marks secure messaging with the header included in the MAC.
        EXPECT_EQ(0x0C, s.card.lastCla);
        EXPECT_EQ(c.protectedNe, s.card.lastNe);
        const std::string body = hex(s.card.lastData);
        // Four data bytes pad to one block, so the object takes 19 bytes. Offsets into the hex
        // text are doubled, as each byte is two digits.
        const size_t cryptogram = c.nc ? 2 + 1 + 16 : 0;  // 87 11 01 || one block
        // For the case without object 97 this compares two empty strings; the next check proves
        // the absence, because 8E08 must then follow the cryptogram directly.
        EXPECT_EQ(c.le, body.substr(2 * cryptogram, c.le.size()));
        EXPECT_EQ("8E08", body.substr(2 * cryptogram + c.le.size(), 4));
        // The MAC over SSC || padded header || objects, padded (ISO/IEC 9797-1 method 2), by OpenSSL.
        std::vector<uint8_t> input = s.layer.getSsc();
        // The header is padded to a block of its own before the objects follow. The card answered
        // 6982 in clear, so the layer's counter still stands at the value this command was MACed
        // with.
        const std::vector<uint8_t> header = pad16({0x0C, 0xB0, 0x00, 0x00});
        input.insert(input.end(), header.begin(), header.end());
        // The last 10 bytes are the MAC object itself, 8E 08 and 8 bytes of MAC, which its own MAC
        // cannot cover.
        input.insert(input.end(), s.card.lastData.begin(), s.card.lastData.end() - 10);
        EXPECT_EQ(hex(opensslCmac(kMac, pad16(input))), body.substr(body.size() - 16));
    }
}

// An odd instruction byte such as CB puts the cryptogram in tag 85, which has no padding
// indicator: its length is 10 hex, the 16 bytes of one block, where tag 87 would say 11.
TEST(SmLayer, OddInstructionCarriesTag85AndOmittedLe)
{
    Session s;
    s.layer.setOmitLeObject(true);
    std::unique_ptr<ResponseApdu> r;
    ASSERT_EQ(0, s.layer.transmit(CommandApduBuffer(0x00, 0xCB, 0x3F, 0xFF, Bytes(std::vector<uint8_t>{0x5C, 0}), 256),
                                  r, false));
    EXPECT_EQ("8510", hex(s.card.lastData).substr(0, 4));
    // Two bytes of tag and length, 16 of cryptogram and 10 of MAC object make 28. Ne is 256 here,
    // so an object 97 would have shown up as extra bytes.
    EXPECT_EQ(2u + 16 + 10, s.card.lastData.size()) << "no DO 97";
}

// The index names the byte to start from, and carries run towards the front. All FF wraps to zero
// without any signal, so the function itself does not report an exhausted counter.
TEST(SmLayer, CounterIncrementCarries)
{
    const struct
    {
        std::string in, out;
    } cases[] = {{"000000FF", "00000100"}, {"FFFFFFFF", "00000000"}, {"00000000", "00000001"}};
    for (const auto& c : cases) {
        std::vector<uint8_t> ssc = core::hexToBytes(c.in);
        iso7816::SmIsoEncapsulationLayer::incrementSsc(ssc, ssc.size() - 1);
        EXPECT_EQ(c.out, hex(ssc));
    }
}

TEST(SmLayer, ValidResponseUnwraps)
{
    Session s;
    s.card.answer = [&] {
        // One step on from the command's counter: the response has a counter value of its own, and
        // a MAC under the command's value would be refused.
        const std::vector<uint8_t> ssc = s.sscAfter(1);
        std::vector<uint8_t> status{0x99, 0x02, 0x90, 0x00};
        std::vector<uint8_t> input = ssc;
        // With no cryptogram the MAC covers the 16-byte counter and the 4 bytes of object 99,
        // padded from 20 to 32 bytes.
        input.insert(input.end(), status.begin(), status.end());
        std::vector<uint8_t> body = status;
        body.push_back(0x8E);
        body.push_back(0x08);
        const auto m = opensslCmac(kMac, pad16(input));
        body.insert(body.end(), m.begin(), m.end());
        return std::make_unique<ResponseApduBuffer>(Bytes(body), 0x9000);
    };
    std::unique_ptr<ResponseApdu> r;
    ASSERT_EQ(
        0, s.layer.transmit(CommandApduBuffer(0x00, 0xA4, 0x02, 0x0C, Bytes(std::vector<uint8_t>{1, 2}), 0), r, false));
    EXPECT_EQ(0x9000, r->getSw());
    // The 14 bytes of status and MAC objects are consumed by the unwrapping; without a cryptogram
    // the caller gets a status and no data.
    EXPECT_FALSE(r->hasData());
    EXPECT_TRUE(s.layer.isSmSessionOpen());
}

// Each row gives the card's raw answer and outer status, then the status the caller must see and
// whether the session survives. A protected answer that fails to unwrap costs the caller that
// answer but not the session. The malformed rows carry a MAC of zeros, so they fix the outcome;
// the well-MACed answers further down single out the individual checks.
TEST(SmLayer, MalformedOrStrippedAnswers)
{
    const struct
    {
        const char* name;
        std::string response;
        uint16_t sw;
        uint16_t expected;
        bool open;
    } cases[] = {
        {"87 with indicator 02", "8711020000000000000000000000000000000099029000 8E080000000000000000", 0x9000, 0x6988,
         true},
        {"length byte 83", "8783000010 99029000 8E080000000000000000", 0x9000, 0x6988, true},
        {"12-byte cryptogram", "850C000000000000000000000000 99029000 8E080000000000000000", 0x9000, 0x6988, true},
        {"one byte after 8E", "99029000 8E08000000000000000000", 0x9000, 0x6988, true},
        {"wrong MAC", "99029000 8E080000000000000000", 0x9000, 0x6988, true},
        {"card error in clear", "", 0x6982, 0x6982, true},
        {"6988 with data passed up", "01", 0x6988, 0x6988, true},
        // Success or a warning in clear cannot come from the card inside a session: the session ends.
        {"9000 in clear", "", 0x9000, 0x6988, false},
        {"61xx in clear", "", 0x6110, 0x6988, false},
        {"63C2 in clear", "", 0x63C2, 0x6988, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Session s;
        // The rows are written with spaces between the objects for reading, so they are normalised
        // before the hex conversion.
        const std::string data = testhex::norm(c.response);
        s.card.answer = [&] { return std::make_unique<ResponseApduBuffer>(Bytes(core::hexToBytes(data)), c.sw); };
        std::unique_ptr<ResponseApdu> r;
        ASSERT_EQ(0, s.layer.transmit(CommandApduBuffer(0x00, 0xB0, 0, 0, Bytes(), 16), r, false));
        EXPECT_EQ(c.expected, r->getSw());
        EXPECT_EQ(c.open, s.layer.isSmSessionOpen());
    }
}

namespace {

// Encrypts whole blocks without padding. An empty IV selects ECB, which for a single block is the
// bare block cipher, as needed to turn the counter into an IV; any other IV selects CBC.
std::vector<uint8_t> aes128(const std::vector<uint8_t>& key, const std::vector<uint8_t>& iv,
                            const std::vector<uint8_t>& data)
{
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    std::vector<uint8_t> out(data.size() + 16);
    int n = 0, m = 0;
    EVP_EncryptInit_ex(ctx, iv.empty() ? EVP_aes_128_ecb() : EVP_aes_128_cbc(), nullptr, key.data(),
                       iv.empty() ? nullptr : iv.data());
    // With padding off, the output is as long as the input, and the input must be a multiple of 16
    // bytes. The default padding would add a block that the card's format does not have.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, out.data(), &n, data.data(), static_cast<int>(data.size()));
    EVP_EncryptFinal_ex(ctx, out.data() + n, &m);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<size_t>(n + m));
    return out;
}

/// DO 87 of a cryptogram (with the padding-content indicator), in the shortest length form.
std::vector<uint8_t> cryptogramObject(const std::vector<uint8_t>& cryptogram)
{
    std::vector<uint8_t> object{0x87};
    // The indicator byte counts towards the length: 16 bytes of cryptogram give 11 hex. From 128
    // on, a prefix 81 is needed, so 128 bytes of cryptogram give 81 81. One length byte holds up
    // to 255, which limits the cryptogram to 254 bytes.
    const size_t length = cryptogram.size() + 1;
    if (length >= 0x80) object.push_back(0x81);
    object.push_back(static_cast<uint8_t>(length));
    object.push_back(0x01);
    object.insert(object.end(), cryptogram.begin(), cryptogram.end());
    return object;
}

/// The plaintext encrypted as the card encrypts a response: AES-CBC under IV = E(K_enc, SSC), by OpenSSL.
std::vector<uint8_t> encryptedForAnswer(const std::vector<uint8_t>& ssc, const std::vector<uint8_t>& padded)
{
    // The inner call encrypts the 16-byte counter to get the IV, so the same plaintext gives a
    // different cryptogram at each counter value. The data must already be padded.
    return aes128(kEnc, aes128(kEnc, {}, ssc), padded);
}

/// A protected answer whose MAC (OpenSSL's CMAC over SSC || cryptogram object || DO 99, padded) is right:
/// cryptogram object, 99 02 90 00, 8E 08 MAC, then `trailing`.
std::vector<uint8_t> macedAnswer(const std::vector<uint8_t>& ssc, const std::vector<uint8_t>& cryptogram,
                                 const std::vector<uint8_t>& trailing = {})
{
    const std::vector<uint8_t> status{0x99, 0x02, 0x90, 0x00};
    // An empty cryptogram drops out of both the MAC input and the body, which leaves a plain
    // status answer.
    std::vector<uint8_t> input = ssc;
    input.insert(input.end(), cryptogram.begin(), cryptogram.end());
    input.insert(input.end(), status.begin(), status.end());
    std::vector<uint8_t> body = cryptogram;
    body.insert(body.end(), status.begin(), status.end());
    body.push_back(0x8E);
    body.push_back(0x08);
    const std::vector<uint8_t> mac = opensslCmac(kMac, pad16(input));
    body.insert(body.end(), mac.begin(), mac.end());
    // Trailing bytes are added after the MAC was computed, so the MAC stays right and only the
    // check on what follows object 8E can refuse them.
    body.insert(body.end(), trailing.begin(), trailing.end());
    return body;
}

}  // namespace

// Answers whose MAC is right but whose objects are not well formed: each is refused with 6988 by the one check
// that looks at it (the same answer with that fault mended unwraps), without reading a byte outside the answer
// (the answer's buffer is exactly its length, so the address sanitizer sees any such read).
TEST(SmLayer, WellMacedAnswersWithMalformedObjects)
{
    const std::vector<uint8_t> text{0x11, 0x22, 0x33, 0x44, 0x55};
    const std::vector<uint8_t> padded = pad16(text);
    // Same five bytes and same length as the padded text; the one difference is a 00 where the 80
    // should be, so a refusal can come from nothing but the marker.
    std::vector<uint8_t> unpadded = text;
    unpadded.resize(16, 0x00);  // zeros to the block, without the 80 marker
    struct Case
    {
        const char* name;
        // Takes the response's counter, known only once the command is under way, because both the
        // MAC and the IV depend on it.
        std::function<std::vector<uint8_t>(const std::vector<uint8_t>& ssc)> answer;
        uint16_t sw;
        // Data the caller must receive; it is empty for the refused answers, so a refusal must not
        // hand up decrypted bytes either.
        std::vector<uint8_t> plain;
    };
    const Case cases[] = {
        {"well formed (the control)",
         [&](const std::vector<uint8_t>& ssc) {
             return macedAnswer(ssc, cryptogramObject(encryptedForAnswer(ssc, padded)));
         },
         0x9000, text},
        {"no cryptogram (the control)",
         [](const std::vector<uint8_t>& ssc) { return macedAnswer(ssc, {}); },
         0x9000,
         {}},
        {"the cryptogram's length runs one byte past the answer",
         [](const std::vector<uint8_t>&) {
             // Length 11 hex is 17 bytes: the indicator and 16 more. The object never ends inside
             // the answer, so there is no place for a MAC and the refusal has to come from the
             // length check.
             std::vector<uint8_t> cut{0x87, 0x11, 0x01};  // 16 bytes of cryptogram announced, 15 there
             cut.resize(cut.size() + 15, 0xA5);
             return cut;
         },
         0x6988,
         {}},
        {"an odd-INS cryptogram whose length runs one byte past the answer",
         [](const std::vector<uint8_t>&) {
             // Tag 85 has no indicator, so 10 hex announces 16 bytes of cryptogram, and 15 follow.
             std::vector<uint8_t> cut{0x85, 0x10};
             cut.resize(cut.size() + 15, 0xA5);
             return cut;
         },
         0x6988,
         {}},
        {"a two-byte length running one byte past the answer",
         [](const std::vector<uint8_t>&) {
             // The form 82 00 21 announces 33 bytes, the indicator and two blocks; with 31 after
             // the indicator, 32 are there. This takes the same bounds check through the two-byte
             // length.
             std::vector<uint8_t> cut{0x87, 0x82, 0x00, 0x21, 0x01};
             cut.resize(cut.size() + 31, 0xA5);
             return cut;
         },
         0x6988,
         {}},
        {"a cryptogram of one and a half AES blocks",
         [](const std::vector<uint8_t>& ssc) {
             // 24 bytes are correctly announced as 19 hex and correctly MACed, so the length
             // alone, no multiple of 16, is what makes them undecryptable.
             return macedAnswer(ssc, cryptogramObject(std::vector<uint8_t>(24, 0x3C)));
         },
         0x6988,
         {}},
        {"padding without its 80 marker",
         [&](const std::vector<uint8_t>& ssc) {
             return macedAnswer(ssc, cryptogramObject(encryptedForAnswer(ssc, unpadded)));
         },
         0x6988,
         {}},
        {"a block of zeros only",
         [](const std::vector<uint8_t>& ssc) {
             // Looking back over the zeros for the 80 marker finds nothing down to the first byte,
             // so this also tests that the search stops at the start of the data.
             return macedAnswer(ssc, cryptogramObject(encryptedForAnswer(ssc, std::vector<uint8_t>(16, 0))));
         },
         0x6988,
         {}},
        {"a byte after the MAC object",
         [](const std::vector<uint8_t>& ssc) { return macedAnswer(ssc, {}, {0x00}); },
         0x6988,
         {}},
        {"an object after the MAC object",
         [&](const std::vector<uint8_t>& ssc) {
             // The cryptogram and the first status are valid, yet the second object 99 lies
             // outside the MAC. Accepting it would let unauthenticated bytes into the answer.
             return macedAnswer(ssc, cryptogramObject(encryptedForAnswer(ssc, padded)), {0x99, 0x02, 0x90, 0x00});
         },
         0x6988,
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Session s;
        s.card.answer = [&] {
            const std::vector<uint8_t> body = c.answer(s.sscAfter(1));
            return std::make_unique<ResponseApduBuffer>(Bytes(body), 0x9000);
        };
        std::unique_ptr<ResponseApdu> r;
        ASSERT_EQ(0, s.layer.transmit(CommandApduBuffer(0x00, 0xB0, 0, 0, Bytes(), 16), r, false));
        EXPECT_EQ(c.sw, r->getSw());
        const Bytes data = r->getData();
        EXPECT_EQ(hex(c.plain), testhex::hex(data.data(), data.size()));
        EXPECT_TRUE(s.layer.isSmSessionOpen());
    }
}

TEST(SmLayer, ExhaustedCounterEndsTheSessionWithoutSending)
{
    Session s;
    // A counter of all FF has no next value: one more step would wrap to zero and repeat counters
    // under the same keys.
    std::vector<uint8_t> stored(16, 0xFF);
    // The first callback loads the session's state before a command, the second stores it
    // afterwards. The layer therefore starts from the exhausted value and not from the counter it
    // held itself.
    s.layer.setParametersCallbacks(
        {[&](bool& valid, std::vector<uint8_t>& ssc, std::vector<uint8_t>&) {
             valid = true;
             ssc = stored;
         },
         [&](bool, const std::vector<uint8_t>& ssc, const std::vector<uint8_t>&) { stored = ssc; }});
    std::unique_ptr<ResponseApdu> r;
    // The refusal arrives as a normal response with status 6988 and a return code of 0, so callers
    // must look at the status word.
    ASSERT_EQ(0, s.layer.transmit(CommandApduBuffer(0x00, 0xB0, 0, 0, Bytes(), 16), r, false));
    EXPECT_EQ(0x6988, r->getSw());
    EXPECT_EQ(0, s.card.sent);
    EXPECT_FALSE(s.layer.isSmSessionOpen());
}

// A session's cipher and MAC, with the key schedules their contexts keep, end with the session: when it is closed,
// and when an answer ends it. Commands after that go out in clear without touching them.
TEST(SmLayer, EndOfSessionReleasesItsKeys)
{
    for (bool byAnswer : {false, true}) {
        SCOPED_TRACE(byAnswer ? "stripped answer" : "closed");
        Capture card;
        pace::PaceEncapsulationLayer layer(&card);
        bool destroyed = false;
        auto key = crypto::createCipherKey(crypto::CIPHER_AES_128, crypto::MODE_CBC, 0, core::IntBuffer<uint8_t>(kEnc));
        layer.startSession();
        layer.setSessionKeys(std::make_unique<crypto::SymmetricCipher>(std::move(key)),
                             std::make_unique<ObservedMac>(destroyed));
        std::unique_ptr<ResponseApdu> r;
        const CommandApduBuffer read(0x00, 0xB0, 0, 0, Bytes(), 16);
        if (byAnswer) {
            // 9000 without protection while the session is open: the answer was stripped.
            card.answer = [] { return std::make_unique<ResponseApduBuffer>(Bytes(), 0x9000); };
            ASSERT_EQ(0, layer.transmit(read, r, false));
            EXPECT_EQ(0x6988, r->getSw());
        } else {
            ASSERT_EQ(0, layer.transmit(read, r, false));
            // The default 6982 in clear leaves the session and its MAC in place, so the
            // destruction seen below comes from the reset and not from this exchange.
            EXPECT_FALSE(destroyed);
            layer.resetSession();
        }
        EXPECT_TRUE(destroyed);
        EXPECT_FALSE(layer.isSmSessionOpen());
        // With the session over, wrapping yields null, the sign that the command goes out
        // unprotected; unwrapping yields 6988 even though the outer status is 9000.
        EXPECT_EQ(nullptr, layer.wrapCommand(read));
        EXPECT_EQ(0x6988,
                  layer.unwrapResponse(ResponseApduBuffer(Bytes(std::vector<uint8_t>(14, 0)), 0x9000))->getSw());
        // Set for both rounds, since the closed round still has the default 6982. A 9000 in clear,
        // which ends an open session, is now passed to the caller unchanged.
        card.answer = [] { return std::make_unique<ResponseApduBuffer>(Bytes(), 0x9000); };
        ASSERT_EQ(0, layer.transmit(read, r, false));
        EXPECT_EQ(0x00, card.lastCla);
        EXPECT_EQ(0x9000, r->getSw());
    }
}

// What the session cache holds after each exchange is the counter the card is at, whatever the exchange's end: the
// response's step for a protected answer, the command's step when no protected answer came. The next command
// takes the stored counter, which another process of the session may have moved on meanwhile.
TEST(SmLayer, StoredCounterAfterEachExchange)
{
    struct LosingCard : Capture
    {
        bool lose = false;
        LONG transmit(const iso7816::CommandApdu& c, std::unique_ptr<ResponseApdu>& r, bool held) override
        {
            // The base class runs first, so the card has received the command and counted it
            // before the answer is dropped. That is why the stored counter must include the
            // command's step.
            const LONG rc = Capture::transmit(c, r, held);
            if (!lose) return rc;
            r.reset();
            return static_cast<LONG>(0x80100016);  // the card went away during the exchange
        }
    };
    enum End { Protected, Refused, Lost, Stripped };
    const struct
    {
        const char* name;
        End end;
        // Two steps are the command's and the response's, one is the command's alone. The 0 of the
        // stripped case is not compared, because that case leaves the loop body once the stored
        // state is found invalid.
        int steps;  // counter steps the card has made when the exchange ends
        bool open;
    } cases[] = {
        {"a protected answer", Protected, 2, true},
        {"an unprotected error status", Refused, 1, true},
        {"no answer", Lost, 1, true},
        {"a success stripped of its protection", Stripped, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LosingCard card;
        pace::PaceEncapsulationLayer layer(&card);
        auto key = crypto::createCipherKey(crypto::CIPHER_AES_128, crypto::MODE_CBC, 0, core::IntBuffer<uint8_t>(kEnc));
        layer.startSession();
        layer.setSessionKeys(std::make_unique<crypto::SymmetricCipher>(std::move(key)),
                             crypto::createMac(crypto::MAC_AES128_CMAC, core::IntBuffer<uint8_t>(kMac)));
        bool storedValid = true;
        std::vector<uint8_t> stored(16, 0);
        stored[15] = 0x40;
        layer.setParametersCallbacks({[&](bool& valid, std::vector<uint8_t>& ssc, std::vector<uint8_t>&) {
                                          valid = storedValid;
                                          ssc = stored;
                                      },
                                      [&](bool valid, const std::vector<uint8_t>& ssc, const std::vector<uint8_t>&) {
                                          storedValid = valid;
                                          stored = ssc;
                                      }});
        // Runs inside transmit and reads the layer's counter at that moment, so the same lambda
        // also serves the second exchange, which starts from another stored value.
        const auto protectedAnswer = [&] {
            std::vector<uint8_t> ssc = layer.getSsc();
            iso7816::SmIsoEncapsulationLayer::incrementSsc(ssc, ssc.size() - 1);
            return std::make_unique<ResponseApduBuffer>(Bytes(macedAnswer(ssc, {})), 0x9000);
        };
        card.lose = c.end == Lost;
        card.answer = [&]() -> std::unique_ptr<ResponseApdu> {
            if (c.end == Protected || c.end == Lost) return protectedAnswer();
            return std::make_unique<ResponseApduBuffer>(Bytes(), c.end == Refused ? 0x6A82 : 0x9000);
        };
        std::unique_ptr<ResponseApdu> r;
        const CommandApduBuffer read(0x00, 0xB0, 0, 0, Bytes(), 16);
        // The return code is not asserted, because the lost answer returns the reader's error; the
        // checks on session and counter hold for every ending.
        layer.transmit(read, r, false);
        EXPECT_EQ(c.open, layer.isSmSessionOpen());
        if (!c.open) {
            EXPECT_FALSE(storedValid);
            continue;
        }
        std::vector<uint8_t> expected(16, 0);
        // From 40 hex, a protected answer leaves 42, and a refused or lost one leaves 41.
        expected[15] = static_cast<uint8_t>(0x40 + c.steps);
        EXPECT_EQ(hex(expected), hex(stored));
        EXPECT_TRUE(storedValid);

        // Another process's exchanges moved the counter on: the next command starts from there.
        stored[15] = 0x70;
        card.lose = false;
        card.answer = protectedAnswer;
        ASSERT_EQ(0, layer.transmit(read, r, false));
        EXPECT_EQ(0x9000, r->getSw());
        // Two steps from 70. Had the layer gone on from its own counter, the result would be 43 or
        // 44 instead.
        expected[15] = 0x72;
        EXPECT_EQ(hex(expected), hex(stored));
    }
}

// A counter the stack has just read for the command (with the card held since) is gone on from once; the next
// command reads the stored one again, and a counter of another length is no counter of this session.
TEST(SmLayer, HandedCounterServesTheNextCommandOnly)
{
    Session s;
    std::vector<uint8_t> stored(16, 0);
    stored[15] = 0x40;
    s.layer.setParametersCallbacks(
        {[&](bool& valid, std::vector<uint8_t>& ssc, std::vector<uint8_t>&) {
             valid = true;
             ssc = stored;
         },
         [&](bool, const std::vector<uint8_t>& ssc, const std::vector<uint8_t>&) { stored = ssc; }});
    s.card.answer = [&] { return std::make_unique<ResponseApduBuffer>(Bytes(macedAnswer(s.sscAfter(1), {})), 0x9000); };
    const CommandApduBuffer read(0x00, 0xB0, 0, 0, Bytes(), 16);
    std::unique_ptr<ResponseApdu> r;
    // Runs one protected exchange and checks the last byte of the counter stored after it, which
    // is two steps past the value the command started from.
    const auto exchange = [&](uint8_t expectedLast) {
        ASSERT_EQ(0, s.layer.transmit(read, r, false));
        EXPECT_EQ(0x9000, r->getSw());
        EXPECT_EQ(expectedLast, stored[15]);
    };
    std::vector<uint8_t> handed(16, 0);
    handed[15] = 0x60;
    // The handed 60 differs from the stored 40, so ending at 62 shows which one was used; the
    // result is written back to the store.
    s.layer.takeStoredCounter(true, handed);
    exchange(0x62);
    stored[15] = 0x70;  // another process's exchanges
    // The store was set to 70 in between, so 72 shows that the handed counter was used up by the
    // previous command; going on from it would have given 64.
    exchange(0x72);
    // Eight bytes do not fit this session's 16-byte counter, so they are passed over and the
    // command reads the stored 72, ending at 74.
    s.layer.takeStoredCounter(true, std::vector<uint8_t>(8, 0x11));
    exchange(0x74);
}
