/*
 * Turns the card profile and the container list into the byte bodies of the emulated files. The
 * functions share no state: results depend on the arguments, except that the cache file falls back
 * to random bytes. The cmapfile takes two steps: makeCMapFile builds a body from the current
 * containers, and reconcileCMapFile merges it with a body left earlier. The key spec test picks
 * both the size field in a cmapfile record and the prefix of the certificate file name, so the two
 * agree for a container.
 */
#include "minidriver/card/CardFiles.h"

#include <algorithm>
#include <cstring>

#include "platform/StatusCodes.h"
#include "platform/Text.h"
#include "scframework/datamodel/CardProfile.h"
#include "scframework/datamodel/CertificateObject.h"
#include "scframework/framework-crypto/Hash.h"
#include "scframework/framework-crypto/Random.h"

namespace tessel::minidriver {

namespace dm = scframework::datamodel;
namespace crypto = scframework::crypto;

Bytes makeCacheFileContent(const dm::CardProfile* profile, const Bytes& lastUpdate,
                           const CertificateFileReader& readFile)
{
    Bytes out{0x01, 0x00, 0x00, 0x00, 0x00, 0x00};
    // Set once an X.509 certificate is reached, even if its bytes turn out empty, so a failed file
    // read still leads to the digest and not to random bytes.
    bool fed = false;
    std::unique_ptr<crypto::Hash> digest;
    if (profile != nullptr) {
        digest = crypto::createHash(crypto::HASH_SHA256);
        for (const auto& application : profile->applications) {
            for (const auto& certificate : application->certificates) {
                const auto* x509 = dynamic_cast<const dm::X509CertificateObject*>(certificate.get());
                if (x509 == nullptr) continue;
                Bytes value = x509->getValue();
                // A profile entry may carry no bytes yet; the file is then read from its path so
                // that its content still counts in the digest.
                if (value.empty() && readFile) value = readFile(x509->getPath());
                digest->update(value);
                fed = true;
            }
        }
    }
    // With nothing fed, the digest would be the same constant each time and a change could not
    // show; random bytes are used instead.
    if (digest && (fed || !lastUpdate.empty())) {
        digest->update(lastUpdate);
        uint8_t hash[32] = {};
        digest->final(hash, sizeof hash);
        std::memcpy(out.data() + 2, hash, 4);
        return out;
    }
    crypto::generateRandom(out.data() + 2, 4);
    return out;
}

Bytes makeCardAppsContent()
{
    return Bytes{0x6D, 0x73, 0x63, 0x70, 0x00, 0x00, 0x00, 0x00};
}

bool isSignatureKeySpec(uint32_t keySpec)
{
    // The range includes both ends: 2 and 5 are signature specs, while 1 and 6 fall to the
    // exchange side.
    return keySpec >= 2 && keySpec <= 5;
}

DWORD makeCMapFile(const std::vector<SmartcardContainer>& containers, size_t count, Bytes& out)
{
    // Zeroing first matters: skipped records stay blank, and the bytes after a name serve as its
    // terminator.
    out.assign(count * kCMapRecordSize, 0);
    for (const auto& container : containers) {
        // The index bound also keeps the writes below inside the buffer; with a count of 4, index
        // 3 starts at byte 258 and ends at 343.
        if (container.index >= count || (container.flags & kContainerValid) == 0) continue;
        unsigned char* record = out.data() + container.index * kCMapRecordSize;
        // A name that fills the whole field has no room for its terminator: it is written empty.
        const size_t length = strnlen(container.label, sizeof container.label);
        scframework::platform::WString wide;
        if (length < kCMapNameChars) {
            if (!scframework::platform::utf8ToUtf16(std::string_view(container.label, length), wide)) {
                // Records already filled are wiped, so a failure never leaves a partial table.
                out.assign(count * kCMapRecordSize, 0);
                return SCARD_E_INVALID_PARAMETER;
            }
            if (wide.size() >= kCMapNameChars) wide.clear();
        }
        // UTF-16 units go low byte first; at most 39 fit, which leaves bytes 78 and 79 zero.
        for (size_t i = 0; i < wide.size(); ++i) {
            record[2 * i] = static_cast<unsigned char>(wide[i] & 0xFF);
            record[2 * i + 1] = static_cast<unsigned char>(wide[i] >> 8);
        }
        record[80] = container.flags;
        record[81] = 0;
        const auto size = static_cast<uint16_t>(container.keySize);
        // The other size field is not touched, so two list entries with the same index can record
        // a signature and an exchange size in one record. A size of 2048 is stored as 00 08.
        const size_t field = isSignatureKeySpec(container.keySpec) ? 82 : 84;
        record[field] = static_cast<unsigned char>(size & 0xFF);
        record[field + 1] = static_cast<unsigned char>(size >> 8);
    }
    return 0;
}

Bytes reconcileCMapFile(const Bytes& current, const Bytes& fresh)
{
    if (current.size() != fresh.size() || fresh.size() % kCMapRecordSize != 0) return fresh;
    const size_t records = fresh.size() / kCMapRecordSize;
    auto flags = [](const Bytes& body, size_t record) { return body[record * kCMapRecordSize + 80]; };
    // The host's default container, when it still exists on the card.
    size_t chosen = records;
    // Takes the first record marked both valid and default in the old body whose container is
    // still valid in the new one; a value equal to the record count means none.
    for (size_t i = 0; i < records && chosen == records; ++i)
        if ((flags(current, i) & (kContainerValid | kContainerDefault)) == (kContainerValid | kContainerDefault) &&
            (flags(fresh, i) & kContainerValid) != 0)
            chosen = i;
    Bytes out = fresh;
    // A record the host wrote for a container it has named but not yet given a key (both key sizes 0) stays:
    // its key comes with the next creation at that index.
    for (size_t i = 0; i < records; ++i) {
        const unsigned char* record = current.data() + i * kCMapRecordSize;
        if ((flags(fresh, i) & kContainerValid) == 0 && (record[80] & kContainerValid) != 0 &&
            std::all_of(record + 82, record + 86, [](unsigned char b) { return b == 0; }))
            std::copy(record, record + kCMapRecordSize, out.begin() + static_cast<std::ptrdiff_t>(i * kCMapRecordSize));
    }
    // Without a surviving host choice, the default flags of the fresh body stand.
    if (chosen == records) return out;
    for (size_t i = 0; i < records; ++i) {
        unsigned char& flag = out[i * kCMapRecordSize + 80];
        if ((flag & kContainerValid) == 0) continue;
        // One valid record keeps the default flag. A record retained above for a container without
        // a key cannot be the chosen one, so its flags go from 0x03 to 0x01.
        flag = static_cast<unsigned char>(i == chosen ? flag | kContainerDefault : flag & ~kContainerDefault);
    }
    return out;
}

std::string certificateFileName(uint8_t index, uint32_t keySpec)
{
    static const char kHex[] = "0123456789abcdef";
    std::string name = isSignatureKeySpec(keySpec) ? "ksc" : "kxc";
    // High digit first: index 26 with key spec 2 gives "ksc1a".
    name += kHex[index >> 4];
    name += kHex[index & 0x0F];
    return name;
}

std::vector<CertificateFile> makeCertificateFiles(const dm::CardProfile& profile,
                                                  const std::vector<SmartcardContainer>& containers)
{
    // Holds pointers into the caller's list, which must stay unchanged during the call. The stable
    // sort keeps list order between entries with the same index.
    std::vector<const SmartcardContainer*> ordered;
    for (const auto& container : containers)
        if ((container.flags & kContainerValid) != 0) ordered.push_back(&container);
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const SmartcardContainer* a, const SmartcardContainer* b) { return a->index < b->index; });
    std::vector<CertificateFile> files;
    for (const auto& application : profile.applications) {
        for (const auto& certificate : application->certificates) {
            const auto* x509 = dynamic_cast<const dm::X509CertificateObject*>(certificate.get());
            if (x509 == nullptr) continue;
            const Bytes id = x509->getId();
            auto found = std::find_if(ordered.begin(), ordered.end(),
                                      [&](const SmartcardContainer* c) { return c->keyId == id; });
            if (found == ordered.end()) continue;
            // The body is what the profile holds, with no read from the card, so it can be empty.
            // Two certificates with the same key id give two entries of one name.
            files.push_back({certificateFileName((*found)->index, (*found)->keySpec), x509->getValue()});
        }
    }
    return files;
}

Bytes editionCardIdentifier(const Bytes& fileContent)
{
    // Tested first because the padding below would turn an empty file into 16 spaces, which is
    // what a file of nothing but zeros becomes.
    if (fileContent.empty()) return {};
    auto first = std::find_if(fileContent.begin(), fileContent.end(), [](unsigned char b) { return b != 0; });
    Bytes out(first, fileContent.end());
    out.resize(16, 0x20);
    return out;
}

Bytes editionCacheFile(const Bytes& fileContent)
{
    // Bytes 2 to 5 are read below, so at least 6 are needed.
    if (fileContent.size() <= 5) return fileContent;
    Bytes out = fileContent;
    const Bytes input{fileContent[2], fileContent[3], fileContent[4], fileContent[5], 0x19, 0x11, 0x11, 0x20};
    const auto md5 = crypto::createHash(crypto::HASH_MD5)->digest(input);
    // The same content gives the same result; bytes 0 and 1 and whatever follows byte 5 are kept.
    std::copy_n(md5.begin(), 4, out.begin() + 2);
    return out;
}

}  // namespace tessel::minidriver
