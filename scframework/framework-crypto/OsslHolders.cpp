// The deleters of the OpenSSL owner type.
#include "scframework/framework-crypto/OsslHolders.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/params.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace scframework::crypto {

// Releases OpenSSL objects for the owning smart pointers: the pointer's static type selects the
// overload, and each overload forwards to one OpenSSL free function. unique_ptr makes the call on
// destruction or reset, and only for a pointer that is set.
void OsslDeleter::operator()(bignum_st* p) const noexcept
{
    BN_clear_free(p);
}

void OsslDeleter::operator()(bignum_ctx* p) const noexcept
{
    BN_CTX_free(p);
}

void OsslDeleter::operator()(ec_group_st* p) const noexcept
{
    EC_GROUP_free(p);
}

void OsslDeleter::operator()(ec_point_st* p) const noexcept
{
    EC_POINT_clear_free(p);
}

void OsslDeleter::operator()(ECDSA_SIG_st* p) const noexcept
{
    ECDSA_SIG_free(p);
}

void OsslDeleter::operator()(evp_cipher_ctx_st* p) const noexcept
{
    EVP_CIPHER_CTX_free(p);
}

void OsslDeleter::operator()(evp_mac_ctx_st* p) const noexcept
{
    EVP_MAC_CTX_free(p);
}

void OsslDeleter::operator()(evp_md_ctx_st* p) const noexcept
{
    EVP_MD_CTX_free(p);
}

void OsslDeleter::operator()(evp_pkey_ctx_st* p) const noexcept
{
    EVP_PKEY_CTX_free(p);
}

// Drops one reference; the key itself goes when its last reference does.
void OsslDeleter::operator()(evp_pkey_st* p) const noexcept
{
    EVP_PKEY_free(p);
}

void OsslDeleter::operator()(ossl_encoder_ctx_st* p) const noexcept
{
    OSSL_ENCODER_CTX_free(p);
}

void OsslDeleter::operator()(ossl_param_bld_st* p) const noexcept
{
    OSSL_PARAM_BLD_free(p);
}

// For parameter arrays that OpenSSL allocated, not for arrays on the stack like the one in
// CmacBase.
void OsslDeleter::operator()(ossl_param_st* p) const noexcept
{
    OSSL_PARAM_free(p);
}

void OsslDeleter::operator()(pkcs8_priv_key_info_st* p) const noexcept
{
    PKCS8_PRIV_KEY_INFO_free(p);
}

// Frees the object identifiers together with the list.
void OsslDeleter::operator()(stack_st_ASN1_OBJECT* p) const noexcept
{
    EXTENDED_KEY_USAGE_free(p);
}

// Also reference-counted, so other holders of the certificate keep it alive.
void OsslDeleter::operator()(x509_st* p) const noexcept
{
    X509_free(p);
}

}  // namespace scframework::crypto
