// Credential descriptions for prompts and the extended PIN information.
#include "minidriver/api/CredentialHelpers.h"

#include <list>

#include "scframework/datamodel/Credential.h"

namespace tessel::minidriver {

namespace dm = scframework::datamodel;

namespace {

// CBEFF finger positions to the mask's finger bits.
uint32_t fingerBit(int position)
{
    switch (position) {
        case 0:
            return 0x10000;
        case 5:
            return 0x80;  // right thumb
        case 6:
            return 0x100;  // left thumb
        case 9:
            return 0x40;  // right index finger
        case 10:
            return 0x200;  // left index finger
        case 13:
            return 0x20;  // right middle finger
        case 14:
            return 0x400;  // left middle finger
        case 17:
            return 0x10;  // right ring finger
        case 18:
            return 0x800;  // left ring finger
        case 21:
            return 0x8;  // right little finger
        case 22:
            return 0x1000;  // left little finger
        default:
            return 0;
    }
}

uint32_t irisBit(int subType)
{
    switch (subType) {
        case 0:
            return 0x10000;
        case 1:
            return 0x8000;
        case 2:
            return 0x1;
        default:
            return 0;
    }
}

}  // namespace

uint32_t biometricTypeFlags(const dm::Credential* credential)
{
    if (!credential) return 0xFFFFFFFFu;
    const int type = credential->_secretType;
    if (type != dm::kSecretBiometric && type != dm::kSecretBiometricFacial && type != dm::kSecretBiometricIris)
        return 0xFFFFFFFFu;
    const auto* biometric = dynamic_cast<const dm::BiometricCredential*>(credential);
    if (!biometric) return 0;
    const std::list<dm::BioInfo> records = biometric->getBioInfoList();
    uint32_t mask = 0;
    for (const dm::BioInfo& record : records) {
        if (type == dm::kSecretBiometric)
            mask |= fingerBit(record.bioSubType);
        else if (type == dm::kSecretBiometricIris)
            mask |= irisBit(record.bioSubType);
        else
            mask |= record.bioSubType == 0 ? 0x10000u : 0x1u;
    }
    if (mask) mask |= 0x80000000u;
    return mask;
}

}  // namespace tessel::minidriver
