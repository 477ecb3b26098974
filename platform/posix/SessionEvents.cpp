// Session and power events on Linux, from logind (org.freedesktop.login1) over the system bus: the
// process's own session (its Lock and Unlock signals, its LockedHint, Active and State properties, its
// removal) and the manager's PrepareForSleep signal. Without a bus or without logind nothing is
// followed; every wait on the bus is bounded, so a bus that does not answer never holds up the caller.
// libsystemd's sd-bus is loaded when session events are first asked for, not with the library: only this
// feature needs it, and its dependencies (libgcrypt, liblzma, libzstd, liblz4, libcap, libgpg-error) would
// otherwise be loaded and relocated in every process that loads the library.
#include "platform/SessionEvents.h"

#include <dlfcn.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace scframework::platform {

namespace {

/// The functions of sd-bus that this file calls, found in libsystemd at run time.
struct SdBusApi
{
    decltype(&::sd_bus_add_match_async) add_match_async = nullptr;
    decltype(&::sd_bus_call_async) call_async = nullptr;
    decltype(&::sd_bus_close_unref) close_unref = nullptr;
    decltype(&::sd_bus_error_get_errno) error_get_errno = nullptr;
    decltype(&::sd_bus_get_events) get_events = nullptr;
    decltype(&::sd_bus_get_fd) get_fd = nullptr;
    decltype(&::sd_bus_get_timeout) get_timeout = nullptr;
    decltype(&::sd_bus_message_enter_container) message_enter_container = nullptr;
    decltype(&::sd_bus_message_exit_container) message_exit_container = nullptr;
    decltype(&::sd_bus_message_get_error) message_get_error = nullptr;
    decltype(&::sd_bus_message_get_path) message_get_path = nullptr;
    decltype(&::sd_bus_message_is_method_error) message_is_method_error = nullptr;
    decltype(&::sd_bus_message_is_signal) message_is_signal = nullptr;
    decltype(&::sd_bus_message_new_method_call) message_new_method_call = nullptr;
    decltype(&::sd_bus_message_peek_type) message_peek_type = nullptr;
    decltype(&::sd_bus_message_ref) message_ref = nullptr;
    decltype(&::sd_bus_message_set_auto_start) message_set_auto_start = nullptr;
    decltype(&::sd_bus_message_skip) message_skip = nullptr;
    decltype(&::sd_bus_message_unref) message_unref = nullptr;
    decltype(&::sd_bus_open_system) open_system = nullptr;
    decltype(&::sd_bus_process) process = nullptr;
    decltype(&::sd_bus_slot_unref) slot_unref = nullptr;
    decltype(&::sd_bus_message_readv) message_readv = nullptr;
    decltype(&::sd_bus_message_appendv) message_appendv = nullptr;
};

/// The table, or null when libsystemd (or one of its functions) cannot be had. Loaded once; the library then
/// stays for the process, since buses and messages made with it may outlive any one source.
const SdBusApi* sdBusApi()
{
    static const SdBusApi* loaded = nullptr;
    static std::once_flag once;
    std::call_once(once, [] {
        void* library = ::dlopen("libsystemd.so.0", RTLD_NOW | RTLD_LOCAL);
        if (!library) return;
        static SdBusApi table;
        const auto bind = [library](auto& function, const char* name) {
            function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(::dlsym(library, name));
            return function != nullptr;
        };
        bool ok = true;
        ok = bind(table.add_match_async, "sd_bus_add_match_async") && ok;
        ok = bind(table.call_async, "sd_bus_call_async") && ok;
        ok = bind(table.close_unref, "sd_bus_close_unref") && ok;
        ok = bind(table.error_get_errno, "sd_bus_error_get_errno") && ok;
        ok = bind(table.get_events, "sd_bus_get_events") && ok;
        ok = bind(table.get_fd, "sd_bus_get_fd") && ok;
        ok = bind(table.get_timeout, "sd_bus_get_timeout") && ok;
        ok = bind(table.message_enter_container, "sd_bus_message_enter_container") && ok;
        ok = bind(table.message_exit_container, "sd_bus_message_exit_container") && ok;
        ok = bind(table.message_get_error, "sd_bus_message_get_error") && ok;
        ok = bind(table.message_get_path, "sd_bus_message_get_path") && ok;
        ok = bind(table.message_is_method_error, "sd_bus_message_is_method_error") && ok;
        ok = bind(table.message_is_signal, "sd_bus_message_is_signal") && ok;
        ok = bind(table.message_new_method_call, "sd_bus_message_new_method_call") && ok;
        ok = bind(table.message_peek_type, "sd_bus_message_peek_type") && ok;
        ok = bind(table.message_ref, "sd_bus_message_ref") && ok;
        ok = bind(table.message_set_auto_start, "sd_bus_message_set_auto_start") && ok;
        ok = bind(table.message_skip, "sd_bus_message_skip") && ok;
        ok = bind(table.message_unref, "sd_bus_message_unref") && ok;
        ok = bind(table.open_system, "sd_bus_open_system") && ok;
        ok = bind(table.process, "sd_bus_process") && ok;
        ok = bind(table.slot_unref, "sd_bus_slot_unref") && ok;
        ok = bind(table.message_readv, "sd_bus_message_readv") && ok;
        ok = bind(table.message_appendv, "sd_bus_message_appendv") && ok;
        if (ok) loaded = &table;
    });
    return loaded;
}

}  // namespace

