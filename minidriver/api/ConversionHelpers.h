// Translations between the minidriver interface's vocabulary and the system's own, and the texts the
// entry points log.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/Minidriver.h"
#include "platform/WinTypes.h"
#include "scframework/datamodel/KeyObject.h"
#include "scframework/framework-crypto/Hash.h"

namespace tessel::minidriver {

/// The lower-cased copy of a file or directory name; null gives an empty name.
std::string toStoreName(const char* name);

/// False when one of the first 255 characters is a control character 0x01..0x1F or one of
/// " * / : < > ? \ |; true otherwise, also for a null name.
bool isValidFileName(const char* name);

/// "user" gives ROLE_USER (1), "admin" ROLE_ADMIN (2), anything else 0 (case-sensitive).
unsigned roleFromUserName(const WCHAR* name);

/// The digest named by a CNG algorithm identifier ("SHA1", "MD5", "SHA256", "SHA384", "SHA512"); SHA-1
/// for anything else.
scframework::crypto::HashType hashTypeFromAlgorithmName(const WCHAR* name);

std::string pinTypeText(uint32_t value);
std::string pinPurposeText(uint32_t value);
std::string pinCachePolicyText(uint32_t value);
std::string cacheModeText(uint32_t value);
std::string pinStrengthText(uint32_t value);

/// The key specification of a key: RSA by the signature flag; EC by the signature flag and the size (256,
/// 384, 521), or, for size 0, by the curve of the key object's EC parameters (the size is written back).
/// -1 when it cannot be decided.
int keySpecForKey(uint32_t& keySize, bool isRsa, bool signature, const scframework::datamodel::KeyObject* key);

/// The DER object identifier of the named curve of an EC key specification; empty for others.
std::vector<unsigned char> curveOidForKeySpec(uint32_t keySpec);

}  // namespace tessel::minidriver
