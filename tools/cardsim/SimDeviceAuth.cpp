// The card side of device authentication, over OpenSSL's DH, SHA-256, AES-256 and CMAC.
#include "tools/cardsim/SimDeviceAuth.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/dh.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "tools/cardsim/SimHelpers.h"

namespace tessel::cardsim {

namespace {

using namespace sim;

// generate() spells the same group name in its own array. The two must agree, because
// Diffie-Hellman only works when both keys share p and g.
constexpr const char* kGroup = "dh_2048_256";

// Builds one BER-TLV object. Lengths below 0x80 take one byte, 0x80 to 0xFF take 81 xx, larger
// ones 82 hi lo: a 256-byte value starts with tag 82 01 00. Two length bytes are the largest form,
// so a value may have at most 65535 bytes.
ByteVector tlv(uint8_t tag, const ByteVector& value)
{
    ByteVector out{tag};
    const size_t n = value.size();
    if (n >= 0x100) {
        out.push_back(0x82);
        out.push_back(static_cast<uint8_t>(n >> 8));
    } else if (n >= 0x80) {
        out.push_back(0x81);
    }
    out.push_back(static_cast<uint8_t>(n));
    out.insert(out.end(), value.begin(), value.end());
    return out;
}

/// Reads one BER-TLV object with a one-byte tag at pos; false when it does not fit.
bool readObject(const ByteVector& data, size_t& pos, uint8_t& tag, ByteVector& value)
{
    if (pos + 2 > data.size()) return false;
    tag = data[pos];
    size_t length = data[pos + 1], header = 2;
    if (length == 0x81) {
        if (pos + 3 > data.size()) return false;
        length = data[pos + 2];
        header = 3;
    } else if (length == 0x82) {
        if (pos + 4 > data.size()) return false;
        length = (static_cast<size_t>(data[pos + 2]) << 8) | data[pos + 3];
        header = 4;
    } else if (length > 0x82) {
        return false;
    }
    // The header checks above ensure pos + header is within the data, so this subtraction cannot
    // wrap. Since value and pos change only after it, a caller that gets false still has its old
    // position.
    if (length > data.size() - pos - header) return false;
    value.assign(data.begin() + static_cast<std::ptrdiff_t>(pos + header),
                 data.begin() + static_cast<std::ptrdiff_t>(pos + header + length));
    pos += header + length;
    return true;
}

// ISO 7816-4 padding: 80, then zeros up to a block boundary. At least one byte is added, so 4
// bytes grow to 16 but 16 bytes grow to 32.
ByteVector pad(ByteVector data)
{
    data.push_back(0x80);
    while (data.size() % 16 != 0) data.push_back(0x00);
    return data;
}

// Derives a session key by hashing the secret followed by a four-byte big-endian counter. mse()
// uses counter 1 for encryption and 2 for the MAC; the 32-byte digest is exactly an AES-256 key.
ByteVector sha256(const ByteVector& secret, uint8_t counter)
{
    ByteVector input = secret;
    input.insert(input.end(), {0, 0, 0, counter});
    ByteVector out(32);
    unsigned int n = 0;
    EVP_Digest(input.data(), input.size(), out.data(), &n, EVP_sha256(), nullptr);
    return out;
}

// An empty iv selects ECB, which the callers use to encrypt the counter block into an IV;
// otherwise this is CBC. Cipher padding is off, so the data must be a multiple of 16 bytes and the
// result has the same length.
ByteVector aes(const ByteVector& key, const ByteVector& iv, const ByteVector& data, bool encrypt)
{
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    const EVP_CIPHER* cipher = iv.empty() ? EVP_aes_256_ecb() : EVP_aes_256_cbc();
    EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key.data(), iv.empty() ? nullptr : iv.data(), encrypt ? 1 : 0);
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    ByteVector out(data.size() + 16);
    int n = 0, m = 0;
    EVP_CipherUpdate(ctx.get(), out.data(), &n, data.data(), static_cast<int>(data.size()));
    EVP_CipherFinal_ex(ctx.get(), out.data() + n, &m);
    out.resize(static_cast<size_t>(n + m));
    return out;
}

// AES-256 CMAC cut to its first 8 bytes, the length carried in DO 8E. Both unwrap() and wrap() use
// it, so commands and answers are authenticated alike.
ByteVector cmac8(const ByteVector& key, const ByteVector& data)
{
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "CMAC", nullptr);
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    char cipherName[] = "AES-256-CBC";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, cipherName, 0),
                           OSSL_PARAM_construct_end()};
    ByteVector out(16);
    size_t n = 0;
    EVP_MAC_init(ctx, key.data(), key.size(), params);
    EVP_MAC_update(ctx, data.data(), data.size());
    EVP_MAC_final(ctx, out.data(), &n, out.size());
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
    out.resize(8);
    return out;
}