/// Calls into sd-bus through the table; used only once sdBusApi() has given one.
namespace bus {

template <class... Args>
auto add_match_async(Args&&... args)
{
    return sdBusApi()->add_match_async(std::forward<Args>(args)...);
}

template <class... Args>
auto call_async(Args&&... args)
{
    return sdBusApi()->call_async(std::forward<Args>(args)...);
}

template <class... Args>
auto close_unref(Args&&... args)
{
    return sdBusApi()->close_unref(std::forward<Args>(args)...);
}

template <class... Args>
auto error_get_errno(Args&&... args)
{
    return sdBusApi()->error_get_errno(std::forward<Args>(args)...);
}

template <class... Args>
auto get_events(Args&&... args)
{
    return sdBusApi()->get_events(std::forward<Args>(args)...);
}

template <class... Args>
auto get_fd(Args&&... args)
{
    return sdBusApi()->get_fd(std::forward<Args>(args)...);
}

template <class... Args>
auto get_timeout(Args&&... args)
{
    return sdBusApi()->get_timeout(std::forward<Args>(args)...);
}

int message_append(sd_bus_message* message, const char* types, ...)
{
    va_list ap;
    va_start(ap, types);
    const int r = sdBusApi()->message_appendv(message, types, ap);
    va_end(ap);
    return r;
}

template <class... Args>
auto message_enter_container(Args&&... args)
{
    return sdBusApi()->message_enter_container(std::forward<Args>(args)...);
}

template <class... Args>
auto message_exit_container(Args&&... args)
{
    return sdBusApi()->message_exit_container(std::forward<Args>(args)...);
}

template <class... Args>
auto message_get_error(Args&&... args)
{
    return sdBusApi()->message_get_error(std::forward<Args>(args)...);
}

template <class... Args>
auto message_get_path(Args&&... args)
{
    return sdBusApi()->message_get_path(std::forward<Args>(args)...);
}

template <class... Args>
auto message_is_method_error(Args&&... args)
{
    return sdBusApi()->message_is_method_error(std::forward<Args>(args)...);
}

template <class... Args>
auto message_is_signal(Args&&... args)
{
    return sdBusApi()->message_is_signal(std::forward<Args>(args)...);
}

template <class... Args>
auto message_new_method_call(Args&&... args)
{
    return sdBusApi()->message_new_method_call(std::forward<Args>(args)...);
}

template <class... Args>
auto message_peek_type(Args&&... args)
{
    return sdBusApi()->message_peek_type(std::forward<Args>(args)...);
}

int message_read(sd_bus_message* message, const char* types, ...)
{
    va_list ap;
    va_start(ap, types);
    const int r = sdBusApi()->message_readv(message, types, ap);
    va_end(ap);
    return r;
}

template <class... Args>
auto message_ref(Args&&... args)
{
    return sdBusApi()->message_ref(std::forward<Args>(args)...);
}

template <class... Args>
auto message_set_auto_start(Args&&... args)
{
    return sdBusApi()->message_set_auto_start(std::forward<Args>(args)...);
}

template <class... Args>
auto message_skip(Args&&... args)
{
    return sdBusApi()->message_skip(std::forward<Args>(args)...);
}

template <class... Args>
auto message_unref(Args&&... args)
{
    return sdBusApi()->message_unref(std::forward<Args>(args)...);
}

template <class... Args>
auto open_system(Args&&... args)
{
    return sdBusApi()->open_system(std::forward<Args>(args)...);
}

template <class... Args>
auto process(Args&&... args)
{
    return sdBusApi()->process(std::forward<Args>(args)...);
}

template <class... Args>
auto slot_unref(Args&&... args)
{
    return sdBusApi()->slot_unref(std::forward<Args>(args)...);
}

}  // namespace bus

