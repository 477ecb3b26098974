// Appending to a regular file on Windows: a link or another kind of object at the name is refused.
#include "platform/AppendFile.h"

#include <windows.h>

#include "platform/Text.h"

namespace scframework::platform {

std::unique_ptr<AppendFile> AppendFile::open(const std::string& path, std::string& why)
{
    std::wstring wide;
    if (!utf8ToWide(path, wide) || wide.empty()) {
        why = "invalid path";
        return nullptr;
    }
    // Append rights only: every write goes to the end, whoever else writes the file. The reparse point itself is
    // opened, not what it points to, so that a link at the name is seen and refused; a folder does not open
    // without backup semantics.
    HANDLE file = CreateFileW(wide.c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        why = path + ": error " + std::to_string(GetLastError());
        return nullptr;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileType(file) != FILE_TYPE_DISK || !GetFileInformationByHandle(file, &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))) {
        why = path + " is not a regular file";
        CloseHandle(file);
        return nullptr;
    }
    return std::unique_ptr<AppendFile>(new AppendFile(file));
}

AppendFile::~AppendFile()
{
    CloseHandle(static_cast<HANDLE>(m_handle));
}

bool AppendFile::write(const char* data, std::size_t size) noexcept
{
    std::size_t done = 0;
    while (done < size) {
        const DWORD chunk = size - done > 0x40000000u ? 0x40000000u : static_cast<DWORD>(size - done);
        DWORD written = 0;
        if (!WriteFile(static_cast<HANDLE>(m_handle), data + done, chunk, &written, nullptr) || written == 0)
            return false;
        done += written;
    }
    return true;
}

}  // namespace scframework::platform
