// The simulated card's PINs, data objects, keys and security operations.
#include "tools/cardsim/SimSecurity.h"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <cstdio>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

#include "tools/cardsim/SimHelpers.h"
#include "tools/cardsim/SimKeyOperations.h"

namespace tessel::cardsim {

namespace {

using namespace sim;

// Keeps the card's PINs, keys, data objects and administrator state in one object and answers the
// security commands from it. The installer fills that object from the scenario, then registers a
// handler per instruction byte, all sharing it. Order matters between commands: VERIFY opens a
// PIN, MANAGE SECURITY ENVIRONMENT picks a key and algorithm, and only then can a signature,
// decipherment or key agreement run. In the same way GET CHALLENGE must come before EXTERNAL
// AUTHENTICATE, whose success allows PINs to be unblocked. Refusals are returned as status words,
// not thrown.
struct Pin
{
    ByteVector value;
    int maxTries = 3;
    // Tries left. Zero means blocked, and then even the right value is refused until the counter
    // is reset.
    int tries = 3;
    bool verified = false;
    // Reference of the PIN entry that serves as this one's unblocking code; its value, tries and
    // verified flag are kept like those of any other entry.
    uint8_t unblockedBy = 0;
};

struct Key
{
    Pkey pkey;
    // Reference of the PIN that must be verified before the key is used; 0 means the key needs
    // none.
    uint8_t pin = 0;
};

// What the last successful MANAGE SECURITY ENVIRONMENT chose. The operations read it later, so it
// outlives the command that set it.
struct Environment
{
    // The template tag from P2. The operations compare it with B6 for signing, B8 for deciphering
    // and A4 for authentication, so a key set for one is refused for another.
    uint8_t p2 = 0;
    uint32_t algorithm = 0;
    uint8_t keyRef = 0;
};

class Security
{
public:
    std::map<uint8_t, Pin> pins;
    std::map<uint8_t, Key> keys;
    std::map<uint16_t, ByteVector> dataObjects;
    ByteVector adminKey;
    // An administrator key of triple DES (24 bytes) under a reference of its own, for EXTERNAL AUTHENTICATE
    // after MSE SET AT names it: the answer is the 8-byte challenge encrypted (ECB) under the key.
    ByteVector adminDes3Key;
    uint8_t adminDes3Ref = 0;
    bool adminDes3Selected = false;
    bool adminAuthenticated = false;
    // The last random number handed out. EXTERNAL AUTHENTICATE empties it once it has computed
    // with it, so a second attempt needs a new GET CHALLENGE.
    ByteVector challenge;
    Environment env;

    // Runs when the card is reset. Tries left, changed PIN values and stored data objects are left
    // alone, so a blocked PIN stays blocked across a reset.
    void reset()
    {
        for (auto& [ref, pin] : pins) pin.verified = false;
        adminAuthenticated = false;
        challenge.clear();
        env = {};
    }

    // The tries go in the low four bits: 3 left gives 63C3. The loader caps the counter at 15 so
    // that it fits there.
    static uint16_t triesWord(const Pin& pin) { return static_cast<uint16_t>(0x63C0 | (pin.tries & 0x0F)); }

    // Counts one failure against the PIN passed in and closes it. With 3 tries left the first
    // failure answers 63C2, and the third answers 63C0 and leaves the PIN blocked.
    Response wrong(Pin& pin)
    {
        if (pin.tries > 0) --pin.tries;
        pin.verified = false;
        return Response::status(triesWord(pin));
    }

    Response verify(const Command& c)
    {
        // The mask drops bits 0x60 of P2 and keeps the 0x80 bit, so 01 and 81 are two different
        // PINs.
        const auto it = pins.find(static_cast<uint8_t>(c.p2 & 0x9F));
        if (it == pins.end()) return Response::status(0x6A88);
        Pin& pin = it->second;
        // P1 FF closes the PIN again without touching its tries, and works on a blocked PIN too.
        if (c.p1 == 0xFF) {
            pin.verified = false;
            return Response::status(0x9000);
        }
        if (c.p1 != 0x00) return Response::status(0x6A86);
        // Without data the command is a query: it reports whether the PIN is open or how many
        // tries are left, and costs no try.
        if (c.data.empty()) {
            if (pin.tries == 0) return Response::status(0x6983);
            return Response::status(pin.verified ? 0x9000 : triesWord(pin));
        }
        // Tested before the comparison, so the right value cannot reopen a blocked PIN.
        if (pin.tries == 0) return Response::status(0x6983);
        if (c.data != pin.value) return wrong(pin);
        pin.tries = pin.maxTries;
        pin.verified = true;
        return Response::status(0x9000);
    }