namespace {

constexpr char kLogind[] = "org.freedesktop.login1";
constexpr char kManagerPath[] = "/org/freedesktop/login1";
constexpr char kManagerInterface[] = "org.freedesktop.login1.Manager";
constexpr char kSessionInterface[] = "org.freedesktop.login1.Session";
constexpr char kProperties[] = "org.freedesktop.DBus.Properties";
// The whole start (connection, authentication, the look-ups and the subscriptions) gets this long.
constexpr uint64_t kStartBudgetUsec = 2000 * 1000;
constexpr const char* kLogindSilentNote =
    "session events: logind did not answer within 2000 ms; no session or power events";
// A look-up made later on the source's own thread (a new session's properties).
constexpr uint64_t kCallTimeoutUsec = 2000 * 1000;

uint64_t monotonicUsec()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
}

struct BusUnref
{
    // Never a flush: on a bus still authenticating it would wait for the bus's own (long) timeout.
    void operator()(sd_bus* bus) const { bus::close_unref(bus); }
};
struct MessageUnref
{
    void operator()(sd_bus_message* message) const { bus::message_unref(message); }
};
struct SlotUnref
{
    void operator()(sd_bus_slot* slot) const { bus::slot_unref(slot); }
};
using Bus = std::unique_ptr<sd_bus, BusUnref>;
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;
using Slot = std::unique_ptr<sd_bus_slot, SlotUnref>;

std::string errnoText(int negativeErrno)
{
    return std::strerror(-negativeErrno);
}

/// What logind says of a session; each field only when the message carried it.
struct SessionProperties
{
    std::optional<bool> active, remote, locked;
    std::optional<std::string> state;
    std::optional<uint32_t> uid;
    bool invalidated = false;  // a property of ours was named as changed without its value
};

bool isOurs(const char* name)
{
    for (const char* ours : {"Active", "Remote", "LockedHint", "State", "User"})
        if (std::strcmp(name, ours) == 0) return true;
    return false;
}

