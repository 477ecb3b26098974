// The prompts' settings over the minidriver's settings.
#include "minidriver/settings/MinidriverPromptSettings.h"

namespace tessel::minidriver {

// Passes each prompt setting on from the borrowed MinidriverSettings when it is asked for, so
// registry changes show at the next call; the biometric timeout alone is looked up here by its
// value name.
int MinidriverPromptSettings::language() const
{
    return m_settings.getLanguage();
}

int32_t MinidriverPromptSettings::pinPadTimeoutDelay() const
{
    return m_settings.getPinPadTimeoutDelay();
}

int32_t MinidriverPromptSettings::credentialDisplayMode() const
{
    return m_settings.getCredentialDisplayMode();
}

int32_t MinidriverPromptSettings::bioDeviceCaptureTimeout() const
{
    return m_settings.readCardKeyInt(L"BioDeviceCaptureTimeout", m_settings.configuration().BioDeviceCaptureTimeout);
}

}  // namespace tessel::minidriver