    // The data is the old value followed directly by the new one, with no separator. The stored
    // length marks the split: with a 4-byte PIN, 10 bytes of data mean 4 old and 6 new. Success
    // refills the tries and leaves the PIN open.
    Response changeReferenceData(const Command& c)
    {
        const auto it = pins.find(static_cast<uint8_t>(c.p2 & 0x9F));
        if (it == pins.end()) return Response::status(0x6A88);
        Pin& pin = it->second;
        if (c.p1 != 0x00) return Response::status(0x6A86);
        if (pin.tries == 0) return Response::status(0x6983);
        const size_t n = pin.value.size();
        // Requires at least one byte of new value, and guarantees that the comparison below has
        // enough bytes to read. It costs no try.
        if (c.data.size() <= n) return Response::status(0x6700);
        if (!std::equal(pin.value.begin(), pin.value.end(), c.data.begin())) return wrong(pin);
        pin.value.assign(c.data.begin() + static_cast<std::ptrdiff_t>(n), c.data.end());
        pin.tries = pin.maxTries;
        pin.verified = true;
        return Response::status(0x9000);
    }

    // Unblocks a PIN in one of three ways. P1 00 carries the unblocking code and the new value
    // together; P1 02 carries only a new value and P1 03 nothing, both relying on an earlier
    // VERIFY of the unblocking code or on administrator authentication. Each ends with full tries
    // and the PIN closed, so the holder still has to verify it.
    Response resetRetryCounter(const Command& c)
    {
        const auto it = pins.find(static_cast<uint8_t>(c.p2 & 0x9F));
        if (it == pins.end()) return Response::status(0x6A88);
        Pin& pin = it->second;
        const auto unblocker = pins.find(pin.unblockedBy);
        if (c.p1 == 0x00) {
            // Unblocking code followed by the new PIN.
            if (unblocker == pins.end()) return Response::status(0x6985);
            Pin& puk = unblocker->second;
            const size_t n = puk.value.size();
            if (puk.tries == 0) return Response::status(0x6983);
            if (c.data.size() <= n) return Response::status(0x6700);
            // The failure is charged to the unblocking code, so 63Cx here counts its tries and not
            // those of the PIN being unblocked.
            if (!std::equal(puk.value.begin(), puk.value.end(), c.data.begin())) return wrong(puk);
            puk.tries = puk.maxTries;
            pin.value.assign(c.data.begin() + static_cast<std::ptrdiff_t>(n), c.data.end());
        } else if (c.p1 == 0x02 || c.p1 == 0x03) {
            // The unblocking code must have been verified in this session.
            const bool allowed = (unblocker != pins.end() && unblocker->second.verified) || adminAuthenticated;
            if (!allowed) return Response::status(0x6982);
            if (c.p1 == 0x02) {
                if (c.data.empty()) return Response::status(0x6700);
                pin.value = c.data;
            }
        } else {
            return Response::status(0x6A86);
        }
        pin.tries = pin.maxTries;
        pin.verified = false;
        return Response::status(0x9000);
    }

    Response getChallenge(const Command& c)
    {
        // With no expected length the challenge is 8 bytes, which suits the triple DES key. The
        // AES path needs at least 16, so its caller must ask for them.
        const size_t n = c.ne == 0 ? 8 : std::min<size_t>(c.ne, 256);
        challenge.assign(n, 0);
        RAND_bytes(challenge.data(), static_cast<int>(n));
        return Response{challenge, 0x9000};
    }

