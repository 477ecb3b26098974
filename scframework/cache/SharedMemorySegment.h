// One named shared-memory segment of the caches and this process's view of it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace scframework::platform {
class SharedMemory;
}
namespace scframework::core {
class Logger;
}

namespace scframework::cache {

/// A named segment paired, by its users, with an IPCMutex of a matching name; every access to the
/// view happens while that mutex is held. Only the session's user and the system can open it, its
/// handle is not inherited, and an existing segment smaller than asked for is never mapped.
class SharedMemorySegment
{
public:
    /// Results of open(), write() and clear().
    enum : int {
        kDone = 0,
        kAttached = 1,    // create found the segment existing and attached to it; keepOpen was cleared
        kNoMapping = 2,   // create obtained no segment
        kNotFound = 3,    // open-only found no segment of that name
        kNoView = 4,      // the view could not be mapped (also: the segment is smaller than asked for)
        kNoViewHeld = 5,  // write or clear on a segment without view
        kBadLength = 6,   // write of no data, zero length or more than the segment holds
    };

    /// Session form: "Local\<name>" for session 0xFFFFFFFF, else "Session\<id>\<name>"; blanks become
    /// '_'. With create the segment is opened or created and mapped; the outcome shows in isMapped().
    SharedMemorySegment(const std::string& name, uint32_t sessionId, uint64_t size, bool create);
    /// Global form: "Global\<name>"; open() runs with create = !openOnly. With keepOpen the handle
    /// stays open after destruction for the life of the process (in the process that made it).
    SharedMemorySegment(bool openOnly, const std::string& name, uint64_t size, bool keepOpen, core::Logger* logger);
    /// Zeroes the whole segment for every process that maps it, unmaps it and closes the handle
    /// (unless keepOpen). The caller holds the segment's mutex.
    ~SharedMemorySegment();
    SharedMemorySegment(const SharedMemorySegment&) = delete;
    SharedMemorySegment& operator=(const SharedMemorySegment&) = delete;

    int open(bool create, core::Logger* logger);
    /// Unmaps and closes without zeroing: for a teardown that could not take the segment's mutex, which
    /// must not write to a segment another process may be using.
    void releaseWithoutWiping();
    /// Zero-fills the segment behind the data, then copies the data to its start. Only what may hold
    /// bytes of an earlier record is zeroed again (see noteRecordEnd), so small records stay cheap.
    int write(const unsigned char* data, uint64_t length);
    /// Tells the segment that a record decoded from it just now ends at `end`: every byte behind it is
    /// zero, as each writer leaves it. Until told, the whole segment counts as possibly written.
    void noteRecordEnd(uint64_t end) { m_dirtyEnd = end < m_size ? end : m_size; }
    int clear();
    /// A copy of the first count bytes; empty without view or for a count above the size.
    std::vector<unsigned char> read(uint64_t count) const;

    /// The view (size() bytes), null when not mapped. Read it only while holding the segment's mutex.
    unsigned char* view() const;
    uint64_t size() const { return m_size; }
    const std::string& name() const { return m_name; }
    bool keepOpen() const { return m_bKeepOpen; }
    bool isMapped() const { return view() != nullptr; }
    /// Mapped and the handle still valid.
    bool isValid() const;

    static std::string sessionName(const std::string& name, uint32_t sessionId);
    static std::string globalName(const std::string& name);

private:
    std::string m_name;
    uint64_t m_size;
    bool m_bKeepOpen = false;
    uint64_t m_dirtyEnd;  // bytes from here to the end are known to be zero
    std::unique_ptr<platform::SharedMemory> m_memory;
};

}  // namespace scframework::cache
