// Descriptions of credentials: the names of PACE credential kinds and the biometric-kind mask of a
// biometric PIN.
#pragma once

#include <cstdint>
#include <string>

namespace scframework::datamodel {
class Credential;
}

namespace tessel::minidriver {

/// 1 "MRZ", 2 "CAN", 3 "PIN", 4 "PUK", 5 "MRZ_INFO"; empty for any other kind.
std::string paceCredentialName(int kind);  // one definition, beside the secure-messaging stack manager

/// The biometric kinds of a fingerprint, iris or face credential as bits (0x80000000 added when any is
/// set; 0 when no record matches); 0xFFFFFFFF for a null credential or any other secret type.
uint32_t biometricTypeFlags(const scframework::datamodel::Credential* credential);

}  // namespace tessel::minidriver