    Response externalAuthenticateDes3(const Command& c)
    {
        // Room for the 8-byte input plus one block, the most an encrypting update can write. With
        // padding off, the final call adds nothing.
        unsigned char expected[16];
        int n = 0, tail = 0;
        const CipherCtx ctx(EVP_CIPHER_CTX_new());
        const bool ok = challenge.size() == 8 && ctx &&
                        EVP_EncryptInit_ex(ctx.get(), EVP_des_ede3_ecb(), nullptr, adminDes3Key.data(), nullptr) == 1 &&
                        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
                        EVP_EncryptUpdate(ctx.get(), expected, &n, challenge.data(), 8) == 1 &&
                        EVP_EncryptFinal_ex(ctx.get(), expected + n, &tail) == 1;
        // Dropped before the outcome is known, so a wrong answer also uses up the challenge.
        challenge.clear();
        if (!ok) return Response::status(0x6985);
        if (c.data.size() != 8 || !std::equal(c.data.begin(), c.data.end(), expected)) {
            adminAuthenticated = false;
            return Response::status(0x6300);
        }
        adminAuthenticated = true;
        return Response::status(0x9000);
    }

    Response externalAuthenticate(const Command& c)
    {
        // The triple DES path is taken only after an MSE has named that key; otherwise the AES key
        // is used.
        if (adminDes3Selected && adminDes3Key.size() == 24) return externalAuthenticateDes3(c);
        // Only the first 16 bytes of the challenge are encrypted, so a longer one is accepted and
        // its tail ignored. Refusing here leaves the challenge in place.
        if (adminKey.size() != 16 || challenge.size() < 16) return Response::status(0x6985);
        unsigned char expected[32];
        int n = 0, tail = 0;
        const CipherCtx ctx(EVP_CIPHER_CTX_new());
        if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, adminKey.data(), nullptr) != 1 ||
            EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
            EVP_EncryptUpdate(ctx.get(), expected, &n, challenge.data(), 16) != 1 ||
            EVP_EncryptFinal_ex(ctx.get(), expected + n, &tail) != 1) {
            challenge.clear();
            return Response::status(0x6F00);
        }
        challenge.clear();
        // The terminal must send the whole encrypted block. A wrong one also withdraws an
        // authentication gained earlier.
        if (c.data.size() != 16 || !std::equal(c.data.begin(), c.data.end(), expected)) {
            adminAuthenticated = false;
            return Response::status(0x6300);
        }
        adminAuthenticated = true;
        return Response::status(0x9000);
    }

    /// The IAS-ECC form of a PIN's state: GET DATA 3F FF of 4D 08 70 06 BF 81 id 02 A0 80 answers the PIN's
    /// security data object with its try limit and tries left (the PIN of reference id, local or global).
    std::optional<Response> pinObject(const Command& c) const
    {
        const ByteVector& d = c.data;
        // An empty result means the command is not of this form and getData goes on with its
        // ordinary lookup. Once the form is recognised by 10 bytes starting with 4D, a mismatch
        // further on is an error instead.
        if (c.ins != 0xCB || c.p1 != 0x3F || c.p2 != 0xFF || d.size() != 10 || d[0] != 0x4D) return std::nullopt;
        if (d[1] != 0x08 || d[2] != 0x70 || d[3] != 0x06 || d[4] != 0xBF || d[5] != 0x81 || d[7] != 0x02 ||
            d[8] != 0xA0 || d[9] != 0x80)
            return Response::status(0x6A80);
        // The PIN with the 0x80 bit is tried first, then the bare reference: id 01 finds 81 if it
        // exists and 01 otherwise.
        auto it = pins.find(static_cast<uint8_t>(d[6] | 0x80));
        if (it == pins.end()) it = pins.find(d[6]);
        if (it == pins.end()) return Response::status(0x6A88);
        const Pin& pin = it->second;
        // The lengths are written out by hand: 0x18 covers the 24 bytes after it, 0x14 the 20 from
        // A0 on, and 0x12 the 18 inside A0. They hold because both counters take one byte each;
        // adding or widening a field means changing all three.
        const ByteVector answer{0x70,
                                0x18,
                                0xBF,
                                0x81,
                                d[6],
                                0x14,
                                0xA0,
                                0x12,
                                0x9A,
                                0x01,
                                static_cast<uint8_t>(pin.maxTries),
                                0x9B,
                                0x01,
                                static_cast<uint8_t>(pin.tries),
                                0x80,
                                0x02,
                                0x00,
                                0x08,
                                0xA1,
                                0x06,
                                0x8C,
                                0x01,
                                0x00,
                                0x9C,
                                0x01,
                                0x00};
        return Response{answer, 0x9000};
    }

