// A regular file opened for appending only: what the diagnostic log writes its lines through.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace scframework::platform {

/// A regular file open for shared appending: every write lands at the file's end, and other handles and
/// processes stay free to read and write it meanwhile. Writes are not buffered.
class AppendFile
{
public:
    /// Opens (and creates, when missing) the regular file at `path` (UTF-8). The open neither waits nor follows
    /// a link at the file's own name: a FIFO, a device, a folder or a link there is refused, and nothing is
    /// written through it. Null with `why` set when the file cannot be opened or is not a regular file.
    static std::unique_ptr<AppendFile> open(const std::string& path, std::string& why);

    ~AppendFile();
    AppendFile(const AppendFile&) = delete;
    AppendFile& operator=(const AppendFile&) = delete;

    /// Appends the bytes; false when not all of them were written.
    bool write(const char* data, std::size_t size) noexcept;

private:
    explicit AppendFile(void* handle) noexcept : m_handle(handle) {}
    void* m_handle;
};

}  // namespace scframework::platform
