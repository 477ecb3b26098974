// Read-only standard streams over borrowed bytes, for decoding archives held in memory.
#pragma once

#include <cstddef>
#include <istream>
#include <streambuf>

namespace scframework::core {

/// A stream buffer whose get area is the given byte range. Nothing else is overridden: it cannot be
/// written, positioned or refilled, so reading past the end reports end of file. The bytes are
/// borrowed and must outlive the buffer unchanged.
class membuf : public std::streambuf
{
public:
    membuf(const unsigned char* data, std::size_t size)
    {
        // The get area is non-const by the interface only; nothing writes through it.
        char* p = const_cast<char*>(reinterpret_cast<const char*>(data));
        if (!p) size = 0;
        setg(p, p, p + size);
    }
};

/// An input stream over a membuf (the buffer is the first base, so it exists before the stream).
class imemstream : private membuf, public std::istream
{
public:
    /// A negative size is taken as 0: the length may come from outside data.
    imemstream(const unsigned char* data, int size)
        : membuf(data, size > 0 ? static_cast<std::size_t>(size) : 0), std::istream(static_cast<std::streambuf*>(this))
    {
    }
    imemstream(const unsigned char* data, std::size_t size)
        : membuf(data, size), std::istream(static_cast<std::streambuf*>(this))
    {
    }
};

}  // namespace scframework::core
