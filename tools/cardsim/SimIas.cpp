// The simulated card's IAS-ECC application and its Kalm variant.
#include "tools/cardsim/SimIas.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>

#include "tools/cardsim/SimHelpers.h"
#include "tools/cardsim/SimKeyOperations.h"

namespace tessel::cardsim {

namespace {

using namespace sim;

// ---- BER-TLV

void appendLength(ByteVector& out, size_t n, bool longForm)
{
    // Lengths below 80 take one byte unless the long form is asked for: 5 gives 05, or 81 05 with
    // longForm, 200 gives 81 C8 and 256 gives 82 01 00. The widest form holds two bytes, so a
    // value must stay below 65536.
    if (n < 0x80 && !longForm) {
        out.push_back(static_cast<uint8_t>(n));
    } else if (n < 0x100) {
        out.insert(out.end(), {0x81, static_cast<uint8_t>(n)});
    } else {
        out.insert(out.end(), {0x82, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
    }
}

// The length is written before the value, so nested templates are built from the inside out: a
// caller fills the inner vector first and then passes it here as the value of the next level. The
// tag is given as raw bytes, which lets tags of one, two and three bytes share this code.
void appendTlv(ByteVector& out, const ByteVector& tag, const ByteVector& value, bool longForm = false)
{
    out.insert(out.end(), tag.begin(), tag.end());
    appendLength(out, value.size(), longForm);
    out.insert(out.end(), value.begin(), value.end());
}

// One data object as splitTlvs finds it. The tag keeps its raw bytes, so it can be compared with a
// literal such as 7F 49, and the value is a copy that does not depend on the buffer it was read
// from.
struct Tlv
{
    ByteVector tag;
    ByteVector value;
};

/// Splits a sequence of TLVs; false when a tag or length is malformed or runs past the data.
bool splitTlvs(const uint8_t* p, size_t n, std::vector<Tlv>& out)
{
    // One level is split here; callers run it again on a value to go deeper. Empty input succeeds
    // with no objects, which is why callers that need exactly one check the count. After a
    // failure, out may still hold the objects read before the malformed one.
    size_t i = 0;
    while (i < n) {
        Tlv t;
        t.tag.push_back(p[i++]);
        // Five set low bits announce further tag bytes, which go on while the top bit is set. 7F
        // 49 ends at 49, while in BF 90 01 the 90 carries the top bit, so 01 belongs to the tag
        // too. This is how a key object's identifier ends up as the third tag byte.
        if ((t.tag[0] & 0x1F) == 0x1F) {
            do {
                if (i >= n) return false;
                t.tag.push_back(p[i]);
            } while (p[i++] & 0x80);
        }
        if (i >= n) return false;
        size_t len = p[i++];
        if (len == 0x81 || len == 0x82) {
            const size_t k = len - 0x80;
            // The length bytes are checked against the end before they are read. With at most two
            // of them the length stays within 65535: 82 01 00 gives 0100, that is 256.
            if (i + k > n) return false;
            len = 0;
            for (size_t j = 0; j < k; ++j) len = (len << 8) | p[i++];
        } else if (len > 0x80) {
            return false;
        }
        if (i + len > n) return false;
        t.value.assign(p + i, p + i + len);
        i += len;
        out.push_back(std::move(t));
    }
    return true;
}

bool splitTlvs(const ByteVector& v, std::vector<Tlv>& out)
{
    return splitTlvs(v.data(), v.size(), out);
}

// The result is big-endian and of minimal length: leading zeros are dropped and zero gives an
// empty vector. A curve coefficient of zero, as secp256k1 has for a, is therefore written as a
// data object without content.
ByteVector bnBytes(const BIGNUM* bn)
{
    ByteVector out(static_cast<size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, out.data());
    return out;
}

// Reads the bytes as an unsigned big-endian number. Leading zeros do not matter and an empty
// vector gives zero. The returned holder clears the number when it is freed, which suits the
// private parts passed through here.
Bn toBn(const ByteVector& v)
{
    return Bn(BN_bin2bn(v.data(), static_cast<int>(v.size()), nullptr));
}

// ---- keys

/// What PUT DATA has delivered so far of a key that is being imported.
struct Import
{
    std::map<uint8_t, ByteVector> privateParts;  // tag -> value of 7F48
    std::map<uint8_t, ByteVector> publicParts;   // tag -> value of 7F49
};

// What the last accepted MSE SET chose. P1 and P2 are kept because the operations check them: a
// signature wants template B6, deciphering B8 and authentication A4, and the Kalm AES commands
// also tell 81 from 41.
struct Environment
{
    uint8_t p1 = 0, p2 = 0;
    // The value of tag 80 read as a big-endian number of up to four bytes, so 02 and FF 20 08 00
    // become 0x02 and 0xFF200800. It stays 0 when the command names no algorithm.
    uint32_t algorithm = 0;
    uint8_t keyRef = 0;
    ByteVector iv;
};

// The state of the application together with its command handlers. Keys arrive from the scenario,
// from generation or from PUT DATA; MSE SET records in env which one to use, and the operations
// look it up at the time they run. The registered handlers share one instance, so a change made by
// one command is seen by the next.
class Ias
{
public:
    // Switches on the AES operations, PSS signatures, the biometric commands and data object 7F61.
    // It is taken from the ATR when the scenario is read.
    bool kalm = false;
    // Whether the card answers the probe for extended lengths (data object C3): without, commands carry at most
    // 255 bytes, so that a file is written in pieces.
    bool extendedLength = true;
    std::map<uint8_t, Pkey> keys;  // by SDO identifier, private and public part together
    std::map<uint8_t, Import> imports;
    std::map<uint8_t, uint16_t> keySizes;  // from the DOCP of a private key
    // Kept apart from the key pairs, so the same identifier can name an AES key and a key pair at
    // once. MSE SET picks this map when the reference comes under tag 83 and the algorithm is FF.
    std::map<uint8_t, ByteVector> symmetricKeys;
    struct PinInfo
    {
        uint8_t limit = 3, tries = 3;
    };
    // Looked up by the whole reference byte, without the masking that idOf applies to key
    // identifiers. The counts are what getSdo reports; the handlers of this class do not count
    // them down.
    std::map<uint8_t, PinInfo> pins;
    struct Biometric
    {
        ByteVector reference;  // the biometric data template a sample must match
        uint8_t limit = 5, tries = 5;
    };
    std::map<uint8_t, Biometric> biometrics;  // by reference byte (P2 of VERIFY)
    // The complete object including its tag 7F61 and its length, since GET DATA sends it back
    // exactly as it was put.
    ByteVector biometricGroup;
    Environment env;
    // Set while the security environment names a key of the card's own security commands (a key of the scenario's
    // "keys", bound to its PIN): the operations then go to them, as the key SDOs this application made come here.
    bool environmentElsewhere = false;
    // The handlers found on the card at installation. Requests this application does not answer
    // are passed on to them; either may be empty and is tested before the call.
    SimCard::Handler previousGetData, previousPutData;

    // Keeps the low five bits, so identifiers run from 0 to 31 and references that differ in the
    // upper three bits name the same key: 01 and 81 both give 1.
    static uint8_t idOf(uint8_t reference) { return reference & 0x1F; }

    // ---- security environment and operations

    Response manageSecurityEnvironment(const Command& c)
    {
        if (c.p1 != 0x41 && c.p1 != 0x81) return Response::status(0x6A86);
        std::vector<Tlv> items;
        if (!splitTlvs(c.data, items)) return Response::status(0x6A80);
        // The new environment is gathered in a local copy and stored at the end. A command that is
        // refused half way, or that names an unknown key, leaves the previous environment in
        // force.
        Environment e;
        e.p1 = c.p1;
        e.p2 = c.p2;
        bool symmetric = false;
        for (const Tlv& t : items) {
            if (t.tag.size() != 1) return Response::status(0x6A80);
            if (t.tag[0] == 0x80) {
                // Builds the number byte by byte: FF, 20, 08, 00 becomes 0xFF200800. Bytes after
                // the fourth are ignored.
                for (size_t k = 0; k < t.value.size() && k < 4; ++k) e.algorithm = (e.algorithm << 8) | t.value[k];
            } else if ((t.tag[0] == 0x84 || t.tag[0] == 0x83) && t.value.size() == 1) {
                // The tag of the reference matters as well as its value: 83 makes the key a
                // candidate for the AES map, 84 does not. If several references are sent, the last
                // one counts.
                e.keyRef = t.value[0];
                symmetric = t.tag[0] == 0x83;
            } else if (t.tag[0] == 0x87) {
                e.iv = t.value;
            } else {
                return Response::status(0x6A80);
            }
        }
        // This form is stored without looking for the key, so an unknown reference is accepted at
        // this point. The operation that later uses the environment finds out through key() and
        // answers 6A88.
        if (c.p2 == 0xA4 && c.p1 == 0x81) {
            env = e;  // before GET CHALLENGE
            return Response::status(0x9000);
        }
        // Algorithm FF under tag 83 is looked up among the AES keys, every other combination among
        // the key pairs. holdsKeyOf must make the same choice, or the MSE SET handler would send
        // the command to the wrong side.
        const bool known = symmetric && e.algorithm == 0xFF ? symmetricKeys.count(idOf(e.keyRef)) != 0
                                                            : keys.count(idOf(e.keyRef)) != 0;
        if (!known) return Response::status(0x6A88);
        env = e;
        return Response::status(0x9000);
    }

    /// True when the key an MSE SET names is one of this application's own (key SDOs made or imported here).
    bool holdsKeyOf(const Command& c) const
    {
        // Reads the command as manageSecurityEnvironment does but changes nothing, so the MSE SET
        // handler can ask before deciding who gets the command. Malformed data or a missing
        // reference counts as a key not held here.
        std::vector<Tlv> items;
        if (!splitTlvs(c.data, items)) return false;
        uint32_t algorithm = 0;
        int reference = -1;
        bool symmetric = false;
        for (const Tlv& t : items) {
            if (t.tag == ByteVector{0x80})
                for (size_t k = 0; k < t.value.size() && k < 4; ++k) algorithm = (algorithm << 8) | t.value[k];
            if ((t.tag == ByteVector{0x84} || t.tag == ByteVector{0x83}) && t.value.size() == 1) {
                reference = t.value[0];
                symmetric = t.tag[0] == 0x83;
            }
        }
        if (reference < 0) return false;
        const uint8_t id = idOf(static_cast<uint8_t>(reference));
        return symmetric && algorithm == 0xFF ? symmetricKeys.count(id) != 0 : keys.count(id) != 0;
    }

    // Looks the key up again for each operation, so a key erased or replaced after MSE SET is
    // noticed. The pointer is borrowed from the map and must not be freed or kept beyond the
    // current command.
    EVP_PKEY* key() const
    {
        const auto it = keys.find(idOf(env.keyRef));
        return it == keys.end() ? nullptr : it->second.get();
    }

    Response aes(bool encrypt, const ByteVector& data) const
    {
        const auto it = symmetricKeys.find(idOf(env.keyRef));
        if (it == symmetricKeys.end()) return Response::status(0x6A88);
        const ByteVector& k = it->second;
        // The length of the stored key chooses the cipher. PUT DATA stores the key value without
        // checking its length, so a length other than 16, 24 or 32 is refused here with 6A80.
        // Empty data and data that is not whole blocks get the same answer, because no padding is
        // added.
        const EVP_CIPHER* cipher = k.size() == 16   ? EVP_aes_128_cbc()
                                   : k.size() == 24 ? EVP_aes_192_cbc()
                                   : k.size() == 32 ? EVP_aes_256_cbc()
                                                    : nullptr;
        if (!cipher || data.empty() || data.size() % 16) return Response::status(0x6A80);
        // An environment without tag 87 gives an IV of sixteen zero bytes. A shorter IV is filled
        // up with zeros and a longer one is cut, so OpenSSL can read its sixteen bytes in each
        // case.
        ByteVector iv = env.iv;
        iv.resize(16, 0);
        // One spare block is kept for the final step. With padding turned off the answer is as
        // long as the input, so 32 bytes in give 32 bytes out.
        ByteVector out(data.size() + 16);
        int n = 0, tail = 0;
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        // The conditions run in order and stop at the first failure, a null context included.
        // Padding has to be off before the update: otherwise encryption would append a block and
        // decryption would try to strip one.
        const bool ok = ctx && EVP_CipherInit_ex(ctx, cipher, nullptr, k.data(), iv.data(), encrypt ? 1 : 0) > 0 &&
                        EVP_CIPHER_CTX_set_padding(ctx, 0) > 0 &&
                        EVP_CipherUpdate(ctx, out.data(), &n, data.data(), static_cast<int>(data.size())) > 0 &&
                        EVP_CipherFinal_ex(ctx, out.data() + n, &tail) > 0;
        EVP_CIPHER_CTX_free(ctx);
        if (!ok) return Response::status(0x6F00);
        out.resize(static_cast<size_t>(n + tail));
        return Response{out, 0x9000};
    }

    Response performSecurityOperation(const Command& c)
    {
        const uint16_t p1p2 = static_cast<uint16_t>((c.p1 << 8) | c.p2);
        // The Kalm encipher and decipher forms are handled before key() is called, because they
        // use an AES key: an identifier that has no key pair would be refused with 6A88 below. The
        // answer wraps the cryptogram in tag 87 behind the indicator byte 01, so 16 bytes of data
        // give 87 11 01 and the 16 enciphered bytes.
        if (kalm && p1p2 == 0x8480) {
            if (env.p1 != 0x81 || env.p2 != 0xB8 || env.algorithm != 0xFF) return Response::status(0x6985);
            Response r = aes(true, c.data);
            if (r.sw != 0x9000) return r;
            ByteVector value{0x01};
            value.insert(value.end(), r.data.begin(), r.data.end());
            ByteVector out;
            appendTlv(out, {0x87}, value);
            return Response{out, 0x9000};
        }
        // The reverse direction is not symmetrical to the one above: the cryptogram comes in tag
        // 84 without an indicator byte, and the plain data goes back without a template. It needs
        // an environment set with P1 41 where enciphering needs 81.
        if (kalm && p1p2 == 0x8084) {
            if (env.p1 != 0x41 || env.p2 != 0xB8 || env.algorithm != 0xFF) return Response::status(0x6985);
            std::vector<Tlv> items;
            if (!splitTlvs(c.data, items) || items.size() != 1 || items[0].tag != ByteVector{0x84})
                return Response::status(0x6A80);
            return aes(false, items[0].value);
        }
        EVP_PKEY* k = key();
        if (!k) return Response::status(0x6A88);
        if (p1p2 == 0x9E9A) {
            if (env.p2 != 0xB6) return Response::status(0x6985);
            if (isRsa(k)) {
                // The reference selects the digest handed to sign under PKCS #1 v1.5 padding; 02
                // hands over none. An unlisted value leaves the switch and is tried as PSS below.
                switch (env.algorithm) {
                    case 0x02:
                        return sign(k, c.data, nullptr, RSA_PKCS1_PADDING);
                    case 0x12:
                        return sign(k, c.data, EVP_sha1(), RSA_PKCS1_PADDING);
                    case 0x32:
                        return sign(k, c.data, EVP_sha224(), RSA_PKCS1_PADDING);
                    case 0x42:
                        return sign(k, c.data, EVP_sha256(), RSA_PKCS1_PADDING);
                    case 0x52:
                        return sign(k, c.data, EVP_sha384(), RSA_PKCS1_PADDING);
                    case 0x62:
                        return sign(k, c.data, EVP_sha512(), RSA_PKCS1_PADDING);
                    default:
                        break;
                }
                // The mask clears the four bits that tell the digest, so one comparison covers the
                // whole family: FF140200 becomes FF100200. digestOfReference must also know the
                // digest, otherwise the answer is 6A80.
                if (kalm && (env.algorithm & 0xFFF0FFFF) == 0xFF100200 && digestOfReference(env.algorithm))
                    return sign(k, c.data, digestOfReference(env.algorithm), RSA_PKCS1_PSS_PADDING);
                return Response::status(0x6A80);
            }
            // For an EC key the same four bits are masked out and not looked at further, so
            // FF100800 and FF140800 both lead to signEc with the data as sent.
            if ((env.algorithm & 0xFFF0FFFF) == 0xFF100800) return signEc(k, c.data);
            return Response::status(0x6985);
        }
        if (p1p2 == 0x8086) {
            // The cryptogram behind the padding-indicator byte 81 (chained pieces arrive joined); algorithm 1A
            // removes PKCS #1 v1.5 padding, 0A returns the whole block.
            const bool raw = env.algorithm == 0x0A;
            // Data is tested for being empty before its first byte is read. The indicator 81 is
            // then left out of the cryptogram given to rsaDecipher.
            if (env.p2 != 0xB8 || (env.algorithm != 0x1A && !raw) || !isRsa(k) || c.data.empty() || c.data[0] != 0x81)
                return Response::status(0x6A80);
            return rsaDecipher(k, ByteVector(c.data.begin() + 1, c.data.end()),
                               raw ? RsaPadding::None : RsaPadding::Pkcs1);
        }
        return Response::status(0x6A86);
    }

    Response internalAuthenticate(const Command& c)
    {
        // The environment may have been stored without a check of its key, through the template A4
        // form with P1 81, so a missing key has to be caught here.
        EVP_PKEY* k = key();
        if (!k) return Response::status(0x6A88);
        // Template A4 is required, and the algorithm has to suit the kind of key: 02 for RSA,
        // FF200800 for EC. A mismatch, such as 02 with an EC key, gives 6985.
        if (env.p2 == 0xA4 && env.algorithm == 0x02 && isRsa(k)) return sign(k, c.data, nullptr, RSA_PKCS1_PADDING);
        if (env.p2 == 0xA4 && env.algorithm == 0xFF200800 && !isRsa(k)) return signEc(k, c.data);
        return Response::status(0x6985);
    }

    // ---- key generation and import

    Response generateKeyPair(const Command& c)
    {
        const ByteVector& d = c.data;
        // The request has exactly one shape: 70 03 BF, then 90 for RSA or 92 for EC, then the key
        // reference. 70 03 BF 90 01 makes the RSA key with identifier 1.
        if (d.size() != 5 || d[0] != 0x70 || d[1] != 0x03 || d[2] != 0xBF || (d[3] != 0x90 && d[3] != 0x92))
            return Response::status(0x6A80);
        const uint8_t id = idOf(d[4]);
        EVP_PKEY* generated = nullptr;
        if (d[3] == 0x90) {
            // The size comes from the control parameters put earlier for this identifier: 0C 00
            // there gives 3072 bits. Without them, or with a size below 1024, the key gets 2048
            // bits.
            const auto size = keySizes.find(id);
            const unsigned bits = size != keySizes.end() && size->second >= 1024 ? size->second : 2048;
            generated = EVP_RSA_gen(bits);
        } else {
            // The curve is the one the key's usage parameters name (its identifier or its domain parameters, put
            // before the generation); a key whose parameters name none is made on P-256.
            const int nid = curveOfParameters(id);
            if (nid == NID_undef) return Response::status(0x6A80);
            generated = EVP_EC_gen(OBJ_nid2sn(nid));
        }
        if (!generated) return Response::status(0x6F00);
        // Replaces and frees a key already held under this identifier, whether it was RSA or EC,
        // since both kinds share the map. Usage parameters in imports are left in place, so
        // generating again uses the same curve.
        keys[id].reset(generated);
        return Response::status(0x9000);
    }

    /// The named curve of the EC key `id` as PUT DATA has given its usage parameters so far (the private key's, else
    /// the public key's): NID_X9_62_prime256v1 when neither names a curve, NID_undef when they name one that is no
    /// named curve.
    int curveOfParameters(uint8_t id)
    {
        const auto it = imports.find(id);
        if (it == imports.end()) return NID_X9_62_prime256v1;
        // The private key's parameters are asked first, and within each set an identifier (06)
        // wins over domain parameters (81). The first set that names a curve decides, even when
        // the answer is NID_undef.
        for (auto* parts : {&it->second.privateParts, &it->second.publicParts}) {
            if (parts->count(0x06)) return curveOfIdentifier((*parts)[0x06]);
            if (parts->count(0x81)) return namedCurveOf(*parts);
        }
        return NID_X9_62_prime256v1;
    }

    /// The named curve of an OBJECT IDENTIFIER's content octets; NID_undef for any other.
    static int curveOfIdentifier(const ByteVector& content)
    {
        // The content is put behind a one-byte DER length, which can express at most 127. For
        // P-256 the eight bytes 2A 86 48 CE 3D 03 01 07 become 06 08 followed by the same bytes,
        // the form OpenSSL parses.
        if (content.empty() || content.size() > 127) return NID_undef;
        ByteVector der{0x06, static_cast<uint8_t>(content.size())};
        der.insert(der.end(), content.begin(), content.end());
        const unsigned char* dp = der.data();
        ASN1_OBJECT* oid = d2i_ASN1_OBJECT(nullptr, &dp, static_cast<long>(der.size()));
        const int nid = oid ? OBJ_obj2nid(oid) : NID_undef;
        ASN1_OBJECT_free(oid);
        // An identifier known to OpenSSL need not be a curve; it may name a digest, for instance.
        // Creating the group is the test, and the group is freed again at once. The free functions
        // accept null, so the failing paths need no branches.
        EC_GROUP* group = nid != NID_undef ? EC_GROUP_new_by_curve_name(nid) : nullptr;
        const bool curve = group != nullptr;
        EC_GROUP_free(group);
        return curve ? nid : NID_undef;
    }

    /// Builds the key of an import once its parts are all there.
    void completeImport(uint8_t id)
    {
        // Runs after each PUT DATA of key components and returns quietly until the set is
        // complete, so the parts may arrive in several commands and in any order. The RSA set
        // needs the five private values and the public exponent, which comes from the public key's
        // object.
        Import& im = imports[id];
        auto& priv = im.privateParts;
        if (priv.count(0x92) && priv.count(0x93) && priv.count(0x95) && priv.count(0x96) && priv.count(0x94) &&
            im.publicParts.count(0x82)) {
            // The modulus and the private exponent are not among the delivered parts and are
            // computed: n = p * q, and d is the inverse of e modulo (p - 1)(q - 1). With p = 11, q
            // = 3 and e = 3, n is 33, the product is 20 and d is 7, since 3 * 7 = 21 leaves 1.
            Bn p = toBn(priv[0x92]), q = toBn(priv[0x93]), e = toBn(im.publicParts[0x82]);
            Bn n(BN_new()), phi(BN_new()), p1(BN_dup(p.get())), q1(BN_dup(q.get())), d(BN_new());
            BN_CTX* ctx = BN_CTX_new();
            BN_sub_word(p1.get(), 1);
            BN_sub_word(q1.get(), 1);
            BN_mul(n.get(), p.get(), q.get(), ctx);
            BN_mul(phi.get(), p1.get(), q1.get(), ctx);
            const bool inverted = BN_mod_inverse(d.get(), e.get(), phi.get(), ctx) != nullptr;
            BN_CTX_free(ctx);
            // An exponent that shares a factor with (p - 1)(q - 1) has no inverse. No key is made
            // then, but the parts stay stored and a later PUT DATA can replace them.
            if (!inverted) return;
            Bn dp = toBn(priv[0x95]), dq = toBn(priv[0x96]), qinv = toBn(priv[0x94]);
            // The builder keeps pointers to the numbers and copies them when the parameters are
            // made inside fromData. The holders above must therefore stay alive until that call
            // returns.
            OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
            OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n.get());
            OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e.get());
            OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_D, d.get());
            OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_FACTOR1, p.get());
            OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_FACTOR2, q.get());
            OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_EXPONENT1, dp.get());
            OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_EXPONENT2, dq.get());
            OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, qinv.get());
            fromData("RSA", bld, id);
            return;
        }
        // An EC import needs a curve, named by 06 or by domain parameters, and the private scalar
        // under 90, all from the private key's object. The public key's object is not waited for.
        if ((priv.count(0x06) || priv.count(0x81)) && priv.count(0x90)) {
            const int nid = priv.count(0x06) ? curveOfIdentifier(priv[0x06]) : namedCurveOf(priv);
            EC_GROUP* group = nid != NID_undef ? EC_GROUP_new_by_curve_name(nid) : nullptr;
            if (!group) return;
            Bn scalar = toBn(priv[0x90]);
            EC_POINT* point = EC_POINT_new(group);
            // 133 bytes hold an uncompressed point on P-521: one format byte and two coordinates
            // of 66 bytes. A point that does not fit gives length 0, and no key is made.
            ByteVector pub(133);
            size_t pubLength = 0;
            // The public point is the scalar times the curve's generator. It is computed here
            // because the key pair is built from both halves while the import supplies the private
            // one.
            if (EC_POINT_mul(group, point, scalar.get(), nullptr, nullptr, nullptr) == 1)
                pubLength =
                    EC_POINT_point2oct(group, point, POINT_CONVERSION_UNCOMPRESSED, pub.data(), pub.size(), nullptr);
            EC_POINT_free(point);
            EC_GROUP_free(group);
            if (pubLength == 0) return;
            OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
            OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, OBJ_nid2sn(nid), 0);
            OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, scalar.get());
            OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pubLength);
            fromData("EC", bld, id);
        }
    }

    /// The named curve whose domain parameters the usage parameters carry (81 p, 82 a, 83 b, 84 G, 85 n, 87 h), as
    /// the IAS-ECC service writes them instead of the curve's identifier; NID_undef for any other curve.
    static int namedCurveOf(std::map<uint8_t, ByteVector>& parts)
    {
        // The five values must all be present, which also ensures that the map lookups below find
        // entries and do not insert empty ones. The cofactor is optional and taken as 1 when
        // missing.
        for (const uint8_t tag : {0x81, 0x82, 0x83, 0x84, 0x85})
            if (!parts.count(tag)) return NID_undef;
        Bn p = toBn(parts[0x81]), a = toBn(parts[0x82]), b = toBn(parts[0x83]), n = toBn(parts[0x85]);
        Bn h = toBn(parts.count(0x87) ? parts[0x87] : ByteVector{0x01});
        EC_GROUP* group = EC_GROUP_new_curve_GFp(p.get(), a.get(), b.get(), nullptr);
        int nid = NID_undef;
        if (group) {
            EC_POINT* g = EC_POINT_new(group);
            const ByteVector& gBytes = parts[0x84];
            // The comparison with OpenSSL's built-in curves comes last, because it needs the
            // generator, the order and the cofactor in the group. A generator that is malformed or
            // does not lie on the curve stops the chain, and nid stays NID_undef.
            if (g && EC_POINT_oct2point(group, g, gBytes.data(), gBytes.size(), nullptr) == 1 &&
                EC_GROUP_set_generator(group, g, n.get(), h.get()) == 1)
                nid = EC_GROUP_check_named_curve(group, 0, nullptr);
            EC_POINT_free(g);
            EC_GROUP_free(group);
        }
        // The check reports an error as a negative number; this folds it into NID_undef, so
        // callers have a single value to test.
        return nid > 0 ? nid : NID_undef;
    }

    // Takes over the builder and frees it. On success the new key replaces the one under this
    // identifier and the collected parts are dropped, so the next import starts from nothing; on
    // failure they stay. References into imports held by completeImport are invalid after a
    // success, which is why it does nothing more after this call.
    void fromData(const char* type, OSSL_PARAM_BLD* bld, uint8_t id)
    {
        OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
        OSSL_PARAM_BLD_free(bld);
        PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
        EVP_PKEY* pkey = nullptr;
        if (params && ctx && EVP_PKEY_fromdata_init(ctx.get()) > 0 &&
            EVP_PKEY_fromdata(ctx.get(), &pkey, EVP_PKEY_KEYPAIR, params) > 0) {
            keys[id].reset(pkey);
            imports.erase(id);
        }
        OSSL_PARAM_free(params);
    }

    // ---- SDO PUT DATA and GET DATA

    Response putSdo(const ByteVector& data)
    {
        // The accepted nesting is 70 { BF cls id { body } } with exactly one object on the two
        // outer levels. The second tag byte tells the class of the object and the third its
        // identifier.
        std::vector<Tlv> outer, sdo;
        if (!splitTlvs(data, outer) || outer.size() != 1 || outer[0].tag != ByteVector{0x70} ||
            !splitTlvs(outer[0].value, sdo) || sdo.size() != 1 || sdo[0].tag.size() != 3 || sdo[0].tag[0] != 0xBF)
            return Response::status(0x6A80);
        const uint8_t cls = sdo[0].tag[1];
        const uint8_t id = idOf(sdo[0].tag[2]);
        const ByteVector& body = sdo[0].value;
        if (body.empty()) {
            // An empty body erases the key's value.
            if (cls == 0x8B || cls == 0x8A) return Response::status(symmetricKeys.erase(id) ? 0x9000 : 0x6A88);
            // Both halves of a key pair live in one entry. Erasing the private object (90, 92)
            // removes the entry, while erasing the public one (A0, A2) just reports whether it
            // exists. A public erase sent after the private one therefore gets 6A88.
            if (cls == 0x90 || cls == 0x92) return Response::status(keys.erase(id) ? 0x9000 : 0x6A88);
            if (cls == 0xA0 || cls == 0xA2) return Response::status(keys.count(id) ? 0x9000 : 0x6A88);
            return Response::status(0x6A80);
        }
        std::vector<Tlv> parts;
        if (!splitTlvs(body, parts) || parts.size() != 1) return Response::status(0x6A80);
        const Tlv& part = parts[0];
        if (part.tag == ByteVector{0xA0}) {
            std::vector<Tlv> cp;
            if (!splitTlvs(part.value, cp)) return Response::status(0x6A80);
            // Of the control parameters, just the size of a private key is kept, for a later
            // generation: 80 02 08 00 stores 2048. The others are accepted without effect.
            for (const Tlv& t : cp)
                if (t.tag == ByteVector{0x80} && t.value.size() == 2 && (cls == 0x90 || cls == 0x92))
                    keySizes[id] = static_cast<uint16_t>((t.value[0] << 8) | t.value[1]);
            return Response::status(0x9000);
        }
        if (part.tag == ByteVector{0xA2} && (cls == 0x8A || cls == 0x8B)) {
            std::vector<Tlv> values;
            if (!splitTlvs(part.value, values)) return Response::status(0x6A80);
            for (const Tlv& t : values)
                if (t.tag == ByteVector{0x90}) symmetricKeys[id] = t.value;
            return Response::status(0x9000);
        }
        // The template has to match the class: 7F48 belongs to the private classes 90 and 92, 7F49
        // to the public classes A0 and A2. A mixed pair is refused before an import entry is
        // created for it.
        const bool privatePart = part.tag == ByteVector{0x7F, 0x48} && (cls == 0x90 || cls == 0x92);
        const bool publicPart = part.tag == ByteVector{0x7F, 0x49} && (cls == 0xA0 || cls == 0xA2);
        if (!privatePart && !publicPart) return Response::status(0x6A80);
        std::vector<Tlv> components;
        if (!splitTlvs(part.value, components)) return Response::status(0x6A80);
        // Creates the entry on the first delivery and adds to it afterwards. A component sent
        // twice overwrites its earlier value, and components stored before a refused one remain.
        Import& im = imports[id];
        for (const Tlv& t : components) {
            if (t.tag.size() != 1) return Response::status(0x6A80);
            (privatePart ? im.privateParts : im.publicParts)[t.tag[0]] = t.value;
        }
        completeImport(id);
        return Response::status(0x9000);
    }

    Response publicKeyAnswer(uint8_t cls, uint8_t id)
    {
        // The private and public objects share one identifier, so the public part is read out of
        // the same key pair that signs. The class must fit the kind of key: A0 for an EC key, or
        // A2 for an RSA key, gives 6A88.
        const auto it = keys.find(id);
        if (it == keys.end()) return Response::status(0x6A88);
        EVP_PKEY* k = it->second.get();
        ByteVector content;
        if (cls == 0xA0) {
            if (!isRsa(k)) return Response::status(0x6A88);
            BIGNUM *n = nullptr, *e = nullptr;
            EVP_PKEY_get_bn_param(k, OSSL_PKEY_PARAM_RSA_N, &n);
            EVP_PKEY_get_bn_param(k, OSSL_PKEY_PARAM_RSA_E, &e);
            // OpenSSL allocates both numbers for the caller, so they are freed on each path. One
            // may be null when the other was read, which BN_free accepts.
            if (!n || !e) {
                BN_free(n);
                BN_free(e);
                return Response::status(0x6F00);
            }
            appendTlv(content, {0x81}, bnBytes(n));
            appendTlv(content, {0x82}, bnBytes(e));
            BN_free(n);
            BN_free(e);
        } else {
            if (isRsa(k)) return Response::status(0x6A88);
            char groupName[80] = {0};
            size_t nameLength = 0;
            unsigned char point[133];
            size_t pointLength = 0;
            if (!EVP_PKEY_get_utf8_string_param(k, OSSL_PKEY_PARAM_GROUP_NAME, groupName, sizeof groupName,
                                                &nameLength) ||
                !EVP_PKEY_get_octet_string_param(k, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &pointLength))
                return Response::status(0x6F00);
            // The group name can be a short name such as prime256v1 or a NIST name such as P-256,
            // so both tables are tried. An unknown name ends in a null group and 6F00.
            int nid = OBJ_sn2nid(groupName);
            if (nid == NID_undef) nid = EC_curve_nist2nid(groupName);
            EC_GROUP* group = EC_GROUP_new_by_curve_name(nid);
            if (!group) return Response::status(0x6F00);
            unsigned char* oidDer = nullptr;
            const int oidLength = i2d_ASN1_OBJECT(OBJ_nid2obj(nid), &oidDer);
            Bn p(BN_new()), a(BN_new()), b(BN_new());
            EC_GROUP_get_curve(group, p.get(), a.get(), b.get(), nullptr);
            ByteVector g(133);
            g.resize(EC_POINT_point2oct(group, EC_GROUP_get0_generator(group), POINT_CONVERSION_UNCOMPRESSED, g.data(),
                                        g.size(), nullptr));
            // The DER encoding begins with tag 06 and a one-byte length; these two bytes are
            // skipped because appendTlv writes its own. For P-256 the encoding has 10 bytes, of
            // which 8 are content.
            if (oidLength > 2) appendTlv(content, {0x06}, ByteVector(oidDer + 2, oidDer + oidLength));
            OPENSSL_free(oidDer);
            appendTlv(content, {0x81}, bnBytes(p.get()));
            appendTlv(content, {0x82}, bnBytes(a.get()));
            appendTlv(content, {0x83}, bnBytes(b.get()));
            appendTlv(content, {0x84}, g);
            appendTlv(content, {0x85}, bnBytes(EC_GROUP_get0_order(group)));
            // The key's own point goes under 86. The tags around it are the ones namedCurveOf
            // reads from an import, so the two places must keep the same meaning for 81 to 85 and
            // 87.
            appendTlv(content, {0x86}, ByteVector(point, point + pointLength));
            appendTlv(content, {0x87}, bnBytes(EC_GROUP_get0_cofactor(group)));
            EC_GROUP_free(group);
        }
        // Public-key answers carry long-form lengths on every level, as the card writes them.
        ByteVector keyTemplate, sdo, out;
        appendTlv(keyTemplate, {0x7F, 0x49}, content, true);
        // The identifier was reduced by idOf before it got here, so the answer carries the masked
        // value: a request for 81 is answered with identifier 01.
        appendTlv(sdo, {0xBF, cls, id}, keyTemplate, true);
        appendTlv(out, {0x70}, sdo, true);
        return Response{out, 0x9000};
    }

    /// True when a GET DATA template 4D asks for an SDO (a template 70 inside).
    static bool isSdoRequest(const ByteVector& data)
    {
        std::vector<Tlv> list, request;
        return splitTlvs(data, list) && list.size() == 1 && list[0].tag == ByteVector{0x4D} &&
               splitTlvs(list[0].value, request) && !request.empty() && request[0].tag == ByteVector{0x70};
    }

    Response getSdo(const ByteVector& data)
    {
        // 4D L 70 L BF cls id L <tag> 80
        std::vector<Tlv> list, request;
        if (!splitTlvs(data, list) || list.size() != 1 || list[0].tag != ByteVector{0x4D} ||
            !splitTlvs(list[0].value, request) || request.size() != 1 || request[0].tag != ByteVector{0x70})
            return Response::status(0x6A80);
        const ByteVector& r = request[0].value;
        // The fixed part is BF, class, reference and a length byte, which is skipped without being
        // compared. The shortest request adds a one-byte tag and 80, hence six bytes; BF A0 01 03
        // 7F 49 80 leaves 7F 49 80 as the part wanted.
        if (r.size() < 6 || r[0] != 0xBF) return Response::status(0x6A80);
        const uint8_t cls = r[1];
        const uint8_t id = idOf(r[2]);
        const ByteVector wanted(r.begin() + 4, r.end());
        if ((cls == 0xA0 || cls == 0xA2) && wanted == ByteVector{0x7F, 0x49, 0x80}) return publicKeyAnswer(cls, id);
        if ((cls == 0x81 || cls == 0x82) && wanted == ByteVector{0xA0, 0x80}) {
            // A PIN is looked up by its full reference byte. Class 82 is recognised but has no
            // object here, so it gets 6A88, which lets getData ask the previous handler.
            const auto it = pins.find(static_cast<uint8_t>(r[2]));
            if (it == pins.end() || cls != 0x81) return Response::status(0x6A88);
            ByteVector a1, a0, sdo, out;
            appendTlv(a1, {0x8C}, {0x00});
            appendTlv(a1, {0x9C}, {0x00});
            // The limit goes under 9A and the remaining tries under 9B, so a PIN with limit 3 and
            // 2 tries left gives 9A 01 03 9B 01 02. The levels are assembled from the inside out:
            // A1 into A0, then the object, then 70.
            appendTlv(a0, {0x9A}, {it->second.limit});
            appendTlv(a0, {0x9B}, {it->second.tries});
            appendTlv(a0, {0x80}, {0x00, 0x08});
            appendTlv(a0, {0xA1}, a1);
            ByteVector docp;
            appendTlv(docp, {0xA0}, a0);
            appendTlv(sdo, {0xBF, cls, r[2]}, docp);
            appendTlv(out, {0x70}, sdo);
            return Response{out, 0x9000};
        }
        return Response::status(0x6A88);
    }

    Response getData(SimCard& card, const Command& c)
    {
        if (c.ins == 0xCB && c.p1 == 0x3F && c.p2 == 0xFF && !c.data.empty()) {
            // The probe for C3 has to be recognised before getSdo sees it. Its inner template
            // holds two bytes, fewer than the six getSdo requires, so it would be answered with
            // 6A80.
            if (c.data[0] == 0x4D) {
                // The extended-length probe asks for data object C3.
                if (c.data == ByteVector{0x4D, 0x04, 0x70, 0x02, 0xC3, 0x80})
                    return extendedLength ? Response{{0xC3, 0x01, 0x01}, 0x9000} : Response::status(0x6A88);
                // An object this application does not hold may be one of the card's own (its PINs, for one), and
                // a template of another kind than an SDO's (device authentication's card value, for one) is not
                // this application's at all.
                const Response own = getSdo(c.data);
                // The own answer stands for an object request that did not end in 6A88, or when
                // there is nobody else to ask. A known PIN is answered here, an unknown one goes
                // to the previous handler, and so does a 4D template without 70 inside, although
                // getSdo gave 6A80 for it.
                if ((own.sw != 0x6A88 && isSdoRequest(c.data)) || !previousGetData) return own;
                return previousGetData(card, c);
            }
            if (kalm && c.data == ByteVector{0x7F, 0x61}) {
                if (biometricGroup.empty()) return Response::status(0x6A88);
                return Response{biometricGroup, 0x9000};
            }
        }
        return previousGetData ? previousGetData(card, c) : Response::status(0x6A88);
    }

    Response putData(SimCard& card, const Command& c)
    {
        if (c.ins == 0xDB && c.p1 == 0x3F && c.p2 == 0xFF && !c.data.empty()) {
            if (c.data[0] == 0x70) return putSdo(c.data);
            // Something must follow the two tag bytes for the object to be stored. It replaces the
            // former group as a whole and leaves the reference templates in biometrics untouched.
            if (kalm && c.data.size() > 2 && c.data[0] == 0x7F && c.data[1] == 0x61) {
                biometricGroup = c.data;
                return Response::status(0x9000);
            }
        }
        return previousPutData ? previousPutData(card, c) : Response::status(0x6A80);
    }

    /// Kalm's change of biometric reference data: the new template (zero-padded to whole blocks) becomes the one
    /// a sample must match, with the tries reset.
    Response changeBiometric(const Command& c)
    {
        if (!kalm || c.p1 != 0x01) return Response::status(0x6A86);
        if (c.data.empty()) return Response::status(0x6700);
        // A reference not present so far is created here, with the default limit of 5. An existing
        // one keeps its limit, and a blocked one becomes usable again because the tries are reset.
        Biometric& b = biometrics[c.p2];
        b.reference = c.data;
        b.tries = b.limit;
        return Response::status(0x9000);
    }

    /// A sample matches when it is the reference template, or the reference is the sample padded with zeros.
    static bool matches(const ByteVector& reference, const ByteVector& sample)
    {
        // The size is checked first because the comparison reads as many bytes of the reference as
        // the sample has. Against the reference AA BB 00 00 the samples AA BB and AA BB 00 match,
        // while AA alone does not, since the BB left over is not zero.
        if (sample.empty() || sample.size() > reference.size()) return false;
        if (!std::equal(sample.begin(), sample.end(), reference.begin())) return false;
        return std::all_of(reference.begin() + static_cast<std::ptrdiff_t>(sample.size()), reference.end(),
                           [](uint8_t b) { return b == 0x00; });
    }

    // The count sits in the low four bits of 63Cx, so 2 tries left gives 63C2 and a count has to
    // stay below 16. Zero is reported as blocked with 6983.
    static Response triesLeft(uint8_t tries) { return Response::status(tries ? 0x63C0 | tries : 0x6983); }

    /// Kalm's biometric VERIFY (INS 21, P2 the reference): without data the tries left; a sample that does not match
    /// the reference costs a try, a match restores them all.
    Response verifyBiometric(const Command& c)
    {
        if (!kalm || c.p1 != 0x00) return Response::status(0x6A86);
        const auto it = biometrics.find(c.p2);
        if (it == biometrics.end()) return Response::status(0x6A88);
        Biometric& b = it->second;
        // Tested before the comparison for two reasons: with no tries left even a matching sample
        // is refused, and the decrement below cannot go under zero. A mismatch on the last try
        // takes 1 to 0 and is answered with 6983 straight away.
        if (c.data.empty() || b.tries == 0) return triesLeft(b.tries);
        if (matches(b.reference, c.data)) {
            b.tries = b.limit;
            return Response::status(0x9000);
        }
        --b.tries;
        return triesLeft(b.tries);
    }
};

