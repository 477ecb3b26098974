// Generic and integrated PACE mappings over DH and ECDH (BSI TR-03110 Part 3, clauses 4.4 and 4.5).
#include "scframework/sm/PaceMapping.h"

#include <string>

#include "scframework/framework-crypto/DHKey.h"
#include "scframework/framework-crypto/ECKey.h"
#include "scframework/framework-crypto/Random.h"
#include "scframework/iso7816/DataElement.h"

namespace scframework::pace {

using crypto::BigInteger;

namespace {

// The constants of the integrated mapping's pseudo-random function (BSI TR-03110 Part 3, A.3.3.2).
const std::vector<uint8_t> kC0_128 = core::hexToBytes("a668892a7c41e3ca739f40b057d85904");
const std::vector<uint8_t> kC1_128 = core::hexToBytes("a4e136ac725f738b01c1f60217c188ad");
// The 256-bit pair serves both the 24-byte and the 32-byte nonce in pseudoRandom, the 128-bit pair
// the 16-byte one.
const std::vector<uint8_t> kC0_256 =
    core::hexToBytes("d463d65234124ef7897054986dca0a174e28df758cbaa03f240616414d5a1676");
const std::vector<uint8_t> kC1_256 =
    core::hexToBytes("54bd7255f0aaf831bec3423fcf39d69b6cbf066677d0faae5aadd99df8e53517");

// Appends to what out already holds, so consecutive calls place objects side by side. The tag is a
// list of bytes because tags such as 7F 49 take two.
void appendTlv(std::vector<uint8_t>& out, std::initializer_list<uint8_t> tag, const std::vector<uint8_t>& value)
{
    out.insert(out.end(), tag);
    iso7816::appendBerLength(out, value.size());
    out.insert(out.end(), value.begin(), value.end());
}

// The inner objects are built first because the outer length counts their tags and lengths too.
// With a 10-byte oid and a 65-byte point the content is 12 + 67 = 79 bytes, so the object starts
// 7F 49 4F and is 82 bytes long.
std::vector<uint8_t> publicKeyObject(const std::vector<uint8_t>& oid, uint8_t keyTag, const std::vector<uint8_t>& key)
{
    std::vector<uint8_t> content;
    appendTlv(content, {0x06}, oid);
    appendTlv(content, {keyTag}, key);
    std::vector<uint8_t> out;
    appendTlv(out, {0x7F, 0x49}, content);
    return out;
}

std::unique_ptr<crypto::DHParameter> standardDh(int id)
{
    // The range is tested before the cast to unsigned, which would turn a negative id into a large
    // one. Only ids 0 to 2 are looked up here; standardEc takes 8 to 18, and an id in neither
    // range has no group.
    if (id < 0 || id > 2) return nullptr;
    auto p = getStandardizedDomainParameters(static_cast<unsigned>(id));
    return std::unique_ptr<crypto::DHParameter>(dynamic_cast<crypto::DHParameter*>(p.release()));
}

std::unique_ptr<crypto::ECParameter> standardEc(int id)
{
    if (id < 8 || id > 18) return nullptr;
    auto p = getStandardizedDomainParameters(static_cast<unsigned>(id));
    return std::unique_ptr<crypto::ECParameter>(dynamic_cast<crypto::ECParameter*>(p.release()));
}

/// A key pair on the standard curve that OpenSSL knows by its name (the shared-point operation needs the named
/// group); the scalar is drawn uniformly from 1 .. n-1.
std::unique_ptr<crypto::ECKey> namedKeyPair(const crypto::ECParameter& parameters)
{
    const std::optional<crypto::NamedCurve> curve = crypto::findNamedCurve(parameters);
    if (!curve) return nullptr;
    const size_t bits = parameters.n.bitCount();
    const size_t bytes = (bits + 7) / 8;
    for (int attempt = 0; attempt < 64; ++attempt) {
        core::IntBuffer<uint8_t> scalar = crypto::generateRandom(bytes);
        // Clears the bits above the length of n, so that a draw is below 2^bits. For a 521-bit
        // order 66 bytes are drawn and the first is masked with 0x01; without the mask nearly
        // every such draw would be rejected.
        if (bits % 8) scalar[0] &= static_cast<uint8_t>(0xFF >> (8 - bits % 8));
        const BigInteger k = BigInteger::fromBytes(scalar.data(), scalar.size());
        // An unfit draw is thrown away, not reduced modulo n, since reducing would favour small
        // scalars. n has its top bit set, so a draw fails about half the time at worst, and 64
        // failures in a row are practically impossible with a working generator.
        if (k.isZero() || k >= parameters.n) continue;
        auto key = std::make_unique<crypto::ECKey>(*curve, scalar);
        if (key->getOsslKey() == nullptr) return nullptr;
        return key;
    }
    return nullptr;
}

/// A key bound to the standard curve without key material: the point operations need only its named group.
std::unique_ptr<crypto::ECKey> groupCarrier(const crypto::ECParameter& parameters)
{
    const std::optional<crypto::NamedCurve> curve = crypto::findNamedCurve(parameters);
    if (!curve) return nullptr;
    auto carrier = std::make_unique<crypto::ECKey>(*curve);
    if (!carrier->hasNamedGroup()) return nullptr;
    return carrier;
}

}  // namespace

std::vector<uint8_t> encodeEcPublicKeyObject(const std::vector<uint8_t>& oid, const std::vector<uint8_t>& point)
{
    return publicKeyObject(oid, 0x86, point);
}

std::vector<uint8_t> encodeDhPublicKeyObject(const std::vector<uint8_t>& oid, const std::vector<uint8_t>& value)
{
    std::vector<uint8_t> out = publicKeyObject(oid, 0x84, value);
    // The limit counts the whole object, tags and oid included, and not just the value. A 256-byte
    // value with a 10-byte oid gives 277 bytes and passes. Callers have to treat the empty result
    // as a failure.
    if (out.size() > 1024) return {};
    return out;
}

// Two tests on the identifier choose among the four classes: generic or integrated first, then DH
// or not. Within either family, whatever is not DH is taken as ECDH, so a new group kind needs its
// own test before that fallback.
std::unique_ptr<Mapping> createMapping(PaceProtocolInfo info)
{
    const std::string oid = info.oid;
    if (isGenericMappingOid(oid)) {
        if (isDhMappingOid(oid)) return std::make_unique<GenericDHMapping>(std::move(info));
        return std::make_unique<GenericECDHMapping>(std::move(info));
    }
    if (isIntegratedMappingOid(oid)) {
        if (isDhMappingOid(oid)) return std::make_unique<IntegratedDHMapping>(std::move(info));
        return std::make_unique<IntegratedECDHMapping>(std::move(info));
    }
    return nullptr;
}

// ---- the key agreements of the two group kinds

template <class MappingKind>
std::unique_ptr<crypto::PublicKey> DhGroupMapping<MappingKind>::createEphemeralKey(
    const crypto::DomainParameter* parameters)
{
    // The cast rejects parameters of the other group kind. It also passes on a failed
    // mapDomainParameters, because a dynamic_cast of null gives null.
    const auto* dh = dynamic_cast<const crypto::DHParameter*>(parameters);
    if (!dh) return nullptr;
    return std::make_unique<crypto::DHKey>(*dh);
}

template <class MappingKind>
std::unique_ptr<crypto::KeyAgreement> DhGroupMapping<MappingKind>::createKeyAgreement(const crypto::PublicKey* key)
{
    const auto* dh = dynamic_cast<const crypto::DHKey*>(key);
    if (!dh) return nullptr;
    // The agreement works on the caller's key object, so that key has to outlive it.
    return std::make_unique<crypto::DHKeyAgreement>(dh);
}

template <class MappingKind>
std::vector<uint8_t> DhGroupMapping<MappingKind>::encodePublicKey(const std::vector<uint8_t>& oid,
                                                                  const std::vector<uint8_t>& key)
{
    return encodeDhPublicKeyObject(oid, key);
}

template <class MappingKind>
std::unique_ptr<crypto::PublicKey> EcGroupMapping<MappingKind>::createEphemeralKey(
    const crypto::DomainParameter* parameters)
{
    const auto* ec = dynamic_cast<const crypto::ECParameter*>(parameters);
    if (!ec) return nullptr;
    // Mapped parameters carry a generator of their own and no longer match a named curve, so the
    // key is made from the explicit parameters and not from a NamedCurve as in namedKeyPair.
    return std::make_unique<crypto::ECKey>(*ec);
}

template <class MappingKind>
std::unique_ptr<crypto::KeyAgreement> EcGroupMapping<MappingKind>::createKeyAgreement(const crypto::PublicKey* key)
{
    const auto* ec = dynamic_cast<const crypto::ECKey*>(key);
    if (!ec) return nullptr;
    return std::make_unique<crypto::ECDHKeyAgreement>(ec);
}

template <class MappingKind>
std::vector<uint8_t> EcGroupMapping<MappingKind>::encodePublicKey(const std::vector<uint8_t>& oid,
                                                                  const std::vector<uint8_t>& key)
{
    return encodeEcPublicKeyObject(oid, key);
}

// The header declares these four instantiations extern and the member bodies exist only here. A
// further combination of group and mapping kind needs its line in both places, or linking fails.
template class DhGroupMapping<GenericMapping>;
template class EcGroupMapping<GenericMapping>;
template class DhGroupMapping<IntegratedMapping>;
template class EcGroupMapping<IntegratedMapping>;

// ---- generic DH

std::unique_ptr<crypto::PublicKey> GenericDHMapping::createMappingData(core::IntBuffer<uint8_t>& mappingData)
{
    // Cleared first, so that a failure leaves no stale mapping data with the caller.
    mappingData.clear();
    auto group = standardDh(m_info.parameterId);
    if (!group) return nullptr;
    auto key = std::make_unique<crypto::DHKey>(*group);
    mappingData = core::IntBuffer<uint8_t>(key->getPublicKey());
    if (mappingData.empty()) return nullptr;
    // The caller has to keep this key: its private half is needed to compute the shared secret
    // that mapDomainParameters takes.
    return key;
}

std::unique_ptr<crypto::DomainParameter> GenericDHMapping::mapDomainParameters(
    const core::IntBuffer<uint8_t>& nonce, const core::IntBuffer<uint8_t>& sharedSecret)
{
    auto group = standardDh(m_info.parameterId);
    if (!group || sharedSecret.empty()) return nullptr;
    const BigInteger s = BigInteger::fromBytes(nonce.data(), nonce.size());
    const BigInteger h = BigInteger::fromBytes(sharedSecret.data(), sharedSecret.size());
    // The new generator is g^s * h mod p, which depends on both the nonce and the mapping's shared
    // secret. With p = 23, g = 2, s = 3 and h = 13 it is 8 * 13 = 104, which is 12 mod 23.
    const BigInteger g = BigInteger::modMultiply(BigInteger::modPow(group->g, s, group->p), h, group->p);
    // A generator of 1 would make every public value and every shared secret 1, and 0 is no group
    // element.
    if (g <= BigInteger::One) return nullptr;
    // The mapped generator lies in the subgroup of order q when H does, so q is kept: the card's ephemeral
    // value is then checked against it.
    return std::make_unique<crypto::DHParameter>(group->p, g, group->q);
}

// ---- generic ECDH

std::unique_ptr<crypto::PublicKey> GenericECDHMapping::createMappingData(core::IntBuffer<uint8_t>& mappingData)
{
    mappingData.clear();
    auto curve = standardEc(m_info.parameterId);
    if (!curve) return nullptr;
    auto key = namedKeyPair(*curve);
    if (!key) return nullptr;
    mappingData = core::IntBuffer<uint8_t>(key->getPublicKey());
    if (mappingData.empty()) return nullptr;
    return key;
}

std::unique_ptr<crypto::DomainParameter> GenericECDHMapping::mapDomainParameters(
    const core::IntBuffer<uint8_t>& nonce, const core::IntBuffer<uint8_t>& sharedPoint)
{
    auto curve = standardEc(m_info.parameterId);
    if (!curve) return nullptr;
    auto scratch = groupCarrier(*curve);
    if (!scratch) return nullptr;
    // The curve counterpart of the DH formula: s times the standard generator plus the shared
    // point H. The scratch key contributes its group only.
    const crypto::ECPoint g = crypto::computeMappedGenerator(*scratch, nonce, sharedPoint);
    if (g.isInfinity()) return nullptr;
    // Only the generator is replaced; the curve, its order and its cofactor are carried over from
    // the standard set.
    return std::make_unique<crypto::ECParameter>(curve->curve, g, curve->n, curve->h);
}

// ---- integrated

std::unique_ptr<crypto::PublicKey> IntegratedMapping::createMappingData(core::IntBuffer<uint8_t>& mappingData)
{
    const int cipher = m_info.getCipherAlgorithm();
    // t becomes the key of the first encryption in pseudoRandom, so its length has to be the key
    // length of the protocol's cipher: 16, 24 or 32 bytes.
    const size_t length = (cipher == crypto::CIPHER_3DES_112 || cipher == crypto::CIPHER_AES_128) ? 16
                          : cipher == crypto::CIPHER_AES_192                                      ? 24
                                                                                                  : 32;
    mappingData = crypto::generateRandom(length);
    // Null is the normal result here, whereas from the generic mappings it means failure, so a
    // caller cannot use it as an error test for both.
    return nullptr;
}

// Stretches the nonce into a number below p by a chain of encryptions. The first key is s
// encrypted under t; each round then encrypts one constant to get the next key and the other to
// get a block of output. The blocks are joined and reduced modulo p.
core::IntBuffer<uint8_t> IntegratedMapping::pseudoRandom(const core::IntBuffer<uint8_t>& s,
                                                         const core::IntBuffer<uint8_t>& t, int cipherType,
                                                         const BigInteger& p)
{
    const size_t l = s.size() * 8;
    const std::vector<uint8_t>* c0 = nullptr;
    const std::vector<uint8_t>* c1 = nullptr;
    if (l == 128) {
        c0 = &kC0_128;
        c1 = &kC1_128;
    } else if (l == 192 || l == 256) {
        c0 = &kC0_256;
        c1 = &kC1_256;
    } else {
        return {};
    }
    // Every key and block of the chain derives from the nonce s: all of them stay in wiped storage.
    auto encrypt = [&](const core::IntBuffer<uint8_t>& key, const core::IntBuffer<uint8_t>& data) {
        auto cipherKey = crypto::createCipherKey(static_cast<crypto::CipherType>(cipherType), crypto::MODE_CBC, 0, key);
        if (!cipherKey) return core::IntBuffer<uint8_t>();
        crypto::SymmetricCipher cipher(std::move(cipherKey));
        // Each call makes its own cipher and IV, so no CBC state passes from one link of the chain
        // to the next.
        cipher.setIv(core::IntBuffer<uint8_t>(static_cast<size_t>(cipher.getIvLength())));
        std::vector<uint8_t> block = cipher.encrypt(data.data(), data.size());
        const core::IntBuffer<uint8_t> out(block);
        // The cipher returns an ordinary vector, which would be freed with its content intact. It
        // is zeroed by hand, after the copy has been taken.
        core::secureZero(block.data(), block.size());
        return out;
    };
    core::IntBuffer<uint8_t> k = encrypt(t, s);
    if (k.empty()) return {};
    const core::IntBuffer<uint8_t> constant0(*c0), constant1(*c1);
    core::IntBuffer<uint8_t> x;
    // The 64 bits beyond the size of p make the bias of the final reduction negligible. For a
    // 256-bit p the target is 320 bits: three rounds with a 16-byte nonce (128, 256, 384), two
    // with a 32-byte one.
    const size_t target = p.bitCount() + 64;
    size_t n = 0;
    do {
        // Both encryptions of a round use the same key, and the next line overwrites k, so the key
        // is copied first.
        const core::IntBuffer<uint8_t> key = k;
        k = encrypt(key, constant0);
        const core::IntBuffer<uint8_t> block = encrypt(key, constant1);
        if (k.empty() || block.empty()) return {};
        x.append(block);
        n += l;
    } while (n < target);
    return BigInteger::mod(BigInteger::fromBytes(x.data(), x.size()), p).toBytes();
}

std::unique_ptr<crypto::DomainParameter> IntegratedDHMapping::mapDomainParameters(const core::IntBuffer<uint8_t>& nonce,
                                                                                  const core::IntBuffer<uint8_t>& t)
{
    auto group = standardDh(m_info.parameterId);
    // The exponent below divides by q, so a group without a known subgroup order cannot be used.
    if (!group || group->q.isZero()) return nullptr;
    const core::IntBuffer<uint8_t> x = pseudoRandom(nonce, t, m_info.getCipherAlgorithm(), group->p);
    if (x.empty()) return nullptr;
    // Raising to (p - 1) / q moves any nonzero number into the subgroup of order q. With p = 23
    // and q = 11 the exponent is 2, and 5 becomes 25 mod 23 = 2, which has order 11.
    const BigInteger e = (group->p - BigInteger::One) / group->q;
    const BigInteger g = BigInteger::modPow(BigInteger::fromBytes(x.data(), x.size()), e, group->p);
    // Some inputs collapse to 1, such as 22 in the example above (22 * 22 = 1 mod 23), and 0 stays
    // 0; neither generates the subgroup.
    if (g <= BigInteger::One) return nullptr;
    return std::make_unique<crypto::DHParameter>(group->p, g, group->q);
}

crypto::ECPoint IntegratedECDHMapping::encodePoint(const core::IntBuffer<uint8_t>& xBytes)
{
    auto curve = standardEc(m_info.parameterId);
    if (!curve) return crypto::ECPoint();
    const BigInteger& p = curve->curve.p;
    const BigInteger& a = curve->curve.a;
    const BigInteger& b = curve->curve.b;
    // The encoding needs p = 3 mod 4 (the square root as a power); brainpoolP192r1 and P-224 do not qualify.
    if (BigInteger::mod(p, BigInteger(4)) != BigInteger(3)) return crypto::ECPoint();
    auto m = [&](const BigInteger& v) { return BigInteger::mod(v, p); };
    auto mul = [&](const BigInteger& u, const BigInteger& v) { return BigInteger::modMultiply(u, v, p); };
    const BigInteger t = m(BigInteger::fromBytes(xBytes.data(), xBytes.size()));
    // alpha is -t^2 mod p. The two candidate x coordinates are tied by x3 = alpha * x2, which
    // ensures that at least one of them lies on the curve.
    const BigInteger alpha = m(p - mul(t, t));
    const BigInteger alpha2 = mul(alpha, alpha);
    const BigInteger denominator = mul(a, m(alpha + alpha2));
    // Zero has no inverse. This happens for t = 0, 1 and p - 1, where alpha is 0 or -1 and alpha +
    // alpha^2 vanishes.
    if (denominator.isZero()) return crypto::ECPoint();
    // Inversion by Fermat's little theorem: d^(p-2) is 1/d for a prime p and a nonzero d.
    const BigInteger inverse = BigInteger::modPow(denominator, p - BigInteger::Two, p);
    const BigInteger x2 = mul(mul(m(p - b), m(BigInteger::One + alpha + alpha2)), inverse);
    const BigInteger x3 = mul(alpha, x2);
    // The right-hand side of the curve equation at x2; x2 is usable when this is a square.
    const BigInteger h2 = m(mul(mul(x2, x2), x2) + mul(a, x2) + b);
    const BigInteger u = mul(mul(mul(t, t), t), h2);
    const BigInteger quarter = m((p + BigInteger::One) / BigInteger(4));
    // One power gives both the square test and the root. If h2 is a nonzero square, aa^2 * h2 is 1
    // and aa * h2 is a root of h2. With p = 7 and h2 = 2 the exponent is 4 and aa = 2: 2 * 2 * 2 =
    // 1 mod 7, and the root is 4, as 4 * 4 = 2 mod 7.
    const BigInteger aa = BigInteger::modPow(h2, p - BigInteger::One - quarter, p);
    crypto::ECPoint point;
    if (mul(mul(aa, aa), h2) == BigInteger::One)
        point = crypto::ECPoint(x2, mul(aa, h2));
    else
        point = crypto::ECPoint(x3, mul(aa, u));
    auto scratch = groupCarrier(*curve);
    if (!scratch) return crypto::ECPoint();
    return crypto::reencodePoint(*scratch, point);
}

std::unique_ptr<crypto::DomainParameter> IntegratedECDHMapping::mapDomainParameters(
    const core::IntBuffer<uint8_t>& nonce, const core::IntBuffer<uint8_t>& t)
{
    auto curve = standardEc(m_info.parameterId);
    if (!curve) return nullptr;
    // Reduced modulo the field prime, not the order n, because encodePoint takes the result as a
    // field element.
    const core::IntBuffer<uint8_t> x = pseudoRandom(nonce, t, m_info.getCipherAlgorithm(), curve->curve.p);
    if (x.empty()) return nullptr;
    const crypto::ECPoint g = encodePoint(x);
    // Catches all the refusals of encodePoint at once: a prime that is not 3 mod 4, a zero
    // denominator or a curve without a named group.
    if (g.isInfinity()) return nullptr;
    return std::make_unique<crypto::ECParameter>(curve->curve, g, curve->n, curve->h);
}

}  // namespace scframework::pace
