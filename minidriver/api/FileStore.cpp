// The context's file store by CARD_DATA: the record's store, or SCARD_E_INVALID_PARAMETER without one.
#include "minidriver/api/FileStore.h"

#include "minidriver/api/CardDataContext.h"
#include "platform/StatusCodes.h"

namespace tessel::minidriver {

namespace {

// Every md_ function below looks its store up here afresh on each call and keeps no pointer
// between calls. The result points at a member inside the context, so it is borrowed: it lives no
// longer than the context and must not be freed.
ContextStore* storeOf(PCARD_DATA pCardData)
{
    CardDataContext* context = contextOf(pCardData);
    // The null test has to come before the member access: the address of m_store formed from a
    // null context could be a small non-null value that passes the callers' own check.
    return context ? &context->m_store : nullptr;
}

}  // namespace

DWORD md_findDirectory(PCARD_DATA pCardData, const std::string& dirName, DirectoryRecord** out)
{
    ContextStore* store = storeOf(pCardData);
    // Without a store, out is not written, so a caller must check the status before reading it.
    return store ? store->findDirectory(dirName, out) : SCARD_E_INVALID_PARAMETER;
}

DWORD md_findFile(PCARD_DATA pCardData, const std::string& dirName, const std::string& fileName, FileRecord** out)
{
    ContextStore* store = storeOf(pCardData);
    return store ? store->findFile(dirName, fileName, out) : SCARD_E_INVALID_PARAMETER;
}

DWORD md_updateFile(PCARD_DATA pCardData, const std::string& dirName, const std::string& fileName,
                    const unsigned char* body, size_t size, FileRecord** out)
{
    ContextStore* store = storeOf(pCardData);
    // Body and size go on unchecked; the store's own status comes back unchanged.
    return store ? store->updateFile(dirName, fileName, body, size, out) : SCARD_E_INVALID_PARAMETER;
}

DWORD md_addFile(PCARD_DATA pCardData, const std::string& dirName, const std::string& fileName, DWORD accessCondition,
                 const unsigned char* body, size_t size)
{
    ContextStore* store = storeOf(pCardData);
    return store ? store->addFile(dirName, fileName, accessCondition, body, size) : SCARD_E_INVALID_PARAMETER;
}

DWORD md_addDirectory(PCARD_DATA pCardData, const std::string& dirName, DWORD accessCondition)
{
    ContextStore* store = storeOf(pCardData);
    return store ? store->addDirectory(dirName, accessCondition) : SCARD_E_INVALID_PARAMETER;
}

DWORD md_removeFile(PCARD_DATA pCardData, const std::string& dirName, const std::string& fileName)
{
    ContextStore* store = storeOf(pCardData);
    return store ? store->removeFile(dirName, fileName) : SCARD_E_INVALID_PARAMETER;
}

DWORD md_removeDirectory(PCARD_DATA pCardData, const std::string& dirName)
{
    ContextStore* store = storeOf(pCardData);
    // Record pointers found earlier for this directory or its files must not be used after a
    // successful removal.
    return store ? store->removeDirectory(dirName) : SCARD_E_INVALID_PARAMETER;
}

}  // namespace tessel::minidriver