/// The file identifiers from the MF (3F00 first) down to `file`.
std::vector<uint16_t> pathOf(const SimFile* file)
{
    std::vector<uint16_t> path;
    // Walks up through the parents and puts each identifier in front, so the result reads from the
    // top down. A null file gives an empty path.
    for (; file; file = file->parent) path.insert(path.begin(), file->fid);
    return path;
}

// Builds a SELECT for the card's own use. P2 0C asks for no data in the answer, and the identifier
// is sent high byte first, so 3F00 becomes 3F 00.
Command selectCommand(uint8_t p1, uint16_t fid)
{
    Command c;
    c.ins = 0xA4;
    c.p1 = p1;
    c.p2 = 0x0C;
    c.data = {static_cast<uint8_t>(fid >> 8), static_cast<uint8_t>(fid)};
    return c;
}

/// CREATE FILE with IAS-ECC control parameters (62: 80 size, 82 descriptor, 83 identifier, 88, A1 attributes)
/// under the current DF; the new file becomes the current one. The attributes are kept by the card, not enforced.
Response createFile(SimCard& card, const Command& c)
{
    std::vector<Tlv> outer, items;
    if (c.p1 != 0 || c.p2 != 0 || !splitTlvs(c.data, outer) || outer.size() != 1 || outer[0].tag != ByteVector{0x62} ||
        !splitTlvs(outer[0].value, items))
        return Response::status(0x6A80);
    // The value -1 marks a parameter that was not sent, which keeps a size of 0 valid for an empty
    // file. Objects with another tag or an unexpected length are passed over.
    int size = -1, descriptor = -1, fid = -1;
    for (const Tlv& t : items) {
        if (t.tag == ByteVector{0x80} && t.value.size() == 2) size = (t.value[0] << 8) | t.value[1];
        if (t.tag == ByteVector{0x82} && t.value.size() == 1) descriptor = t.value[0];
        if (t.tag == ByteVector{0x83} && t.value.size() == 2) fid = (t.value[0] << 8) | t.value[1];
    }
    const bool df = descriptor == 0x38;
    // A descriptor of 38 makes a DF, whose size is ignored; otherwise it must be 01 and a size is
    // required. The test for fid <= 0 catches both a missing identifier and 0000, and 3F00 is
    // refused as that of the master file.
    if (fid <= 0 || fid == 0x3F00 || fid == 0xFFFF || (!df && (descriptor != 0x01 || size < 0)))
        return Response::status(0x6A80);
    SimFile* parent = card.currentDf();
    if (!parent) return Response::status(0x6985);
    if (card.findChild(parent, static_cast<uint16_t>(fid))) return Response::status(0x6A89);
    // Asked after the checks of the request and before the tree is changed, so a refusal leaves no
    // file behind. The status word to answer is filled in by the call.
    if (uint16_t sw = 0; card.refusesNow("createFile", static_cast<uint16_t>(fid), sw)) return Response::status(sw);
    if (!card.addFile(pathOf(parent), df ? SimFile::Kind::DF : SimFile::Kind::EF, static_cast<uint16_t>(fid),
                      ByteVector(df ? 0 : static_cast<size_t>(size), 0)))
        return Response::status(0x6A84);
    // The new file is made current by sending a SELECT through the card: P1 01 for a DF under the
    // current one, 02 for an EF.
    card.execute(selectCommand(df ? 0x01 : 0x02, static_cast<uint16_t>(fid)));
    return Response::status(0x9000);
}