    // CA carries the tag in P1 P2, CB in a 5C list in the data. One-byte tags are stored with a
    // zero high byte, so CA with 00 C4 and CB with 5C 01 C4 reach the same object.
    Response getData(const Command& c)
    {
        if (auto pin = pinObject(c)) return *pin;
        uint16_t tag = static_cast<uint16_t>((c.p1 << 8) | c.p2);
        if (c.ins == 0xCB) {
            // 5C L tag
            if (c.data.size() < 3 || c.data[0] != 0x5C || c.data[1] + 2u != c.data.size() || c.data[1] > 2)
                return Response::status(0x6A80);
            tag = c.data[1] == 1 ? c.data[2] : static_cast<uint16_t>((c.data[2] << 8) | c.data[3]);
        }
        const auto it = dataObjects.find(tag);
        if (it == dataObjects.end()) return Response::status(0x6A88);
        return Response{it->second, 0x9000};
    }

    Response putData(const Command& c)
    {
        if (c.ins == 0xDA) {
            dataObjects[static_cast<uint16_t>((c.p1 << 8) | c.p2)] = c.data;
            return Response::status(0x9000);
        }
        // DB 3F FF: 5C L tag 53 L value
        const ByteVector& d = c.data;
        // The last test makes sure that the 53 tag and its length byte exist before they are read
        // below.
        if (d.size() < 5 || d[0] != 0x5C || d[1] < 1 || d[1] > 2 || d.size() < 2u + d[1] + 2u)
            return Response::status(0x6A80);
        const uint16_t tag = d[1] == 1 ? d[2] : static_cast<uint16_t>((d[2] << 8) | d[3]);
        const size_t at = 2u + d[1];
        // Only the one-byte length form is taken, so a value holds at most 127 bytes by this
        // route. For 5C 02 5F 50 53 03 and three value bytes, at is 4 and 4 + 2 + 3 equals the 9
        // bytes sent.
        if (d[at] != 0x53 || d[at + 1] > 0x7F || at + 2u + d[at + 1] != d.size()) return Response::status(0x6A80);
        dataObjects[tag] = ByteVector(d.begin() + static_cast<std::ptrdiff_t>(at + 2), d.end());
        return Response::status(0x9000);
    }

    // Collects the choices in a local copy and stores it only once the key is found, so a refused
    // command leaves the earlier environment in force. Whether the algorithm suits the key is not
    // decided here but by the operation that uses it.
    Response manageSecurityEnvironment(const Command& c)
    {
        if (c.p1 != 0x41 && c.p1 != 0x81) return Response::status(0x6A86);
        Environment e;
        e.p2 = c.p2;
        uint8_t authReference = 0;
        size_t i = 0;
        while (i + 2 <= c.data.size()) {
            const uint8_t tag = c.data[i];
            const size_t len = c.data[i + 1];
            if (i + 2 + len > c.data.size()) return Response::status(0x6A80);
            const uint8_t* v = c.data.data() + i + 2;
            if (tag == 0x80) {
                e.algorithm = 0;
                // Reads up to four bytes, most significant first: FF 20 08 00 becomes 0xFF200800,
                // while the single byte 02 stays 0x02. The operations compare against these
                // numbers.
                for (size_t k = 0; k < len && k < 4; ++k) e.algorithm = (e.algorithm << 8) | v[k];
            } else if (tag == 0x84 && len == 1) {
                e.keyRef = v[0];
            } else if (tag == 0x83 && len == 1) {
                authReference = v[0];
            }
            // Tags not handled above are skipped by their length and cause no error.
            i += 2 + len;
        }
        // A lone byte left at the end, a tag without its length, makes the data malformed.
        if (i != c.data.size()) return Response::status(0x6A80);
        // A well-formed command drops the earlier choice of the triple DES key, so naming another
        // key sends EXTERNAL AUTHENTICATE back to AES.
        adminDes3Selected = false;
        // The reference may arrive under tag 83 or 84, the one not sent being 0. This branch
        // returns before env is assigned, so the key chosen for signing or deciphering stays
        // selected.
        if (c.p2 == 0xA4 && !adminDes3Key.empty() && (authReference | e.keyRef) == adminDes3Ref && adminDes3Ref) {
            adminDes3Selected = true;
            return Response::status(0x9000);
        }
        if (keys.find(e.keyRef) == keys.end()) return Response::status(0x6A88);
        env = e;
        return Response::status(0x9000);
    }

