// The PKCS#15 service's directory files: built from the application's lists, merged with what the card's file
// holds (entries this system cannot read, and the bytes of entries whose objects did not change, are kept), and
// written all or nothing.
#include <algorithm>
#include <functional>
#include <optional>
#include <stdexcept>

#include "scframework/card/ResultCodes.h"
#include "scframework/card/ServiceGuard.h"
#include "scframework/pkcs15/Pkcs15Service.h"
#include "scframework/pkcs15/ScPkcs15Profile.h"
#include "scframework/pkcs15map/CertificateEntries.h"
#include "scframework/pkcs15map/ContainerEntries.h"
#include "scframework/pkcs15map/DerHelpers.h"
#include "scframework/pkcs15map/KeyEntries.h"

// After the mapping's headers: see the note on the ASN.1 runtime's import declarations there.
#include "scframework/core/IntBuffer.h"
#include "scframework/core/Logger.h"

namespace scframework::card {

using datamodel::CardApplication;
using datamodel::ObjectPath;
namespace tp = technical_path;

// ---- changes of several files, undone together

PKCS15Service::FileChange::~FileChange()
{
    try {
        undo();
    } catch (...) {
        // A destructor throws nothing: what could not be written back is told by undo's own log lines.
    }
    commit();
}

void PKCS15Service::FileChange::commit()
{
    for (Kept& kept : m_kept) core::secureZero(kept.content.data(), kept.content.size());
    m_kept.clear();
}

uint32_t PKCS15Service::FileChange::write(const ObjectPath& path, const ByteVector& content, bool relative,
                                          bool keepSize, const ByteVector* onCard, bool unreadableToo)
{
    Kept kept{path, relative, {}};
    if (onCard) {
        kept.content = *onCard;
    } else {
        ObjectPath target = path;
        if (relative) target.adfList.clear();
        // From the card itself: the content to write back must be the card's, whatever a cache holds.
        if (const uint32_t code = m_service.readFile(target, kept.content, true, true);
            code != service_code::kSuccess) {
            if (!unreadableToo) return code;
            core::logDebug(core::g_pLogger.get(),
                           L"PKCS15Service::FileChange::write - file %04X written without its old content (Return = "
                           L"0x%08X)",
                           static_cast<unsigned>(path.id), code);
            return m_service.writeWholeFile(path, content, kUnknownLength, false, relative, keepSize);
        }
    }
    m_kept.push_back(std::move(kept));
    // A directory (kept at its size) goes in the order that leaves it readable wherever the write is cut.
    return m_service.writeWholeFile(path, content, kUnknownLength, false, relative, keepSize,
                                    keepSize ? &m_kept.back().content : nullptr);
}

void PKCS15Service::FileChange::undo()
{
    for (auto it = m_kept.rbegin(); it != m_kept.rend(); ++it) {
        // The old size too: a file that grew for the change shrinks back.
        const uint32_t code =
            m_service.writeWholeFile(it->path, it->content, kUnknownLength, false, it->relative, false);
        if (code == service_code::kSuccess) continue;
        core::logDebug(core::g_pLogger.get(),
                       L"PKCS15Service::FileChange::undo - file %04X not restored (Return = 0x%08X)",
                       static_cast<unsigned>(it->path.id), code);
        // What the card holds now is not known: a later read must go to the card.
        const std::string key = m_service.fileCacheKey(it->path);
        ByteVector cached;
        if (m_service.m_cache.get && m_service.m_cache.get(key, cached) && m_service.m_cache.remove)
            m_service.m_cache.remove(key);
        core::secureZero(cached.data(), cached.size());
    }
    for (Kept& kept : m_kept) core::secureZero(kept.content.data(), kept.content.size());
    m_kept.clear();
}

// ---- directory files

namespace {

/// True when the trusted or useful certificates have no directory file of their own and share "CD".
bool sharesCertificateDirectory(const CardApplication& application, int kind)
{
    const char* name = directoryFileName(kind);
    return (kind == datamodel::kTrustedCertificateType || kind == datamodel::kUsefulCertificateType) &&
           application.getTechnicalPath(name).id == 0;
}

/// True when two objects are the same entry as read: kind, label, identifier and path (and key type).
bool sameObject(const datamodel::DataObject& a, const datamodel::DataObject& b)
{
    if (a.getObjectType() != b.getObjectType() || a.label != b.label || a.getId() != b.getId() || !(a.path == b.path))
        return false;
    const auto* keyA = dynamic_cast<const datamodel::KeyObject*>(&a);
    const auto* keyB = dynamic_cast<const datamodel::KeyObject*>(&b);
    return !keyA || !keyB || keyA->getKeyType() == keyB->getKeyType();
}

/// True when writing `content` would leave the file as it is: the same entries, and (a shorter content being
/// padded to the file's size) nothing but zero bytes after them.
bool leavesFileAsItIs(const ByteVector& content, const ByteVector& onCard)
{
    if (content.size() > onCard.size() || !std::equal(content.begin(), content.end(), onCard.begin())) return false;
    return std::all_of(onCard.begin() + static_cast<std::ptrdiff_t>(content.size()), onCard.end(),
                       [](unsigned char b) { return b == 0x00; });
}

}  // namespace

bool PKCS15Service::directoryFilePath(int kind, const ByteVector& aid, ObjectPath& path, bool& relative)
{
    const char* name = directoryFileName(kind);
    if (!name) return false;
    bool isFirst = false;
    CardApplication* application = findApplication(aid, isFirst);
    if (!application) return false;
    path = application->getTechnicalPath(name);
    if ((kind == datamodel::kTrustedCertificateType || kind == datamodel::kUsefulCertificateType) && path.id == 0)
        path = application->getTechnicalPath(tp::kCd);
    relative = !isFirst;
    return true;
}

bool PKCS15Service::buildDirectoryFile(int kind, ByteVector& out, const ByteVector& aid)
{
    return buildDirectoryFile(kind, out, aid, ByteVector());
}

namespace {

/// What the entries of one directory file are built and read with: the application's folder, the profile's
/// mechanism references, and the credentials the profile's objects were read with.
struct DirectoryContext
{
    ObjectPath base;
    pkcs15map::MechanismMap references;
    pkcs15map::Credentials owned;
    pkcs15map::CredentialList credentials;
    const datamodel::CredentialMap& credentialMap;
};

/// A kind's objects in list order, its entry encoder, and its entry decoder (the profile builder's reading).
struct DirectoryCodec
{
    std::vector<const datamodel::DataObject*> objects;
    std::function<ByteVector(const datamodel::DataObject&)> encode;
    std::function<std::unique_ptr<datamodel::DataObject>(const ByteVector&)> decode;

