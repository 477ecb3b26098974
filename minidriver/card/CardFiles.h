// The bodies of the emulated minidriver files: cardcf, cardapps, cmapfile and the per-container
// certificate files, built from the card profile and the container list. The card object supplies
// what only the card service knows (the last-update bytes and the reading of a certificate file).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "minidriver/card/SmartcardInterface.h"

namespace scframework::datamodel {
class CardProfile;
struct ObjectPath;
}  // namespace scframework::datamodel

namespace tessel::minidriver {

using Bytes = std::vector<unsigned char>;

inline constexpr size_t kCacheFileSize = 6;
inline constexpr size_t kCardAppsSize = 8;
inline constexpr size_t kCMapRecordSize = 86;
inline constexpr size_t kCMapNameChars = 40;
inline constexpr uint8_t kContainerValid = 0x01;
inline constexpr uint8_t kContainerDefault = 0x02;

/// Reads the file at a certificate's path; empty when the read fails.
using CertificateFileReader = std::function<Bytes(const scframework::datamodel::ObjectPath&)>;

/// cardcf: version 1, PIN freshness 0, then four bytes of a SHA-256 digest over every X.509
/// certificate of the profile and the last-update bytes, so that the host's cache follows a change of
/// the card's certificates. Without a profile, certificates or last-update bytes the four bytes are
/// random (std::runtime_error "Random bytes error" when the generator fails).
Bytes makeCacheFileContent(const scframework::datamodel::CardProfile* profile, const Bytes& lastUpdate,
                           const CertificateFileReader& readFile);

/// cardapps: the one application "mscp".
Bytes makeCardAppsContent();

/// True for the key specs whose key goes in the signature field and whose certificate is "ksc":
/// AT_SIGNATURE and the three ECDSA specs.
bool isSignatureKeySpec(uint32_t keySpec);

/// cmapfile: `count` records of 86 bytes; the containers are placed at their index, those without the
/// valid flag or beyond the count are left zero. SCARD_E_INVALID_PARAMETER for a name that is not
/// UTF-8 (the output is then all zero).
DWORD makeCMapFile(const std::vector<SmartcardContainer>& containers, size_t count, Bytes& out);

/// The cmapfile kept in step with the card's containers: `current` (a body the host or an earlier process
/// left) with every record made as `fresh` (the body built from the containers now on the card) has it, so
/// that a container created or deleted since appears or goes. Of the default flag, the host's choice is kept
/// while the container it marks still exists; a record the host wrote for a container it named before giving it
/// a key (both key sizes 0) stays. A `current` of another size than `fresh` gives `fresh`.
Bytes reconcileCMapFile(const Bytes& current, const Bytes& fresh);

/// "ksc%02x" or "kxc%02x" of the container index, in lower case.
std::string certificateFileName(uint8_t index, uint32_t keySpec);

/// One certificate file of directory mscp.
struct CertificateFile
{
    std::string name;
    Bytes body;
};

/// The certificate file of every valid container that has an X.509 certificate with its key id, in
/// the profile's order; the first valid container with the id (in index order) names the file.
std::vector<CertificateFile> makeCertificateFiles(const scframework::datamodel::CardProfile& profile,
                                                  const std::vector<SmartcardContainer>& containers);

/// The card's own cardid as the edition shows it: leading zero bytes dropped, then cut or padded with
/// spaces to 16 bytes; an empty file stays empty.
Bytes editionCardIdentifier(const Bytes& fileContent);

/// The card's own cardcf as the edition shows it: bytes 2 to 5 replaced by the first four bytes of
/// MD5(bytes 2 to 5 || 19 11 11 20), so that the host sees a fresh cache after a reset of the
/// edition's counters; a content of 5 bytes or less is kept as it is.
Bytes editionCacheFile(const Bytes& fileContent);

}  // namespace tessel::minidriver
