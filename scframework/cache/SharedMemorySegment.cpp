// Named shared-memory segments of the caches over the platform's SharedMemory.
#include "scframework/cache/SharedMemorySegment.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "platform/SharedMemory.h"
#include "scframework/core/IpcMutex.h"
#include "scframework/core/Logger.h"

namespace scframework::cache {

namespace {

// Segments kept mapped until the process ends (keepOpen in the process that made the segment).
void keepUntilExit(std::unique_ptr<platform::SharedMemory> memory)
{
    // Function-local statics are built on first use, and the lock lets segments be torn down on
    // several threads at once. Entries are never removed, so each mapping lasts until static
    // destruction at process exit.
    static std::mutex lock;
    static std::vector<std::unique_ptr<platform::SharedMemory>> kept;
    std::lock_guard<std::mutex> guard(lock);
    kept.push_back(std::move(memory));
}

}  // namespace

std::string SharedMemorySegment::sessionName(const std::string& name, uint32_t sessionId)
{
    // The mutex class builds the name, so a segment and its paired mutex follow one naming rule.
    return core::IPCMutex::sessionName(name, sessionId);
}

std::string SharedMemorySegment::globalName(const std::string& name)
{
    return core::IPCMutex::globalName(name);
}

SharedMemorySegment::SharedMemorySegment(const std::string& name, uint32_t sessionId, uint64_t size, bool create)
    : m_name(sessionName(name, sessionId)), m_size(size), m_dirtyEnd(size)
{
    // The result of open() is dropped here, so callers must check isMapped(). Without create the
    // object stays unmapped until open() is called.
    if (create) open(true, nullptr);
}

SharedMemorySegment::SharedMemorySegment(bool openOnly, const std::string& name, uint64_t size, bool keepOpen,
                                         core::Logger* logger)
    : m_name(globalName(name)), m_size(size), m_bKeepOpen(keepOpen), m_dirtyEnd(size)
{
    open(!openOnly, logger);
}

SharedMemorySegment::~SharedMemorySegment()
{
    // Memory already given up through releaseWithoutWiping() is null here, so nothing is zeroed.
    if (!m_memory) return;
    m_memory->zero(0, m_memory->size());
    if (m_bKeepOpen) keepUntilExit(std::move(m_memory));
}

int SharedMemorySegment::open(bool create, core::Logger* logger)
{
    m_memory.reset();
    // What an attached segment holds is unknown, so all of it counts as possibly written until a
    // record end is noted.
    m_dirtyEnd = m_size;
    // Where size_t is 32 bits, a larger size would be cut short by the cast below.
    if (m_size == 0 || m_size > SIZE_MAX) return create ? kNoMapping : kNotFound;
    platform::SharedMemory::OpenResult result = platform::SharedMemory::OpenResult::NoObject;
    DWORD error = 0;
    m_memory = platform::SharedMemory::open(m_name, static_cast<std::size_t>(m_size), create, &result, &error);
    if (create) {
        core::logTrace(logger, L"CreateFileMapping return 0x%p (Error : 0x%08X)",
                       m_memory ? static_cast<void*>(m_memory->nativeHandle()) : nullptr, error);
    }
    switch (result) {
        case platform::SharedMemory::OpenResult::Created:
            return kDone;
        case platform::SharedMemory::OpenResult::Attached:
            // Only the process that created the segment keeps it open past destruction.
            m_bKeepOpen = false;
            return create ? kAttached : kDone;
        case platform::SharedMemory::OpenResult::NotFound:
            return create ? kNoMapping : kNotFound;
        case platform::SharedMemory::OpenResult::NoView:
            return kNoView;
        default:
            return create ? kNoMapping : kNotFound;
    }
}

void SharedMemorySegment::releaseWithoutWiping()
{
    if (m_memory && m_bKeepOpen) {
        // The move leaves m_memory null, which also keeps the destructor from wiping the segment
        // later.
        keepUntilExit(std::move(m_memory));
        return;
    }
    m_memory.reset();
}

int SharedMemorySegment::write(const unsigned char* data, uint64_t length)
{
    if (!data || length == 0 || m_size < length) return kBadLength;
    if (!m_memory) return kNoViewHeld;
    const auto n = static_cast<std::size_t>(length);
    // With m_dirtyEnd 500 and length 200, the 300 bytes from offset 200 are zeroed. With
    // m_dirtyEnd 200 and length 350 nothing is, as the copy covers the old bytes. This relies on
    // m_dirtyEnd being current: it doesn't follow another process's writes until noteRecordEnd()
    // is called.
    if (m_dirtyEnd > length) m_memory->zero(n, static_cast<std::size_t>(m_dirtyEnd - length));
    std::memcpy(m_memory->data(), data, n);
    m_dirtyEnd = length;
    return kDone;
}

int SharedMemorySegment::clear()
{
    if (!m_memory) return kNoViewHeld;
    m_memory->zero(0, m_memory->size());
    // Everything is zero now, so the next write has no tail to zero.
    m_dirtyEnd = 0;
    return kDone;
}

std::vector<unsigned char> SharedMemorySegment::read(uint64_t count) const
{
    if (!m_memory || count > m_size) return {};
    const unsigned char* p = m_memory->data();
    return std::vector<unsigned char>(p, p + static_cast<std::size_t>(count));
}

unsigned char* SharedMemorySegment::view() const
{
    return m_memory ? m_memory->data() : nullptr;
}

bool SharedMemorySegment::isValid() const
{
    return m_memory && m_memory->isValid();
}

}  // namespace scframework::cache
