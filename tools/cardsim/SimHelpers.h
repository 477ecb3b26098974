// What the simulated card's security handlers share: holders of the OpenSSL objects they use, and the reading of
// hexadecimal and text values of a scenario.
#pragma once

#include <openssl/bn.h>
#include <openssl/evp.h>

#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "tools/cardsim/SimCard.h"

namespace tessel::cardsim::sim {

struct PkeyFree
{
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct CtxFree
{
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct CipherCtxFree
{
    void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
/// Numbers may be secret (private exponents, DH values): they are cleared when freed.
struct BnFree
{
    void operator()(BIGNUM* p) const { BN_clear_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
using Bn = std::unique_ptr<BIGNUM, BnFree>;

/// Pairs of hexadecimal digits; false (and `out` empty) for an odd length or anything else.
inline bool hex(const std::string& text, ByteVector& out)
{
    out.clear();
    if (text.size() % 2) return false;
    for (size_t i = 0; i < text.size(); i += 2) {
        unsigned v = 0;
        if (std::sscanf(text.substr(i, 2).c_str(), "%2x", &v) != 1) {
            out.clear();
            return false;
        }
        out.push_back(static_cast<uint8_t>(v));
    }
    return true;
}

/// The string member `name` of a scenario entry, or empty.
inline std::string textOf(const nlohmann::json& entry, const char* name)
{
    const auto it = entry.find(name);
    return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace tessel::cardsim::sim
