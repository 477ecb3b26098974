// Fakes for the stack manager's tests: a clock moved by hand, a user interface that records what it is asked,
// and a plain stack over the simulated card whose presence the test switches.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "minidriver/sm/SmApduStackMgr.h"
#include "minidriver/sm/SmCacheView.h"
#include "tools/cardsim/Scenario.h"
#include "tools/cardsim/SimApduStack.h"

namespace smtest {

using tessel::minidriver::CredentialDialogTexts;
using tessel::minidriver::CredentialRequest;
using Secret = scframework::core::IntBuffer<uint8_t>;

/// Seconds and milliseconds move only when the test or a sleep moves them.
class FakeClock : public tessel::minidriver::SmClock
{
public:
    // Whole seconds of slept time are added to the base: 4000 ms of sleep gives 1'700'000'004,
    // while 999 ms adds nothing.
    int64_t nowSeconds() override { return seconds + static_cast<int64_t>(ms / 1000); }
    uint64_t nowMs() override { return ms; }
    // Returns at once. The hook runs after time and count have moved and gets the number of this
    // sleep, starting at 1, so a test can make something happen in a chosen polling round.
    void sleepMs(DWORD d) override
    {
        ms += d;
        ++sleeps;
        if (onSleep) onSleep(sleeps);
    }
    // Moves the seconds only; `nowMs` stays where it was.
    void advanceSeconds(int64_t s) { seconds += s; }

    int64_t seconds = 1'700'000'000;
    uint64_t ms = 0;
    int sleeps = 0;
    std::function<void(int)> onSleep;
};

class FakeUi : public tessel::minidriver::SmPromptUi
{
public:
    bool findHelperWindow() override
    {
        ++windowSearches;
        return window;
    }
    // The request is recorded before the hook runs, so the hook can examine the manager's state in
    // the middle of a prompt. Sending succeeds even if nobody answers later.
    bool sendHelperWindowRequest(const CredentialRequest& request) override
    {
        windowRequests.push_back(request);
        if (onWindowRequest) onWindowRequest(request);
        return true;
    }
    scframework::platform::UiHelperResult callHelper(const CredentialRequest& request, uint8_t* reply, size_t capacity,
                                                     size_t& length, DWORD) override
    {
        helperRequests.push_back(request);
        length = 0;
        if (helperResult == scframework::platform::UiHelperResult::Answered ||
            helperResult == scframework::platform::UiHelperResult::MoreData) {
            // Copies no more than the caller's buffer holds. For results without a reply the
            // length stays 0 and the buffer is untouched.
            length = std::min(capacity, helperReply.size());
            std::copy(helperReply.begin(), helperReply.begin() + static_cast<std::ptrdiff_t>(length), reply);
        }
        return helperResult;
    }
    bool dialogAvailable() override { return dialogShown; }
    bool showCredentialDialog(const CredentialDialogTexts& texts, Secret& value) override
    {
        // Recorded before the answer is considered, so a cancelled dialog counts as shown.
        dialogs.push_back(texts);
        // An empty answer stands for the user cancelling.
        if (dialogAnswer.empty()) return false;
        value.assign(reinterpret_cast<const uint8_t*>(dialogAnswer.data()), dialogAnswer.size());
        return true;
    }

    bool window = false;
    std::function<void(const CredentialRequest&)> onWindowRequest;
    // By default no helper answers, which leads a prompt on to the dialog.
    scframework::platform::UiHelperResult helperResult = scframework::platform::UiHelperResult::NoServer;
    std::vector<uint8_t> helperReply;
    bool dialogShown = true;
    std::string dialogAnswer;

    int windowSearches = 0;
    std::vector<CredentialRequest> windowRequests, helperRequests;
    std::vector<CredentialDialogTexts> dialogs;
};

/// The simulated card's plain stack with a switch for its presence.
class PresenceStack : public scframework::iso7816::ApduStackLayer
{
public:
    explicit PresenceStack(scframework::iso7816::ApduStack* lower) : ApduStackLayer(lower) {}
    // 0x8010000C is the PC/SC code for no smart card in the reader.
    LONG getActiveStatus() override { return *present ? 0 : static_cast<LONG>(0x8010000C); }
    LONG transmit(const scframework::iso7816::CommandApdu& c, std::unique_ptr<scframework::iso7816::ResponseApdu>& r,
                  bool held) override
    {
        // Does not look at the switch: a removed card shows in the status alone, and commands
        // still reach the simulation.
        return lower->transmit(c, r, held);
    }
    // Shared, so a test can keep the switch and turn it independently of who owns the stack.
    std::shared_ptr<bool> present = std::make_shared<bool>(true);
};

inline std::vector<uint8_t> bytes(const std::string& text)
{
    return std::vector<uint8_t>(text.begin(), text.end());
}

}  // namespace smtest
