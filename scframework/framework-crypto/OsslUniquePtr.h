// Owning holder for OpenSSL objects: a unique_ptr whose deleter is the object's OpenSSL free function.
#pragma once

#include <memory>

namespace scframework::crypto {

template <class T>
class OsslUniquePtr : public std::unique_ptr<T, void (*)(T*)>
{
public:
    using Base = std::unique_ptr<T, void (*)(T*)>;
    /// `freeFn` is called only for a set pointer (unique_ptr never passes null to its deleter).
    OsslUniquePtr(T* p, void (*freeFn)(T*)) : Base(p, freeFn) {}
    OsslUniquePtr(OsslUniquePtr&&) noexcept = default;
    OsslUniquePtr& operator=(OsslUniquePtr&&) noexcept = default;
};

}  // namespace scframework::crypto
