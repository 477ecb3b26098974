// EC keys over OpenSSL: named-curve and explicit-parameter keys, their encodings and read-outs.
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/param_build.h>

#include <cstring>

#include "scframework/framework-crypto/ECKey.h"
#include "scframework/framework-crypto/src/OsslHelpers.h"

namespace scframework::crypto {

using detail::BnPtr;

namespace {

// Turns curve names, scalars, points and explicit curve parameters into OpenSSL EC keys, and reads
// those keys back as DER, points and raw values. The constructors start from an empty object and
// set m_pkey only after OpenSSL has accepted the key, and an imported public point must also pass
// a full group check. An OpenSSL failure in these steps is not thrown: it leaves m_pkey null,
// which callers test through getOsslKey. The group, its sizes and the named flag sit beside the
// key, because point encoding needs the field length and other operations need the group.
int nidOfName(const std::string& name)
{
    int nid = OBJ_txt2nid(name.c_str());
    // NIST aliases such as "P-256" are not OpenSSL object names, so they need this second lookup;
    // "prime256v1" is already found by the first.
    if (nid == NID_undef) nid = EC_curve_nist2nid(name.c_str());
    return nid;
}

// The result can be null, so callers test it before they initialise an operation on it.
OsslPtr<EVP_PKEY_CTX> ecContext()
{
    return OsslPtr<EVP_PKEY_CTX>(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
}

// Pushes the explicit curve parameters of `group` ("p", "a", "b", "order", "field-type", "generator",
// "cofactor"); the BIGNUMs and the generator bytes live in `keep` until the parameters are built.
bool pushExplicit(OSSL_PARAM_BLD* bld, const EC_GROUP* group, std::vector<BnPtr>& keep, std::vector<uint8_t>& generator)
{
    BnPtr p(BN_new()), a(BN_new()), b(BN_new()), h(BN_new());
    if (!p || !a || !b || !h) return false;
    if (EC_GROUP_get_curve(group, p.get(), a.get(), b.get(), nullptr) != 1) return false;
    if (EC_GROUP_get_cofactor(group, h.get(), nullptr) != 1) return false;
    detail::OsslBytes gen;
    // OpenSSL allocates this buffer and gen owns it. The uncompressed form is 04, X, Y, so a
    // 256-bit field gives 1 + 32 + 32 = 65 bytes.
    size_t genLen =
        EC_POINT_point2buf(group, EC_GROUP_get0_generator(group), POINT_CONVERSION_UNCOMPRESSED, &gen.data, nullptr);
    if (genLen == 0 || gen.data == nullptr) return false;
    // The builder holds only a pointer to the octets until the parameters are built, and gen is
    // released on return, so the bytes move to the caller's vector.
    generator.assign(gen.data, gen.data + genLen);
    bool ok =
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_EC_P, p.get()) == 1 &&
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_EC_A, a.get()) == 1 &&
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_EC_B, b.get()) == 1 &&
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_EC_ORDER, EC_GROUP_get0_order(group)) == 1 &&
        OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_EC_FIELD_TYPE, SN_X9_62_prime_field, 0) == 1 &&
        OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_EC_GENERATOR, generator.data(), generator.size()) == 1 &&
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_EC_COFACTOR, h.get()) == 1;
    // Moving a BnPtr leaves its BIGNUM at the same address, so the pointers already given to the
    // builder stay valid.
    keep.push_back(std::move(p));
    keep.push_back(std::move(a));
    keep.push_back(std::move(b));
    keep.push_back(std::move(h));
    return ok;
}

// OpenSSL's import does not test that a public point lies in the group: a key whose point fails the full check
// (on the curve, not at infinity, in the subgroup) is dropped, so that no such point is ever used.
PkeyHolder keepIfValidPublic(PkeyHolder pkey, const EC_GROUP* group)
{
    if (!pkey || !detail::ecPublicKeyValid(group, pkey.get())) return PkeyHolder();
    return pkey;
}

}  // namespace

// Builds a new group from the name the key reports. The result is null for a null key, for a key
// that reports no group name, and for a name without a NID.
EcGroupHolder groupOfKey(const EVP_PKEY* pkey)
{
    if (pkey == nullptr) return nullptr;
    char name[256];
    std::memset(name, 0, sizeof(name));
    size_t len = 0;
    if (EVP_PKEY_get_group_name(pkey, name, sizeof(name), &len) != 1) return nullptr;
    int nid = OBJ_txt2nid(name);
    if (nid == NID_undef) return nullptr;
    return EcGroupHolder(EC_GROUP_new_by_curve_name(nid));
}

// The empty state that the other constructors delegate to: no key and zero sizes. An early return
// in one of them leaves the members it has not reached in this state.
ECKey::ECKey() : orderBits(0), fieldLength(0), m_pkey(nullptr) {}

ECKey::~ECKey() {}

// The order is kept in bits and the field in whole bytes, rounded up: a 521-bit field gives (521 +
// 7) / 8 = 66 bytes.
void ECKey::takeGroupSizes(const EC_GROUP* group)
{
    orderBits = EC_GROUP_order_bits(group);
    fieldLength = (EC_GROUP_get_degree(group) + 7) / 8;
}

