// The minidriver files of a card object: the card's own file structure (CardFileSystem) and the
// router (CardFileSystemEx) that keeps the emulated root files and cmapfile in the shared virtual
// tree and fills the per-card context's file store at acquisition. In both, a certificate file is
// backed by a certificate object of the card profile and msroots by the card's root certificates.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "minidriver/card/FileSystem.h"
#include "minidriver/card/VirtualFileSystem.h"

namespace scframework::datamodel {
class CardApplication;
}

namespace tessel::minidriver {

class Smartcard;

/// Certificate files and msroots, as both file systems answer them; nullopt for other files.
std::optional<DWORD> specialFileOperation(Smartcard& card, const ContextStore& store, FileOperation operation,
                                          const std::string& dirName, const std::string& fileName, ByteBuffer* out,
                                          const ByteBuffer* data);

class CardFileSystem : public FileSystem
{
public:
    CardFileSystem(Smartcard* card, scframework::card::CardServiceInterface* service);

    DWORD initFileSystem(ContextStore& store) override;
    DWORD createDirectory(const std::string& dirName, DWORD accessCondition) override;
    DWORD deleteDirectory(const std::string& dirName) override;
    DWORD createFile(const ContextStore& store, const std::string& dirName, const std::string& fileName,
                     DWORD initialSize, DWORD accessCondition) override;
    DWORD deleteFile(const ContextStore& store, const std::string& dirName, const std::string& fileName) override;
    DWORD readFile(const ContextStore& store, const std::string& dirName, const std::string& fileName,
                   ByteBuffer& out) override;
    DWORD writeFile(ContextStore& store, const std::string& dirName, const std::string& fileName,
                    const ByteBuffer& data) override;

private:
    /// The card path of a file of the application's tree; false when the tree has no such file.
    DWORD cardPath(const std::string& dirName, const std::string& fileName, scframework::datamodel::ObjectPath& out);
    Smartcard* m_smartcard;
};

class CardFileSystemEx : public FileSystem
{
public:
    CardFileSystemEx(Smartcard* card, scframework::card::CardServiceInterface* service, uint32_t emulationFlags);
    ~CardFileSystemEx() override;

    DWORD initFileSystem(ContextStore& store) override;
    DWORD createDirectory(const std::string& dirName, DWORD accessCondition) override;
    DWORD deleteDirectory(const std::string& dirName) override;
    DWORD createFile(const ContextStore& store, const std::string& dirName, const std::string& fileName,
                     DWORD initialSize, DWORD accessCondition) override;
    DWORD deleteFile(const ContextStore& store, const std::string& dirName, const std::string& fileName) override;
    DWORD readFile(const ContextStore& store, const std::string& dirName, const std::string& fileName,
                   ByteBuffer& out) override;
    DWORD writeFile(ContextStore& store, const std::string& dirName, const std::string& fileName,
                    const ByteBuffer& data) override;

    uint32_t emulationFlags() const { return m_emulationFlags; }

private:
    bool virtualFileSystem() const;
    bool rootManagementDisabled() const;
    /// The application whose tree holds the virtual files; null without a profile.
    scframework::datamodel::CardApplication* application();
    /// Runs an operation on the virtual tree with its shared copy.
    template <class Operation>
    DWORD onTable(Operation&& operation);

    Smartcard* m_smartcard;
    std::unique_ptr<CardFileSystem> m_cardFileSystem;
    uint32_t m_emulationFlags;
    bool m_cacheSync = true;
    bool m_cacheBypassed = false;
};

}  // namespace tessel::minidriver