    template <class List>
    void collect(const List& list)
    {
        for (const auto& object : list)
            if (object) objects.push_back(object.get());
    }
};

/// The codec of the certificates of a kind. Certificates share "CD" when their own directory is missing: the
/// file then holds every kind that lives in it, so that no rewrite drops the others' entries.
void certificateCodec(int kind, const CardApplication& application, const DirectoryContext& context,
                      DirectoryCodec& codec)
{
    const bool trustedShare = sharesCertificateDirectory(application, datamodel::kTrustedCertificateType);
    const bool usefulShare = sharesCertificateDirectory(application, datamodel::kUsefulCertificateType);
    const bool ownTrusted = kind == datamodel::kTrustedCertificateType && !trustedShare;
    const bool ownUseful = kind == datamodel::kUsefulCertificateType && !usefulShare;
    if (ownTrusted) {
        codec.collect(application.trustedCertificates);
    } else if (ownUseful) {
        codec.collect(application.usefulCertificates);
    } else {
        codec.collect(application.certificates);
        if (trustedShare) codec.collect(application.trustedCertificates);
        if (usefulShare) codec.collect(application.usefulCertificates);
    }
    codec.encode = [&context](const datamodel::DataObject& o) {
        return pkcs15map::encodeCertificateEntry(&o, context.base, context.credentialMap);
    };
    codec.decode = [&context, ownTrusted, ownUseful](const ByteVector& e) -> std::unique_ptr<datamodel::DataObject> {
        auto c = pkcs15map::decodeCertificateEntry(e, context.base, &context.credentials);
        // As the profile builder marks what a directory of its own lists.
        if (c && ownTrusted) {
            c->setTrusted(true);
            c->setCategory(datamodel::CertificateObject::kTrustedCategory);
        } else if (c && ownUseful) {
            c->setCategory(datamodel::CertificateObject::kUsefulCategory);
        }
        return c;
    };
}

/// The codec of a kind (opaque data objects to secret keys) of the application's objects.
DirectoryCodec directoryCodec(int kind, const CardApplication& application, const DirectoryContext& context)
{
    DirectoryCodec codec;
    switch (kind) {
        case datamodel::kOpaqueDataObjectType:
            codec.collect(application.opaqueDataObjects);
            codec.encode = [&context](const datamodel::DataObject& o) {
                return pkcs15map::encodeDataObjectEntry(dynamic_cast<const datamodel::OpaqueDataObject&>(o),
                                                        context.base, context.credentialMap);
            };
            codec.decode = [&context](const ByteVector& e) -> std::unique_ptr<datamodel::DataObject> {
                return pkcs15map::decodeDataObjectEntry(e, context.base, context.owned);
            };
            break;
        case datamodel::kCertificateType:
        case datamodel::kAttributeCertificateType:
        case datamodel::kTrustedCertificateType:
        case datamodel::kUsefulCertificateType:
            certificateCodec(kind, application, context, codec);
            break;
        case datamodel::kPublicKeyType:
            codec.collect(application.publicKeys);
            codec.encode = [&context](const datamodel::DataObject& o) {
                return pkcs15map::encodePublicKeyEntry(dynamic_cast<const datamodel::PublicKeyObject&>(o), context.base,
                                                       context.references, context.credentialMap);
            };
            codec.decode = [&context](const ByteVector& e) -> std::unique_ptr<datamodel::DataObject> {
                return pkcs15map::decodePublicKeyEntry(e, context.base, context.references, &context.credentials);
            };
            break;
        case datamodel::kPrivateKeyType:
            codec.collect(application.privateKeys);
            codec.encode = [&context](const datamodel::DataObject& o) {
                return pkcs15map::encodePrivateKeyEntry(dynamic_cast<const datamodel::PrivateKeyObject&>(o),
                                                        context.base, context.references, context.credentialMap);
            };
            codec.decode = [&context](const ByteVector& e) -> std::unique_ptr<datamodel::DataObject> {
                return pkcs15map::decodePrivateKeyEntry(e, context.base, context.references, &context.credentials);
            };
            break;
        default:
            codec.collect(application.secretKeys);
            codec.encode = [&context](const datamodel::DataObject& o) {
                return pkcs15map::encodeSecretKeyEntry(dynamic_cast<const datamodel::SecretKeyObject&>(o),
                                                       context.references, context.credentialMap);
            };
            codec.decode = [&context](const ByteVector& e) -> std::unique_ptr<datamodel::DataObject> {
                return pkcs15map::decodeSecretKeyEntry(e, context.base, context.references, context.owned);
            };
            break;
    }
    return codec;
}

/// An entry of the card's file, read as the profile read it and written again. An entry that does not come back
/// as an entry is one this system cannot read or cannot write: it is kept as the card has it.
struct CardEntry
{
    ByteVector bytes;
    std::unique_ptr<datamodel::DataObject> object;  // as read; null when unreadable
    std::optional<ByteVector> again;                // as written again; none when it cannot be
    bool placed = false;
};

/// The card's file entry by entry; `end` is where the last entry that could be split off ends.
std::vector<CardEntry> readCardEntries(const ByteVector& onCard, const DirectoryCodec& codec, std::size_t& end)
{
    end = 0;
    std::vector<CardEntry> card;
    for (ByteVector& bytes : pkcs15map::splitDerObjects(onCard, end)) {
        CardEntry entry;
        entry.bytes = std::move(bytes);
        try {
            entry.object = codec.decode(entry.bytes);
            if (entry.object) {
                ByteVector again = codec.encode(*entry.object);
                if (!again.empty()) entry.again = std::move(again);
            }
        } catch (const std::exception&) {
            // Read but not written again (domain parameters by reference, for one).
        }
        card.push_back(std::move(entry));
    }
    return card;
}

/// The application's entries in list order, each with the card's bytes when an unchanged entry of the file comes
/// back the same; the entries kept as they are stay where they stood among them.
void mergeEntries(const DirectoryCodec& codec, std::vector<CardEntry>& card, ByteVector& out)
{
    auto append = [&out](const ByteVector& bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); };
    auto keptBefore = [&](std::size_t limit) {
        for (std::size_t i = 0; i < limit; ++i)
            if (!card[i].again && !card[i].placed) {
                append(card[i].bytes);
                card[i].placed = true;
            }
    };
    // An object the encoder cannot write is left to its card entry, kept as it is, when the card has one that reads
    // as the same object; otherwise the failure is the caller's.
    auto keptOnCard = [&](const datamodel::DataObject& object) {
        return std::any_of(card.begin(), card.end(), [&](const CardEntry& entry) {
            return !entry.again && entry.object && sameObject(*entry.object, object);
        });
    };
    for (const datamodel::DataObject* object : codec.objects) {
        ByteVector entry;
        try {
            entry = codec.encode(*object);
        } catch (const std::exception&) {
            if (keptOnCard(*object)) continue;
            throw;
        }
        // An object the encoder rejects contributes nothing.
        if (entry.empty()) continue;
        const auto match = std::find_if(card.begin(), card.end(),
                                        [&](const CardEntry& c) { return c.again && !c.placed && *c.again == entry; });
        if (match == card.end()) {
            append(entry);
            continue;
        }
        keptBefore(static_cast<std::size_t>(match - card.begin()));
        append(match->bytes);
        match->placed = true;
    }
    keptBefore(card.size());
}

/// What follows the last entry that could be split off (cut or damaged) is not dropped either, and stays last so
/// that the entries before it remain readable; filler bytes after it are not kept. What follows an end marker (a
/// zero or FF byte where an entry would begin) is padding, or the bytes a rewrite cut short left behind the marker
/// (see writeDirectoryInOrder): no entry to any reader, so padding takes its place.
void appendUnsplitRest(const ByteVector& onCard, std::size_t end, ByteVector& out)
{
    if (end < onCard.size() && (onCard[end] == 0x00 || onCard[end] == 0xFF)) return;
    // Nor is the copy a rewrite began to keep and was cut short in (its guard first): no entry of the directory.
    if (end + 2 <= onCard.size() && onCard[end] == pkcs15map::kKeptEntriesGuard[0] &&
        onCard[end + 1] == pkcs15map::kKeptEntriesGuard[1])
        return;
    std::size_t last = onCard.size();
    while (last > end && (onCard[last - 1] == 0x00 || onCard[last - 1] == 0xFF)) --last;
    if (last > end)
        out.insert(out.end(), onCard.begin() + static_cast<std::ptrdiff_t>(end),
                   onCard.begin() + static_cast<std::ptrdiff_t>(last));
}

}  // namespace

