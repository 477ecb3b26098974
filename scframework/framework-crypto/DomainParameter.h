// Domain parameters (EC and Diffie-Hellman), the nineteen built-in named curves and their lookups.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "scframework/framework-crypto/BigInteger.h"
#include "scframework/framework-crypto/ECCurve.h"

struct ec_group_st;

namespace scframework::crypto {

struct DomainParameter
{
    virtual ~DomainParameter() = default;
};

/// A curve with generator G, order n and cofactor h. The curve member is always a plain ECCurve.
struct ECParameter : public DomainParameter
{
    ECParameter() : h(0) {}
    ECParameter(const ECCurve& c, const ECPoint& g, const BigInteger& order, int32_t cofactor)
        : curve(c), G(g), n(order), h(cofactor)
    {
    }
    ECParameter(const ECParameter& other) = default;
    ECParameter& operator=(const ECParameter& other) = default;

    /// A new OpenSSL group (no curve name) owned by the caller, or null when OpenSSL refuses the values.
    ec_group_st* toEcGroup() const;

    ECCurve curve;
    ECPoint G;
    BigInteger n;
    int32_t h;
};

/// A Diffie-Hellman group: prime p, generator g, order q of the subgroup g generates (0 when unknown).
struct DHParameter : public DomainParameter
{
    DHParameter() = default;
    DHParameter(BigInteger prime, BigInteger generator, BigInteger order)
        : p(std::move(prime)), g(std::move(generator)), q(std::move(order))
    {
    }
    DHParameter(const DHParameter& other) = default;
    DHParameter& operator=(const DHParameter& other) = default;
    bool operator==(const DHParameter& other) const;

    BigInteger p;
    BigInteger g;
    BigInteger q;
};

/// A built-in curve with its standard name, dotted object identifier and size in bits.
struct NamedCurve : public ECParameter
{
    NamedCurve() : bits(0) {}
    NamedCurve(const ECParameter& params, std::string curveName, std::string curveOid, int32_t curveBits)
        : ECParameter(params), name(std::move(curveName)), oid(std::move(curveOid)), bits(curveBits)
    {
    }
    NamedCurve(const NamedCurve& other) = default;
    NamedCurve& operator=(const NamedCurve& other) = default;

    std::string name;
    std::string oid;
    int32_t bits;
};

/// By dotted object identifier first, then by name (exact, case-sensitive texts).
std::optional<NamedCurve> findNamedCurve(std::string text);
/// The first built-in curve (in name order) whose a, b, n, h and generator equal the parameter's.
std::optional<NamedCurve> findNamedCurve(const ECParameter& parameter);
/// The parameters of the built-in curve with this OpenSSL curve identifier; empty for any other.
std::optional<ECParameter> getECParameterByNid(int32_t nid);
/// The built-in curve object (NistECCurve or ECFpCurve) of a named curve; null for other names.
const ECFpCurve* getBuiltinCurve(const std::string& name);

/// The Diffie-Hellman groups of RFC 5114 sections 2.1 to 2.3, known to OpenSSL by these names.
const DHParameter& dh1024_160();
const DHParameter& dh2048_224();
const DHParameter& dh2048_256();

}  // namespace scframework::crypto
