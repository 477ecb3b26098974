// Filling the per-card context's file store and the virtual tree with the emulated root files and
// cmapfile at acquisition, over the two seams the card object hands in: the context's file store and
// the makers of the bodies.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "minidriver/card/VirtualFileSystem.h"

namespace tessel::minidriver {

/// Where the fill writes the files: the card object hands in the calling context's store (ContextStore), a test
/// a store of its own.
class ContextFileStore
{
public:
    virtual ~ContextFileStore() = default;
    /// 0 when found; SCARD_E_FILE_NOT_FOUND or SCARD_E_DIR_NOT_FOUND when not; another code otherwise.
    virtual DWORD findFile(const std::string& dirName, const std::string& fileName) = 0;
    virtual DWORD addFile(const std::string& dirName, const std::string& fileName, DWORD accessCondition,
                          const Bytes& body) = 0;
    virtual DWORD updateFile(const std::string& dirName, const std::string& fileName, const Bytes& body) = 0;
    virtual DWORD addDirectory(const std::string& dirName, DWORD accessCondition) = 0;
};

/// What the card object supplies.
struct InitialFileSources
{
    uint32_t emulationFlags = 0;
    bool cardIdSixteenBytes = false;  ///< DefaultCardIdFormattingRule 1
    bool rootPropagation = true;      ///< TurnOffRootCertificatePropagation clear
    std::function<DWORD(Bytes&)> cardApps, cacheFile, cardId, cmapFile;
    std::function<bool()> hasRootCertificates;
    /// The minidriver access conditions as the tree stores them (with the user PIN's credential).
    std::function<scframework::datamodel::FileAccessConditions(DWORD)> fileConditions;
    std::function<scframework::datamodel::DirectoryAccessConditions(DWORD)> directoryConditions;
};

inline constexpr DWORD kEveryoneReadUserWrite = 1;
inline constexpr DWORD kEveryoneReadAdminWrite = 3;
inline constexpr DWORD kUserCreateDeleteDir = 1;

/// cardapps, cardcf and cardid (as the emulation flags say), cmapfile and msroots; the tree is
/// written to the shared copy once at the end (not after each file). The first failure is returned;
/// the tree is then not written.
DWORD fillInitialFiles(VirtualFileTable& table, scframework::datamodel::DirectoryEntry& root, ContextFileStore& store,
                       const InitialFileSources& sources);

}  // namespace tessel::minidriver