/// Reads an a{sv} of session properties (GetAll's reply, or PropertiesChanged's second argument).
/// Values of an unexpected type are skipped. Returns false when the message is malformed.
bool readProperties(sd_bus_message* message, SessionProperties& out)
{
    if (bus::message_enter_container(message, 'a', "{sv}") < 0) return false;
    for (;;) {
        int r = bus::message_enter_container(message, 'e', "sv");
        if (r < 0) return false;
        if (r == 0) break;
        const char* name = nullptr;
        if (bus::message_read(message, "s", &name) < 0 || !name) return false;
        const char* contents = nullptr;
        if (bus::message_peek_type(message, nullptr, &contents) < 0 || !contents) return false;
        const std::string type = contents;
        int boolean = 0;
        if (type == "b" && (std::strcmp(name, "Active") == 0 || std::strcmp(name, "Remote") == 0 ||
                            std::strcmp(name, "LockedHint") == 0)) {
            if (bus::message_read(message, "v", "b", &boolean) < 0) return false;
            if (std::strcmp(name, "Active") == 0) out.active = boolean != 0;
            if (std::strcmp(name, "Remote") == 0) out.remote = boolean != 0;
            if (std::strcmp(name, "LockedHint") == 0) out.locked = boolean != 0;
        } else if (type == "s" && std::strcmp(name, "State") == 0) {
            const char* state = nullptr;
            if (bus::message_read(message, "v", "s", &state) < 0 || !state) return false;
            out.state = state;
        } else if (type == "(uo)" && std::strcmp(name, "User") == 0) {
            uint32_t uid = 0;
            const char* userPath = nullptr;
            if (bus::message_read(message, "v", "(uo)", &uid, &userPath) < 0) return false;
            out.uid = uid;
        } else if (bus::message_skip(message, "v") < 0) {
            return false;
        }
        if (bus::message_exit_container(message) < 0) return false;
    }
    return bus::message_exit_container(message) >= 0;
}

class LogindSource final : public SessionEventSource
{
public:
    static std::unique_ptr<SessionEventSource> open(Callback callback, std::string& note)
    {
        std::unique_ptr<LogindSource> source(new LogindSource(std::move(callback)));
        if (!source->setUp(note)) return nullptr;
        // Signals met during the start only update the state: events reach the listener from the
        // source's own thread alone, never from the caller's (which may still be constructing it).
        source->m_delivering = true;
        source->m_thread = std::thread([self = source.get()] { self->run(); });
        return source;
    }

    ~LogindSource() override
    {
        if (m_thread.joinable()) {
            const uint64_t one = 1;
            if (::write(m_stop, &one, sizeof one) < 0) {
                // An eventfd write fails only on overflow, which one write cannot reach.
            }
            m_thread.join();
        }
        m_sessionSlots.clear();
        m_pending.clear();
        m_bus.reset();
        if (m_stop >= 0) ::close(m_stop);
    }

    HANDLE window() const override { return nullptr; }

private:
    explicit LogindSource(Callback callback) : m_callback(std::move(callback))
    {
        m_stop = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    }

    // --- start, on the caller's thread, within kStartBudgetUsec -----------------------------------

    bool setUp(std::string& note)
    {
        if (!openBus(note)) return false;
        const uint64_t deadline = monotonicUsec() + kStartBudgetUsec;
        if (!logindPresent(deadline, note) || !subscribeManager(note)) return false;
        std::string sessionPath;
        bool checkUser = false;
        if (!findOwnSession(deadline, sessionPath, checkUser, note)) return false;
        if (!sessionPath.empty() && !followSession(deadline, sessionPath, checkUser, note)) return false;
        return confirmStart(deadline, note);
    }

    bool openBus(std::string& note)
    {
        if (m_stop < 0) {
            note = "session events: no event descriptor (" + errnoText(-errno) + "); nothing is followed";
            return false;
        }
        if (!sdBusApi()) {
            note = "session events: libsystemd (sd-bus) cannot be loaded; no session or power events";
            return false;
        }
        sd_bus* raw = nullptr;
        const int r = bus::open_system(&raw);
        if (r < 0) {
            note = "session events: no system bus (" + errnoText(r) + "); no session or power events";
            return false;
        }
        m_bus.reset(raw);
        return true;
    }

    /// Is logind there? Asked of the bus itself, so that nothing is started on our behalf.
    bool logindPresent(uint64_t deadline, std::string& note)
    {
        Message reply;
        const int r =
            callUntil(deadline, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                      reply, [](sd_bus_message* m) { return bus::message_append(m, "s", kLogind); });
        if (r < 0) {
            note = r == -ETIMEDOUT
                       ? "session events: the system bus did not answer within 2000 ms; no session or "
                         "power events"
                       : "session events: the system bus refused us (" + errnoText(r) + "); no session or power events";
            return false;
        }
        int hasOwner = 0;
        if (bus::message_read(reply.get(), "b", &hasOwner) < 0 || !hasOwner) {
            note =
                "session events: no logind (org.freedesktop.login1) on the system bus; no session or power "
                "events";
            return false;
        }
        return true;
    }

