// Shared pieces of the prompt tests: settings of the test's own, a context over the headless dialogs and a
// virtual clock, and a runner that calls a prompt on its own thread so the test can drive the dialog.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "minidriver/ui/Localization.h"
#include "minidriver/ui/PinPadPrompt.h"
#include "platform/dialogs/Clock.h"
#include "platform/dialogs/HeadlessDialogs.h"

namespace prompttest {

struct TestSettings : tessel::minidriver::PromptSettings
{
    int languageNumber = 0;
    int32_t pinPadTimeout = 30;
    int32_t displayMode = 1;
    int32_t bioTimeout = 0;
    int language() const override { return languageNumber; }
    int32_t pinPadTimeoutDelay() const override { return pinPadTimeout; }
    int32_t credentialDisplayMode() const override { return displayMode; }
    int32_t bioDeviceCaptureTimeout() const override { return bioTimeout; }
};

struct PromptRig
{
    scframework::platform::VirtualClock clock;
    scframework::platform::HeadlessDialogs dialogs{clock};
    tessel::minidriver::Localization texts{tessel::minidriver::Localization::builtIn()};
    TestSettings settings;

    tessel::minidriver::PromptContext context()
    {
        tessel::minidriver::PromptContext c;
        c.localization = &texts;
        c.settings = &settings;
        c.dialogs = &dialogs;
        c.clock = &clock;
        return c;
    }

    /// Runs `call` on a thread of its own; the future gives its result.
    template <class Call>
    static auto start(Call call)
    {
        return std::async(std::launch::async, std::move(call));
    }

    /// Moves virtual time in steps until the future is ready (at most `limitMs` of virtual time).
    template <class Future>
    bool advanceUntilReady(Future& future, uint64_t stepMs, uint64_t limitMs)
    {
        for (uint64_t moved = 0; moved <= limitMs; moved += stepMs) {
            if (future.wait_for(std::chrono::milliseconds(2)) == std::future_status::ready) return true;
            clock.advance(stepMs);
        }
        return future.wait_for(std::chrono::milliseconds(2000)) == std::future_status::ready;
    }
};

inline std::wstring widen(const char* text)
{
    return tessel::minidriver::Localization().getText(text, 0);
}

}  // namespace prompttest
