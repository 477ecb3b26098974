// The two tables behind the key functions: the hash algorithms the host names (by ALG_ID or by BCrypt
// name) and the card mechanism a signature runs with for a key kind, a padding and a hash.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/Minidriver.h"
#include "platform/WinTypes.h"
#include "scframework/datamodel/MechanismIds.h"
#include "scframework/framework-crypto/Hash.h"

namespace tessel::minidriver {

/// No hash: the data is signed as given (already hashed, or to be formatted by the host).
inline constexpr int kNoHash = -1;

/// A hash algorithm in its three names: CAPI's ALG_ID, the BCrypt algorithm name and ours.
struct HashAlgorithm
{
    /// 0 when CAPI gives it no ALG_ID this library takes.
    ALG_ID algId;
    const char* bcryptName;
    scframework::crypto::HashType hash;
    /// Digest length in bytes (also the PSS salt length the host must ask for).
    ULONG length;
    /// Whether a PSS padding may name it.
    bool pss;
};

/// The row of an ALG_ID (0 matches none); null when the table has none.
const HashAlgorithm* hashByAlgId(ALG_ID algId);
/// The row of a BCrypt name among the hashes that have an ALG_ID; null for none or a null name.
const HashAlgorithm* hashByName(LPCWSTR name, bool ignoreCase = false);
/// The row of a BCrypt name a PSS padding may name (exact case); null for any other.
const HashAlgorithm* pssHashByName(LPCWSTR name);
/// Our hash number of an ALG_ID or a BCrypt name, kNoHash when unknown.
int hashOfAlg(ALG_ID algId);
int hashOfName(LPCWSTR name, bool ignoreCase = false);

/// A wide string equal to an ASCII text (optionally ignoring the case of the wide string's letters).
bool isAsciiName(LPCWSTR s, const char* text, bool ignoreCase = false);

enum class KeyKind {
    Rsa,
    Ec,
};

/// The padding a signature mechanism applies (ECDSA has none).
enum class SignPadding {
    Pkcs1,
    Pss,
    None,
};

/// How long the signature of a key of a given size is.
enum class ResultSize {
    /// An RSA signature: the modulus length.
    Modulus,
    /// An ECDSA signature as the host takes it: r and s, each the field length.
    FieldPair,
};

/// One card mechanism: what key, padding and hash it signs with, and the size of what it gives.
struct CardMechanism
{
    KeyKind key;
    SignPadding padding;
    /// The hash the card computes itself, kNoHash for a mechanism that signs what it is given.
    int hash;
    uint32_t mechanism;
    ResultSize size;
};

/// The kind of a container's key by the key spec it was made for: AT_KEYEXCHANGE and AT_SIGNATURE (and an
/// entry that names none) are RSA keys, every other spec an EC key.
KeyKind keyKindOf(uint32_t containerKeySpec);
/// Whether a host's key spec for a signature names the container's key: AT_KEYEXCHANGE or AT_SIGNATURE an RSA
/// key, AT_ECDSA_P256, AT_ECDSA_P384 or AT_ECDSA_P521 an EC key of that curve. An ECDH key spec never signs.
bool signingKeySpecFits(DWORD keySpec, KeyKind key, uint32_t keyBits);

/// The mechanism for a key kind, padding and hash: the row of that hash, or else the padding's row without
/// a hash.
const CardMechanism& cardMechanism(KeyKind key, SignPadding padding, int hash);
/// The hash an ECDSA key hashes with on the card: the one of its curve size (SHA-1 for other sizes).
int ecCardHash(uint32_t keyBits);
/// The length in bytes of a signature of that size rule for a key of keyBits.
size_t signatureSize(ResultSize size, uint32_t keyBits);

}  // namespace tessel::minidriver
