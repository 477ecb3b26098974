// DER forms of ML-KEM keys: SubjectPublicKeyInfo and PKCS#8 with the private-key CHOICE of seed,
// expanded key or both (the forms of the IETF LAMPS ML-KEM certificate profile).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "scframework/core/IntBuffer.h"

namespace scframework::crypto::detail {

/// The parameter set (0, 1, 2) of an algorithm identifier's OID content; -1 for other algorithms.
int mlkemSetOfOid(const uint8_t* oid, size_t length);
core::IntBuffer<uint8_t> mlkemSpki(int set, const std::vector<uint8_t>& encapsulationKey);
/// With a seed: SEQUENCE { seed, expandedKey }; without: the expanded key alone.
core::IntBuffer<uint8_t> mlkemPkcs8(int set, const core::IntBuffer<uint8_t>& seed, const core::IntBuffer<uint8_t>& dk);

struct MlKemPrivateKeyInfo
{
    int set = -1;
    core::IntBuffer<uint8_t> seed;
    core::IntBuffer<uint8_t> expanded;
};
/// False for malformed input and for other algorithms.
bool parseMlkemPkcs8(const uint8_t* data, size_t length, MlKemPrivateKeyInfo& out);

/// Result of reading a SubjectPublicKeyInfo: malformed, another algorithm, or an ML-KEM key.
enum class SpkiKind { Malformed, OtherAlgorithm, MlKem };
SpkiKind parseMlkemSpki(const uint8_t* data, size_t length, int& set, core::IntBuffer<uint8_t>& key);

}  // namespace scframework::crypto::detail
