// The PKCS#15 service's files: reading and writing whole files and stored values with the session cache kept
// in step, resizing and deleting them, and the updates of an object's value, the cache file and the
// authentication-object directory.
#include "scframework/card/ResultCodes.h"
#include "scframework/card/ServiceGuard.h"
#include "scframework/core/Logger.h"
#include "scframework/pkcs15/Pkcs15Service.h"
#include "scframework/pkcs15/ScPkcs15Profile.h"
#include "scframework/pkcs15map/AuthObjects.h"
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

uint32_t PKCS15Service::writeWholeFile(const ObjectPath& path, const ByteVector& content, size_t maximumSize,
                                       bool keepCacheUntouched, bool relativeToCurrentDirectory, bool keepSize)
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
        // A directory that shrank keeps the file's size: the zero bytes end it for every reader, and no
        // entry of the old content survives behind the new end.
        if (keepSize && size != kUnknownLength && size > data.size()) data.resize(size, 0x00);
        bool resized = false;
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
            case 0: {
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
            case 1:
            case 3:
            case 4: {
                if (!write) break;
                auto* certificate = dynamic_cast<datamodel::X509CertificateObject*>(object);
                if (!certificate) return service_code::kGenericFailure;
                code = change.write(certificate->path, certificate->value, false, false, nullptr, true);
                break;
            }
            case 5:
            case 6:
                // A key's value never leaves the card; its directory entry (a new id, a new label) is rewritten.
                if (!dynamic_cast<datamodel::KeyObject*>(object)) return service_code::kGenericFailure;
                if (write) return service_code::kKeyValueNotWritable;
                break;
            default:
                return service_code::kNotSupported;
        }
        if (code == service_code::kSuccess) code = rewriteDirectoryFile(kind, {}, change);
        if (code != service_code::kSuccess) change.undo();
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
            if (const uint32_t code = change.write(path, updated, false, false); code != service_code::kSuccess) {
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