    /// The environment's key when its PIN is verified; the status word otherwise.
    EVP_PKEY* usableKey(uint16_t& sw)
    {
        const auto it = keys.find(env.keyRef);
        if (it == keys.end()) {
            sw = 0x6A88;
            return nullptr;
        }
        const auto pin = pins.find(it->second.pin);
        // The PIN is looked up at each use, so closing it, or a failed try, takes the key away at
        // once. A key naming a PIN that does not exist is refused with 6982.
        if (it->second.pin != 0 && (pin == pins.end() || !pin->second.verified)) {
            sw = 0x6982;
            return nullptr;
        }
        return it->second.pkey.get();
    }

    /// A PSS signature of a hash (FF1x0200 by PSO, FF2x0300 by INTERNAL AUTHENTICATE), the salt as long as the
    /// hash; null when the reference is not one of these.
    static std::optional<Response> signPss(EVP_PKEY* key, uint32_t algorithm, uint32_t form, const ByteVector& hash)
    {
        // The mask clears the digest digit x: 0xFF140200 becomes 0xFF100200 and matches the PSO
        // form. An empty result lets the caller choose its own refusal.
        if ((algorithm & 0xFFF0FFFF) != form || !digestOfReference(algorithm)) return std::nullopt;
        // The card receives a finished hash, so its length must be that of the digest named by the
        // reference.
        if (hash.size() != static_cast<size_t>(EVP_MD_get_size(digestOfReference(algorithm))))
            return Response::status(0x6A80);
        return sign(key, hash, digestOfReference(algorithm), RSA_PKCS1_PSS_PADDING);
    }

