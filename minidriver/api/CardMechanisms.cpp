/*
 * Maps the host's names for hashes, paddings and keys to the mechanisms used on the card, through
 * two constant tables. A hash is found by its CAPI identifier or its name, and the result then
 * selects a mechanism row together with the key kind and padding. The remaining functions derive
 * the key kind from a container's key spec, check a requested spec against the key, and compute
 * the signature size. There is no mutable state, so calls may come in any order and from any
 * thread.
 */
#include "minidriver/api/CardMechanisms.h"

#include <iterator>

namespace tessel::minidriver {

namespace {

namespace mech = scframework::datamodel::mechanism;
using namespace scframework::crypto;

constexpr ALG_ID kCalgMd5 = 0x8003, kCalgSha1 = 0x8004, kCalgSha256 = 0x800C, kCalgSha384 = 0x800D,
                 kCalgSha512 = 0x800E;

// SHA-224 has no CAPI identifier here and no signing mechanism: a PSS padding may still name it.
constexpr HashAlgorithm kHashes[] = {
    {kCalgMd5, "MD5", HASH_MD5, 16, false},         {kCalgSha1, "SHA1", HASH_SHA1, 20, true},
    {0, "SHA224", HASH_SHA224, 28, true},           {kCalgSha256, "SHA256", HASH_SHA256, 32, true},
    {kCalgSha384, "SHA384", HASH_SHA384, 48, true}, {kCalgSha512, "SHA512", HASH_SHA512, 64, true},
};

// Each key and padding pair needs one kNoHash row, which cardMechanism uses when the hash has no
// row of its own. The first row is also its last resort, so it must stay first.
constexpr CardMechanism kMechanisms[] = {
    {KeyKind::Rsa, SignPadding::Pkcs1, kNoHash, mech::kRsaPkcs, ResultSize::Modulus},
    {KeyKind::Rsa, SignPadding::Pkcs1, HASH_SHA1, mech::kSha1RsaPkcs, ResultSize::Modulus},
    {KeyKind::Rsa, SignPadding::Pkcs1, HASH_SHA256, mech::kSha256RsaPkcs, ResultSize::Modulus},
    {KeyKind::Rsa, SignPadding::Pkcs1, HASH_SHA384, mech::kSha384RsaPkcs, ResultSize::Modulus},
    {KeyKind::Rsa, SignPadding::Pkcs1, HASH_SHA512, mech::kSha512RsaPkcs, ResultSize::Modulus},
    {KeyKind::Rsa, SignPadding::Pss, kNoHash, mech::kRsaPkcsPss, ResultSize::Modulus},
    {KeyKind::Rsa, SignPadding::Pss, HASH_SHA1, mech::kSha1RsaPkcsPss, ResultSize::Modulus},
    {KeyKind::Rsa, SignPadding::Pss, HASH_SHA256, mech::kSha256RsaPkcsPss, ResultSize::Modulus},
    {KeyKind::Rsa, SignPadding::Pss, HASH_SHA384, mech::kSha384RsaPkcsPss, ResultSize::Modulus},
    {KeyKind::Rsa, SignPadding::Pss, HASH_SHA512, mech::kSha512RsaPkcsPss, ResultSize::Modulus},
    {KeyKind::Ec, SignPadding::None, kNoHash, mech::kEcdsa, ResultSize::FieldPair},
    {KeyKind::Ec, SignPadding::None, HASH_SHA1, mech::kEcdsaSha1, ResultSize::FieldPair},
    {KeyKind::Ec, SignPadding::None, HASH_SHA256, mech::kEcdsaSha256, ResultSize::FieldPair},
    {KeyKind::Ec, SignPadding::None, HASH_SHA384, mech::kEcdsaSha384, ResultSize::FieldPair},
    {KeyKind::Ec, SignPadding::None, HASH_SHA512, mech::kEcdsaSha512, ResultSize::FieldPair},
};

}  // namespace

// Only s is converted to upper case, so text must already be upper case when ignoreCase is set:
// sha256 then matches SHA256. A shorter s stops the loop at its terminator, so nothing beyond it
// is read.
bool isAsciiName(LPCWSTR s, const char* text, bool ignoreCase)
{
    if (!s) return false;
    size_t i = 0;
    for (; text[i]; ++i) {
        WCHAR c = s[i];
        if (ignoreCase && c >= 'a' && c <= 'z') c = static_cast<WCHAR>(c - 'a' + 'A');
        if (c != static_cast<WCHAR>(text[i])) return false;
    }
    return s[i] == 0;
}

const HashAlgorithm* hashByAlgId(ALG_ID algId)
{
    // Without this test 0 would match the SHA-224 row, which carries 0 for want of an identifier.
    if (algId == 0) return nullptr;
    for (const HashAlgorithm& row : kHashes)
        if (row.algId == algId) return &row;
    return nullptr;
}

const HashAlgorithm* hashByName(LPCWSTR name, bool ignoreCase)
{
    for (const HashAlgorithm& row : kHashes)
        if (row.algId != 0 && isAsciiName(name, row.bcryptName, ignoreCase)) return &row;
    return nullptr;
}

// Differs from hashByName in both directions: it accepts SHA224 and refuses MD5.
const HashAlgorithm* pssHashByName(LPCWSTR name)
{
    for (const HashAlgorithm& row : kHashes)
        if (row.pss && isAsciiName(name, row.bcryptName)) return &row;
    return nullptr;
}

int hashOfAlg(ALG_ID algId)
{
    const HashAlgorithm* row = hashByAlgId(algId);
    return row ? static_cast<int>(row->hash) : kNoHash;
}

int hashOfName(LPCWSTR name, bool ignoreCase)
{
    const HashAlgorithm* row = hashByName(name, ignoreCase);
    return row ? static_cast<int>(row->hash) : kNoHash;
}

const CardMechanism& cardMechanism(KeyKind key, SignPadding padding, int hash)
{
    const CardMechanism* fallback = nullptr;
    for (const CardMechanism& row : kMechanisms) {
        if (row.key != key || row.padding != padding) continue;
        // An exact match wins wherever it stands in the table. MD5 with RSA PKCS #1 has no such
        // row and gets the plain kRsaPkcs one.
        if (row.hash == hash) return row;
        if (row.hash == kNoHash) fallback = &row;
    }
    // Every key kind and padding pair the signing code asks for has a row without a hash.
    return fallback ? *fallback : kMechanisms[0];
}

KeyKind keyKindOf(uint32_t containerKeySpec)
{
    return containerKeySpec < AT_ECDSA_P256 ? KeyKind::Rsa : KeyKind::Ec;
}

// The size is checked for EC keys only, as their spec names the curve. ECDH specs fall to the
// default and are refused for signing.
bool signingKeySpecFits(DWORD keySpec, KeyKind key, uint32_t keyBits)
{
    if (key == KeyKind::Rsa) return keySpec == AT_KEYEXCHANGE || keySpec == AT_SIGNATURE;
    switch (keySpec) {
        case AT_ECDSA_P256:
            return keyBits == 256;
        case AT_ECDSA_P384:
            return keyBits == 384;
        case AT_ECDSA_P521:
            return keyBits == 521;
        default:
            return false;
    }
}

int ecCardHash(uint32_t keyBits)
{
    switch (keyBits) {
        case 256:
            return HASH_SHA256;
        case 384:
            return HASH_SHA384;
        case 521:
            return HASH_SHA512;
        default:
            return HASH_SHA1;
    }
}

size_t signatureSize(ResultSize size, uint32_t keyBits)
{
    // A 2048-bit RSA key gives 256 bytes. EC signatures hold two values, each rounded up to whole
    // bytes: 521 bits need 66, so 132 in total.
    return size == ResultSize::Modulus ? keyBits / 8 : 2 * ((keyBits + 7) / 8);
}

}  // namespace tessel::minidriver
