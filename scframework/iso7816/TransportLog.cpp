// The transport's log writers over the process logger.
#include "scframework/iso7816/TransportLog.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <vector>

#include "scframework/core/Logger.h"

namespace scframework::iso7816 {

namespace {
// Made on first use, like every process-wide state that start-up code could reach.
struct ObserverSlot
{
    std::mutex mutex;
    std::function<void(TransportLogLevel, const std::string&)> observer;
};

// Not destroyed with the static objects: a reader watcher may still log while they are destroyed at process
// exit. releaseTransportLogObserver frees it when no such thread is left.
ObserverSlot*& slotPointer()
{
    static ObserverSlot* slot = new ObserverSlot;
    return slot;
}

ObserverSlot& observerSlot()
{
    ObserverSlot*& slot = slotPointer();
    if (!slot) slot = new ObserverSlot;
    return *slot;
}

/// True when an observer took the line.
bool observe(TransportLogLevel level, const std::string& line)
{
    ObserverSlot& slot = observerSlot();
    std::lock_guard<std::mutex> lock(slot.mutex);
    if (!slot.observer) return false;
    slot.observer(level, line);
    return true;
}
}  // namespace

bool transportTraceOn(core::Logger* logger)
{
    if (!logger) return false;
    if (logger->level() > 5) return true;
    ObserverSlot& slot = observerSlot();
    std::lock_guard<std::mutex> lock(slot.mutex);
    return static_cast<bool>(slot.observer);
}

bool transportInfoOn(core::Logger* logger)
{
    if (!logger) return false;
    if (logger->level() > 3) return true;
    ObserverSlot& slot = observerSlot();
    std::lock_guard<std::mutex> lock(slot.mutex);
    return static_cast<bool>(slot.observer);
}

void transportTrace(core::Logger* logger, const std::string& line)
{
    if (!logger) return;
    if (observe(TransportLogLevel::Trace, line)) return;
    core::logTrace(logger, L"%hs", line);
}

void transportInfo(core::Logger* logger, const std::string& line)
{
    if (!logger) return;
    if (observe(TransportLogLevel::Info, line)) return;
    core::logInfo(logger, L"%hs", line);
}

std::string formatText(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    const int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string out;
    if (n > 0) {
        std::vector<char> buffer(static_cast<size_t>(n) + 1);
        std::vsnprintf(buffer.data(), buffer.size(), format, args);
        out.assign(buffer.data(), static_cast<size_t>(n));
    }
    va_end(args);
    return out;
}

void setTransportLogObserver(std::function<void(TransportLogLevel, const std::string&)> observer)
{
    ObserverSlot& slot = observerSlot();
    std::lock_guard<std::mutex> lock(slot.mutex);
    slot.observer = std::move(observer);
}

void releaseTransportLogObserver()
{
    ObserverSlot*& slot = slotPointer();
    delete slot;
    slot = nullptr;
}

}  // namespace scframework::iso7816
