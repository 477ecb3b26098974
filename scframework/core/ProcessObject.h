// The owning pointer of a process-wide object of the library (settings, logger, event log, ...).
#pragma once

#include <memory>

namespace scframework::core {

/// Owns one process-wide object, like std::unique_ptr, but its own destructor does nothing: the
/// library's detach handler destroys these objects itself, in a fixed order, after it has written its
/// last log lines. The runtime's static destruction must not do it first: on Linux a host that exits
/// without unloading the library runs the static destructors before the library's detach handler.
/// The constructor is constant, so the holder is ready before any start-up code of any file runs.
template <class T>
class ProcessObject
{
public:
    constexpr ProcessObject() noexcept = default;
    ProcessObject(const ProcessObject&) = delete;
    ProcessObject& operator=(const ProcessObject&) = delete;
    ~ProcessObject() = default;

    /// Takes the new object and destroys the one held before.
    ProcessObject& operator=(std::unique_ptr<T> object) noexcept
    {
        reset(object.release());
        return *this;
    }
    void reset(T* object = nullptr) noexcept
    {
        T* old = m_object;
        m_object = object;
        delete old;
    }

    T* get() const noexcept { return m_object; }
    T* operator->() const noexcept { return m_object; }
    T& operator*() const noexcept { return *m_object; }
    explicit operator bool() const noexcept { return m_object != nullptr; }

private:
    T* m_object = nullptr;
};

}  // namespace scframework::core