// The parameters are stored even if OpenSSL has no group for the name. Curve name, sizes, group
// and flag are set together or not at all, so m_namedGroup implies a usable m_group.
void ECKey::bindNamedCurve(const NamedCurve& curve)
{
    parameters = curve;
    EcGroupHolder group = detail::newNamedGroup(nidOfName(curve.name));
    if (group) {
        curveName = curve.name;
        takeGroupSizes(group.get());
        m_group = std::move(group);
        m_namedGroup = true;
    }
}

// Binds the curve only: m_pkey stays null. Key generation goes through the constructor that takes
// an ECParameter without a point.
ECKey::ECKey(const NamedCurve& curve) : ECKey()
{
    bindNamedCurve(curve);
}

// Imports a key pair from a bare scalar, computing the public point itself. Curve name, sizes and
// group are stored only after the import succeeds, so after a failure only the parameters are set.
ECKey::ECKey(const NamedCurve& curve, const IntBuffer<uint8_t>& scalar) : ECKey()
{
    parameters = curve;
    EcGroupHolder group = detail::newNamedGroup(nidOfName(curve.name));
    if (!group || scalar.size() == 0) return;
    BnPtr priv = detail::bnFromBytes(scalar);
    // The flag must be set before the multiplication below, since it asks OpenSSL for
    // constant-time handling of this secret number.
    BN_set_flags(priv.get(), BN_FLG_CONSTTIME);
    // Q = priv * G (OpenSSL's ladder on the generator), stored beside the scalar.
    OsslPtr<EC_POINT> Q(EC_POINT_new(group.get()));
    if (!Q || EC_POINT_mul(group.get(), Q.get(), priv.get(), nullptr, nullptr, nullptr) != 1) return;
    detail::OsslBytes pub;
    size_t pubLen = EC_POINT_point2buf(group.get(), Q.get(), POINT_CONVERSION_UNCOMPRESSED, &pub.data, nullptr);
    if (pubLen == 0 || pub.data == nullptr) return;
    std::vector<uint8_t> pubBytes(pub.data, pub.data + pubLen);
    auto ctx = ecContext();
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return;
    OsslPtr<OSSL_PARAM_BLD> bld(OSSL_PARAM_BLD_new());
    if (!bld || OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, curve.name.c_str(), 0) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, priv.get()) != 1 ||
        OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, pubBytes.data(), pubBytes.size()) != 1)
        return;
    OsslPtr<OSSL_PARAM> params(OSSL_PARAM_BLD_to_param(bld.get()));
    EVP_PKEY* made = nullptr;
    const bool imported = params && EVP_PKEY_fromdata(ctx.get(), &made, EVP_PKEY_KEYPAIR, params.get()) == 1;
    // The holder takes the pointer before the result is tested, so whatever OpenSSL returned is
    // released on the failure path too.
    PkeyHolder key(made);
    if (!imported) return;
    m_pkey = std::move(key);
    curveName = curve.name;
    takeGroupSizes(group.get());
    m_group = std::move(group);
    m_namedGroup = true;
}

// Unlike the scalar constructor, this binds the curve first, because encoding the point needs
// fieldLength. A rejected point therefore leaves the curve bound but m_pkey null.
ECKey::ECKey(const NamedCurve& curve, const ECPoint& point) : ECKey()
{
    bindNamedCurve(curve);
    if (!m_group) return;
    auto ctx = ecContext();
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) < 1) return;
    IntBuffer<uint8_t> encoded = point.encode(static_cast<size_t>(fieldLength));
    OsslPtr<OSSL_PARAM_BLD> bld(OSSL_PARAM_BLD_new());
    if (!bld || OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, curve.name.c_str(), 0) != 1 ||
        OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, encoded.data(), encoded.size()) != 1)
        return;
    OsslPtr<OSSL_PARAM> params(OSSL_PARAM_BLD_to_param(bld.get()));
    EVP_PKEY* made = nullptr;
    const bool imported = params && EVP_PKEY_fromdata(ctx.get(), &made, EVP_PKEY_PUBLIC_KEY, params.get()) == 1;
    PkeyHolder key(made);
    if (!imported) return;
    m_pkey = keepIfValidPublic(std::move(key), m_group.get());
}