    bool subscribeManager(std::string& note)
    {
        const std::string match = std::string("type='signal',sender='") + kLogind + "',path='" + kManagerPath +
                                  "',interface='" + kManagerInterface + "'";
        const int r =
            bus::add_match_async(m_bus.get(), nullptr, match.c_str(), &LogindSource::onManagerSignal, nullptr, this);
        if (r < 0) {
            note = "session events: logind's signals could not be subscribed (" + errnoText(r) + ")";
            return false;
        }
        return true;
    }

    /// The process's own session, or none; a process outside every session (a service) follows the first
    /// session of its user that begins. checkUser: the session was named by the environment, so its user
    /// must be ours. False when logind does not answer in time.
    bool findOwnSession(uint64_t deadline, std::string& sessionPath, bool& checkUser, std::string& note)
    {
        // Pid 0 asks for the caller as the bus knows it: our own pid means another process to logind
        // when we run in a pid namespace of our own.
        Message reply;
        int r = callUntil(deadline, kLogind, kManagerPath, kManagerInterface, "GetSessionByPID", reply,
                          [](sd_bus_message* m) { return bus::message_append(m, "u", static_cast<uint32_t>(0)); });
        if (r < 0 && r != -ETIMEDOUT) {
            // A process moved out of its session's group (a user service) still names it.
            const char* id = std::getenv("XDG_SESSION_ID");
            if (id && *id) {
                const std::string sessionId = id;
                r = callUntil(
                    deadline, kLogind, kManagerPath, kManagerInterface, "GetSession", reply,
                    [&sessionId](sd_bus_message* m) { return bus::message_append(m, "s", sessionId.c_str()); });
                checkUser = true;
            }
        }
        if (r == -ETIMEDOUT) {
            note = kLogindSilentNote;
            return false;
        }
        if (r >= 0) {
            const char* path = nullptr;
            if (bus::message_read(reply.get(), "o", &path) >= 0 && path) sessionPath = path;
        }
        return true;
    }

    /// Subscribes to the session and takes its state; a session that cannot be followed is left (the user's
    /// next logon is followed instead). False when logind does not answer in time.
    bool followSession(uint64_t deadline, const std::string& sessionPath, bool checkUser, std::string& note)
    {
        Message reply;
        int r = subscribeSession(sessionPath);
        if (r >= 0) {
            // This reply also tells that the subscriptions before it are in place.
            r = callUntil(deadline, kLogind, sessionPath.c_str(), kProperties, "GetAll", reply,
                          [](sd_bus_message* m) { return bus::message_append(m, "s", kSessionInterface); });
        }
        SessionProperties properties;
        if (r >= 0 && readProperties(reply.get(), properties) &&
            (!checkUser || (properties.uid && *properties.uid == ::getuid()))) {
            adopt(sessionPath, properties);
            return true;
        }
        m_sessionSlots.clear();
        if (r == -ETIMEDOUT) {
            note = kLogindSilentNote;
            return false;
        }
        return true;
    }

    bool confirmStart(uint64_t deadline, std::string& note)
    {
        if (!m_sessionPath.empty()) {
            note = "session events: logind, session " + m_sessionPath + " and the sleep signals";
            return true;
        }
        // A round trip so that the manager's subscription is known to be in place.
        Message reply;
        const int r = callUntil(deadline, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                "GetId", reply, nullptr);
        if (r < 0) {
            note = "session events: the system bus did not confirm the subscription (" + errnoText(r) + ")";
            return false;
        }
        note =
            "session events: logind, no session of this process (sleep signals and the user's next logon "
            "are followed)";
        return true;
    }

