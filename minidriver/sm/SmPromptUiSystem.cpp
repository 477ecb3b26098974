// The prompt paths of this platform: the helper's window and channel, and the credential dialog.
#include "minidriver/credui/PinDialog.h"
#include "minidriver/sm/SmApduStackMgr.h"
#include "platform/Process.h"
#include "scframework/core/PlatformHelpers.h"

namespace tessel::minidriver {

namespace {

// Connects the stack manager's prompts to the real platform: the helper's window, the helper's
// pipe or socket, and a modal dialog. It holds no state but the endpoint and chooses no path
// itself; the caller tries them in turn and reads each return value to decide whether to go on.
class SystemPromptUi : public SmPromptUi
{
public:
    explicit SystemPromptUi(scframework::platform::UiHelperEndpoint endpoint) : m_endpoint(std::move(endpoint)) {}

    bool findHelperWindow() override { return scframework::platform::findUiHelperWindow(); }
    bool sendHelperWindowRequest(const CredentialRequest& request) override
    {
        return scframework::platform::sendUiHelperWindowRequest(request.bytes.data(), request.bytes.size());
    }
    scframework::platform::UiHelperResult callHelper(const CredentialRequest& request, uint8_t* reply, size_t capacity,
                                                     size_t& length, DWORD timeoutMs) override
    {
        return scframework::platform::callUiHelper(m_endpoint, request.bytes.data(), request.bytes.size(), reply,
                                                   capacity, length, timeoutMs);
    }
    bool dialogAvailable() override
    {
        // Session 0 on Windows has no interactive desktop, and on a locked or invisible one nobody
        // could answer a modal dialog, so all three conditions must hold.
        return scframework::platform::processSessionId() != 0 && !scframework::core::isWorkstationLocked() &&
               scframework::core::isWindowStationVisible();
    }
    bool showCredentialDialog(const CredentialDialogTexts& texts, scframework::core::IntBuffer<uint8_t>& value) override
    {
        PinDialog dialog(texts.title, texts.mainTitle, texts.text, texts.label);
        // Closing the dialog with any result but OK counts as no answer.
        return dialog.show(value) == PinDialog::OK;
    }

private:
    scframework::platform::UiHelperEndpoint m_endpoint;
};

}  // namespace

std::unique_ptr<SmPromptUi> createSystemPromptUi(scframework::platform::UiHelperEndpoint endpoint)
{
    return std::make_unique<SystemPromptUi>(std::move(endpoint));
}

}  // namespace tessel::minidriver
