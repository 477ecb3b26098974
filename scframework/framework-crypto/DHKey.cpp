// Finite-field Diffie-Hellman keys over OpenSSL, with the RFC 5114 groups passed by name.
#include "scframework/framework-crypto/DHKey.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>

#include "scframework/framework-crypto/src/OsslHelpers.h"

namespace scframework::crypto {

using detail::BnPtr;

namespace {

// The group selection: an RFC 5114 group by name, else explicit p and g. The BIGNUMs stay in `keep`.
bool pushGroup(OSSL_PARAM_BLD* bld, const DHParameter& params, std::vector<BnPtr>& keep)
{
    struct Named
    {
        // The three entries refer to the built-in groups rather than copying them, and each pairs
        // a group with the name OpenSSL knows it by.
        const DHParameter& group;
        const char* name;
    } named[] = {{dh1024_160(), "dh_1024_160"}, {dh2048_224(), "dh_2048_224"}, {dh2048_256(), "dh_2048_256"}};
    for (const Named& n : named) {
        if (params == n.group) return OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, n.name, 0) == 1;
    }
    // An explicit group goes in as p and g only, without q. The builder stores just the pointers
    // until OSSL_PARAM_BLD_to_param runs, so `keep` must outlive that call. Growth of the vector
    // moves the holders, not the BIGNUMs they point to.
    keep.push_back(detail::bnFromBigInteger(params.p));
    keep.push_back(detail::bnFromBigInteger(params.g));
    return OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_FFC_P, keep[keep.size() - 2].get()) == 1 &&
           OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_FFC_G, keep.back().get()) == 1;
}

OsslPtr<EVP_PKEY_CTX> dhContext()
{
    return OsslPtr<EVP_PKEY_CTX>(EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr));
}

// Every caller has checked the peer's value fully (isValidDHPublicValue: the range, and y^q = 1 when q is known),
// which is what OpenSSL's check of the peer would do again: it is not asked to.
IntBuffer<uint8_t> derive(EVP_PKEY* own, EVP_PKEY* peer)
{
    OsslPtr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(own, nullptr));
    // The final 0 turns off OpenSSL's peer validation, so a new caller must run
    // isValidDHPublicValue first. These functions can also return negative codes, hence the tests
    // for <= 0.
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 || EVP_PKEY_derive_set_peer_ex(ctx.get(), peer, 0) <= 0) return {};
    size_t len = 0;
    // With a null output this call only reports the largest size the secret can take.
    if (EVP_PKEY_derive(ctx.get(), nullptr, &len) <= 0 || len == 0) return {};
    // Left-padded to the length of p, whichever form of peer was given: derived into the tail of a buffer
    // of that length, so that the secret is never copied into storage that is not wiped.
    const size_t L = std::max(len, static_cast<size_t>((EVP_PKEY_get_bits(own) + 7) / 8));
    IntBuffer<uint8_t> work(L);
    size_t produced = len;
    // The secret is written right-aligned, at offset L - len. The bytes before it are not written
    // here, so the padding relies on a new IntBuffer starting out as zeros.
    if (EVP_PKEY_derive(ctx.get(), work.data() + (L - len), &produced) <= 0 || produced > len) return {};
    if (produced == len) return work;
    // OpenSSL's DH derivation drops leading zero bytes, so fewer bytes than announced can arrive.
    // With L = len = 256 and 255 produced, the secret is copied to offset 1 and byte 0 stays as
    // padding.
    IntBuffer<uint8_t> secret(std::max(produced, L));
    std::memcpy(secret.data() + (secret.size() - produced), work.data() + (L - len), produced);
    return secret;
}

}  // namespace

bool isValidDHPublicValue(const DHParameter& params, const BigInteger& y)
{
    if (params.p.isZero() || params.p.isNegative() || y.isNegative()) return false;
    BigInteger pMinus1 = params.p - BigInteger(1);
    // 0, 1 and p - 1 are refused because their powers take at most two values, which makes the
    // secret predictable. For p = 23 the values 2 to 21 pass.
    if (y.compare(BigInteger(1)) <= 0 || y.compare(pMinus1) >= 0) return false;
    // Membership of the subgroup: with p = 23 and q = 11, y = 2 passes since 2^11 = 2048 = 89 * 23
    // + 1, while y = 5 gives 22 and is refused. With q = 0 only the range test above decides.
    if (!params.q.isZero()) return BigInteger::modPow(y, params.q, params.p) == BigInteger(1);
    return true;
}

DHKey::DHKey() : bits(0), m_pkey(nullptr) {}

DHKey::~DHKey() {}

