// Test bytes that end right before an unreadable page: a read past them faults at once.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace tessel::test {

/// `size` bytes of `fill` that end right before a page that can be neither read nor written.
class GuardedBytes
{
public:
    GuardedBytes(size_t size, unsigned char fill)
    {
        const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
        m_total = (size + page - 1) / page * page + page;
        void* base = ::mmap(nullptr, m_total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (base == MAP_FAILED) std::abort();
        m_base = static_cast<unsigned char*>(base);
        if (::mprotect(m_base + m_total - page, page, PROT_NONE) != 0) std::abort();
        m_data = m_base + m_total - page - size;
        std::memset(m_data, fill, size);
    }
    ~GuardedBytes() { ::munmap(m_base, m_total); }
    GuardedBytes(const GuardedBytes&) = delete;
    GuardedBytes& operator=(const GuardedBytes&) = delete;
    unsigned char* data() const { return m_data; }

private:
    unsigned char* m_base = nullptr;
    unsigned char* m_data = nullptr;
    size_t m_total = 0;
};

}  // namespace tessel::test