/// DELETE FILE of the current EF, or of the current DF when no EF is selected; its parent becomes current.
Response deleteFile(SimCard& card, const Command& c)
{
    if (c.p1 != 0 || c.p2 != 0 || !c.data.empty()) return Response::status(0x6A86);
    SimFile* target = card.currentEf() ? card.currentEf() : card.currentDf();
    // The master file has no parent and so cannot be deleted; the answer is 6985.
    if (!target || !target->parent) return Response::status(0x6985);
    SimFile* parent = target->parent;
    // Leave the file before it goes, so that the card keeps no reference to it.
    if (target->kind == SimFile::Kind::DF) {
        // P1 03 moves to the parent DF and takes no data, so the identifier that selectCommand
        // filled in is removed.
        Command up = selectCommand(0x03, 0);
        up.data.clear();
        card.execute(up);
    } else {
        card.execute(parent->parent ? selectCommand(0x00, parent->fid) : selectCommand(0x00, 0x3F00));
    }
    // Confirms that the selection above really arrived at the parent. If it did not, the file
    // stays and the answer is 6F00, since the card might still refer to it.
    if (card.currentDf() != parent) return Response::status(0x6F00);
    auto& siblings = parent->children;
    // The parent owns its children, so removing the entry destroys the file and, for a DF, what
    // lies below it. The target pointer must not be used after this.
    siblings.erase(std::remove_if(siblings.begin(), siblings.end(),
                                  [target](const std::unique_ptr<SimFile>& f) { return f.get() == target; }),
                   siblings.end());
    return Response::status(0x9000);
}