// Minimal big-endian bytes, without leading zeros. That is enough for p - 1, which has as many
// bytes as p because p is odd; public values go through bnBytesOfPrimeLength instead.
ByteVector bnBytes(const BIGNUM* bn)
{
    ByteVector out(static_cast<size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, out.data());
    return out;
}

/// A group element as the fixed-size field of the prime's length (left-padded with zeros).
ByteVector bnBytesOfPrimeLength(const EVP_PKEY* key, const BIGNUM* bn)
{
    BIGNUM* p = nullptr;
    if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_FFC_P, &p) != 1) return {};
    // OpenSSL allocates the number when it is handed a null pointer, so it has to be owned and
    // freed here.
    Bn holder(p);
    ByteVector out(static_cast<size_t>(BN_num_bytes(p)));
    if (BN_bn2binpad(bn, out.data(), static_cast<int>(out.size())) < 0) return {};
    return out;
}

// Runs the card's half of a Diffie-Hellman key agreement and then the secure messaging that rests
// on it. The steps must come in order: mse() takes the terminal's public value and derives the
// keys, getData() returns the card's public value and opens the session, and from then on filter()
// unwraps commands and wraps answers. Each MAC and IV depends on the counter m_ssc, so both sides
// must step it equally often. A tamper name makes one chosen step misbehave, for testing the host.
class SimDeviceAuth
{
public:
    SimDeviceAuth(uint8_t keyReference, std::string tamper, bool mandatory)
        : m_keyReference(keyReference), m_tamper(std::move(tamper)), m_bMandatory(mandatory)
    {
    }

    // Expects exactly three objects in this order: mechanism (80), key reference (83) and the
    // terminal's public value (91), with nothing after them. A wrong key reference answers 6A88,
    // other bad data 6A80.
    Response mse(const Command& c)
    {
        if (c.p1 != 0x41 || c.p2 != 0xA6) return Response::status(0x6A86);
        // Runs before the data is examined, so a refused MSE also ends the previous session and
        // leaves nothing pending.
        reset();
        if (m_tamper == "mseError") return Response::status(0x6A80);
        size_t pos = 0;
        uint8_t tag = 0;
        ByteVector mechanism, reference, value;
        if (!readObject(c.data, pos, tag, mechanism) || tag != 0x80 || mechanism != ByteVector{0xFF, 0x44, 0x40, 0x8C})
            return Response::status(0x6A80);
        if (!readObject(c.data, pos, tag, reference) || tag != 0x83 || reference != ByteVector{m_keyReference})
            return Response::status(0x6A88);
        if (!readObject(c.data, pos, tag, value) || tag != 0x91 || pos != c.data.size())
            return Response::status(0x6A80);
        // A fresh key pair for each MSE gives each session its own keys, even when the terminal
        // repeats its value.
        Pkey own = generate();
        if (!own) return Response::status(0x6F00);
        BIGNUM* y = nullptr;
        EVP_PKEY_get_bn_param(own.get(), OSSL_PKEY_PARAM_PUB_KEY, &y);
        Bn holder(y);
        ByteVector ownPublic = bnBytesOfPrimeLength(own.get(), y);
        if (ownPublic.empty()) return Response::status(0x6F00);
        ByteVector secret;
        if (!derive(own.get(), value, secret)) return Response::status(0x6A80);
        // Members are filled only once the derivation has succeeded, so getData() cannot open a
        // session on a half-finished exchange.
        m_ownPublic = std::move(ownPublic);
        m_encKey = sha256(secret, 1);
        m_macKey = sha256(secret, 2);
        OPENSSL_cleanse(secret.data(), secret.size());
        m_pendingSession = true;
        return Response::status(0x9000);
    }

