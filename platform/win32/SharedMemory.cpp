// Named shared memory on Windows: page-file-backed file mappings with an owner-only security descriptor;
// an existing mapping is used only when it is private to the user (see Win32Security.h).
#include "platform/SharedMemory.h"

#include <windows.h>

#include <cstring>

#include "platform/FailedOpen.h"
#include "platform/NamedMutex.h"
#include "platform/StatusCodes.h"
#include "platform/Text.h"
#include "platform/win32/Win32Security.h"

namespace scframework::platform {

namespace {

class Win32SharedMemory final : public SharedMemory
{
public:
    Win32SharedMemory(HANDLE mapping, unsigned char* view, std::size_t size)
        : m_mapping(mapping), m_view(view), m_size(size)
    {
    }
    ~Win32SharedMemory() override
    {
        UnmapViewOfFile(m_view);
        CloseHandle(m_mapping);
    }

    unsigned char* data() const override { return m_view; }
    std::size_t size() const override { return m_size; }
    bool isValid() const override
    {
        DWORD flags = 0;
        return GetHandleInformation(m_mapping, &flags) != 0;
    }
    HANDLE nativeHandle() const override { return m_mapping; }
    void zero(std::size_t offset, std::size_t length) override
    {
        if (offset >= m_size) return;
        if (length > m_size - offset) length = m_size - offset;
        std::memset(m_view + offset, 0, length);
    }

private:
    HANDLE m_mapping;
    unsigned char* m_view;
    std::size_t m_size;
};

// The size of the section behind a view: the extent of the reserved region that starts at it.
std::size_t viewRegionSize(const void* view)
{
    MEMORY_BASIC_INFORMATION info{};
    if (VirtualQuery(view, &info, sizeof(info)) != sizeof(info)) return 0;
    // A view of a section spans one allocation; sum its regions.
    std::size_t total = 0;
    const auto* base = static_cast<const unsigned char*>(info.AllocationBase);
    const unsigned char* p = base;
    while (VirtualQuery(p, &info, sizeof(info)) == sizeof(info) && info.AllocationBase == base) {
        total += info.RegionSize;
        p += info.RegionSize;
    }
    return total;
}

}  // namespace

std::unique_ptr<SharedMemory> SharedMemory::open(const std::string& name, std::size_t size, bool create,
                                                 OpenResult* result, DWORD* lastError)
{
    auto failWith = [&](OpenResult why, DWORD error) {
        return failedOpen<SharedMemory>(result, why, lastError, error);
    };
    DWORD session = 0;
    bool global = false;
    std::string base;
    std::wstring wideName;
    if (size == 0 || !parseKernelObjectName(name, session, global, base) || !utf8ToWide(name, wideName))
        return failWith(OpenResult::NoObject, ERROR_INVALID_NAME);

    HANDLE mapping = nullptr;
    bool made = false;
    if (create) {
        win32::OwnerOnlySecurity security;
        if (!security.attributes()) return failWith(OpenResult::NoObject, ERROR_INTERNAL_ERROR);
        const unsigned long long wanted = size;
        mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, security.attributes(), PAGE_READWRITE,
                                     static_cast<DWORD>(wanted >> 32), static_cast<DWORD>(wanted & 0xFFFFFFFFu),
                                     wideName.c_str());
        if (!mapping) return failWith(OpenResult::NoObject, GetLastError());
        made = GetLastError() != ERROR_ALREADY_EXISTS;
    } else {
        mapping = OpenFileMappingW(FILE_MAP_ALL_ACCESS | READ_CONTROL, FALSE, wideName.c_str());
        if (!mapping) {
            const DWORD error = GetLastError();
            return failWith(error == ERROR_FILE_NOT_FOUND ? OpenResult::NotFound : OpenResult::NoObject, error);
        }
    }
    // A mapping made by someone else could be shared with other users: refuse it unless it is private.
    if (!made && !win32::isPrivateObject(mapping)) {
        CloseHandle(mapping);
        return failWith(OpenResult::NoObject, ERROR_ACCESS_DENIED);
    }
    // An existing section may be smaller than asked for: map it whole first and check its extent, so
    // that no view longer than the section is ever used.
    if (!made) {
        void* probe = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
        const std::size_t extent = probe ? viewRegionSize(probe) : 0;
        if (probe) UnmapViewOfFile(probe);
        if (extent < size) {
            CloseHandle(mapping);
            return failWith(OpenResult::NoView, ERROR_INVALID_PARAMETER);
        }
    }
    void* view = MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, size);
    if (!view) {
        const DWORD error = GetLastError();
        CloseHandle(mapping);
        return failWith(OpenResult::NoView, error);
    }
    if (result) *result = made ? OpenResult::Created : OpenResult::Attached;
    if (lastError) *lastError = made ? ERROR_SUCCESS : ERROR_ALREADY_EXISTS;
    return std::make_unique<Win32SharedMemory>(mapping, static_cast<unsigned char*>(view), size);
}

void SharedMemory::removeName(const std::string&) {}

}  // namespace scframework::platform