DHKey::DHKey(const DHParameter& params) : bits(0), parameters(params), m_pkey(nullptr)
{
    OsslPtr<OSSL_PARAM_BLD> bld(OSSL_PARAM_BLD_new());
    std::vector<BnPtr> keep;
    // Each early return leaves the object as the initialiser list set it: no OpenSSL key and bits
    // 0, but with the parameters stored.
    if (!bld || !pushGroup(bld.get(), params, keep)) return;
    OsslPtr<OSSL_PARAM> ps(OSSL_PARAM_BLD_to_param(bld.get()));
    if (!ps) return;
    // The group becomes a domain-parameter key first: OpenSSL's key generation takes explicit p and g
    // only from such a key, not as settings of the generation context.
    auto pctx = dhContext();
    // The pointer must start as null so that OpenSSL allocates the key. It passes to an owning
    // holder once the call has succeeded.
    EVP_PKEY* rawDomain = nullptr;
    if (!pctx || EVP_PKEY_fromdata_init(pctx.get()) < 1 ||
        EVP_PKEY_fromdata(pctx.get(), &rawDomain, EVP_PKEY_KEY_PARAMETERS, ps.get()) != 1)
        return;
    OsslPtr<EVP_PKEY> domain(rawDomain);
    OsslPtr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, domain.get(), nullptr));
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) < 1) return;
    EVP_PKEY* out = nullptr;
    if (EVP_PKEY_generate(ctx.get(), &out) != 1) return;
    // bits is set only together with the key, so a getSize() of 0 also tells callers that no key
    // was made.
    m_pkey.reset(out);
    bits = EVP_PKEY_get_bits(m_pkey.get());
}

DHKey::DHKey(const DHParameter& params, const IntBuffer<uint8_t>& priv, const IntBuffer<uint8_t>& pub)
    : bits(0), parameters(params), m_pkey(nullptr)
{
    auto ctx = dhContext();
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) < 1) return;
    OsslPtr<OSSL_PARAM_BLD> bld(OSSL_PARAM_BLD_new());
    std::vector<BnPtr> keep;
    if (!bld || !pushGroup(bld.get(), params, keep)) return;
    // A private value without its public value, or the reverse, is ignored and only the group is
    // imported. Neither value is computed from the other here.
    if (priv.size() > 0 && pub.size() > 0) {
        keep.push_back(detail::bnFromBytes(priv));
        keep.push_back(detail::bnFromBytes(pub));
        // Counting from the end finds the private and public values in both cases: `keep` holds
        // two numbers after a named group and four after an explicit one, where p and g come
        // first.
        if (OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, keep[keep.size() - 2].get()) != 1 ||
            OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, keep.back().get()) != 1)
            return;
    }
    OsslPtr<OSSL_PARAM> ps(OSSL_PARAM_BLD_to_param(bld.get()));
    EVP_PKEY* out = nullptr;
    if (!ps || EVP_PKEY_fromdata(ctx.get(), &out, EVP_PKEY_KEYPAIR, ps.get()) != 1) return;
    m_pkey.reset(out);
    bits = EVP_PKEY_get_bits(m_pkey.get());
}

IntBuffer<uint8_t> DHKey::getPrivateKeyInfo() const
{
    if (m_pkey.get() == nullptr) return {};
    OsslPtr<PKCS8_PRIV_KEY_INFO> p8(EVP_PKEY2PKCS8(m_pkey.get()));
    if (!p8) return {};
    int len = i2d_PKCS8_PRIV_KEY_INFO(p8.get(), nullptr);
    if (len <= 0) return {};
    IntBuffer<uint8_t> out(static_cast<size_t>(len));
    // i2d moves the pointer it is given past the written bytes, so it gets a copy and `out` keeps
    // its start.
    unsigned char* p = out.data();
    if (i2d_PKCS8_PRIV_KEY_INFO(p8.get(), &p) != len) return {};
    return out;
}

BigInteger DHKey::getPublicValue() const
{
    // The value is read from the OpenSSL key on each call; no second copy is kept that could
    // differ from it.
    IntBuffer<uint8_t> b = detail::bnParam(m_pkey.get(), OSSL_PKEY_PARAM_PUB_KEY);
    return BigInteger::fromBytes(b.data(), b.size());
}

std::vector<uint8_t> DHKey::getPublicKey() const
{
    IntBuffer<uint8_t> out;
    getPublicValue().encode(out);
    return out.toVector();
}

std::vector<uint8_t> DHKey::getPaddedPublicKey() const
{
    if (m_pkey.get() == nullptr || parameters.p.isZero()) return {};
    // The width comes from p, not from the value: with a 2048-bit p, a value of 255 bytes is
    // returned as 256.
    return getPublicValue().toBytesPadded(parameters.p.byteCount());
}