    // Derives the raw shared secret between the card's key and the terminal's public point. The
    // point is first made into a key on the card key's own curve, so one that does not fit that
    // curve is refused with 6A80.
    static Response ecdh(EVP_PKEY* key, const ByteVector& point)
    {
        char group[80] = {0};
        size_t len = 0;
        if (!EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len))
            return Response::status(0x6F00);
        // A length of 0 tells OpenSSL to measure the string itself. The array must end with the
        // construct_end entry, which stops the reading.
        OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
                               OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY,
                                                                 const_cast<uint8_t*>(point.data()), point.size()),
                               OSSL_PARAM_construct_end()};
        PkeyCtx fromData(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
        EVP_PKEY* peerRaw = nullptr;
        if (!fromData || EVP_PKEY_fromdata_init(fromData.get()) <= 0 ||
            EVP_PKEY_fromdata(fromData.get(), &peerRaw, EVP_PKEY_PUBLIC_KEY, params) <= 0)
            return Response::status(0x6A80);
        Pkey peer(peerRaw);
        PkeyCtx ctx(EVP_PKEY_CTX_new(key, nullptr));
        size_t n = 0;
        // The derive call with a null buffer only reports the size needed; the second one writes
        // the secret and sets n to its true length.
        if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) <= 0 ||
            EVP_PKEY_derive(ctx.get(), nullptr, &n) <= 0)
            return Response::status(0x6A80);
        ByteVector secret(n);
        if (EVP_PKEY_derive(ctx.get(), secret.data(), &n) <= 0) return Response::status(0x6A80);
        secret.resize(n);
        return Response{secret, 0x9000};
    }

    Response internalAuthenticate(const Command& c)
    {
        uint16_t sw = 0;
        EVP_PKEY* key = usableKey(sw);
        if (!key) return Response::status(sw);
        // The cryptogram comes here without a padding indicator, unlike in PERFORM SECURITY
        // OPERATION, where the first byte is stripped.
        if (env.p2 == 0xB8 && env.algorithm == 0x1A && isRsa(key)) return rsaDecipher(key, c.data, RsaPadding::Pkcs1);
        if (env.p2 == 0xA4 && env.algorithm == 0x02 && isRsa(key)) return sign(key, c.data, nullptr, RSA_PKCS1_PADDING);
        if (env.p2 == 0xA4 && isRsa(key))
            if (auto pss = signPss(key, env.algorithm, 0xFF200300, c.data)) return *pss;
        if (env.p2 == 0xA4 && env.algorithm == 0xFF200800 && !isRsa(key)) return signEc(key, c.data);
        return Response::status(0x6985);
    }

    Response performSecurityOperation(const Command& c)
    {
        uint16_t sw = 0;
        const uint16_t p1p2 = static_cast<uint16_t>((c.p1 << 8) | c.p2);
        // 9E 9A asks for a signature and 80 86 for a decipherment; the key check below is common
        // to both.
        if (p1p2 != 0x9E9A && p1p2 != 0x8086) return Response::status(0x6A86);
        EVP_PKEY* key = usableKey(sw);
        if (!key) return Response::status(sw);
        if (p1p2 == 0x9E9A) {
            if (env.p2 != 0xB6) return Response::status(0x6985);
            if (isRsa(key)) {
                // The hash must have the digest's length. A 32-byte hash under 0x12 matches no
                // case here, is no PSS reference either, and ends in 6A80.
                if (env.algorithm == 0x12 && c.data.size() == 20)
                    return sign(key, c.data, EVP_sha1(), RSA_PKCS1_PADDING);
                if (env.algorithm == 0x42 && c.data.size() == 32)
                    return sign(key, c.data, EVP_sha256(), RSA_PKCS1_PADDING);
                if (env.algorithm == 0x02) return sign(key, c.data, nullptr, RSA_PKCS1_PADDING);
                if (auto pss = signPss(key, env.algorithm, 0xFF100200, c.data)) return *pss;
                return Response::status(0x6A80);
            }
            // Accepts FF1x whatever the digest digit: 0xFF150800 gives FF and, after the mask, 10.
            // The digit is not passed on to signEc.
            if ((env.algorithm >> 24) == 0xFF && ((env.algorithm >> 16) & 0xF0) == 0x10) return signEc(key, c.data);
            return Response::status(0x6985);
        }
        // Decipher: the first byte is the padding indicator, 00, or 81 for an RSA cryptogram as IAS-ECC sends it.
        if (env.p2 != 0xB8 || c.data.empty() || (c.data[0] != 0x00 && c.data[0] != 0x81))
            return Response::status(0x6A80);
        const ByteVector body(c.data.begin() + 1, c.data.end());
        // Key agreement also comes in as a decipherment, the body being the other side's public
        // point. Indicator 81 is accepted for RSA only.
        if (env.algorithm == 0xFF300400 && !isRsa(key) && c.data[0] == 0x00) return ecdh(key, body);
        if (env.algorithm == 0x1A && isRsa(key)) return rsaDecipher(key, body, RsaPadding::Pkcs1);
        if (env.algorithm == 0x0A && isRsa(key)) return rsaDecipher(key, body, RsaPadding::None);
        // OAEP: 2A with SHA-1, FF3x0200 with the digest x.
        if (env.algorithm == 0x2A && isRsa(key)) return rsaDecipher(key, body, RsaPadding::Oaep, EVP_sha1());
        if ((env.algorithm & 0xFFF0FFFF) == 0xFF300200 && digestOfReference(env.algorithm) && isRsa(key))
            return rsaDecipher(key, body, RsaPadding::Oaep, digestOfReference(env.algorithm));
        return Response::status(0x6985);
    }
};

// Reads a reference of exactly one byte. On failure out is left as it was, so an optional member
// that is absent keeps its default of 0.
bool refOf(const nlohmann::json& entry, const char* name, uint8_t& out)
{
    ByteVector b;
    const auto it = entry.find(name);
    if (it == entry.end() || !it->is_string() || !hex(it->get<std::string>(), b) || b.size() != 1) return false;
    out = b[0];
    return true;
}

}  // namespace