    /// A method call without auto-start, answered (or failed) by the deadline.
    int callUntil(uint64_t deadline, const char* destination, const char* path, const char* interface,
                  const char* member, Message& reply, const std::function<int(sd_bus_message*)>& append)
    {
        reply.reset();
        sd_bus_message* raw = nullptr;
        int r = bus::message_new_method_call(m_bus.get(), &raw, destination, path, interface, member);
        if (r < 0) return r;
        Message call(raw);
        bus::message_set_auto_start(call.get(), 0);
        if (append && (r = append(call.get())) < 0) return r;
        const uint64_t now = monotonicUsec();
        if (now >= deadline) return -ETIMEDOUT;
        struct Answer
        {
            Message message;
            bool done = false;
        } answer;
        sd_bus_slot* slotRaw = nullptr;
        r = bus::call_async(
            m_bus.get(), &slotRaw, call.get(),
            [](sd_bus_message* m, void* userdata, sd_bus_error*) -> int {
                auto* a = static_cast<Answer*>(userdata);
                a->message.reset(bus::message_ref(m));
                a->done = true;
                return 0;
            },
            &answer, deadline - now);
        if (r < 0) return r;
        Slot slot(slotRaw);
        while (!answer.done) {
            while ((r = bus::process(m_bus.get(), nullptr)) > 0 && !answer.done) {
            }
            if (r < 0) return r;
            if (answer.done) break;
            const uint64_t at = monotonicUsec();
            if (at >= deadline) return -ETIMEDOUT;
            r = waitBus((deadline - at) / 1000 + 1, false);
            if (r < 0) return r;
        }
        slot.reset();
        if (bus::message_is_method_error(answer.message.get(), nullptr)) {
            const sd_bus_error* error = bus::message_get_error(answer.message.get());
            const int code = bus::error_get_errno(error);
            if (error && error->name && std::strcmp(error->name, "org.freedesktop.DBus.Error.Timeout") == 0)
                return -ETIMEDOUT;
            return code > 0 ? -code : -EIO;
        }
        reply = std::move(answer.message);
        return 0;
    }

    /// Polls the bus (and, on the source's thread, the stop descriptor) for at most `timeoutMs`.
    /// Returns 1 when the stop descriptor is set, 0 otherwise, or a negative errno.
    int waitBus(uint64_t timeoutMs, bool withStop)
    {
        const int fd = bus::get_fd(m_bus.get());
        if (fd < 0) return fd;
        const int events = bus::get_events(m_bus.get());
        if (events < 0) return events;
        uint64_t busTimeout = 0;
        if (bus::get_timeout(m_bus.get(), &busTimeout) >= 0 && busTimeout != UINT64_MAX) {
            const uint64_t now = monotonicUsec();
            const uint64_t busMs = busTimeout > now ? (busTimeout - now + 999) / 1000 : 0;
            if (busMs < timeoutMs) timeoutMs = busMs;
        }
        pollfd fds[2] = {{fd, static_cast<short>(events), 0}, {m_stop, POLLIN, 0}};
        const int timeout = timeoutMs > 60000 ? 60000 : static_cast<int>(timeoutMs);
        int r = ::poll(fds, withStop ? 2 : 1, timeout);
        if (r < 0) return errno == EINTR ? 0 : -errno;
        if (withStop && (fds[1].revents & POLLIN)) return 1;
        return 0;
    }

    int subscribeSession(const std::string& path)
    {
        // Object paths hold only [A-Za-z0-9_/], so the path cannot break out of the match rule.
        const std::string head = std::string("type='signal',sender='") + kLogind + "',path='" + path + "',";
        const std::string rules[] = {
            head + "interface='" + kSessionInterface + "'",
            head + "interface='" + kProperties + "',member='PropertiesChanged',arg0='" + kSessionInterface + "'",
        };
        for (const auto& rule : rules) {
            sd_bus_slot* slot = nullptr;
            int r =
                bus::add_match_async(m_bus.get(), &slot, rule.c_str(), &LogindSource::onSessionSignal, nullptr, this);
            if (r < 0) return r;
            m_sessionSlots.emplace_back(slot);
        }
        return 0;
    }