IntBuffer<uint8_t> DHKeyAgreement::computeSharedSecret(IntBuffer<uint8_t> peerValue)
{
    // The static cast holds because the constructor accepts only a DHKey.
    const DHKey* own = static_cast<const DHKey*>(m_key);
    if (own == nullptr || own->getOsslKey() == nullptr || peerValue.size() == 0) return {};
    // A peer value outside (1, p - 1) or outside the subgroup of order q would leak bits of the private
    // key or force a predictable secret.
    BigInteger y = BigInteger::fromBytes(peerValue.data(), peerValue.size());
    // This has to come before derive, which tells OpenSSL not to check the peer.
    if (!isValidDHPublicValue(own->getParameters(), y)) return {};
    auto ctx = dhContext();
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) < 1) return {};
    OsslPtr<OSSL_PARAM_BLD> bld(OSSL_PARAM_BLD_new());
    if (!bld) return {};
    std::vector<BnPtr> keep;
    // The peer key is built on the own group, since the bytes carry only the public value and both
    // keys must share one group for the derivation.
    DHParameter params = own->getParameters();
    if (!pushGroup(bld.get(), params, keep)) return {};
    keep.push_back(detail::bnFromBytes(peerValue));
    if (OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, keep.back().get()) != 1) return {};
    OsslPtr<OSSL_PARAM> ps(OSSL_PARAM_BLD_to_param(bld.get()));
    EVP_PKEY* rawPeer = nullptr;
    if (!ps || EVP_PKEY_fromdata(ctx.get(), &rawPeer, EVP_PKEY_PUBLIC_KEY, ps.get()) <= 0) return {};
    OsslPtr<EVP_PKEY> peer(rawPeer);
    return derive(own->getOsslKey(), peer.get());
}

IntBuffer<uint8_t> DHKeyAgreement::computeSharedSecret(const Key* peerKey)
{
    const DHKey* own = static_cast<const DHKey*>(m_key);
    // A key of another type, or a null pointer, becomes null here and ends in an empty result.
    const DHKey* peer = dynamic_cast<const DHKey*>(peerKey);
    if (own == nullptr || own->getSize() == 0 || peer == nullptr || peer->getOsslKey() == nullptr) return {};
    // The peer's value is tested against the own p and q, not against the parameters the peer
    // object brings along.
    if (!isValidDHPublicValue(own->getParameters(), peer->getPublicValue())) return {};
    return derive(own->getOsslKey(), peer->getOsslKey());
}

std::unique_ptr<DHKey> createDHKeyFromPrivateKeyInfo(const IntBuffer<uint8_t>& pkcs8)
{
    // The size limit is applied before the length is narrowed to long for the decoder.
    if (pkcs8.size() == 0 || pkcs8.size() > detail::kMaxKeyBlob) return nullptr;
    // The decoder advances this pointer, so it works on a copy of the buffer's start.
    const unsigned char* in = pkcs8.data();
    OsslPtr<PKCS8_PRIV_KEY_INFO> p8(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &in, static_cast<long>(pkcs8.size())));
    if (!p8) return nullptr;
    OsslPtr<EVP_PKEY> pkey(EVP_PKCS82PKEY(p8.get()));
    // Only the PKCS#3 key type passes; X9.42 DH keys have a different identifier and are refused.
    if (!pkey || EVP_PKEY_get_base_id(pkey.get()) != NID_dhKeyAgreement) return nullptr;
    IntBuffer<uint8_t> p = detail::bnParam(pkey.get(), OSSL_PKEY_PARAM_FFC_P);
    IntBuffer<uint8_t> g = detail::bnParam(pkey.get(), OSSL_PKEY_PARAM_FFC_G);
    if (p.size() == 0 || g.size() == 0) return nullptr;
    // A key may carry no q. The empty bytes then become 0, which isValidDHPublicValue reads as an
    // unknown order.
    IntBuffer<uint8_t> q = detail::bnParam(pkey.get(), OSSL_PKEY_PARAM_FFC_Q);
    IntBuffer<uint8_t> priv = detail::bnParam(pkey.get(), OSSL_PKEY_PARAM_PRIV_KEY);
    IntBuffer<uint8_t> pub = detail::bnParam(pkey.get(), OSSL_PKEY_PARAM_PUB_KEY);
    DHParameter params(BigInteger::fromBytes(p.data(), p.size()), BigInteger::fromBytes(g.data(), g.size()),
                       BigInteger::fromBytes(q.data(), q.size()));
    // The key is built anew from its numbers, so the decoded one is released on return. As the
    // constructor fails silently, a non-null result can still be without an OpenSSL key.
    return std::make_unique<DHKey>(params, priv, pub);
}

}  // namespace scframework::crypto
