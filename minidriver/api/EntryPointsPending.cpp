// Entry points of the function table whose card operations are not built yet: each runs the entry
// frame and answers SCARD_E_UNSUPPORTED_FEATURE, so a host that calls one gets a clear refusal.
#include "minidriver/api/EntryPointsPending.h"

#include "minidriver/api/EntryFrame.h"

namespace tessel::minidriver {

DWORD WINAPI CardQueryCapabilities(PCARD_DATA pCardData, PCARD_CAPABILITIES pCardCapabilities)
{
    (void)pCardCapabilities;
    return pendingEntryPoint(pCardData, L"CardQueryCapabilities");
}

DWORD WINAPI CardAuthenticatePin(PCARD_DATA pCardData, LPWSTR pwszUserId, PBYTE pbPin, DWORD cbPin,
                                 PDWORD pcAttemptsRemaining)
{
    (void)pwszUserId;
    (void)pbPin;
    (void)cbPin;
    (void)pcAttemptsRemaining;
    return pendingEntryPoint(pCardData, L"CardAuthenticatePin");
}

DWORD WINAPI CardGetChallenge(PCARD_DATA pCardData, PBYTE* ppbChallengeData, PDWORD pcbChallengeData)
{
    (void)ppbChallengeData;
    (void)pcbChallengeData;
    return pendingEntryPoint(pCardData, L"CardGetChallenge");
}

DWORD WINAPI CardAuthenticateChallenge(PCARD_DATA pCardData, PBYTE pbResponseData, DWORD cbResponseData,
                                       PDWORD pcAttemptsRemaining)
{
    (void)pbResponseData;
    (void)cbResponseData;
    (void)pcAttemptsRemaining;
    return pendingEntryPoint(pCardData, L"CardAuthenticateChallenge");
}

DWORD WINAPI CardUnblockPin(PCARD_DATA pCardData, LPWSTR pwszUserId, PBYTE pbAuthenticationData,
                            DWORD cbAuthenticationData, PBYTE pbNewPinData, DWORD cbNewPinData, DWORD cRetryCount,
                            DWORD dwFlags)
{
    (void)pwszUserId;
    (void)pbAuthenticationData;
    (void)cbAuthenticationData;
    (void)pbNewPinData;
    (void)cbNewPinData;
    (void)cRetryCount;
    (void)dwFlags;
    return pendingEntryPoint(pCardData, L"CardUnblockPin");
}

DWORD WINAPI CardChangeAuthenticator(PCARD_DATA pCardData, LPWSTR pwszUserId, PBYTE pbCurrentAuthenticator,
                                     DWORD cbCurrentAuthenticator, PBYTE pbNewAuthenticator, DWORD cbNewAuthenticator,
                                     DWORD cRetryCount, DWORD dwFlags, PDWORD pcAttemptsRemaining)
{
    (void)pwszUserId;
    (void)pbCurrentAuthenticator;
    (void)cbCurrentAuthenticator;
    (void)pbNewAuthenticator;
    (void)cbNewAuthenticator;
    (void)cRetryCount;
    (void)dwFlags;
    (void)pcAttemptsRemaining;
    return pendingEntryPoint(pCardData, L"CardChangeAuthenticator");
}

DWORD WINAPI CardDeauthenticate(PCARD_DATA pCardData, LPWSTR pwszUserId, DWORD dwFlags)
{
    (void)pwszUserId;
    (void)dwFlags;
    return pendingEntryPoint(pCardData, L"CardDeauthenticate");
}

DWORD WINAPI CardQueryKeySizes(PCARD_DATA pCardData, DWORD dwKeySpec, DWORD dwFlags, PCARD_KEY_SIZES pKeySizes)
{
    (void)dwKeySpec;
    (void)dwFlags;
    (void)pKeySizes;
    return pendingEntryPoint(pCardData, L"CardQueryKeySizes");
}

DWORD WINAPI CardSignData(PCARD_DATA pCardData, PCARD_SIGNING_INFO pInfo)
{
    (void)pInfo;
    return pendingEntryPoint(pCardData, L"CardSignData");
}

DWORD WINAPI CardRSADecrypt(PCARD_DATA pCardData, PCARD_RSA_DECRYPT_INFO pInfo)
{
    (void)pInfo;
    return pendingEntryPoint(pCardData, L"CardRSADecrypt");
}

DWORD WINAPI CardConstructDHAgreement(PCARD_DATA pCardData, PCARD_DH_AGREEMENT_INFO pAgreementInfo)
{
    (void)pAgreementInfo;
    return pendingEntryPoint(pCardData, L"CardConstructDHAgreement");
}

DWORD WINAPI CardDeriveKey(PCARD_DATA pCardData, PCARD_DERIVE_KEY pAgreementInfo)
{
    (void)pAgreementInfo;
    return pendingEntryPoint(pCardData, L"CardDeriveKey");
}

DWORD WINAPI CardDestroyDHAgreement(PCARD_DATA pCardData, BYTE bSecretAgreementIndex, DWORD dwFlags)
{
    (void)bSecretAgreementIndex;
    (void)dwFlags;
    return pendingEntryPoint(pCardData, L"CardDestroyDHAgreement");
}

DWORD WINAPI CardGetChallengeEx(PCARD_DATA pCardData, PIN_ID PinId, PBYTE* ppbChallengeData, PDWORD pcbChallengeData,
                                DWORD dwFlags)
{
    (void)PinId;
    (void)ppbChallengeData;
    (void)pcbChallengeData;
    (void)dwFlags;
    return pendingEntryPoint(pCardData, L"CardGetChallengeEx");
}

DWORD WINAPI CardAuthenticateEx(PCARD_DATA pCardData, PIN_ID PinId, DWORD dwFlags, PBYTE pbPinData, DWORD cbPinData,
                                PBYTE* ppbSessionPin, PDWORD pcbSessionPin, PDWORD pcAttemptsRemaining)
{
    (void)PinId;
    (void)dwFlags;
    (void)pbPinData;
    (void)cbPinData;
    (void)ppbSessionPin;
    (void)pcbSessionPin;
    (void)pcAttemptsRemaining;
    return pendingEntryPoint(pCardData, L"CardAuthenticateEx");
}

DWORD WINAPI CardChangeAuthenticatorEx(PCARD_DATA pCardData, DWORD dwFlags, PIN_ID dwAuthenticatingPinId,
                                       PBYTE pbAuthenticatingPinData, DWORD cbAuthenticatingPinData,
                                       PIN_ID dwTargetPinId, PBYTE pbTargetData, DWORD cbTargetData, DWORD cRetryCount,
                                       PDWORD pcAttemptsRemaining)
{
    (void)dwFlags;
    (void)dwAuthenticatingPinId;
    (void)pbAuthenticatingPinData;
    (void)cbAuthenticatingPinData;
    (void)dwTargetPinId;
    (void)pbTargetData;
    (void)cbTargetData;
    (void)cRetryCount;
    (void)pcAttemptsRemaining;
    return pendingEntryPoint(pCardData, L"CardChangeAuthenticatorEx");
}

DWORD WINAPI CardDeauthenticateEx(PCARD_DATA pCardData, PIN_SET PinId, DWORD dwFlags)
{
    (void)PinId;
    (void)dwFlags;
    return pendingEntryPoint(pCardData, L"CardDeauthenticateEx");
}

DWORD WINAPI MDImportSessionKey(PCARD_DATA pCardData, LPCWSTR pwszBlobType, LPCWSTR pwszAlgId, PCARD_KEY_HANDLE phKey,
                                PBYTE pbInput, DWORD cbInput)
{
    (void)pwszBlobType;
    (void)pwszAlgId;
    (void)phKey;
    (void)pbInput;
    (void)cbInput;
    return pendingEntryPoint(pCardData, L"MDImportSessionKey");
}

DWORD WINAPI MDEncryptData(PCARD_DATA pCardData, CARD_KEY_HANDLE hKey, LPCWSTR pwszSecureFunction, PBYTE pbInput,
                           DWORD cbInput, DWORD dwFlags, PCARD_ENCRYPTED_DATA* ppEncryptedData, PDWORD pcEncryptedData)
{
    (void)hKey;
    (void)pwszSecureFunction;
    (void)pbInput;
    (void)cbInput;
    (void)dwFlags;
    (void)ppEncryptedData;
    (void)pcEncryptedData;
    return pendingEntryPoint(pCardData, L"MDEncryptData");
}

DWORD WINAPI CardImportSessionKey(PCARD_DATA pCardData, BYTE bContainerIndex, LPVOID pPaddingInfo, LPCWSTR pwszBlobType,
                                  LPCWSTR pwszAlgId, PCARD_KEY_HANDLE phKey, PBYTE pbInput, DWORD cbInput,
                                  DWORD dwFlags)
{
    (void)bContainerIndex;
    (void)pPaddingInfo;
    (void)pwszBlobType;
    (void)pwszAlgId;
    (void)phKey;
    (void)pbInput;
    (void)cbInput;
    (void)dwFlags;
    return pendingEntryPoint(pCardData, L"CardImportSessionKey");
}

DWORD WINAPI CardGetSharedKeyHandle(PCARD_DATA pCardData, PBYTE pbInput, DWORD cbInput, PBYTE* ppbOutput,
                                    PDWORD pcbOutput, PCARD_KEY_HANDLE phKey)
{
    (void)pbInput;
    (void)cbInput;
    (void)ppbOutput;
    (void)pcbOutput;
    (void)phKey;
    return pendingEntryPoint(pCardData, L"CardGetSharedKeyHandle");
}

DWORD WINAPI CardGetAlgorithmProperty(PCARD_DATA pCardData, LPCWSTR pwszAlgId, LPCWSTR pwszProperty, PBYTE pbData,
                                      DWORD cbData, PDWORD pdwDataLen, DWORD dwFlags)
{
    (void)pwszAlgId;
    (void)pwszProperty;
    (void)pbData;
    (void)cbData;
    (void)pdwDataLen;
    (void)dwFlags;
    return pendingEntryPoint(pCardData, L"CardGetAlgorithmProperty");
}

DWORD WINAPI CardGetKeyProperty(PCARD_DATA pCardData, CARD_KEY_HANDLE hKey, LPCWSTR pwszProperty, PBYTE pbData,
                                DWORD cbData, PDWORD pdwDataLen, DWORD dwFlags)
{
    (void)hKey;
    (void)pwszProperty;
    (void)pbData;
    (void)cbData;
    (void)pdwDataLen;
    (void)dwFlags;
    return pendingEntryPoint(pCardData, L"CardGetKeyProperty");
}

DWORD WINAPI CardSetKeyProperty(PCARD_DATA pCardData, CARD_KEY_HANDLE hKey, LPCWSTR pwszProperty, PBYTE pbInput,
                                DWORD cbInput, DWORD dwFlags)
{
    (void)hKey;
    (void)pwszProperty;
    (void)pbInput;
    (void)cbInput;
    (void)dwFlags;
    return pendingEntryPoint(pCardData, L"CardSetKeyProperty");
}

DWORD WINAPI CardDestroyKey(PCARD_DATA pCardData, CARD_KEY_HANDLE hKey)
{
    (void)hKey;
    return pendingEntryPoint(pCardData, L"CardDestroyKey");
}

DWORD WINAPI CardProcessEncryptedData(PCARD_DATA pCardData, CARD_KEY_HANDLE hKey, LPCWSTR pwszSecureFunction,
                                      PCARD_ENCRYPTED_DATA pEncryptedData, DWORD cEncryptedData, PBYTE pbOutput,
                                      DWORD cbOutput, PDWORD pdwOutputLen, DWORD dwFlags)
{
    (void)hKey;
    (void)pwszSecureFunction;
    (void)pEncryptedData;
    (void)cEncryptedData;
    (void)pbOutput;
    (void)cbOutput;
    (void)pdwOutputLen;
    (void)dwFlags;
    return pendingEntryPoint(pCardData, L"CardProcessEncryptedData");
}

}  // namespace tessel::minidriver
