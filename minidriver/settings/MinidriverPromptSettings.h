// The settings of the PIN-pad and biometric prompts, read from the minidriver's settings at the moment each
// one is needed.
#pragma once

#include "minidriver/settings/MinidriverSettings.h"
#include "minidriver/ui/PinPadPrompt.h"

namespace tessel::minidriver {

class MinidriverPromptSettings : public PromptSettings
{
public:
    /// Borrows the settings; they must outlive this object.
    explicit MinidriverPromptSettings(const MinidriverSettings& settings) : m_settings(settings) {}

    int language() const override;
    int32_t pinPadTimeoutDelay() const override;
    int32_t credentialDisplayMode() const override;
    /// The DWORD "BioDeviceCaptureTimeout" of the card's key, else the configuration file's member.
    int32_t bioDeviceCaptureTimeout() const override;

private:
    const MinidriverSettings& m_settings;
};

}  // namespace tessel::minidriver
