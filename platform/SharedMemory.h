// Named shared memory between processes: Windows page-file-backed file mappings; on Linux POSIX
// shared-memory objects. Names follow the kernel-object rules of NamedMutex.h ("Local\", "Session\N\",
// "Global\"). Only the creating user and the system may open a segment, handles are not inherited,
// and an existing segment is used only when nobody else could reach it either.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "platform/WinTypes.h"

namespace scframework::platform {

class SharedMemory
{
public:
    enum class OpenResult {
        Created,   // made by this call
        Attached,  // existed already (ERROR_ALREADY_EXISTS); its contents are unchanged
        NoObject,  // could be neither made nor opened (also: refused because others could reach it)
        NotFound,  // opening only, and no segment of that name exists
        NoView,    // the segment exists but is smaller than asked for, or mapping it failed
    };

    /// Opens the segment of that name, or with `create` makes it (zero-filled, `size` bytes) when it
    /// does not exist, and maps `size` bytes of it read/write. The size of an existing segment is
    /// checked before it is mapped: one smaller than `size` is refused (NoView), so no access can run
    /// past its end. Null on failure, with `result` and `lastError` (when given) saying why.
    static std::unique_ptr<SharedMemory> open(const std::string& name, std::size_t size, bool create,
                                              OpenResult* result = nullptr, DWORD* lastError = nullptr);

    /// Unmaps the view and closes this process's handle. The contents are left as they are.
    virtual ~SharedMemory() = default;

    /// The mapped bytes: size() of them.
    virtual unsigned char* data() const = 0;
    virtual std::size_t size() const = 0;

    /// Sets `length` bytes from `offset` to zero; on Linux whole pages are given back to the system
    /// rather than written, so zeroing a large, mostly unused segment is cheap.
    virtual void zero(std::size_t offset, std::size_t length) = 0;

    /// True while the handle is open and valid (GetHandleInformation on Windows).
    virtual bool isValid() const = 0;

    /// Windows: the mapping handle; Linux: an opaque non-null value identifying the object.
    virtual HANDLE nativeHandle() const = 0;

    /// Removes the name, so that later opens make a new segment (Linux; on Windows a mapping goes
    /// with its last handle and this does nothing). For tests and clean-up.
    static void removeName(const std::string& name);

protected:
    SharedMemory() = default;
    SharedMemory(const SharedMemory&) = delete;
    SharedMemory& operator=(const SharedMemory&) = delete;
};

}  // namespace scframework::platform