    // Answers the card's public value once per successful mse(); a second call gets 6985 because
    // the pending flag is cleared. The request must be exactly the header list that asks for
    // object 91 inside template A6.
    Response getData(const Command& c)
    {
        if (c.p1 != 0x3F || c.p2 != 0xFF || c.data != ByteVector{0x4D, 0x04, 0xA6, 0x02, 0x91, 0x00})
            return Response::status(0x6A88);
        if (!m_pendingSession) return Response::status(0x6985);
        // Tampering changes this copy only. The session keys still come from the real key pair, so
        // a host that accepts a falsified value ends up with different keys.
        ByteVector y = m_ownPublic;
        uint8_t keyTag = 0x91;
        uint16_t sw = 0x9000;
        if (m_tamper == "status") sw = 0x6282;
        if (m_tamper == "tag") keyTag = 0x93;
        if (m_tamper == "one") y = {0x01};
        if (m_tamper == "outsideSubgroup") y = {0x02};
        if (m_tamper == "pMinusOne") y = pMinusOne();
        // With a 256-byte value the inner object is 91 82 01 00 plus the value, 260 bytes, and the
        // answer starts with A6 82 01 04. Index 3 is therefore the low length byte, which the
        // "length" tamper raises to 05.
        ByteVector answer = tlv(0xA6, tlv(keyTag, y));
        if (m_tamper == "length")
            answer[3] = static_cast<uint8_t>(answer[3] + 1);  // the template one byte longer than sent
        // The session starts after this answer: the counter is at 00..01 and steps before every MAC.
        m_ssc.assign(16, 0);
        m_ssc[15] = 1;
        // filter() tested this flag before passing the current command on, so this answer still
        // leaves unprotected and only the next command can be protected.
        m_sessionOpen = true;
        m_pendingSession = false;
        return Response{answer, sw};
    }

    // Sits around the plain processing. Commands that do not parse, that come without an open
    // session or that lack either of the class bits 0x0C pass through unchanged, so plain commands
    // still work during a session.
    ByteVector filter(const ByteVector& bytes, const std::function<ByteVector(const ByteVector&)>& plain)
    {
        const std::optional<Command> c = parseCommand(bytes);
        if (!c || !m_sessionOpen || (c->cla & 0x0C) != 0x0C) return plain(bytes);
        ByteVector out;
        if (!unwrap(*c, bytes, out)) {
            // A bad MAC, padding or object ends the session, and the error goes out unprotected.
            // The host has to repeat MSE and GET DATA to get a new one.
            m_sessionOpen = false;
            return {0x69, 0x88};
        }
        ++protectedCommands;
        const ByteVector answer = plain(out);
        if (answer.size() < 2) return {0x6F, 0x00};
        ByteVector wrapped =
            wrap(ByteVector(answer.begin(), answer.end() - 2), answer[answer.size() - 2], answer.back());
        // With secure messaging mandatory both sides step the counter once more after each pair.
        if (m_bMandatory) step();
        return wrapped;
    }

    // Called on a card reset and at the start of mse(). The counter is left alone because
    // getData() sets it anew when it opens a session.
    void reset()
    {
        m_sessionOpen = false;
        m_pendingSession = false;
        OPENSSL_cleanse(m_encKey.data(), m_encKey.size());
        OPENSSL_cleanse(m_macKey.data(), m_macKey.size());
    }

