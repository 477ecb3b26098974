// The PKCS#15 service's files: reading and writing whole files and stored values with the session cache kept
// in step, resizing and deleting them, and the updates of an object's value, the cache file and the
// authentication-object directory.
#include <algorithm>
#include <iterator>

#include "scframework/card/ResultCodes.h"
#include "scframework/card/ServiceGuard.h"
#include "scframework/core/Logger.h"
#include "scframework/framework-asn1/framework-asn1-iso7816-15/src/DirectoryFile.h"
#include "scframework/pkcs15/Pkcs15Service.h"
#include "scframework/pkcs15/ScPkcs15Profile.h"
#include "scframework/pkcs15map/AuthObjects.h"
#include "scframework/pkcs15map/DerHelpers.h"
#include "scframework/pkcs15map/FileSystemValues.h"

// After the mapping's headers: see the note on the ASN.1 runtime's import declarations there.
#include "scframework/core/IntBuffer.h"

namespace scframework::card {

using datamodel::CardApplication;
using datamodel::ObjectPath;
namespace tp = technical_path;

uint32_t PKCS15Service::readFileValue(const ObjectPath& path, ByteVector& out, bool bypassCacheRead)
{
    ByteVector bytes;
    const uint32_t code = readFile(path, bytes, bypassCacheRead, false);
    if (code != service_code::kSuccess) {
        out.clear();
        return code;
    }
    if (!pkcs15map::decodeKspDataValue(bytes, out)) forgetUndecodedFile(path);
    core::secureZero(bytes.data(), bytes.size());
    return service_code::kSuccess;
}

uint32_t PKCS15Service::writeFile(const ObjectPath& path, const ByteVector& content, size_t maximumSize,
                                  bool keepCacheUntouched, bool relativeToCurrentDirectory)
{
    return writeWholeFile(path, content, maximumSize, keepCacheUntouched, relativeToCurrentDirectory, false);
}

namespace {

/// Where the entry that holds byte `at` of a directory file begins: entries are walked from the start; in the
/// padding after the last one (a zero or FF byte where an entry would begin) the padding's first byte.
size_t entryStartAt(const ByteVector& content, size_t at)
{
    size_t start = 0;
    while (start < at) {
        if (content[start] == 0x00 || content[start] == 0xFF) return start;
        const size_t length = iso7816_15::berElementLength(content.data() + start, content.size() - start);
        if (length == 0 || start + length > at) return start;
        start += length;
    }
    return start;
}

/// Where the run of entries at the start of a directory file ends: at its first end marker (a zero or FF byte where
/// an entry would begin), at an entry that cannot be read, or at the file's end. OpenSC reads no further.
size_t entriesEnd(const ByteVector& content)
{
    size_t at = 0;
    while (at < content.size() && content[at] != 0x00 && content[at] != 0xFF) {
        const size_t length = iso7816_15::berElementLength(content.data() + at, content.size() - at);
        if (length == 0) break;
        at += length;
    }
    return at;
}

}  // namespace

// A directory file is a run of DER entries ended by the file's end or by a zero byte (OpenSC stops at a zero or FF
// byte where an entry would begin, openssl asn1parse at the end-of-contents octets 00 00). A rewrite changes the
// bytes from the entry that holds the first difference (the change's start) on. UPDATE BINARY commands are taken
// whole or not at all, but a rewrite of several commands can be cut between any two (a process killed, a card
// pulled), so the writes go in this order:
//   1. A change that fits one command is that one command: the card holds the old or the new directory.
//   2. Otherwise the old entries are ended by 00 00 (unless they already are, as in a padded file), and behind
//      that marker, at the file's end, goes a copy of the old entries from the change's start on, with that start
//      (pkcs15map::KeptDirectoryEntries), its guard first and its mark last; the file grows for it when it must.
//      Nothing a reader sees has changed.
//   3. The change's start becomes 00 00: the directory ends before the change, the entries before it whole.
//   4. The new bytes after those two octets, front to back, up to the copy: they lie behind the end marker.
//   5. The two octets that begin the new entries: one command turns the directory into the new one.
//   6. Last, zero bytes over the copy, its mark first and its guard last.
// A cut leaves the old directory (before 3), or the new one (after 5), or (between them) the entries before the
// change ended by 00 00 with bytes that are not padding behind the marker: every reader reads that whole; OpenSC and
// openssl see the entries before the change, and this system, finding the marker at the start the copy names, reads
// the old entries from the copy, so that no entry is lost and the next rewrite of the file starts from the old
// directory (it drops what lies behind the marker). An append (a new entry after the last one) starts at the old
// end and hides nothing; entries this system adds go behind the card's own, so that a cut change of its own entries
// never hides one of the card's from OpenSC, and a change of a card's own entry that keeps its length (a PIN's time
// of change) fits one command.
uint32_t PKCS15Service::writeDirectoryInOrder(uint16_t fileId, const ByteVector& content, const ByteVector& onCard,
                                              ByteVector& written)
{
    // The old entries as this system reads them (a copy left by a cut rewrite included) and where they end on the
    // card (the first end marker).
    std::size_t split = 0;
    ByteVector oldEntries;
    for (const ByteVector& entry : pkcs15map::splitDerObjects(onCard, split))
        oldEntries.insert(oldEntries.end(), entry.begin(), entry.end());
    const size_t oldEnd = entriesEnd(onCard);
    const size_t size = onCard.size();
    // The new file at the old size. A copy a cut rewrite left at its end goes with this rewrite: no copy outlives
    // the rewrite after the one it served.
    ByteVector data = content;
    if (data.size() < size) data.resize(size, 0x00);
    size_t first = data.size();
    size_t last = 0;
    for (size_t i = 0; i < data.size(); ++i) {
        if (i < size && onCard[i] == data[i]) continue;
        if (first == data.size()) first = i;
        last = i + 1;
    }
    written = data;
    if (first == data.size()) return card_code::kSuccess;
    const size_t start = entryStartAt(data, first);
    if (data.size() == size && last - start <= m_card->updateBinaryPiece())
        return m_card->updateBinaryAt(start, ByteVector(data.begin() + static_cast<std::ptrdiff_t>(start),
                                                        data.begin() + static_cast<std::ptrdiff_t>(last)));

    // The copy of the old entries from the change's start, and the file size that holds it behind both ends.
    ByteVector kept;
    if (start < oldEntries.size())
        kept.assign(oldEntries.begin() + static_cast<std::ptrdiff_t>(start), oldEntries.end());
    const size_t guardAt = std::max({content.size(), oldEntries.size(), oldEnd}) + 2;
    const size_t fileSize = std::max(data.size(), guardAt + 2 + kept.size() + pkcs15map::kKeptEntriesTrailer);
    if (fileSize > 0xFFFF || start > 0xFFFF || kept.size() > 0xFFFF) return card_code::kWrongParameters;
    if (fileSize != size && !m_card->supportsFileResize()) {
        // A card that cannot grow the file has no room for the copy: the changed bytes are written as they are, as a
        // card without that room always had them written.
        core::logDebug(core::g_pLogger.get(),
                       L"PKCS15Service::writeDirectoryInOrder - file %04X has no room for the copy of its entries",
                       static_cast<unsigned>(fileId));
        if (data.size() != size) return card_code::kGeneralFailure;
        return m_card->updateBinaryAt(start, ByteVector(data.begin() + static_cast<std::ptrdiff_t>(start),
                                                        data.begin() + static_cast<std::ptrdiff_t>(last)));
    }
    if (fileSize != size) {
        if (const uint32_t code = resizeFile(fileId, fileSize); code != service_code::kSuccess)
            return code == service_code::kMemoryFull ? card_code::kMemoryFull : card_code::kGeneralFailure;
    }
    data.assign(content.begin(), content.end());
    data.resize(fileSize, 0x00);
    const size_t at = fileSize - pkcs15map::kKeptEntriesTrailer - kept.size();
    std::copy(std::begin(pkcs15map::kKeptEntriesGuard), std::end(pkcs15map::kKeptEntriesGuard),
              data.begin() + static_cast<std::ptrdiff_t>(at - 2));
    std::copy(kept.begin(), kept.end(), data.begin() + static_cast<std::ptrdiff_t>(at));
    const unsigned char trailer[pkcs15map::kKeptEntriesTrailer] = {static_cast<unsigned char>(start >> 8),
                                                                   static_cast<unsigned char>(start),
                                                                   static_cast<unsigned char>(kept.size() >> 8),
                                                                   static_cast<unsigned char>(kept.size()),
                                                                   pkcs15map::kKeptEntriesMark[0],
                                                                   pkcs15map::kKeptEntriesMark[1]};
    std::copy(std::begin(trailer), std::end(trailer), data.begin() + static_cast<std::ptrdiff_t>(at + kept.size()));
    written = data;
    auto span = [&data](size_t from, size_t to) {
        return ByteVector(data.begin() + static_cast<std::ptrdiff_t>(from),
                          data.begin() + static_cast<std::ptrdiff_t>(to));
    };
    auto marked = [&onCard](size_t offset) {
        return offset + 1 < onCard.size() && onCard[offset] == 0x00 && onCard[offset + 1] == 0x00;
    };
    // 2. The old entries ended, and the copy behind them.
    if (!marked(oldEnd))
        if (const uint32_t code = m_card->updateBinaryAt(oldEnd, ByteVector{0x00, 0x00}); code != card_code::kSuccess)
            return code;
    // Front to back: the guard first, the mark last.
    if (const uint32_t code = m_card->updateBinaryAt(at - 2, span(at - 2, fileSize)); code != card_code::kSuccess)
        return code;
    // 3. The change's start ended (an append starts at the old end, ended already).
    if (start != oldEnd)
        if (const uint32_t code = m_card->updateBinaryAt(start, ByteVector{0x00, 0x00}); code != card_code::kSuccess)
            return code;
    // 4. The new bytes behind the marker, the padding up to the copy's guard included.
    if (const uint32_t code = m_card->updateBinaryAt(start + 2, span(start + 2, at - 2)); code != card_code::kSuccess)
        return code;
    // 5. The new entries begin.
    if (const uint32_t code = m_card->updateBinaryAt(start, span(start, start + 2)); code != card_code::kSuccess)
        return code;
    // 6. The copy has served: padding takes its place, so that the file holds the new entries and zero bytes only.
    // Back to front, the mark first and the guard last, so that no part of the copy is ever read as entries. A cut
    // here leaves the new directory.
    std::fill(data.begin() + static_cast<std::ptrdiff_t>(at - 2), data.end(), 0x00);
    written = data;
    const size_t piece = m_card->updateBinaryPiece();
    for (size_t end = fileSize; end > at - 2;) {
        const size_t from = end - std::min(piece, end - (at - 2));
        if (const uint32_t code = m_card->updateBinaryAt(from, span(from, end)); code != card_code::kSuccess)
            return code;
        end = from;
    }
    return card_code::kSuccess;
}

uint32_t PKCS15Service::writeWholeFile(const ObjectPath& path, const ByteVector& content, size_t maximumSize,
                                       bool keepCacheUntouched, bool relativeToCurrentDirectory, bool keepSize,
                                       const ByteVector* onCard)
{
    return guardService("writeFile", [&]() -> uint32_t {
        // A changed card makes what a profile load learnt about it stale.
        if (m_loadDepth > 0) forgetLoadedFiles();
        if (!m_card) return service_code::kGenericFailure;
        if (maximumSize != 0 && maximumSize != kUnknownLength && content.size() > maximumSize)
            return service_code::kDataTooLong;
        ObjectPath target = path;
        if (relativeToCurrentDirectory) target.adfList.clear();
        // Without an identifier the write would land in whatever file the card has selected.
        if (target.id == 0) return service_code::kNotFound;
        size_t size = kUnknownLength;
        uint32_t code = selectFileWithSize(target, size);
        if (code != service_code::kSuccess) return code;
        ByteVector data = content;
        bool resized = false;
        // A directory whose bytes the caller read from the card just now goes in the order that leaves it readable
        // wherever the write is cut.
        if (onCard && size == onCard->size() && !content.empty()) {
            code = toServiceError(writeDirectoryInOrder(target.id, content, *onCard, data));
        } else {
            // A directory that shrank keeps the file's size: the zero bytes end it for every reader, and no
            // entry of the old content survives behind the new end.
            if (keepSize && size != kUnknownLength && size > data.size()) data.resize(size, 0x00);
            if (size != data.size()) {
                if (!m_card->supportsFileResize()) {
                    core::secureZero(data.data(), data.size());
                    return service_code::kGenericFailure;
                }
                code = resizeFile(target.id, data.size());
                if (code != service_code::kSuccess) {
                    core::secureZero(data.data(), data.size());
                    return code;
                }
                resized = true;
            }
            code = toServiceError(m_card->updateBinary(data));
            if (code == service_code::kKeyValueNotWritable && resized &&
                selectFile(ObjectPath(target.id), false) == service_code::kSuccess)
                code = toServiceError(m_card->updateBinary(data));
        }
        if (code == service_code::kSuccess && !keepCacheUntouched) {
            const std::string key = fileCacheKey(path);
            ByteVector cached;
            if (m_cache.get && m_cache.get(key, cached)) {
                if (m_cache.update) m_cache.update(key, data);
            } else if (m_cache.add) {
                m_cache.add(key, data);
            }
        }
        core::secureZero(data.data(), data.size());
        return code;
    });
}

uint32_t PKCS15Service::resizeFile(uint16_t fileId, size_t newSize)
{
    return guardService("resizeFile", [&]() -> uint32_t {
        if (!m_card) return service_code::kGenericFailure;
        // A file of the card holds at most 65535 bytes: a larger size cannot be asked for.
        if (newSize > 0xFFFF) return service_code::kDataTooLong;
        // The new size (80) of the file (83) as control parameters.
        const ByteVector request{0x62,
                                 0x08,
                                 0x80,
                                 0x02,
                                 static_cast<unsigned char>(newSize >> 8),
                                 static_cast<unsigned char>(newSize),
                                 0x83,
                                 0x02,
                                 static_cast<unsigned char>(fileId >> 8),
                                 static_cast<unsigned char>(fileId)};
        const uint32_t code = toServiceError(m_card->resizeFile(request));
        if (code != service_code::kSuccess)
            core::logDebug(core::g_pLogger.get(),
                           L"PKCS15Service::resizeFile - file %04X to %u bytes (Return = 0x%08X)",
                           static_cast<unsigned>(fileId), static_cast<unsigned>(newSize), code);
        return code;
    });
}

uint32_t PKCS15Service::writeFileValue(const ObjectPath& path, const ByteVector& value)
{
    ByteVector wrapped = pkcs15map::encodeKspDataValue(value);
    const uint32_t code = writeFile(path, wrapped, kUnknownLength, false, false);
    core::secureZero(wrapped.data(), wrapped.size());
    return code;
}

uint32_t PKCS15Service::deleteFile(const ObjectPath& path)
{
    return guardService("deleteFile", [&]() -> uint32_t {
        // A changed card makes what a profile load learnt about it stale.
        if (m_loadDepth > 0) forgetLoadedFiles();
        if (!m_card) return service_code::kGenericFailure;
        const uint32_t selected = selectFile(path, false);
        if (selected == service_code::kNotFound) return service_code::kSuccess;
        if (selected != service_code::kSuccess) return service_code::kGenericFailure;
        const uint32_t code = toServiceError(m_card->deleteFile());
        if (code == service_code::kSuccess || code == service_code::kNotFound) {
            const std::string key = fileCacheKey(path);
            ByteVector cached;
            if (m_cache.get && m_cache.get(key, cached) && m_cache.remove) m_cache.remove(key);
        }
        return code;
    });
}

uint32_t PKCS15Service::updateObjectValue(datamodel::DataObject* object, bool write)
{
    return guardService("updateObjectValue", [&]() -> uint32_t {
        if (!object) return service_code::kInvalidParameter;
        if (!m_card) return service_code::kGenericFailure;
        const int kind = object->getObjectType();
        uint32_t code = service_code::kSuccess;
        // The value and the directory change together: a failure of either gives both their old content back.
        FileChange change(*this);
        switch (kind) {
            case datamodel::kOpaqueDataObjectType: {
                auto* opaque = dynamic_cast<datamodel::OpaqueDataObject*>(object);
                if (!opaque) return service_code::kGenericFailure;
                if (!write) break;
                if (opaque->label == "MiniDriver") {
                    ByteVector wrapped = pkcs15map::encodeKspDataValue(opaque->value);
                    code = change.write(opaque->path, wrapped, false, false, nullptr, true);
                    core::secureZero(wrapped.data(), wrapped.size());
                } else {
                    code = change.write(opaque->path, opaque->value, false, false, nullptr, true);
                }
                break;
            }
            case datamodel::kCertificateType:
            case datamodel::kTrustedCertificateType:
            case datamodel::kUsefulCertificateType: {
                if (!write) break;
                auto* certificate = dynamic_cast<datamodel::X509CertificateObject*>(object);
                if (!certificate) return service_code::kGenericFailure;
                code = change.write(certificate->path, certificate->value, false, false, nullptr, true);
                break;
            }
            case datamodel::kPublicKeyType:
            case datamodel::kPrivateKeyType:
                // A key's value never leaves the card; its directory entry (a new id, a new label) is rewritten.
                if (!dynamic_cast<datamodel::KeyObject*>(object)) return service_code::kGenericFailure;
                if (write) return service_code::kKeyValueNotWritable;
                break;
            default:
                return service_code::kNotSupported;
        }
        if (code == service_code::kSuccess) code = rewriteDirectoryFile(kind, {}, change);
        if (code == service_code::kSuccess) change.commit();
        return code;
    });
}

uint32_t PKCS15Service::updateCardCacheFile()
{
    guardService("updateCardCacheFile", [&]() -> uint32_t {
        CardApplication* first = getFirstApplication();
        if (!first) return service_code::kSuccess;
        const datamodel::FileEntry* cardcf = first->root.findFile("cardcf");
        if (!cardcf) return service_code::kSuccess;
        const ObjectPath path(cardcf->fileId);
        ByteVector content;
        uint32_t code = readFileValue(path, content, true);
        if (code != service_code::kSuccess) {
            selectApplication(true);
            if (selectFile(first->getPath(), true) == service_code::kSuccess) code = readFileValue(path, content, true);
        }
        if (code != service_code::kSuccess) return service_code::kSuccess;
        if (content.size() < 6) content.resize(6, 0x00);
        content[0] = 1;
        auto raise = [&content](size_t at) {
            const uint16_t value = static_cast<uint16_t>((content[at] | content[at + 1] << 8) + 1);
            content[at] = static_cast<uint8_t>(value);
            content[at + 1] = static_cast<uint8_t>(value >> 8);
        };
        raise(2);
        raise(4);
        writeFileValue(path, content);
        return service_code::kSuccess;
    });
    return service_code::kSuccess;
}

uint32_t PKCS15Service::updateAuthObjectDirectory(datamodel::Credential& credential, int mode)
{
    guardService("updateAuthObjectDirectory", [&]() -> uint32_t {
        CardApplication* first = getFirstApplication();
        if (!first) return service_code::kSuccess;
        const ObjectPath path = first->getTechnicalPath(tp::kAod);
        // The PIN change this follows has happened on the card whatever becomes of the directory, so a directory
        // left as it was is only told in the log, never reported as a failure of the change.
        const auto leftAsItWas = [](const wchar_t* why, uint32_t code) {
            core::logDebug(core::g_pLogger.get(),
                           L"PKCS15Service::updateAuthObjectDirectory - the directory is left as it was: %ls "
                           L"(Return = 0x%08X)",
                           why, code);
        };
        ByteVector content;
        if (const uint32_t code = readFile(path, content, false, false); code != service_code::kSuccess) {
            leftAsItWas(L"it cannot be read", code);
            return service_code::kSuccess;
        }
        const ByteVector updated = pkcs15map::updateAodfEntry(content, credential, static_cast<unsigned>(mode));
        // An entry that cannot be re-encoded leaves the directory as it is rather than emptying it; a write the
        // card refuses part way is undone.
        if (updated.empty()) {
            leftAsItWas(L"the PIN's entry cannot be re-encoded", service_code::kGenericFailure);
        } else if (updated != content) {
            FileChange change(*this);
            if (const uint32_t code = change.write(path, updated, false, false); code == service_code::kSuccess) {
                change.commit();
            } else {
                change.undo();
                leftAsItWas(L"the card refused the rewrite", code);
            }
        }
        return service_code::kSuccess;
    });
    return service_code::kSuccess;
}

uint32_t PKCS15Service::updateFileAndCache(const ObjectPath& path, const ByteVector& content)
{
    return guardService("updateFileAndCache", [&]() -> uint32_t {
        // A changed card makes what a profile load learnt about it stale.
        if (m_loadDepth > 0) forgetLoadedFiles();
        if (!m_card) return service_code::kGenericFailure;
        const uint32_t code = toServiceError(m_card->updateBinary(content));
        if (code != service_code::kSuccess || !m_cache.get) return code;
        const std::string key = fileCacheKey(path);
        ByteVector cached;
        if (m_cache.get(key, cached)) {
            if (m_cache.update) m_cache.update(key, content);
        } else if (m_cache.add) {
            m_cache.add(key, content);
        }
        return code;
    });
}

}  // namespace scframework::card
