// Entry points of the function table whose card operations are not built yet: each runs the entry
// frame and answers SCARD_E_UNSUPPORTED_FEATURE, so a host that calls one gets a clear refusal.
#include "minidriver/api/EntryPointsPending.h"

#include "minidriver/api/EntryFrame.h"

namespace tessel::minidriver {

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