    int protectedCommands = 0;

private:
    static Pkey generate()
    {
        PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr));
        if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0) return nullptr;
        char group[] = "dh_2048_256";
        OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
                               OSSL_PARAM_construct_end()};
        if (EVP_PKEY_CTX_set_params(ctx.get(), params) <= 0) return nullptr;
        EVP_PKEY* key = nullptr;
        if (EVP_PKEY_generate(ctx.get(), &key) <= 0) return nullptr;
        return Pkey(key);
    }

    // The value p - 1 has order 2, so a secret computed from it can only be 1 or p - 1. The key
    // pair is generated just to read p from it.
    static ByteVector pMinusOne()
    {
        Pkey key = generate();
        BIGNUM* p = nullptr;
        EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_FFC_P, &p);
        Bn holder(p);
        BN_sub_word(p, 1);
        return bnBytes(p);
    }

    /// The secret at the length of p, after OpenSSL's own check of the terminal's value.
    static bool derive(EVP_PKEY* own, const ByteVector& peerValue, ByteVector& secret)
    {
        Bn y(BN_bin2bn(peerValue.data(), static_cast<int>(peerValue.size()), nullptr));
        std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
        OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, kGroup, 0);
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, y.get());
        std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(bld.get()),
                                                                       OSSL_PARAM_free);
        PkeyCtx fromCtx(EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr));
        EVP_PKEY* peerRaw = nullptr;
        if (EVP_PKEY_fromdata_init(fromCtx.get()) <= 0 ||
            EVP_PKEY_fromdata(fromCtx.get(), &peerRaw, EVP_PKEY_PUBLIC_KEY, params.get()) <= 0)
            return false;
        Pkey peer(peerRaw);
        PkeyCtx ctx(EVP_PKEY_CTX_new(own, nullptr));
        // The padding keeps leading zero bytes of the secret. Without it, roughly one exchange in
        // 256 would hash a shorter input and give keys that differ from a host using the full
        // length.
        if (EVP_PKEY_derive_init(ctx.get()) <= 0 || EVP_PKEY_CTX_set_dh_pad(ctx.get(), 1) <= 0 ||
            EVP_PKEY_derive_set_peer_ex(ctx.get(), peer.get(), 1) <= 0)
            return false;
        // The first derive call, without a buffer, only reports the size needed; the second writes
        // the secret.
        size_t n = 0;
        if (EVP_PKEY_derive(ctx.get(), nullptr, &n) <= 0) return false;
        secret.resize(n);
        if (EVP_PKEY_derive(ctx.get(), secret.data(), &n) <= 0) return false;
        secret.resize(n);
        return true;
    }

    // Adds one to the counter as a big-endian number: a carry moves on only while a byte wraps to
    // zero, so ..00 FF becomes ..01 00.
    void step()
    {
        for (size_t i = m_ssc.size(); i-- > 0;)
            if (++m_ssc[i] != 0) break;
    }

    // Checks a protected command and rebuilds the plain one in out. The counter steps first, even
    // if the check then fails, which does no harm because filter() closes the session. Objects may
    // arrive in any order, but the MAC input takes the cryptogram before the Le object.
    bool unwrap(const Command& c, const ByteVector& bytes, ByteVector& out)
    {
        step();
        size_t pos = 0;
        uint8_t tag = 0;
        ByteVector value, cryptogramObject, leObject, macValue;
        ByteVector cryptogram;
        while (pos < c.data.size()) {
            const size_t start = pos;
            if (!readObject(c.data, pos, tag, value)) return false;
            // The MAC covers tag and length too, so the complete object is kept beside its value.
            const ByteVector whole(c.data.begin() + static_cast<std::ptrdiff_t>(start),
                                   c.data.begin() + static_cast<std::ptrdiff_t>(pos));
            if (tag == 0x87) {
                // DO 87 starts with a padding indicator, 01, which is not part of the cryptogram.
                // DO 85 has none, so its value is used whole.
                if (value.empty() || value[0] != 0x01) return false;
                cryptogramObject = whole;
                cryptogram.assign(value.begin() + 1, value.end());
            } else if (tag == 0x85) {
                cryptogramObject = whole;
                cryptogram = value;
            } else if (tag == 0x97) {
                leObject = whole;
            } else if (tag == 0x8E) {
                macValue = value;
            } else {
                return false;
            }
        }
        (void)bytes;
        ByteVector input = m_ssc;
        // The four header bytes, with the class byte still as sent, are padded to a block of their
        // own: header, 80, eleven zeros.
        const ByteVector header = pad({c.cla, c.ins, c.p1, c.p2});
        input.insert(input.end(), header.begin(), header.end());
        input.insert(input.end(), cryptogramObject.begin(), cryptogramObject.end());
        input.insert(input.end(), leObject.begin(), leObject.end());
        // With no objects the input already ends on the padded header block, and padding again
        // would add a whole block and change the MAC.
        if (!cryptogramObject.empty() || !leObject.empty()) input = pad(input);
        // Compared before anything is decrypted, so altered data is refused without looking at its
        // padding.
        if (macValue != cmac8(m_macKey, input)) return false;
        ByteVector data;
        if (!cryptogram.empty()) {
            if (cryptogram.size() % 16 != 0) return false;
            // The IV is the counter encrypted under the same key, so equal data encrypts
            // differently in each message.
            data = aes(m_encKey, aes(m_encKey, {}, m_ssc, true), cryptogram, false);
            while (!data.empty() && data.back() == 0x00) data.pop_back();
            if (data.empty() || data.back() != 0x80) return false;
            data.pop_back();
        }
        size_t ne = 0;
        // One-byte form: 97 01 00 means 256, 97 01 10 means 16. The two-byte form below is read as
        // a plain number, so 97 02 01 00 also means 256.
        if (leObject.size() == 3) ne = leObject[2] == 0 ? 256 : leObject[2];
        if (leObject.size() == 4) ne = (static_cast<size_t>(leObject[2]) << 8) | leObject[3];
        if (leObject.empty()) ne = c.ne > 0 ? 256 : 0;  // the stack that leaves out DO 97 still wants the answer
        // Clearing the secure messaging bits turns class 0C into 00, so the handlers see an
        // ordinary command.
        out = {static_cast<uint8_t>(c.cla & ~0x0C), c.ins, c.p1, c.p2};
        // Short form holds at most 255 data bytes and an Le of 256. Beyond either, both fields
        // take the extended form: 300 data bytes with Le 256 become 00 01 2C, the data, 01 00.
        const bool extended = data.size() > 255 || ne > 256;
        if (extended) {
            out.push_back(0x00);
            if (!data.empty()) {
                out.push_back(static_cast<uint8_t>(data.size() >> 8));
                out.push_back(static_cast<uint8_t>(data.size()));
                out.insert(out.end(), data.begin(), data.end());
            }
            if (ne > 0) {
                out.push_back(static_cast<uint8_t>(ne == 65536 ? 0 : ne >> 8));
                out.push_back(static_cast<uint8_t>(ne));
            }
        } else {
            if (!data.empty()) {
                out.push_back(static_cast<uint8_t>(data.size()));
                out.insert(out.end(), data.begin(), data.end());
            }
            // An ne of 256 is cut to 00 by the cast, which is how short Le expresses 256.
            if (ne > 0) out.push_back(static_cast<uint8_t>(ne));
        }
        return true;
    }

    // Builds the protected answer: cryptogram if there is data, status object, MAC. For status
    // 6A82 without data it is 99 02 6A 82 8E 08, eight MAC bytes and 90 00, 16 bytes in all.
    ByteVector wrap(const ByteVector& data, uint8_t sw1, uint8_t sw2)
    {
        step();
        ByteVector cryptogramObject;
        if (!data.empty()) {
            ByteVector value{0x01};
            // The counter has already stepped for the answer, so this IV differs from the
            // command's.
            const ByteVector encrypted = aes(m_encKey, aes(m_encKey, {}, m_ssc, true), pad(data), true);
            value.insert(value.end(), encrypted.begin(), encrypted.end());
            cryptogramObject = tlv(0x87, value);
        }
        const ByteVector statusObject{0x99, 0x02, sw1, sw2};
        ByteVector input = m_ssc;
        input.insert(input.end(), cryptogramObject.begin(), cryptogramObject.end());
        input.insert(input.end(), statusObject.begin(), statusObject.end());
        ByteVector tag = cmac8(m_macKey, pad(input));
        if (m_tamper == "mac") tag[0] ^= 0x01;
        ByteVector out = cryptogramObject;
        out.insert(out.end(), statusObject.begin(), statusObject.end());
        out.insert(out.end(), {0x8E, 0x08});
        out.insert(out.end(), tag.begin(), tag.end());
        // The outer status reports only that the protected answer was delivered; the command's
        // real status is in DO 99, under the MAC.
        out.insert(out.end(), {0x90, 0x00});
        return out;
    }

    uint8_t m_keyReference;
    std::string m_tamper;
    ByteVector m_ownPublic, m_encKey, m_macKey, m_ssc;
    // Decides the counter's rhythm. From the start value 1, the first command uses 2 and its
    // answer 3; the next command uses 4 normally, but 5 when this is set.
    bool m_bMandatory;
    // True between a successful mse() and the getData() that opens the session.
    bool m_pendingSession = false;
    bool m_sessionOpen = false;
};

}  // namespace