/// The card's own resize of the current EF (INS 01, the new size in two bytes): the body is cut or padded with zeros.
Response resizeFile(SimCard& card, const Command& c)
{
    if (c.data.size() != 2) return Response::status(0x6700);
    if (c.p1 != 0 || c.p2 != 0) return Response::status(0x6A86);
    SimFile* target = card.currentEf();
    if (!target) return Response::status(0x6986);
    if (uint16_t sw = 0; card.refusesNow("resize", target->fid, sw)) return Response::status(sw);
    // The size is read high byte first, so 01 00 makes the file 256 bytes long. Cutting drops the
    // end of the content; growing keeps it and adds zeros behind.
    target->data.resize(static_cast<size_t>((c.data[0] << 8) | c.data[1]), 0x00);
    return Response::status(0x9000);
}

/// True when the ATR's historical bytes begin with "Kalm".
bool isKalmAtr(const ByteVector& atr)
{
    static const uint8_t kMark[] = {'K', 'a', 'l', 'm'};
    // The four letters are looked for through the whole ATR, so a match does not depend on where
    // they stand in it.
    return std::search(atr.begin(), atr.end(), std::begin(kMark), std::end(kMark)) != atr.end();
}

/// The "keys" of the application: each a one-byte id and the PEM file of its private key.
bool readIasKeys(const nlohmann::json& ias, Ias& state, std::string& error)
{
    const auto keys = ias.find("keys");
    // A scenario without a list of keys is valid and leaves the application without key pairs
    // until some are generated or imported.
    if (keys == ias.end() || !keys->is_array()) return true;
    for (const auto& k : *keys) {
        ByteVector id;
        const std::string pem = textOf(k, "pem");
        if (!hex(textOf(k, "id"), id) || id.size() != 1 || pem.empty()) {
            error = "bad ias key entry";
            return false;
        }
        FILE* f = std::fopen(pem.c_str(), "rb");
        EVP_PKEY* pkey = f ? PEM_read_PrivateKey(f, nullptr, nullptr, nullptr) : nullptr;
        if (f) std::fclose(f);
        if (!pkey) {
            error = "cannot read key " + pem;
            return false;
        }
        // The identifier is masked as in the commands, so entries with 01 and 81 fall on the same
        // key and the later one replaces the earlier.
        state.keys[Ias::idOf(id[0])].reset(pkey);
    }
    return true;
}

