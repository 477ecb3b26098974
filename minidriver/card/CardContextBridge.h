// What the card model needs of the per-card context that the entry points keep in CARD_DATA: its file
// store, its container map and the minidriver access-condition conversions. The entry points install
// the factory; the card model asks it for the context of a record.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "minidriver/card/InitialFiles.h"

namespace tessel::minidriver {

class CardContextBridge : public ContextFileStore
{
public:
    /// The key id of the context's container `index`; false when the context has no such container.
    virtual bool containerKeyId(uint8_t index, Bytes& keyId) = 0;
    /// The name and key id of the context's container `index`; false when the context has no such container.
    virtual bool container(uint8_t index, std::string& name, Bytes& keyId) = 0;
    /// The context's container `index` takes another key id; false when there is no such container.
    virtual bool setContainerKeyId(uint8_t index, const Bytes& keyId) = 0;
    /// A container without a key pair, named by the host, enters the context at `index`.
    virtual DWORD addEmptyContainer(uint8_t index, const std::string& name, const Bytes& keyId) = 0;
    virtual scframework::datamodel::FileAccessConditions fileConditions(DWORD accessCondition, uint8_t credentialId,
                                                                        uint8_t altCredentialId) = 0;
    virtual scframework::datamodel::DirectoryAccessConditions directoryConditions(DWORD accessCondition,
                                                                                  uint8_t credentialId,
                                                                                  uint8_t altCredentialId) = 0;
    virtual DWORD toFileAccessCondition(const scframework::datamodel::FileAccessConditions& conditions) = 0;
    virtual DWORD toDirectoryAccessCondition(const scframework::datamodel::DirectoryAccessConditions& conditions) = 0;
};

using CardContextBridgeFactory = std::unique_ptr<CardContextBridge> (*)(PCARD_DATA pCardData);
void setCardContextBridgeFactory(CardContextBridgeFactory factory);
/// The bridge to a record's context; null without a factory, a record or a context.
std::unique_ptr<CardContextBridge> cardContextBridge(PCARD_DATA pCardData);

}  // namespace tessel::minidriver
