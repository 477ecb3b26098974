// Linux has no dialogs of its own: the headless back end over the system clock stands in. A prompt then
// waits for its card operation or its time-out, and message boxes are answered at once.
#include "platform/dialogs/Clock.h"
#include "platform/dialogs/HeadlessDialogs.h"

namespace scframework::platform {

std::unique_ptr<PromptDialogs> createSystemPromptDialogs()
{
    return std::make_unique<HeadlessDialogs>(systemClock());
}

}  // namespace scframework::platform