/// The "pins" (their limits and tries) and "biometrics" (reference templates) of the application.
bool readIasCredentials(const nlohmann::json& ias, Ias& state, std::string& error)
{
    if (const auto pins = ias.find("pins"); pins != ias.end() && pins->is_array()) {
        for (const auto& p : *pins) {
            ByteVector ref;
            if (!hex(textOf(p, "ref"), ref) || ref.size() != 1) {
                error = "bad ias pin entry";
                return false;
            }
            // Starts from a limit and a count of 3. The two are read independently, so a scenario
            // can begin with a PIN that has few tries left, or none.
            Ias::PinInfo info;
            if (p.contains("limit") && p["limit"].is_number_unsigned()) info.limit = p["limit"].get<uint8_t>();
            if (p.contains("tries") && p["tries"].is_number_unsigned()) info.tries = p["tries"].get<uint8_t>();
            state.pins[ref[0]] = info;
        }
    }
    if (const auto biometrics = ias.find("biometrics"); biometrics != ias.end() && biometrics->is_array()) {
        for (const auto& b : *biometrics) {
            ByteVector ref;
            Ias::Biometric entry;
            // The reference must be one byte. An empty template is refused because no sample could
            // match it: matches turns down an empty sample, and a longer one does not fit.
            if (!hex(textOf(b, "ref"), ref) || ref.size() != 1 || !hex(textOf(b, "template"), entry.reference) ||
                entry.reference.empty()) {
                error = "bad ias biometric entry";
                return false;
            }
            if (b.contains("limit") && b["limit"].is_number_unsigned()) entry.limit = b["limit"].get<uint8_t>();
            // Biometric entries begin with the full number of tries; unlike for PINs, no separate
            // count is read.
            entry.tries = entry.limit;
            state.biometrics[ref[0]] = entry;
        }
    }
    // A missing member reads as no bytes and is accepted; GET DATA for 7F61 then answers 6A88
    // until a group has been put.
    if (!hex(textOf(ias, "biometricGroup"), state.biometricGroup)) {
        error = "bad biometric group";
        return false;
    }
    return true;
}

