// The test seam of the session-event source, shared by both systems.
#include "platform/SessionEvents.h"

#include <mutex>

namespace scframework::platform {

namespace detail {
SessionEventSource::Factory& sessionEventFactory()
{
    static SessionEventSource::Factory factory;
    return factory;
}
}  // namespace detail

void SessionEventSource::setFactoryForTests(Factory factory)
{
    detail::sessionEventFactory() = std::move(factory);
}

}  // namespace scframework::platform
