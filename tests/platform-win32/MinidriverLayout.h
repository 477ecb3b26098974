// The minidriver record members whose offsets are compared between our declarations and mingw-w64's
// own cardmod.h (which stops at interface version 5): two independent declarations, one layout.
#pragma once

#include <cstddef>

// X(record, member) for every member both declare.
#define TESSEL_MINIDRIVER_MEMBERS(X)                                                                                   \
    X(CARD_DATA, dwVersion)                                                                                            \
    X(CARD_DATA, pbAtr) X(CARD_DATA, cbAtr) X(CARD_DATA, pwszCardName) X(CARD_DATA, pfnCspAlloc) X(                    \
        CARD_DATA, pfnCspReAlloc) X(CARD_DATA, pfnCspFree) X(CARD_DATA, pfnCspCacheAddFile)                            \
        X(CARD_DATA, pfnCspCacheLookupFile) X(CARD_DATA, pfnCspCacheDeleteFile) X(CARD_DATA, pvCacheContext) X(        \
            CARD_DATA, pfnCspPadData) X(CARD_DATA, hSCardCtx) X(CARD_DATA, hScard) X(CARD_DATA, pvVendorSpecific)      \
            X(CARD_DATA, pfnCardDeleteContext) X(CARD_DATA, pfnCardQueryCapabilities) X(                               \
                CARD_DATA, pfnCardDeleteContainer) X(CARD_DATA, pfnCardCreateContainer)                                \
                X(CARD_DATA, pfnCardGetContainerInfo) X(CARD_DATA, pfnCardAuthenticatePin) X(                          \
                    CARD_DATA, pfnCardGetChallenge) X(CARD_DATA, pfnCardAuthenticateChallenge)                         \
                    X(CARD_DATA, pfnCardUnblockPin) X(CARD_DATA, pfnCardChangeAuthenticator) X(                        \
                        CARD_DATA, pfnCardDeauthenticate) X(CARD_DATA, pfnCardCreateDirectory)                         \
                        X(CARD_DATA, pfnCardDeleteDirectory) X(CARD_DATA, pvUnused3) X(CARD_DATA, pvUnused4) X(        \
                            CARD_DATA, pfnCardCreateFile) X(CARD_DATA, pfnCardReadFile) X(CARD_DATA, pfnCardWriteFile) \
                            X(CARD_DATA, pfnCardDeleteFile) X(CARD_DATA, pfnCardEnumFiles) X(                          \
                                CARD_DATA, pfnCardGetFileInfo) X(CARD_DATA, pfnCardQueryFreeSpace)                     \
                                X(CARD_DATA, pfnCardQueryKeySizes) X(CARD_DATA, pfnCardSignData) X(                    \
                                    CARD_DATA, pfnCardRSADecrypt) X(CARD_DATA, pfnCardConstructDHAgreement)            \
                                    X(CARD_DATA, pfnCardDeriveKey) X(CARD_DATA, pfnCardDestroyDHAgreement)             \
                                        X(CARD_DATA, pfnCspGetDHAgreement) X(CARD_SIGNING_INFO, bContainerIndex) X(    \
                                            CARD_SIGNING_INFO, dwKeySpec) X(CARD_SIGNING_INFO, aiHashAlg)              \
                                            X(CARD_SIGNING_INFO, pbData) X(CARD_SIGNING_INFO, cbData) X(               \
                                                CARD_SIGNING_INFO, pbSignedData) X(CARD_SIGNING_INFO, cbSignedData)    \
                                                X(CARD_SIGNING_INFO, pPaddingInfo) X(CARD_SIGNING_INFO, dwPaddingType) \
                                                    X(CONTAINER_INFO, cbSigPublicKey) X(CONTAINER_INFO,                \
                                                                                        pbSigPublicKey)                \
                                                        X(CONTAINER_INFO, cbKeyExPublicKey) X(                         \
                                                            CONTAINER_INFO, pbKeyExPublicKey) X(CARD_DERIVE_KEY,       \
                                                                                                pwszKDF)               \
                                                            X(CARD_DERIVE_KEY, bSecretAgreementIndex) X(               \
                                                                CARD_DERIVE_KEY, pParameterList)                       \
                                                                X(CARD_DERIVE_KEY, pbDerivedKey) X(                    \
                                                                    CARD_DERIVE_KEY, cbDerivedKey) X(CARD_FILE_INFO,   \
                                                                                                     AccessCondition)  \
                                                                    X(CARD_FREE_SPACE_INFO, dwMaxKeyContainers) X(     \
                                                                        CARD_RSA_DECRYPT_INFO,                         \
                                                                        dwKeySpec) X(CARD_RSA_DECRYPT_INFO, pbData)    \
                                                                        X(CARD_RSA_DECRYPT_INFO, cbData) X(            \
                                                                            CARD_DH_AGREEMENT_INFO, dwPublicKey)       \
                                                                            X(CARD_DH_AGREEMENT_INFO, pbPublicKey) X(  \
                                                                                CARD_DH_AGREEMENT_INFO, pbReserved)    \
                                                                                X(CARD_DH_AGREEMENT_INFO, cbReserved)  \
                                                                                    X(CARD_DH_AGREEMENT_INFO,          \
                                                                                      bSecretAgreementIndex)

// S(record) for every record both declare whole (the same version). CARD_KEY_SIZES is left out: the
// documented record (20 bytes) has dwDefaultBitlen, which mingw-w64's lacks.
#define TESSEL_MINIDRIVER_RECORDS(S) \
    S(CARD_SIGNING_INFO)             \
    S(CARD_CAPABILITIES) S(CONTAINER_INFO) S(CARD_FILE_INFO) S(CARD_FREE_SPACE_INFO) S(CARD_DH_AGREEMENT_INFO)

struct MinidriverLayoutEntry
{
    const char* name;
    std::size_t value;
};

/// The offsets and sizes as the peer declaration (mingw-w64's cardmod.h) gives them, ending with a null name.
extern const MinidriverLayoutEntry kPeerMinidriverLayout[];