/// The application's state from the "ias" member; null with a message when a part is wrong.
std::shared_ptr<Ias> readIas(const nlohmann::json& ias, const SimCard& card, std::string& error)
{
    if (!ias.is_object()) {
        error = "ias must be an object";
        return nullptr;
    }
    auto state = std::make_shared<Ias>();
    // Must be settled here, because installIasFromScenario consults it afterwards to decide
    // whether SELECT is wrapped.
    state->kalm = isKalmAtr(card.atr());
    if (const auto extended = ias.find("extendedLength"); extended != ias.end()) {
        if (!extended->is_boolean()) {
            error = "extendedLength must be true or false";
            return nullptr;
        }
        state->extendedLength = extended->get<bool>();
    }
    if (!readIasKeys(ias, *state, error) || !readIasCredentials(ias, *state, error)) return nullptr;
    return state;
}

/// MSE SET, PSO and INTERNAL AUTHENTICATE: the forms that are not the IAS-ECC ones (PACE's MSE SET AT, for one)
/// stay with the handlers installed before.
void registerSecurityCommands(SimCard& card, const std::shared_ptr<Ias>& state)
{
    // Taken before the new handlers are registered for the same instruction bytes; taken later,
    // they would be the new ones and would call themselves.
    SimCard::Handler previousMse = card.handler(0x22), previousPso = card.handler(0x2A),
                     previousInternalAuthenticate = card.handler(0x88);
    card.registerCommand(0x22, [state, previousMse](SimCard& c, const Command& cmd) {
        if (cmd.p1 != 0x41 && cmd.p1 != 0x81 && previousMse) return previousMse(c, cmd);
        // A key this application does not hold may be one of the card's own (its keys bound to PINs, the
        // administrator key): the card's own security commands take the environment then.
        if (!state->holdsKeyOf(cmd) && previousMse) {
            // The previous handler is tried first for a key not held here, and its answer counts
            // only if it is 9000. Otherwise the command falls through to this application, which
            // may still accept it, as with template A4 and P1 81, or gives its own error.
            Response other = previousMse(c, cmd);
            if (other.sw == 0x9000) {
                state->environmentElsewhere = true;
                return other;
            }
        }
        const Response own = state->manageSecurityEnvironment(cmd);
        // A refused command leaves the flag as it was, just as manageSecurityEnvironment leaves
        // env, so the operations keep going to the side that accepted the last MSE SET.
        if (own.sw == 0x9000) state->environmentElsewhere = false;
        return own;
    });
    card.registerCommand(0x2A, [state, previousPso](SimCard& c, const Command& cmd) {
        const uint16_t p1p2 = static_cast<uint16_t>((cmd.p1 << 8) | cmd.p2);
        const bool ours = p1p2 == 0x9E9A || p1p2 == 0x8086 || (state->kalm && (p1p2 == 0x8480 || p1p2 == 0x8084));
        // Forms of other applications go to the previous handler, and so do this application's own
        // forms while the environment lies elsewhere. Without a previous handler
        // performSecurityOperation answers, with an error for the forms it does not know.
        if ((!ours || state->environmentElsewhere) && previousPso) return previousPso(c, cmd);
        return state->performSecurityOperation(cmd);
    });
    card.registerCommand(0x88, [state, previousInternalAuthenticate](SimCard& c, const Command& cmd) {
        if (state->environmentElsewhere && previousInternalAuthenticate) return previousInternalAuthenticate(c, cmd);
        return state->internalAuthenticate(cmd);
    });
}

