// Owning holders for the OpenSSL objects the crypto classes keep as members: std::unique_ptr with a deleter
// type, so that no class frees an OpenSSL object by hand. The deleters are defined where OpenSSL is included,
// so these headers stay free of OpenSSL's.
#pragma once

#include <memory>

struct evp_pkey_st;
struct evp_md_ctx_st;
struct evp_cipher_ctx_st;
struct ec_group_st;
struct evp_mac_ctx_st;

namespace scframework::crypto {

struct OsslDeleter
{
    void operator()(evp_pkey_st* p) const noexcept;
    void operator()(evp_md_ctx_st* p) const noexcept;
    /// EVP_CIPHER_CTX_free cleanses the key schedule.
    void operator()(evp_cipher_ctx_st* p) const noexcept;
    void operator()(ec_group_st* p) const noexcept;
    /// EVP_MAC_CTX_free cleanses the MAC's key schedule and subkeys.
    void operator()(evp_mac_ctx_st* p) const noexcept;
};

using PkeyHolder = std::unique_ptr<evp_pkey_st, OsslDeleter>;
using MdCtxHolder = std::unique_ptr<evp_md_ctx_st, OsslDeleter>;
using CipherCtxHolder = std::unique_ptr<evp_cipher_ctx_st, OsslDeleter>;
using EcGroupHolder = std::unique_ptr<ec_group_st, OsslDeleter>;
using MacCtxHolder = std::unique_ptr<evp_mac_ctx_st, OsslDeleter>;

}  // namespace scframework::crypto
