// SubjectPublicKeyInfo by its DER alone; OpenSSL only for the curve arithmetic of the point check.
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/obj_mac.h>

#include <algorithm>
#include <cstring>

#include "scframework/framework-crypto/OsslHolders.h"
#include "scframework/framework-crypto/PublicKeyInfo.h"
#include "scframework/framework-crypto/src/Der.h"

namespace scframework::crypto {

namespace {

using detail::DerReader;
using detail::derTlv;
using Bytes = std::vector<uint8_t>;

// Object identifiers as DER elements (tag, length, content).
constexpr uint8_t kRsaEncryption[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};
constexpr uint8_t kRsassaPss[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0A};
constexpr uint8_t kEcPublicKey[] = {0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01};
constexpr uint8_t kPrime256v1[] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
constexpr uint8_t kSecp384r1[] = {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x22};
constexpr uint8_t kSecp521r1[] = {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x23};
constexpr uint8_t kNull[] = {0x05, 0x00};

// One row ties a key size to OpenSSL's curve number and to the curve's OID. The OID is a whole DER
// element, so oidLength counts its tag and length bytes as well. A curve added to kCurves becomes
// known to the lookups by size and by OID together.
struct NistCurve
{
    int bits;
    int nid;
    const uint8_t* oid;
    size_t oidLength;
};
constexpr NistCurve kCurves[] = {
    {256, NID_X9_62_prime256v1, kPrime256v1, sizeof kPrime256v1},
    {384, NID_secp384r1, kSecp384r1, sizeof kSecp384r1},
    {521, NID_secp521r1, kSecp521r1, sizeof kSecp521r1},
};

// The match is exact: 521 finds P-521, while 520 or 528 gives nullptr.
const NistCurve* curveOfBits(int bits)
{
    for (const NistCurve& c : kCurves)
        if (c.bits == bits) return &c;
    return nullptr;
}

template <size_t N>
bool sameElement(const uint8_t* p, size_t n, const uint8_t (&element)[N])
{
    // N includes the tag and length bytes, so p must point at an element's tag and not at its
    // content. Comparing the sizes first keeps memcmp inside both buffers.
    return n == N && std::memcmp(p, element, N) == 0;
}

// Reads the next element whole (its tag, length and content); false when it does not parse.
bool nextElement(DerReader& r, const uint8_t*& start, size_t& size, uint8_t& tag, const uint8_t*& content,
                 size_t& length)
{
    // The start has to be noted before next moves the reader on.
    start = r.position();
    if (!r.next(tag, content, length)) return false;
    // Measured from the tag to the end of the content: for 05 00 the content begins at start + 2
    // with length 0, which gives a size of 2.
    size = static_cast<size_t>(content + length - start);
    return true;
}

// SubjectPublicKeyInfo ::= SEQUENCE { algorithm AlgorithmIdentifier, subjectPublicKey BIT STRING }: the
// algorithm's content and the key bytes after a zero unused-bits octet (RFC 5280, 4.1).
bool splitPublicKeyInfo(const uint8_t* der, size_t length, DerReader& algorithm, const uint8_t*& key, size_t& keyLength)
{
    detail::DerContent alg, bits;
    if (!detail::readTwoElementSequence(der, length, 0x30, alg, 0x03, bits)) return false;
    // The length test guards the read of the first octet. A nonzero octet would mean a key that
    // does not end on a byte boundary.
    if (bits.length < 1 || bits.data[0] != 0) return false;
    algorithm = DerReader(alg.data, alg.length);
    key = bits.data + 1;
    keyLength = bits.length - 1;
    return true;
}

// A SubjectPublicKeyInfo split, its algorithm's object identifier read whole: what is left in `algorithm` is
// the parameters.
struct PublicKeyParts
{
    // oid and key point into the caller's DER and own nothing, so the parts must not outlive that
    // buffer.
    DerReader algorithm{nullptr, 0};
    const uint8_t* oid = nullptr;
    size_t oidSize = 0;
    const uint8_t* key = nullptr;
    size_t keyLength = 0;
};

// Splits first and then reads the OID from the algorithm's content, which leaves the reader on the
// parameters. The callers rely on that position: RSA may find nothing there, while EC needs the
// curve.
bool readPublicKeyParts(const uint8_t* der, size_t length, PublicKeyParts& parts)
{
    if (!der || !splitPublicKeyInfo(der, length, parts.algorithm, parts.key, parts.keyLength)) return false;
    uint8_t tag = 0;
    const uint8_t* content = nullptr;
    size_t contentLength = 0;
    return nextElement(parts.algorithm, parts.oid, parts.oidSize, tag, content, contentLength);
}

// A non-negative INTEGER's content as its big-endian magnitude without leading zeros; false for a negative one.
bool unsignedInteger(const uint8_t* content, size_t length, Bytes& out)
{
    // DER integers are signed, so a set top bit means a negative number; a positive one with that
    // bit carries a leading zero, and 00 80 gives the magnitude 80. Zero itself is accepted and
    // comes out empty, which readRsaPublicKeyInfo then refuses.
    if (length == 0 || (content[0] & 0x80) != 0) return false;
    size_t skip = 0;
    while (skip < length && content[skip] == 0) ++skip;
    out.assign(content + skip, content + length);
    return true;
}

// The inverse of unsignedInteger: leading zeros go, and one zero is put back when the top bit
// would read as a sign. The magnitude 01 00 01 becomes 02 03 01 00 01, and 80 becomes 02 02 00 80.
// An all-zero magnitude would give an element without content, so callers must rule it out first.
Bytes integerElement(const Bytes& magnitude)
{
    Bytes content;
    auto first = std::find_if(magnitude.begin(), magnitude.end(), [](uint8_t b) { return b != 0; });
    if (first != magnitude.end() && (*first & 0x80) != 0) content.push_back(0);
    content.insert(content.end(), first, magnitude.end());
    return derTlv(0x02, content);
}

Bytes concat(std::initializer_list<const Bytes*> parts)
{
    Bytes out;
    for (const Bytes* p : parts) out.insert(out.end(), p->begin(), p->end());
    return out;
}

// algorithm is the joined content, OID followed by parameters, and gets its SEQUENCE header here;
// passing a finished AlgorithmIdentifier would wrap it twice. key gets the zero unused-bits octet
// that splitPublicKeyInfo expects.
Bytes publicKeyInfo(const Bytes& algorithm, const Bytes& key)
{
    Bytes bits{0};
    bits.insert(bits.end(), key.begin(), key.end());
    const Bytes algorithmElement = derTlv(0x30, algorithm);
    const Bytes bitString = derTlv(0x03, bits);
    return derTlv(0x30, concat({&algorithmElement, &bitString}));
}

}  // namespace

// Both outputs are cleared at the start and filled only after the last check, so a false result
// leaves them empty. On success they hold big-endian numbers without leading zeros, and neither is
// zero.
bool readRsaPublicKeyInfo(const uint8_t* der, size_t length, Bytes& modulus, Bytes& exponent)
{
    modulus.clear();
    exponent.clear();
    PublicKeyParts parts;
    if (!readPublicKeyParts(der, length, parts)) return false;
    DerReader& algorithm = parts.algorithm;
    uint8_t tag = 0;
    const uint8_t* content = nullptr;
    size_t contentLength = 0;
    if (sameElement(parts.oid, parts.oidSize, kRsaEncryption)) {
        // NULL parameters, or none.
        const uint8_t* params = nullptr;
        size_t paramsSize = 0;
        if (!algorithm.atEnd() && (!nextElement(algorithm, params, paramsSize, tag, content, contentLength) ||
                                   !sameElement(params, paramsSize, kNull)))
            return false;
    } else if (sameElement(parts.oid, parts.oidSize, kRsassaPss)) {
        // The key's own restrictions, if any; they do not change its numbers.
        if (!algorithm.atEnd() && !algorithm.expect(0x30, content, contentLength)) return false;
    } else {
        return false;
    }
    // Holds for both algorithms: after the optional parameters, nothing more may follow in the
    // identifier.
    if (!algorithm.atEnd()) return false;
    // RSAPublicKey ::= SEQUENCE { modulus INTEGER, publicExponent INTEGER } (RFC 8017, A.1.1)
    detail::DerContent n, e;
    if (!detail::readTwoElementSequence(parts.key, parts.keyLength, 0x02, n, 0x02, e)) return false;
    Bytes m, x;
    if (!unsignedInteger(n.data, n.length, m) || !unsignedInteger(e.data, e.length, x) || m.empty() || x.empty())
        return false;
    modulus = std::move(m);
    exponent = std::move(x);
    return true;
}

// Gives the point just as the key carries it, compressed or not, without testing that it lies on
// the curve; nistPointOnCurve does that test. On false, curveBits is 0 and point is empty.
bool readEcPublicKeyInfo(const uint8_t* der, size_t length, int& curveBits, Bytes& point)
{
    curveBits = 0;
    point.clear();
    PublicKeyParts parts;
    const uint8_t* curve = nullptr;
    size_t curveSize = 0;
    uint8_t tag = 0;
    const uint8_t* content = nullptr;
    size_t contentLength = 0;
    if (!readPublicKeyParts(der, length, parts) || !sameElement(parts.oid, parts.oidSize, kEcPublicKey) ||
        !nextElement(parts.algorithm, curve, curveSize, tag, content, contentLength) || !parts.algorithm.atEnd())
        return false;
    // Only curves named by an OID in kCurves match. Parameters that spell the curve out as a
    // SEQUENCE match no row and give 0.
    const int bits = nistCurveBitsOfOid(curve, curveSize);
    if (bits == 0 || parts.keyLength == 0) return false;
    curveBits = bits;
    point.assign(parts.key, parts.key + parts.keyLength);
    return true;
}

Bytes rsaPublicKeyInfo(const Bytes& modulus, const Bytes& exponent)
{
    // all_of is true for an empty range, so an empty modulus or exponent is refused together with
    // an all-zero one.
    const auto zero = [](const Bytes& v) { return std::all_of(v.begin(), v.end(), [](uint8_t b) { return b == 0; }); };
    if (zero(modulus) || zero(exponent)) return {};
    const Bytes n = integerElement(modulus);
    const Bytes e = integerElement(exponent);
    const Bytes oid(std::begin(kRsaEncryption), std::end(kRsaEncryption));
    const Bytes null(std::begin(kNull), std::end(kNull));
    return publicKeyInfo(concat({&oid, &null}), derTlv(0x30, concat({&n, &e})));
}

// The point goes through nistPointOnCurve, so a point off the curve gives an empty result, and a
// compressed one is written out uncompressed. The curve OID takes the place of the parameters.
Bytes ecPublicKeyInfo(int curveBits, const Bytes& encodedPoint)
{
    const NistCurve* curve = curveOfBits(curveBits);
    if (!curve) return {};
    const Bytes point = nistPointOnCurve(curveBits, encodedPoint);
    if (point.empty()) return {};
    const Bytes oid(std::begin(kEcPublicKey), std::end(kEcPublicKey));
    const Bytes curveOid(curve->oid, curve->oid + curve->oidLength);
    return publicKeyInfo(concat({&oid, &curveOid}), point);
}

// Decodes a point and encodes it again uncompressed, as 04, X, Y, so equal points have equal bytes
// whichever form they came in. An unknown curve size, empty input, a point off the curve and the
// point at infinity all give an empty result.
Bytes nistPointOnCurve(int curveBits, const Bytes& encoded)
{
    const NistCurve* curve = curveOfBits(curveBits);
    if (!curve || encoded.empty()) return {};
    OsslPtr<EC_GROUP> group(EC_GROUP_new_by_curve_name(curve->nid));
    if (!group) return {};
    OsslPtr<EC_POINT> p(EC_POINT_new(group.get()));
    if (!p) return {};
    // A refused point leaves OpenSSL's error queue as it found it.
    ERR_set_mark();
    // The decoding checks that the point lies on the curve; the NIST curves have cofactor 1, so it is then in the
    // group of the curve's order.
    const bool decoded = EC_POINT_oct2point(group.get(), p.get(), encoded.data(), encoded.size(), nullptr) == 1 &&
                         !EC_POINT_is_at_infinity(group.get(), p.get());
    ERR_pop_to_mark();
    if (!decoded) return {};
    // Rounds up to whole bytes: 521 bits need 66, so out has 1 + 2 * 66 = 133 bytes, and for 256
    // bits it has 65.
    const size_t fieldBytes = (static_cast<size_t>(curve->bits) + 7) / 8;
    Bytes out(1 + 2 * fieldBytes);
    if (EC_POINT_point2oct(group.get(), p.get(), POINT_CONVERSION_UNCOMPRESSED, out.data(), out.size(), nullptr) !=
        out.size())
        return {};
    return out;
}

// Expects the whole OID element with its tag and length, as nextElement delivers it. An answer of
// 0 stands for a curve that is not in the table.
int nistCurveBitsOfOid(const uint8_t* der, size_t length)
{
    if (!der) return 0;
    for (const NistCurve& c : kCurves)
        if (length == c.oidLength && std::memcmp(der, c.oid, length) == 0) return c.bits;
    return 0;
}

// Steps over the fields in front of the key by tag alone, without decoding names or dates and
// without checking the signature. The result is a copy of the whole element, ready for
// readRsaPublicKeyInfo or readEcPublicKeyInfo.
Bytes certificatePublicKeyInfo(const uint8_t* der, size_t length)
{
    // Certificate ::= SEQUENCE { tbsCertificate SEQUENCE { [0] version OPTIONAL, serialNumber, signature,
    // issuer, validity, subject, subjectPublicKeyInfo, ... }, ... } (RFC 5280, 4.1)
    if (!der) return {};
    DerReader top(der, length);
    const uint8_t* certificate = nullptr;
    size_t certificateLength = 0;
    if (!top.expect(0x30, certificate, certificateLength)) return {};
    DerReader outer(certificate, certificateLength);
    const uint8_t* tbs = nullptr;
    size_t tbsLength = 0;
    if (!outer.expect(0x30, tbs, tbsLength)) return {};
    DerReader fields(tbs, tbsLength);
    uint8_t tag = 0;
    const uint8_t* content = nullptr;
    size_t contentLength = 0;
    // The version is explicitly tagged and left out for version 1 certificates, so it is skipped
    // only when its tag is there; otherwise the next field is already the serial number.
    if (fields.peekTag() == 0xA0 && !fields.next(tag, content, contentLength)) return {};
    // serialNumber INTEGER, then signature, issuer, validity and subject, each a SEQUENCE.
    if (!fields.expect(0x02, content, contentLength)) return {};
    for (int i = 0; i < 4; ++i)
        if (!fields.expect(0x30, content, contentLength)) return {};
    const uint8_t* start = nullptr;
    size_t size = 0;
    if (!nextElement(fields, start, size, tag, content, contentLength) || tag != 0x30) return {};
    // Copied from start and not from content, because the readers need the SEQUENCE header too.
    return Bytes(start, start + size);
}

}  // namespace scframework::crypto