bool PKCS15Service::buildDirectoryFile(int kind, ByteVector& out, const ByteVector& aid, const ByteVector& onCard)
{
    out.clear();
    if (kind < 0 || kind > 7) return false;
    bool isFirst = false;
    CardApplication* application = findApplication(aid, isFirst);
    if (!application) return false;
    DirectoryContext context{application->getPath(), m_profile->mechanismReference, {}, {}, m_credentials};
    for (const auto& c : m_profile->globalCredentials)
        if (c) context.owned.push_back(c->clone());
    for (const auto& c : application->localCredentials)
        if (c) context.owned.push_back(c->clone());
    context.credentials = pkcs15map::credentialList(context.owned);

    const DirectoryCodec codec = directoryCodec(kind, *application, context);
    std::size_t end = 0;
    std::vector<CardEntry> card = readCardEntries(onCard, codec, end);
    mergeEntries(codec, card, out);
    appendUnsplitRest(onCard, end, out);
    if (out.empty()) out.push_back(0x00);
    return true;
}

uint32_t PKCS15Service::writeDirectoryFile(const ByteVector& content, int kind, const ByteVector& aid)
{
    ObjectPath path;
    bool relative = false;
    if (!directoryFilePath(kind, aid, path, relative)) return service_code::kGenericFailure;
    FileChange change(*this);
    // A directory that shrank keeps the file's size: the zero bytes end it for every reader, and no entry of the
    // old content survives behind the new end.
    const uint32_t code = change.write(path, content, relative, true);
    if (code == service_code::kSuccess) change.commit();
    return code;
}

