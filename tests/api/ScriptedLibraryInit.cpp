// Makes a minidriver library whose card object is the scripted one: for host-program tests that reach
// the library through real PC/SC before the card model exists.
//
// It also exports one test function the deliverable lacks, TesselTestSessionKeyEncrypt: the server side of
// a shared-key test encrypts a command block under a session key of one of its contexts, so that the
// client's card shows whether the two sides hold the same key without the key leaving the library.
#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <optional>

#include "ScriptedSmartcard.h"
#include "minidriver/api/CardDataContext.h"
#include "minidriver/api/SessionKeys.h"

namespace {

struct InstallScriptedCard
{
    InstallScriptedCard()
    {
        tessel::minidriver::test::resetScriptedCard();
        tessel::minidriver::test::installStandardContainers();
        tessel::minidriver::setSmartcardFactory(&tessel::minidriver::test::makeScriptedSmartcard);
    }
} g_install;

}  // namespace

/// AES-CBC with PKCS#7 padding under the key, chaining mode and IV of a usable session key of the context
/// (as `openssl enc` makes the blocks that CardProcessEncryptedData opens). 0 with the block in `out` and its
/// length in `*outLength`; SCARD_E_INVALID_HANDLE for a key the context does not own or cannot use for it;
/// SCARD_E_INVALID_PARAMETER for a bad argument or a buffer too small for the block.
extern "C" DWORD TesselTestSessionKeyEncrypt(PCARD_DATA pCardData, CARD_KEY_HANDLE hKey, const BYTE* plain,
                                             DWORD plainLength, BYTE* out, DWORD outCapacity, DWORD* outLength)
{
    using namespace tessel::minidriver;
    if (!pCardData || !plain || !plainLength || plainLength > 0x10000 || !out || !outLength)
        return SCARD_E_INVALID_PARAMETER;
    *outLength = 0;
    const DWORD needed = (plainLength / 16 + 1) * 16;
    if (outCapacity < needed) return SCARD_E_INVALID_PARAMETER;
    CardDataContext* context = contextOf(pCardData);
    if (!context) return SCARD_E_INVALID_PARAMETER;
    const std::optional<SessionKeyEntry> entry = session_keys::find(hKey, context->m_qwSessionKeyOwner);
    if (!entry || entry->kind != SessionKeyKind::Final || entry->key.size() != 32 ||
        std::memcmp(chainingModeOf(*entry), u"ChainingModeCBC", 16 * sizeof(WCHAR)) != 0)
        return SCARD_E_INVALID_HANDLE;
    unsigned char iv[16] = {};
    std::memcpy(iv, entry->iv, entry->ivLength < 16 ? entry->ivLength : 16);
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    int written = 0, last = 0;
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, entry->key.data(), iv) != 1 ||
        EVP_EncryptUpdate(ctx.get(), out, &written, plain, static_cast<int>(plainLength)) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), out + written, &last) != 1)
        return SCARD_E_UNEXPECTED;
    *outLength = static_cast<DWORD>(written + last);
    return SCARD_S_SUCCESS;
}
