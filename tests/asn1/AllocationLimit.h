// A limit on single allocations for the tests of hostile lengths: within a watch, a request above
// the limit fails as if memory ran out, and the watch reports the largest request it saw.
#pragma once

#include <cstddef>

namespace asn1test {

/// While alive, every operator new request of the process above `limit` octets fails (nullptr or
/// std::bad_alloc) instead of reaching the system; only one watch is alive at a time.
class AllocationWatch
{
public:
    explicit AllocationWatch(std::size_t limit = std::size_t{16} << 20);
    ~AllocationWatch();
    AllocationWatch(const AllocationWatch&) = delete;
    AllocationWatch& operator=(const AllocationWatch&) = delete;

    /// The largest single request made while the watch was alive.
    std::size_t largest() const;
};

}  // namespace asn1test