// Serves two cases: a null point generates a fresh key pair on the curve, and a given point is
// imported as a public key.
void ECKey::buildExplicit(const ECParameter& params, const ECPoint* point)
{
    parameters = params;
    auto ctx = ecContext();
    if (!ctx) return;
    // The context must be initialised for the one operation it will run, generation or import,
    // before parameters are applied to it.
    if (point == nullptr ? EVP_PKEY_keygen_init(ctx.get()) <= 0 : EVP_PKEY_fromdata_init(ctx.get()) <= 0) return;
    // Parameters equal to a built-in curve's (the whole set, prime and order included) get OpenSSL's group of
    // that curve, which it recognises in the key as well; any others an explicit group of their own.
    EcGroupHolder group;
    bool named = false;
    if (auto match = findNamedCurve(params)) {
        curveName = match->name;
        // The curve name is recorded for a match, but the built-in group is taken only if prime
        // and order agree too. Otherwise named stays false and the group is built from the
        // caller's parameters.
        if (match->curve.p == params.curve.p && match->n == params.n) {
            group = detail::newNamedGroup(nidOfName(match->name));
            named = group != nullptr;
        }
    }
    // Also reached when the curve matched but OpenSSL could not supply its named group.
    if (!group) group.reset(params.toEcGroup());
    if (!group) return;
    // Must come before the point is encoded below, which uses fieldLength.
    takeGroupSizes(group.get());
    OsslPtr<OSSL_PARAM_BLD> bld(OSSL_PARAM_BLD_new());
    std::vector<BnPtr> keep;
    std::vector<uint8_t> generator;
    if (!bld || !pushExplicit(bld.get(), group.get(), keep, generator)) return;
    IntBuffer<uint8_t> encoded;
    if (point != nullptr) {
        encoded = point->encode(static_cast<size_t>(fieldLength));
        if (OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, encoded.data(), encoded.size()) != 1)
            return;
    }
    // Building the array copies the pushed values, so keep, generator and encoded have to live
    // only up to this call.
    OsslPtr<OSSL_PARAM> ps(OSSL_PARAM_BLD_to_param(bld.get()));
    if (!ps) return;
    EVP_PKEY* out = nullptr;
    if (point == nullptr) {
        const bool made = EVP_PKEY_CTX_set_params(ctx.get(), ps.get()) == 1 && EVP_PKEY_keygen(ctx.get(), &out) == 1;
        PkeyHolder key(out);
        if (made) m_pkey = std::move(key);
    } else {
        const bool imported = EVP_PKEY_fromdata(ctx.get(), &out, EVP_PKEY_PUBLIC_KEY, ps.get()) == 1;
        PkeyHolder key(out);
        // The check borrows the group, so it has to run before the group is moved into m_group.
        if (imported) m_pkey = keepIfValidPublic(std::move(key), group.get());
    }
    // Reached even when generation or import failed, so a group being present does not prove that
    // there is a key.
    m_group = std::move(group);
    m_namedGroup = named;
}

ECKey::ECKey(const ECParameter& params) : ECKey()
{
    buildExplicit(params, nullptr);
}

ECKey::ECKey(const ECParameter& params, const ECPoint& point) : ECKey()
{
    buildExplicit(params, &point);
}

IntBuffer<uint8_t> ECKey::getPrivateKeyInfo() const
{
    return detail::pkcs8Of(m_pkey.get());
}

IntBuffer<uint8_t> ECKey::getSubjectPublicKeyInfo() const
{
    return detail::encodeKey(m_pkey.get(), EVP_PKEY_PUBLIC_KEY, "SubjectPublicKeyInfo");
}

// Asks OpenSSL for the length first, then fetches the encoded point and decodes it. A missing key
// or a failed read gives a default ECPoint.
ECPoint ECKey::getPublicPoint() const
{
    if (m_pkey.get() == nullptr) return ECPoint();
    size_t len = 0;
    if (EVP_PKEY_get_octet_string_param(m_pkey.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0, &len) != 1 ||
        len == 0)
        return ECPoint();
    std::vector<uint8_t> buf(len, 0);
    if (EVP_PKEY_get_octet_string_param(m_pkey.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, buf.data(), buf.size(),
                                        &len) != 1)
        return ECPoint();
    // Decodes len bytes, the count reported by the second call, rather than the size of the
    // buffer.
    return detail::decodeEcPoint(buf.data(), len);
}

// Encodes the point again at the curve's field length, so the width does not depend on leading
// zeros in a coordinate.
std::vector<uint8_t> ECKey::getPublicKey() const
{
    ECPoint point = getPublicPoint();
    if (point.isInfinity()) return {};  // no key, or no point: never a block of zeros
    IntBuffer<uint8_t> enc = point.encode(static_cast<size_t>(fieldLength));
    // The standard encoding of the point at infinity is a single byte, which is no usable public
    // key.
    if (enc.size() <= 1) return {};
    return enc.toVector();
}

IntBuffer<uint8_t> ECKey::getPrivateValue() const
{
    return detail::bnParam(m_pkey.get(), OSSL_PKEY_PARAM_PRIV_KEY);
}

// The pointer is not null even when generation failed, so callers must look at the key inside it.
// The same holds for the create functions below.
std::unique_ptr<ECKey> generateECKey(const ECParameter& parameters)
{
    return std::make_unique<ECKey>(parameters);
}

std::unique_ptr<ECPrivateKey> createECPrivateKey(const NamedCurve& curve, const IntBuffer<uint8_t>& scalar)
{
    return std::make_unique<ECPrivateKey>(curve, scalar);
}

std::unique_ptr<ECPublicKey> createECPublicKey(const NamedCurve& curve, const ECPoint& point)
{
    return std::make_unique<ECPublicKey>(curve, point);
}

std::unique_ptr<ECPublicKey> createECPublicKey(const ECParameter& parameters, const ECPoint& point)
{
    return std::make_unique<ECPublicKey>(parameters, point);
}

}  // namespace scframework::crypto