/// The Kalm applet takes P1 09 paths that start at the master file itself.
void registerKalmSelect(SimCard& card)
{
    SimCard::Handler select = card.handler(0xA4);
    card.registerCommand(0xA4, [select](SimCard& c, const Command& cmd) {
        if (!select) return Response::status(0x6D00);
        if (cmd.p1 != 0x09 || cmd.data.size() < 2 || cmd.data[0] != 0x3F || cmd.data[1] != 0x00) return select(c, cmd);
        Command fromMaster = cmd;
        // The leading 3F00 is cut off and the rest is sent as a path from the master file: P1 09
        // with 3F 00 50 15 01 01 becomes P1 08 with 50 15 01 01.
        fromMaster.data.erase(fromMaster.data.begin(), fromMaster.data.begin() + 2);
        // P1 has to be chosen while the data may still be empty. A path of 3F00 alone becomes a
        // plain selection of the master file, with P1 00 and the identifier put back on the next
        // line.
        fromMaster.p1 = fromMaster.data.empty() ? 0x00 : 0x08;
        if (fromMaster.data.empty()) fromMaster.data = {0x3F, 0x00};
        return select(c, fromMaster);
    });
}

}  // namespace

bool installIasFromScenario(const std::string& scenarioText, SimCard& card, std::string& error)
{
    // Parsing is told not to throw. Text that is not JSON gives a value that is no object, so the
    // function returns true and installs nothing, just as for a scenario without "ias".
    const nlohmann::json root = nlohmann::json::parse(scenarioText, nullptr, false);
    if (!root.is_object() || !root.contains("ias")) return true;
    const std::shared_ptr<Ias> state = readIas(root["ias"], card, error);
    if (!state) return false;
    // The handlers for GET DATA and PUT DATA must be saved before their replacements are
    // registered below, or getData and putData would pass a request on to themselves.
    state->previousGetData = card.handler(0xCB);
    state->previousPutData = card.handler(0xDB);
    registerSecurityCommands(card, state);
    // Wraps a member function as a card command. The handler captures the shared pointer by value,
    // which keeps the state alive after this function has returned.
    auto on = [&](uint8_t ins, Response (Ias::*method)(const Command&)) {
        card.registerCommand(ins, [state, method](SimCard&, const Command& c) { return (*state.*method)(c); });
    };
    on(0x47, &Ias::generateKeyPair);
    on(0x25, &Ias::changeBiometric);
    on(0x21, &Ias::verifyBiometric);
    card.registerCommand(0xCB, [state](SimCard& c, const Command& cmd) { return state->getData(c, cmd); });
    card.registerCommand(0xDB, [state](SimCard& c, const Command& cmd) { return state->putData(c, cmd); });
    card.registerCommand(0xE0, createFile);
    card.registerCommand(0xE4, deleteFile);
    card.registerCommand(0x01, resizeFile);
    if (state->kalm) registerKalmSelect(card);
    // A reset forgets the security environment and who holds it, so MSE SET is needed again before
    // an operation. Keys, half-delivered imports and the counts of tries are kept.
    card.onReset([state]() {
        state->env = {};
        state->environmentElsewhere = false;
    });
    return true;
}

}  // namespace tessel::cardsim