uint32_t PKCS15Service::rewriteDirectoryFile(int kind, const ByteVector& aid, FileChange& change)
{
    return guardService("rewriteDirectoryFile", [&]() -> uint32_t {
        ObjectPath path;
        bool relative = false;
        if (kind < 0 || kind > 7 || !directoryFilePath(kind, aid, path, relative)) return service_code::kGenericFailure;
        // Without an identifier there is no file to write to.
        if (path.id == 0) return service_code::kNotFound;
        ObjectPath target = path;
        if (relative) target.adfList.clear();
        ByteVector onCard;
        if (const uint32_t code = readFile(target, onCard, true, true); code != service_code::kSuccess) {
            core::logDebug(core::g_pLogger.get(),
                           L"PKCS15Service::rewriteDirectoryFile - directory %04X not read (Return = 0x%08X)",
                           static_cast<unsigned>(path.id), code);
            return code;
        }
        ByteVector content;
        if (!buildDirectoryFile(kind, content, aid, onCard)) return service_code::kGenericFailure;
        if (leavesFileAsItIs(content, onCard)) return service_code::kSuccess;
        return change.write(path, content, relative, true, &onCard);
    });
}

uint32_t PKCS15Service::rewriteDirectoryFile(int kind, const ByteVector& aid)
{
    FileChange change(*this);
    const uint32_t code = rewriteDirectoryFile(kind, aid, change);
    if (code == service_code::kSuccess) change.commit();
    return code;
}

}  // namespace scframework::card
