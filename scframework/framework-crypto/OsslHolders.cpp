// The deleters of the OpenSSL holders.
#include "scframework/framework-crypto/OsslHolders.h"

#include <openssl/ec.h>
#include <openssl/evp.h>

namespace scframework::crypto {

void OsslDeleter::operator()(evp_pkey_st* p) const noexcept
{
    EVP_PKEY_free(p);
}

void OsslDeleter::operator()(evp_md_ctx_st* p) const noexcept
{
    EVP_MD_CTX_free(p);
}

void OsslDeleter::operator()(evp_cipher_ctx_st* p) const noexcept
{
    EVP_CIPHER_CTX_free(p);
}

void OsslDeleter::operator()(ec_group_st* p) const noexcept
{
    EC_GROUP_free(p);
}

void OsslDeleter::operator()(evp_mac_ctx_st* p) const noexcept
{
    EVP_MAC_CTX_free(p);
}

}  // namespace scframework::crypto