    void adopt(const std::string& path, const SessionProperties& properties)
    {
        m_sessionPath = path;
        m_active = properties.active.value_or(true);
        m_remote = properties.remote.value_or(false);
        m_locked = properties.locked.value_or(false);
        m_loggedOff = properties.state && *properties.state == "closing";
    }

    void forgetSession()
    {
        m_sessionSlots.clear();
        m_sessionPath.clear();
    }

    // --- the source's thread -----------------------------------------------------------------------

    void run()
    {
        for (;;) {
            int r;
            while ((r = bus::process(m_bus.get(), nullptr)) > 0) {
            }
            releaseAnswered();
            // A lost connection ends the source: no more events, and the destructor still returns.
            if (r < 0) break;
            r = waitBus(60000, true);
            if (r != 0) break;
        }
    }

    void deliver(SessionEvent event)
    {
        if (!m_delivering) return;
        try {
            if (m_callback) m_callback(event);
        } catch (...) {
            // Nothing thrown by a listener may end the source's thread (and with it the process).
        }
    }

    void apply(const SessionProperties& properties)
    {
        if (properties.remote) m_remote = *properties.remote;
        if (properties.locked && *properties.locked != m_locked) {
            m_locked = *properties.locked;
            deliver(m_locked ? SessionEvent::SessionLock : SessionEvent::SessionUnlock);
        }
        if (properties.active && *properties.active != m_active) {
            m_active = *properties.active;
            if (!m_active) deliver(m_remote ? SessionEvent::RemoteDisconnect : SessionEvent::ConsoleDisconnect);
        }
        if (properties.state && *properties.state == "closing") logoff();
    }

    void logoff()
    {
        if (m_loggedOff) return;
        m_loggedOff = true;
        deliver(SessionEvent::SessionLogoff);
    }

    /// Asks for a session's properties from the source's thread; `then` gets them on success.
    void fetchProperties(const std::string& path, std::function<void(const SessionProperties&)> then)
    {
        sd_bus_message* raw = nullptr;
        if (bus::message_new_method_call(m_bus.get(), &raw, kLogind, path.c_str(), kProperties, "GetAll") < 0) return;
        Message call(raw);
        bus::message_set_auto_start(call.get(), 0);
        if (bus::message_append(call.get(), "s", kSessionInterface) < 0) return;
        auto* pending = new Pending{std::move(then), nullptr};
        sd_bus_slot* slot = nullptr;
        if (bus::call_async(m_bus.get(), &slot, call.get(), &LogindSource::onProperties, pending, kCallTimeoutUsec) <
            0) {
            delete pending;
            return;
        }
        pending->slot.reset(slot);
        m_pending.emplace_back(pending);
    }

    struct Pending
    {
        std::function<void(const SessionProperties&)> then;
        Slot slot;
        bool answered = false;
    };

    static int onProperties(sd_bus_message* m, void* userdata, sd_bus_error*)
    {
        auto* pending = static_cast<Pending*>(userdata);
        SessionProperties properties;
        const bool ok = !bus::message_is_method_error(m, nullptr) && readProperties(m, properties);
        // The slot is released later by the thread's loop, outside its own callback.
        auto then = std::move(pending->then);
        pending->then = nullptr;
        pending->answered = true;
        if (ok && then) then(properties);
        return 0;
    }