// Returns true without touching the card when the scenario has no deviceAuth, and false with an
// error text when its settings are bad. The card is changed only after all settings have been
// checked.
bool installDeviceAuthFromScenario(const std::string& scenarioText, SimCard& card, std::string& error)
{
    const nlohmann::json root = nlohmann::json::parse(scenarioText, nullptr, false);
    if (root.is_discarded() || !root.is_object()) return true;  // the scenario reader reports that
    const auto it = root.find("deviceAuth");
    if (it == root.end()) return true;
    if (!it->is_object()) {
        error = "deviceAuth must be an object";
        return false;
    }
    if (root.contains("pace")) {
        error = "deviceAuth and pace cannot be combined";
        return false;
    }
    int keyReference = 1;
    if (const auto k = it->find("keyReference"); k != it->end()) {
        // The reference is stored and compared as a single byte, hence 0 to 255.
        if (!k->is_number_integer() || k->get<int>() < 0 || k->get<int>() > 255) {
            error = "deviceAuth: bad keyReference";
            return false;
        }
        keyReference = k->get<int>();
    }
    std::string tamper;
    if (const auto t = it->find("tamper"); t != it->end()) {
        if (!t->is_string()) {
            error = "deviceAuth: tamper must be a text";
            return false;
        }
        tamper = t->get<std::string>();
        static const char* known[] = {"",          "mseError",        "status", "tag", "one",
                                      "pMinusOne", "outsideSubgroup", "length", "mac"};
        // An unknown name is refused because it would otherwise match no step and the card would
        // quietly behave correctly.
        bool found = false;
        for (const char* k : known) found = found || tamper == k;
        if (!found) {
            error = "deviceAuth: unknown tamper " + tamper;
            return false;
        }
    }
    bool mandatory = false;
    if (const auto m = it->find("smMandatory"); m != it->end()) {
        if (!m->is_boolean()) {
            error = "deviceAuth: smMandatory must be true or false";
            return false;
        }
        mandatory = m->get<bool>();
    }
    // The handlers, the filter and the reset hook all share this one object, which lives as long
    // as the card holds any of them.
    auto sim = std::make_shared<SimDeviceAuth>(static_cast<uint8_t>(keyReference), tamper, mandatory);
    // The earlier handlers must be fetched before the new ones are registered, or each wrapper
    // would call itself. They keep serving other MSE and GET DATA variants; where none existed,
    // those answer 6D00.
    const SimCard::Handler mse = card.handler(0x22), getData = card.handler(0xCB);
    card.registerCommand(0x22, [sim, mse](SimCard& c, const Command& command) {
        if (command.p1 == 0x41 && command.p2 == 0xA6) return sim->mse(command);
        return mse ? mse(c, command) : Response::status(0x6D00);
    });
    card.registerCommand(0xCB, [sim, getData](SimCard& c, const Command& command) {
        if (command.p1 == 0x3F && command.p2 == 0xFF && !command.data.empty() && command.data[0] == 0x4D)
            return sim->getData(command);
        return getData ? getData(c, command) : Response::status(0x6D00);
    });
    // The card holds a single filter, so this replaces one set earlier, and setting another later
    // would switch off this secure messaging.
    card.setTransportFilter([sim](const ByteVector& bytes, const std::function<ByteVector(const ByteVector&)>& plain) {
        return sim->filter(bytes, plain);
    });
    card.onReset([sim] { sim->reset(); });
    return true;
}

}  // namespace tessel::cardsim
