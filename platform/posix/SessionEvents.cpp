// Session events on Linux: no built-in source (logind's Lock and PrepareForSleep signals would be the
// equivalents); a test factory may provide one.
#include "platform/SessionEvents.h"

namespace scframework::platform {

std::unique_ptr<SessionEventSource> SessionEventSource::start(Callback callback)
{
    if (detail::sessionEventFactory()) return detail::sessionEventFactory()(std::move(callback));
    return nullptr;
}

}  // namespace scframework::platform
