// The card model's way into the per-card context: the file store, the container map and the access-
// condition conversions, all of which live with the entry points.
#include "minidriver/api/CardDataContext.h"
#include "minidriver/api/ConversionHelpers.h"
#include "minidriver/card/CardContextBridge.h"

namespace tessel::minidriver {

namespace dm = scframework::datamodel;

namespace {

// Adapts the card model's CardContextBridge interface to the functions that work on the per-card
// context. installCardContextBridge registers makeBridge as the factory; the bridge it builds
// forwards file, directory and most container calls with the stored CARD_DATA pointer, and reads
// or changes key ids directly in the container map. It keeps no pointer to the context, so direct
// map access resolves it again on each call. The access-condition conversions need no context at
// all.
class ContextBridge : public CardContextBridge
{
public:
    explicit ContextBridge(PCARD_DATA pCardData) : m_pCardData(pCardData) {}

    DWORD findFile(const std::string& dirName, const std::string& fileName) override
    {
        return md_findFile(m_pCardData, dirName, fileName);
    }
    DWORD addFile(const std::string& dirName, const std::string& fileName, DWORD accessCondition,
                  const Bytes& body) override
    {
        return md_addFile(m_pCardData, dirName, fileName, accessCondition, body.data(), body.size());
    }
    DWORD updateFile(const std::string& dirName, const std::string& fileName, const Bytes& body) override
    {
        return md_updateFile(m_pCardData, dirName, fileName, body.data(), body.size());
    }
    DWORD addDirectory(const std::string& dirName, DWORD accessCondition) override
    {
        return md_addDirectory(m_pCardData, dirName, accessCondition);
    }
    // When it returns false, keyId is left untouched, whereas container() empties both of its
    // outputs on failure.
    bool containerKeyId(uint8_t index, Bytes& keyId) override
    {
        CardDataContext* context = contextOf(m_pCardData);
        if (!context) return false;
        const auto it = context->m_containerMap.find(index);
        if (it == context->m_containerMap.end()) return false;
        keyId.assign(it->second.keyId.begin(), it->second.keyId.end());
        return true;
    }
    bool container(uint8_t index, std::string& name, Bytes& keyId) override
    {
        // Needed only to complete the call and then dropped: a container with key size 0 still
        // gives true.
        bool empty = true;
        return md_getContainer(m_pCardData, index, keyId, name, empty) == 0;
    }
    // Changes an existing entry only; its key size and cached public key stay, even if they belong
    // to the previous key id.
    bool setContainerKeyId(uint8_t index, const Bytes& keyId) override
    {
        CardDataContext* context = contextOf(m_pCardData);
        if (!context) return false;
        const auto it = context->m_containerMap.find(index);
        if (it == context->m_containerMap.end()) return false;
        it->second.keyId.assign(keyId.begin(), keyId.end());
        return true;
    }
    DWORD addEmptyContainer(uint8_t index, const std::string& name, const Bytes& keyId) override
    {
        // Only the index, name and key id come from the caller; the three numbers are zero and the
        // last argument is empty.
        return md_setContainer(m_pCardData, index, 0, 0, 0, name, keyId, {});
    }
    dm::FileAccessConditions fileConditions(DWORD accessCondition, uint8_t credentialId,
                                            uint8_t altCredentialId) override
    {
        return fromFileAccessCondition(accessCondition, credentialId, altCredentialId);
    }
    dm::DirectoryAccessConditions directoryConditions(DWORD accessCondition, uint8_t credentialId,
                                                      uint8_t altCredentialId) override
    {
        return fromDirectoryAccessCondition(accessCondition, credentialId, altCredentialId);
    }
    DWORD toFileAccessCondition(const dm::FileAccessConditions& conditions) override
    {
        // The qualified name is required: unqualified, it would find this member first and call
        // itself without end.
        return tessel::minidriver::toFileAccessCondition(conditions);
    }
    DWORD toDirectoryAccessCondition(const dm::DirectoryAccessConditions& conditions) override
    {
        return tessel::minidriver::toDirectoryAccessCondition(conditions);
    }

private:
    // Borrowed: the bridge does not free it, so it must outlive the bridge.
    PCARD_DATA m_pCardData;
};

std::unique_ptr<CardContextBridge> makeBridge(PCARD_DATA pCardData)
{
    // Without a context no bridge is built, and the caller of the factory gets null.
    if (!contextOf(pCardData)) return nullptr;
    return std::make_unique<ContextBridge>(pCardData);
}

}  // namespace

void installCardContextBridge()
{
    setCardContextBridgeFactory(&makeBridge);
}

}  // namespace tessel::minidriver