// Fills the shared state from the scenario and registers the commands last, so a bad entry returns
// with none of them installed. A scenario that is not a JSON object still gets the commands, with
// no PINs, keys or objects behind them.
bool installSecurityFromScenario(const std::string& scenarioText, SimCard& card, std::string& error)
{
    auto security = std::make_shared<Security>();
    const nlohmann::json root = nlohmann::json::parse(scenarioText, nullptr, false);
    if (root.is_object()) {
        if (const auto pins = root.find("pins"); pins != root.end() && pins->is_array()) {
            for (const auto& p : *pins) {
                Pin pin;
                uint8_t ref = 0;
                if (!p.is_object() || !refOf(p, "ref", ref) || !hex(textOf(p, "value"), pin.value) ||
                    pin.value.empty()) {
                    error = "bad pin entry";
                    return false;
                }
                if (p.contains("tries") && p["tries"].is_number_unsigned())
                    pin.maxTries = pin.tries = std::min(15, p["tries"].get<int>());
                if (p.contains("unblockedBy")) refOf(p, "unblockedBy", pin.unblockedBy);
                // A repeated reference replaces the earlier entry.
                security->pins[ref] = pin;
            }
        }
        if (const auto keys = root.find("keys"); keys != root.end() && keys->is_array()) {
            for (const auto& k : *keys) {
                uint8_t ref = 0;
                const std::string pem = textOf(k, "pem");
                if (!k.is_object() || !refOf(k, "ref", ref) || pem.empty()) {
                    error = "bad key entry";
                    return false;
                }
                // The member is a file path and not the key text; a relative one is resolved
                // against the process's working directory.
                FILE* f = std::fopen(pem.c_str(), "rb");
                EVP_PKEY* pkey = f ? PEM_read_PrivateKey(f, nullptr, nullptr, nullptr) : nullptr;
                if (f) std::fclose(f);
                if (!pkey) {
                    error = "cannot read key " + pem;
                    return false;
                }
                Key key;
                key.pkey.reset(pkey);
                refOf(k, "pin", key.pin);
                security->keys[ref] = std::move(key);
            }
        }
        if (const auto dos = root.find("dataObjects"); dos != root.end() && dos->is_array()) {
            for (const auto& d : *dos) {
                ByteVector tag, value;
                if (!d.is_object() || !hex(textOf(d, "tag"), tag) || tag.empty() || tag.size() > 2 ||
                    !hex(textOf(d, "value"), value)) {
                    error = "bad data object entry";
                    return false;
                }
                security->dataObjects[tag.size() == 1 ? tag[0] : static_cast<uint16_t>((tag[0] << 8) | tag[1])] = value;
            }
        }
        if (const auto admin = root.find("adminKey");
            admin != root.end() && admin->is_object() && admin->contains("des3")) {
            if (!hex(textOf(*admin, "des3"), security->adminDes3Key) || security->adminDes3Key.size() != 24 ||
                !refOf(*admin, "ref", security->adminDes3Ref)) {
                error = "bad admin key";
                return false;
            }
        } else if (admin != root.end() && admin->is_object()) {
            if (!hex(textOf(*admin, "aes"), security->adminKey) || security->adminKey.size() != 16) {
                error = "bad admin key";
                return false;
            }
        }
    }
    auto on = [&](uint8_t ins, Response (Security::*method)(const Command&)) {
        // Each handler holds its own shared pointer to the state, which therefore lives as long as
        // any handler does, after this function has returned.
        card.registerCommand(ins, [security, method](SimCard&, const Command& c) { return (*security.*method)(c); });
    };
    on(0x20, &Security::verify);
    on(0x24, &Security::changeReferenceData);
    on(0x2C, &Security::resetRetryCounter);
    on(0x84, &Security::getChallenge);
    on(0x82, &Security::externalAuthenticate);
    on(0xCA, &Security::getData);
    on(0xCB, &Security::getData);
    on(0xDA, &Security::putData);
    on(0xDB, &Security::putData);
    on(0x22, &Security::manageSecurityEnvironment);
    on(0x88, &Security::internalAuthenticate);
    on(0x2A, &Security::performSecurityOperation);
    card.onReset([security]() { security->reset(); });
    return true;
}

}  // namespace tessel::cardsim
