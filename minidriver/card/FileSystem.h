// The emulated minidriver files as the card object reaches them: one file system per card object,
// whose operations the card object forwards unchanged. An empty directory name is the root.
#pragma once

#include <string>

#include "minidriver/card/SmartcardInterface.h"

namespace scframework::card {
class CardServiceInterface;
}

namespace tessel::minidriver {

class FileSystem
{
public:
    /// Neither pointer is owned; the card object outlives its file system.
    FileSystem(SmartcardInterface* card, scframework::card::CardServiceInterface* service)
        : m_card(card), m_service(service)
    {
    }
    virtual ~FileSystem() = default;
    FileSystem(const FileSystem&) = delete;
    FileSystem& operator=(const FileSystem&) = delete;

    /// The context's store is the calling context's, borrowed for the call (see SmartcardInterface).
    virtual DWORD initFileSystem(ContextStore& store) = 0;
    virtual DWORD createDirectory(const std::string& dirName, DWORD accessCondition) = 0;
    virtual DWORD deleteDirectory(const std::string& dirName) = 0;
    virtual DWORD createFile(const ContextStore& store, const std::string& dirName, const std::string& fileName,
                             DWORD initialSize, DWORD accessCondition) = 0;
    virtual DWORD deleteFile(const ContextStore& store, const std::string& dirName, const std::string& fileName) = 0;
    virtual DWORD readFile(const ContextStore& store, const std::string& dirName, const std::string& fileName,
                           ByteBuffer& out) = 0;
    virtual DWORD writeFile(ContextStore& store, const std::string& dirName, const std::string& fileName,
                            const ByteBuffer& data) = 0;

protected:
    SmartcardInterface* card() const { return m_card; }
    scframework::card::CardServiceInterface* service() const { return m_service; }

private:
    SmartcardInterface* m_card;
    scframework::card::CardServiceInterface* m_service;
};

}  // namespace tessel::minidriver