    static int onManagerSignal(sd_bus_message* m, void* userdata, sd_bus_error*)
    {
        auto* self = static_cast<LogindSource*>(userdata);
        if (bus::message_is_signal(m, kManagerInterface, "PrepareForSleep")) {
            int sleeping = 0;
            if (bus::message_read(m, "b", &sleeping) >= 0)
                self->deliver(sleeping ? SessionEvent::Suspend : SessionEvent::Resume);
        } else if (bus::message_is_signal(m, kManagerInterface, "SessionRemoved")) {
            const char* id = nullptr;
            const char* path = nullptr;
            if (bus::message_read(m, "so", &id, &path) >= 0 && path && path == self->m_sessionPath) {
                self->logoff();
                self->forgetSession();
            }
        } else if (bus::message_is_signal(m, kManagerInterface, "SessionNew")) {
            const char* id = nullptr;
            const char* path = nullptr;
            if (bus::message_read(m, "so", &id, &path) >= 0 && path && self->m_sessionPath.empty())
                self->considerNewSession(path);
        }
        return 0;
    }

    void considerNewSession(const std::string& path)
    {
        if (subscribeSession(path) < 0) {
            m_sessionSlots.clear();
            return;
        }
        m_candidatePath = path;
        fetchProperties(path, [this, path](const SessionProperties& properties) {
            if (!m_sessionPath.empty() || m_candidatePath != path) return;
            m_candidatePath.clear();
            if (!properties.uid || *properties.uid != ::getuid()) {
                m_sessionSlots.clear();
                return;
            }
            adopt(path, properties);
            deliver(SessionEvent::SessionLogon);
        });
    }

    static int onSessionSignal(sd_bus_message* m, void* userdata, sd_bus_error*)
    {
        auto* self = static_cast<LogindSource*>(userdata);
        const char* path = bus::message_get_path(m);
        if (!path || path != self->m_sessionPath) return 0;
        if (bus::message_is_signal(m, kSessionInterface, "Lock")) {
            if (!self->m_locked) {
                self->m_locked = true;
                self->deliver(SessionEvent::SessionLock);
            }
        } else if (bus::message_is_signal(m, kSessionInterface, "Unlock")) {
            if (self->m_locked) {
                self->m_locked = false;
                self->deliver(SessionEvent::SessionUnlock);
            }
        } else if (bus::message_is_signal(m, kProperties, "PropertiesChanged")) {
            const char* interface = nullptr;
            if (bus::message_read(m, "s", &interface) < 0 || !interface ||
                std::strcmp(interface, kSessionInterface) != 0)
                return 0;
            SessionProperties properties;
            if (!readProperties(m, properties)) return 0;
            bool invalidated = false;
            if (bus::message_enter_container(m, 'a', "s") >= 0) {
                const char* name = nullptr;
                while (bus::message_read(m, "s", &name) > 0)
                    if (name && isOurs(name)) invalidated = true;
                bus::message_exit_container(m);
            }
            self->apply(properties);
            if (invalidated && !self->m_sessionPath.empty()) {
                const std::string followed = self->m_sessionPath;
                self->fetchProperties(followed, [self, followed](const SessionProperties& fresh) {
                    if (self->m_sessionPath == followed) self->apply(fresh);
                });
            }
        }
        return 0;
    }

    /// Frees the look-ups whose answers have been handled.
    void releaseAnswered()
    {
        std::erase_if(m_pending, [](const std::unique_ptr<Pending>& p) { return p->answered; });
    }

    Callback m_callback;
    Bus m_bus;
    int m_stop = -1;
    std::thread m_thread;
    std::vector<Slot> m_sessionSlots;
    std::vector<std::unique_ptr<Pending>> m_pending;
    std::string m_sessionPath;
    std::string m_candidatePath;
    bool m_active = true;
    bool m_remote = false;
    bool m_locked = false;
    bool m_loggedOff = false;
    bool m_delivering = false;
};

}  // namespace

std::unique_ptr<SessionEventSource> SessionEventSource::start(Callback callback, std::string* note)
{
    if (detail::sessionEventFactory()) {
        if (note) *note = "session events: the source put in place by the test";
        return detail::sessionEventFactory()(std::move(callback));
    }
    std::string text;
    auto source = LogindSource::open(std::move(callback), text);
    if (note) *note = std::move(text);
    return source;
}

}  // namespace scframework::platform
