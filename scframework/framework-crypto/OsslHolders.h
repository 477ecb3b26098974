// The one owner type for OpenSSL objects in the crypto layer: std::unique_ptr with OsslDeleter, whose overload for
// each object type calls that type's free function, so that no code frees an OpenSSL object by hand. The deleters
// are defined where OpenSSL is included, so this header stays free of OpenSSL's.
#pragma once

#include <memory>

struct bignum_st;
struct bignum_ctx;
struct ec_group_st;
struct ec_point_st;
struct ECDSA_SIG_st;
struct evp_cipher_ctx_st;
struct evp_mac_ctx_st;
struct evp_md_ctx_st;
struct evp_pkey_ctx_st;
struct evp_pkey_st;
struct ossl_encoder_ctx_st;
struct ossl_param_bld_st;
struct ossl_param_st;
struct pkcs8_priv_key_info_st;
struct stack_st_ASN1_OBJECT;
struct x509_st;

namespace scframework::crypto {

struct OsslDeleter
{
    /// BN_clear_free: a number may be a private value.
    void operator()(bignum_st* p) const noexcept;
    void operator()(bignum_ctx* p) const noexcept;
    void operator()(ec_group_st* p) const noexcept;
    /// EC_POINT_clear_free: a point may be a shared secret.
    void operator()(ec_point_st* p) const noexcept;
    void operator()(ECDSA_SIG_st* p) const noexcept;
    /// EVP_CIPHER_CTX_free cleanses the key schedule.
    void operator()(evp_cipher_ctx_st* p) const noexcept;
    /// EVP_MAC_CTX_free cleanses the MAC's key schedule and subkeys.
    void operator()(evp_mac_ctx_st* p) const noexcept;
    void operator()(evp_md_ctx_st* p) const noexcept;
    void operator()(evp_pkey_ctx_st* p) const noexcept;
    void operator()(evp_pkey_st* p) const noexcept;
    void operator()(ossl_encoder_ctx_st* p) const noexcept;
    void operator()(ossl_param_bld_st* p) const noexcept;
    void operator()(ossl_param_st* p) const noexcept;
    /// PKCS8_PRIV_KEY_INFO_free cleanses the private key it holds.
    void operator()(pkcs8_priv_key_info_st* p) const noexcept;
    /// An extended-key-usage list (EXTENDED_KEY_USAGE_free).
    void operator()(stack_st_ASN1_OBJECT* p) const noexcept;
    void operator()(x509_st* p) const noexcept;
};

/// An owned OpenSSL object of type T (a null pointer owns nothing).
template <class T>
using OsslPtr = std::unique_ptr<T, OsslDeleter>;

using PkeyHolder = OsslPtr<evp_pkey_st>;
using MdCtxHolder = OsslPtr<evp_md_ctx_st>;
using CipherCtxHolder = OsslPtr<evp_cipher_ctx_st>;
using EcGroupHolder = OsslPtr<ec_group_st>;
using MacCtxHolder = OsslPtr<evp_mac_ctx_st>;

}  // namespace scframework::crypto
