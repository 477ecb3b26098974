// ML-KEM public keys and the DER forms of ML-KEM keys.
#include <openssl/crypto.h>

#include <cstring>
#include <stdexcept>

#include "scframework/framework-crypto/MLKEMKey.h"
#include "scframework/framework-crypto/src/Der.h"
#include "scframework/framework-crypto/src/openssl/MlKemDer.h"

namespace scframework::crypto {

namespace detail {

namespace {
// id-alg-ml-kem-512/768/1024: 2.16.840.1.101.3.4.4.1 to .3
const uint8_t kOidPrefix[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x04};

// Builds the AlgorithmIdentifier for set 0, 1 or 2. The last OID byte is set + 1, so set 1 gives a
// 9-byte OID ending in 02, wrapped as 06 09 ... inside 30 0B. No parameters element is written,
// not even a NULL.
std::vector<uint8_t> algorithmIdentifier(int set)
{
    std::vector<uint8_t> oid(kOidPrefix, kOidPrefix + sizeof(kOidPrefix));
    oid.push_back(static_cast<uint8_t>(set + 1));
    return derTlv(0x30, derTlv(0x06, oid));
}

// Reads AlgorithmIdentifier { OID, no parameters } and gives its OID content.
bool readAlgorithm(DerReader& r, const uint8_t*& oid, size_t& oidLength)
{
    const uint8_t* content;
    size_t len;
    if (!r.expect(0x30, content, len)) return false;
    DerReader alg(content, len);
    if (!alg.expect(0x06, oid, oidLength)) return false;
    // Parameters, when present, are left to the caller's algorithm check (ML-KEM has none).
    return true;
}
}  // namespace

int mlkemSetOfOid(const uint8_t* oid, size_t length)
{
    // The length is tested first, so that neither the compare nor the read of the last byte can
    // run past a short OID.
    if (length != sizeof(kOidPrefix) + 1 || std::memcmp(oid, kOidPrefix, sizeof(kOidPrefix)) != 0) return -1;
    int last = oid[sizeof(kOidPrefix)];
    // Reverses the + 1 of algorithmIdentifier: a last byte of 3 gives set 2, while 0 or 4 gives
    // -1, the mark for an OID that is not ML-KEM.
    return last >= 1 && last <= 3 ? last - 1 : -1;
}

core::IntBuffer<uint8_t> mlkemSpki(int set, const std::vector<uint8_t>& ek)
{
    // A BIT STRING's content starts with its count of unused bits, which is 0 for whole bytes.
    // parseMlkemSpki insists on this octet and strips it again.
    std::vector<uint8_t> bits(1, 0x00);
    bits.insert(bits.end(), ek.begin(), ek.end());
    std::vector<uint8_t> body = algorithmIdentifier(set);
    std::vector<uint8_t> bitString = derTlv(0x03, bits);
    body.insert(body.end(), bitString.begin(), bitString.end());
    return core::IntBuffer<uint8_t>(derTlv(0x30, body));
}

// Chooses the private key form by the seed: 64 bytes of seed give a SEQUENCE of seed and expanded
// key, and a seed of another length, such as an empty one, is dropped and dk goes out alone as an
// OCTET STRING. Both forms are among those parseMlkemPkcs8 reads back.
core::IntBuffer<uint8_t> mlkemPkcs8(int set, const core::IntBuffer<uint8_t>& seed, const core::IntBuffer<uint8_t>& dk)
{
    std::vector<uint8_t> privateKey;
    if (seed.size() == 64) {
        std::vector<uint8_t> both = derTlv(0x04, seed.data(), seed.size());
        std::vector<uint8_t> expanded = derTlv(0x04, dk.data(), dk.size());
        both.insert(both.end(), expanded.begin(), expanded.end());
        privateKey = derTlv(0x30, both);
        OPENSSL_cleanse(both.data(), both.size());
        OPENSSL_cleanse(expanded.data(), expanded.size());
    } else {
        privateKey = derTlv(0x04, dk.data(), dk.size());
    }
    const uint8_t version[] = {0x02, 0x01, 0x00};
    std::vector<uint8_t> body(version, version + sizeof(version));
    std::vector<uint8_t> alg = algorithmIdentifier(set);
    body.insert(body.end(), alg.begin(), alg.end());
    std::vector<uint8_t> octets = derTlv(0x04, privateKey);
    body.insert(body.end(), octets.begin(), octets.end());
    core::IntBuffer<uint8_t> out(derTlv(0x30, body));
    // These buffers carry private key bytes, and freeing a vector does not clear its memory. The
    // wipe has to come after out is made, since out is encoded from body.
    OPENSSL_cleanse(privateKey.data(), privateKey.size());
    OPENSSL_cleanse(octets.data(), octets.size());
    OPENSSL_cleanse(body.data(), body.size());
    return out;
}

// Works inward from the outer SEQUENCE to the key choice, whose tag tells the seed, the expanded
// key and the pair apart. On false, out may already hold the set, so callers must go by the result
// and not by the fields. Fields the chosen form does not carry are left as the caller passed them.
bool parseMlkemPkcs8(const uint8_t* data, size_t length, MlKemPrivateKeyInfo& out)
{
    DerReader top(data, length);
    const uint8_t* content;
    size_t len;
    if (!top.expect(0x30, content, len) || !top.atEnd()) return false;
    DerReader seq(content, len);
    const uint8_t* v;
    size_t vl;
    // Versions 0 and 1 are both taken, although mlkemPkcs8 writes 0.
    if (!seq.expect(0x02, v, vl) || vl != 1 || v[0] > 1) return false;
    const uint8_t* oid;
    size_t oidLength;
    if (!readAlgorithm(seq, oid, oidLength)) return false;
    out.set = mlkemSetOfOid(oid, oidLength);
    if (out.set < 0) return false;
    const uint8_t* pk;
    size_t pkl;
    // The OCTET STRING holds a DER element of its own, hence the second reader. What follows it in
    // the outer sequence, such as optional attributes, is not read.
    if (!seq.expect(0x04, pk, pkl)) return false;
    DerReader key(pk, pkl);
    uint8_t tag;
    const uint8_t* c;
    size_t cl;
    if (!key.next(tag, c, cl) || !key.atEnd()) return false;
    if (tag == 0x80) {  // seed [0] IMPLICIT OCTET STRING
        if (cl != 64) return false;
        out.seed = core::IntBuffer<uint8_t>(c, cl);
    } else if (tag == 0x04) {  // expandedKey
        out.expanded = core::IntBuffer<uint8_t>(c, cl);
    } else if (tag == 0x30) {  // both
        DerReader both(c, cl);
        const uint8_t *s, *e;
        size_t sl, el;
        // The pair must come in the order seed, expanded key with nothing after them. Only the
        // seed has its length checked here.
        if (!both.expect(0x04, s, sl) || sl != 64 || !both.expect(0x04, e, el) || !both.atEnd()) return false;
        out.seed = core::IntBuffer<uint8_t>(s, sl);
        out.expanded = core::IntBuffer<uint8_t>(e, el);
    } else {
        return false;
    }
    return true;
}

// Separates broken DER from a sound structure that names another algorithm, because
// createMLKEMPublicKeyFromSpki treats the two differently. For OtherAlgorithm, key is filled and
// set is -1; for Malformed both stay untouched.
SpkiKind parseMlkemSpki(const uint8_t* data, size_t length, int& set, core::IntBuffer<uint8_t>& key)
{
    DerReader top(data, length);
    const uint8_t* content;
    size_t len;
    if (!top.expect(0x30, content, len) || !top.atEnd()) return SpkiKind::Malformed;
    DerReader seq(content, len);
    const uint8_t* oid;
    size_t oidLength;
    if (!readAlgorithm(seq, oid, oidLength)) return SpkiKind::Malformed;
    const uint8_t* bits;
    size_t bl;
    if (!seq.expect(0x03, bits, bl) || !seq.atEnd() || bl < 1 || bits[0] != 0) return SpkiKind::Malformed;
    key = core::IntBuffer<uint8_t>(bits + 1, bl - 1);
    set = mlkemSetOfOid(oid, oidLength);
    return set < 0 ? SpkiKind::OtherAlgorithm : SpkiKind::MlKem;
}

}  // namespace detail

MLKEMPublicKey::MLKEMPublicKey(MLKEMType t, const IntBuffer<uint8_t>& publicKey) : MLKEMKey(t, publicKey, PublicTag{})
{
}

// Has two ways to refuse: nullptr for empty input, broken DER or an empty key, and an exception
// when the structure reads well but names another algorithm or a set its key length does not
// match.
std::unique_ptr<MLKEMPublicKey> createMLKEMPublicKeyFromSpki(const IntBuffer<uint8_t>& spki)
{
    if (spki.size() == 0) return nullptr;
    int set = -1;
    IntBuffer<uint8_t> raw;
    detail::SpkiKind kind = detail::parseMlkemSpki(spki.data(), spki.size(), set, raw);
    if (kind == detail::SpkiKind::Malformed || raw.size() == 0) return nullptr;
    if (kind == detail::SpkiKind::OtherAlgorithm) throw std::runtime_error("Failed to import ML-KEM public key");
    size_t L = raw.size();
    // Sorts the key into a set by length: 800, 1184 and 1568 are the exact sizes, and other
    // lengths go by the limits 1000 and 1400. A 1190-byte key thus counts as set 1 too, so this
    // compares sets and does not prove an exact length.
    int byLength = L == 800 ? 0 : L == 1184 ? 1 : L == 1568 ? 2 : L < 1000 ? 0 : L < 1400 ? 1 : 2;
    // The parameter set named by the identifier and the one the key's length gives must agree.
    if (byLength != set) throw std::runtime_error("Failed to import ML-KEM public key");
    return std::make_unique<MLKEMPublicKey>(static_cast<MLKEMType>(set), raw);
}

}  // namespace scframework::crypto
