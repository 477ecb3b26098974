// ML-KEM (FIPS 203) over OpenSSL's SHA-3 and SHAKE: key generation from a seed, encapsulation and
// decapsulation with implicit rejection, and the input checks of FIPS 203 section 7.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "scframework/core/IntBuffer.h"

namespace scframework::crypto::mlkem {

struct ParameterSet
{
    int k;
    int eta1;
    int eta2;
    int du;
    int dv;
    size_t encapsulationKeyLength;  // 384k + 32
    size_t decapsulationKeyLength;  // 768k + 96
    size_t ciphertextLength;        // 32 (du k + dv)
};

/// 0 ML-KEM-512, 1 ML-KEM-768, 2 ML-KEM-1024; null for any other value.
const ParameterSet* parameterSet(int type);

/// ML-KEM.KeyGen_internal from d || z (64 bytes).
void keyGen(const ParameterSet& ps, const uint8_t* seed64, std::vector<uint8_t>& ek, core::IntBuffer<uint8_t>& dk);
/// Encapsulation key check (length and modulus check of FIPS 203 7.2).
bool checkEncapsulationKey(const ParameterSet& ps, const uint8_t* ek, size_t length);
/// Decapsulation key check (length and hash check of FIPS 203 7.3).
bool checkDecapsulationKey(const ParameterSet& ps, const uint8_t* dk, size_t length);
/// ML-KEM.Encaps_internal with the 32 message bytes m; `ek` must have passed its check.
void encapsulate(const ParameterSet& ps, const uint8_t* ek, const uint8_t* m32, std::vector<uint8_t>& ciphertext,
                 core::IntBuffer<uint8_t>& secret);
/// ML-KEM.Decaps_internal; a ciphertext that does not re-encrypt to itself gives the implicit-rejection
/// secret J(z || c). `dk` and the ciphertext length must have passed their checks.
void decapsulate(const ParameterSet& ps, const uint8_t* dk, const uint8_t* ciphertext,
                 core::IntBuffer<uint8_t>& secret);

}  // namespace scframework::crypto::mlkem
