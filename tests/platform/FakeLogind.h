// A private system bus (a dbus-daemon of the test's own) and a small stand-in for logind on it that the
// test drives: its sessions' properties, and the signals logind sends (Lock, Unlock, PropertiesChanged,
// PrepareForSleep, SessionNew, SessionRemoved).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/platform/TempFolder.h"

namespace tessel_test {

/// Where dbus-daemon is, or empty.
inline std::string findDbusDaemon()
{
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        const std::string candidate = dirs.substr(start, end - start) + "/dbus-daemon";
        if (end > start && ::access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return {};
}

/// A dbus-daemon with a permissive policy on a socket in a private folder; the process's system bus
/// (DBUS_SYSTEM_BUS_ADDRESS) points at it while the object lives.
class PrivateBus
{
public:
    PrivateBus()
    {
        const std::string socket = m_folder.file("system_bus_socket");
        const std::string config = m_folder.write("bus.conf", R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=)" + socket + R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
  </policy>
</busconfig>
)");
        int fds[2];
        if (::pipe(fds) != 0) return;
        const std::string daemon = findDbusDaemon();
        const std::string log = m_folder.file("daemon.log");
        // Everything the child needs is made before the fork: between fork and exec it may only make
        // async-signal-safe calls (no allocation), whatever other threads the test process has.
        const std::string configArg = "--config-file=" + config;
        const std::string printArg = "--print-address=" + std::to_string(fds[1]);
        m_pid = ::fork();
        if (m_pid == 0) {
            // The daemon ends with the test process, however that ends.
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            ::close(fds[0]);
            const int logFd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (logFd >= 0) ::dup2(logFd, 2);
            ::execl(daemon.c_str(), daemon.c_str(), configArg.c_str(), "--nofork", printArg.c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        if (m_pid < 0) {
            ::close(fds[0]);
            return;
        }
        // The daemon prints its address once it listens.
        std::string line;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
            pollfd p{fds[0], POLLIN, 0};
            if (::poll(&p, 1, 200) <= 0) continue;
            char buffer[256];
            const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
            if (n <= 0) break;
            line.append(buffer, static_cast<size_t>(n));
        }
        ::close(fds[0]);
        if (line.find('\n') == std::string::npos) return;
        m_address = line.substr(0, line.find('\n'));
        const char* old = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
        if (old) m_oldAddress = old;
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", m_address.c_str(), 1);
    }

    ~PrivateBus()
    {
        stop();
        if (m_oldAddress)
            ::setenv("DBUS_SYSTEM_BUS_ADDRESS", m_oldAddress->c_str(), 1);
        else
            ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }

    bool ready() const { return !m_address.empty(); }
    const std::string& address() const { return m_address; }

    /// Ends the daemon (every connection to it is lost).
    void stop()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            int status = 0;
            ::waitpid(m_pid, &status, 0);
            m_pid = -1;
        }
    }

    /// A plain client connection to the bus, processed by the caller alone.
    sd_bus* connect() const
    {
        sd_bus* bus = nullptr;
        if (sd_bus_new(&bus) < 0) return nullptr;
        if (sd_bus_set_address(bus, m_address.c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 ||
            sd_bus_start(bus) < 0) {
            sd_bus_unref(bus);
            return nullptr;
        }
        return bus;
    }

private:
    TempFolder m_folder;
    pid_t m_pid = -1;
    std::string m_address;
    std::optional<std::string> m_oldAddress;
};

/// logind as far as the session-event source asks it: org.freedesktop.login1 with its manager's
/// GetSessionByPID and GetSession, and its sessions' properties. Runs its bus on a thread of its own;
/// every change and signal is made on that thread and flushed before the call returns.
class FakeLogind
{
public:
    struct Session
    {
        std::string id;
        uint32_t uid = 0;
        bool active = true;
        bool remote = false;
        bool locked = false;
        std::string state = "active";
    };

    static constexpr const char* kManagerPath = "/org/freedesktop/login1";
    static constexpr const char* kManager = "org.freedesktop.login1.Manager";
    static constexpr const char* kSession = "org.freedesktop.login1.Session";

    static std::string sessionPath(const std::string& id) { return std::string(kManagerPath) + "/session/_3" + id; }

    explicit FakeLogind(const PrivateBus& bus)
    {
        m_bus = bus.connect();
        m_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (!m_bus || m_wake < 0) return;
        if (sd_bus_add_fallback(m_bus, nullptr, kManagerPath, &FakeLogind::onCall, this) < 0) return;
        if (sd_bus_request_name(m_bus, "org.freedesktop.login1", 0) < 0) return;
        m_ready = true;
        m_thread = std::thread([this] { loop(); });
    }

    ~FakeLogind()
    {
        if (m_thread.joinable()) {
            {
                std::lock_guard<std::mutex> guard(m_lock);
                m_quit = true;
            }
            wake();
            m_thread.join();
        }
        if (m_bus) sd_bus_flush_close_unref(m_bus);
        if (m_wake >= 0) ::close(m_wake);
    }

    bool ready() const { return m_ready; }

    /// Adds or replaces a session (ids are digits; the path is logind's escaped form).
    void setSession(const Session& session)
    {
        run([this, session](sd_bus*) { m_sessions[sessionPath(session.id)] = session; });
    }
    /// The session GetSessionByPID names, or none (the NoSessionForPID error).
    void setSessionForPid(std::optional<std::string> id)
    {
        run([this, id](sd_bus*) { m_sessionForPid = id; });
    }
    /// The pid the last GetSessionByPID asked about.
    uint32_t askedPid()
    {
        uint32_t pid = 0;
        run([this, &pid](sd_bus*) { pid = m_askedPid; });
        return pid;
    }

    /// A signal of a session without arguments (Lock, Unlock).
    void sessionSignal(const std::string& id, const char* member)
    {
        run([id, member](sd_bus* bus) { sd_bus_emit_signal(bus, sessionPath(id).c_str(), kSession, member, ""); });
    }
    /// Changes boolean properties of a session and says so with their values.
    void changeProperties(const std::string& id, const std::map<std::string, bool>& values,
                          std::optional<std::string> state = std::nullopt)
    {
        run([this, id, values, state](sd_bus* bus) {
            Session& s = m_sessions[sessionPath(id)];
            for (const auto& [name, value] : values) {
                if (name == "Active") s.active = value;
                if (name == "LockedHint") s.locked = value;
                if (name == "Remote") s.remote = value;
            }
            if (state) s.state = *state;
            sd_bus_message* m = nullptr;
            sd_bus_message_new_signal(bus, &m, sessionPath(id).c_str(), "org.freedesktop.DBus.Properties",
                                      "PropertiesChanged");
            sd_bus_message_append(m, "s", kSession);
            sd_bus_message_open_container(m, 'a', "{sv}");
            for (const auto& [name, value] : values)
                sd_bus_message_append(m, "{sv}", name.c_str(), "b", static_cast<int>(value));
            if (state) sd_bus_message_append(m, "{sv}", "State", "s", state->c_str());
            sd_bus_message_close_container(m);
            sd_bus_message_append(m, "as", 0);
            sd_bus_send(bus, m, nullptr);
            sd_bus_message_unref(m);
        });
    }
    /// Changes the lock state and says only that LockedHint changed, without its value.
    void invalidateLocked(const std::string& id, bool locked)
    {
        run([this, id, locked](sd_bus* bus) {
            m_sessions[sessionPath(id)].locked = locked;
            sd_bus_message* m = nullptr;
            sd_bus_message_new_signal(bus, &m, sessionPath(id).c_str(), "org.freedesktop.DBus.Properties",
                                      "PropertiesChanged");
            sd_bus_message_append(m, "s", kSession);
            sd_bus_message_append(m, "a{sv}", 0);
            sd_bus_message_append(m, "as", 1, "LockedHint");
            sd_bus_send(bus, m, nullptr);
            sd_bus_message_unref(m);
        });
    }
    void prepareForSleep(bool sleeping)
    {
        run([sleeping](sd_bus* bus) {
            sd_bus_emit_signal(bus, kManagerPath, kManager, "PrepareForSleep", "b", static_cast<int>(sleeping));
        });
    }
    void sessionNew(const std::string& id)
    {
        run([id](sd_bus* bus) {
            sd_bus_emit_signal(bus, kManagerPath, kManager, "SessionNew", "so", id.c_str(), sessionPath(id).c_str());
        });
    }
    void sessionRemoved(const std::string& id)
    {
        run([this, id](sd_bus* bus) {
            m_sessions.erase(sessionPath(id));
            sd_bus_emit_signal(bus, kManagerPath, kManager, "SessionRemoved", "so", id.c_str(),
                               sessionPath(id).c_str());
        });
    }

    /// Runs `work` on the bus thread and waits until it has run and its messages are written.
    void run(std::function<void(sd_bus*)> work)
    {
        if (!m_ready) return;
        std::promise<void> done;
        auto finished = done.get_future();
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_work.push_back([&work, &done](sd_bus* bus) {
                work(bus);
                sd_bus_flush(bus);
                done.set_value();
            });
        }
        wake();
        finished.wait();
    }

    /// When set, answers the sessions' GetAll in place of their properties (on the bus thread).
    void setGetAllReply(std::function<void(sd_bus_message* reply)> fill)
    {
        run([this, fill](sd_bus*) { m_getAllReply = fill; });
    }

private:
    void wake()
    {
        const uint64_t one = 1;
        if (::write(m_wake, &one, sizeof one) < 0) {
        }
    }

    void loop()
    {
        for (;;) {
            std::vector<std::function<void(sd_bus*)>> work;
            {
                std::lock_guard<std::mutex> guard(m_lock);
                if (m_quit) return;
                work.swap(m_work);
            }
            for (auto& w : work) w(m_bus);
            int r;
            while ((r = sd_bus_process(m_bus, nullptr)) > 0) {
            }
            if (r < 0) {
                // The bus is gone: keep serving the queue so that callers never wait forever.
                std::unique_lock<std::mutex> guard(m_lock);
                if (m_quit) return;
            }
            pollfd fds[2] = {{sd_bus_get_fd(m_bus), static_cast<short>(r < 0 ? 0 : sd_bus_get_events(m_bus)), 0},
                             {m_wake, POLLIN, 0}};
            ::poll(fds, 2, 100);
            uint64_t count = 0;
            if (::read(m_wake, &count, sizeof count) < 0) {
            }
        }
    }

    static int onCall(sd_bus_message* m, void* userdata, sd_bus_error* error)
    {
        auto* self = static_cast<FakeLogind*>(userdata);
        const std::string path = sd_bus_message_get_path(m);
        if (path == kManagerPath && sd_bus_message_is_method_call(m, kManager, "GetSessionByPID")) {
            uint32_t pid = 0;
            sd_bus_message_read(m, "u", &pid);
            self->m_askedPid = pid;
            if (!self->m_sessionForPid)
                return sd_bus_error_set(error, "org.freedesktop.login1.NoSessionForPID", "no session");
            return sd_bus_reply_method_return(m, "o", sessionPath(*self->m_sessionForPid).c_str());
        }
        if (path == kManagerPath && sd_bus_message_is_method_call(m, kManager, "GetSession")) {
            const char* id = nullptr;
            sd_bus_message_read(m, "s", &id);
            if (!id || !self->m_sessions.count(sessionPath(id)))
                return sd_bus_error_set(error, "org.freedesktop.login1.NoSuchSession", "no such session");
            return sd_bus_reply_method_return(m, "o", sessionPath(id).c_str());
        }
        auto found = self->m_sessions.find(path);
        if (found != self->m_sessions.end() &&
            sd_bus_message_is_method_call(m, "org.freedesktop.DBus.Properties", "GetAll")) {
            const Session& s = found->second;
            sd_bus_message* reply = nullptr;
            sd_bus_message_new_method_return(m, &reply);
            if (self->m_getAllReply) {
                self->m_getAllReply(reply);
                const int r = sd_bus_send(nullptr, reply, nullptr);
                sd_bus_message_unref(reply);
                return r < 0 ? r : 1;
            }
            sd_bus_message_open_container(reply, 'a', "{sv}");
            sd_bus_message_append(reply, "{sv}", "Id", "s", s.id.c_str());
            sd_bus_message_append(reply, "{sv}", "User", "(uo)", s.uid, "/org/freedesktop/login1/user/_1");
            sd_bus_message_append(reply, "{sv}", "Active", "b", static_cast<int>(s.active));
            sd_bus_message_append(reply, "{sv}", "Remote", "b", static_cast<int>(s.remote));
            sd_bus_message_append(reply, "{sv}", "LockedHint", "b", static_cast<int>(s.locked));
            sd_bus_message_append(reply, "{sv}", "State", "s", s.state.c_str());
            sd_bus_message_append(reply, "{sv}", "Timestamp", "t", static_cast<uint64_t>(1));
            sd_bus_message_close_container(reply);
            const int r = sd_bus_send(nullptr, reply, nullptr);
            sd_bus_message_unref(reply);
            return r < 0 ? r : 1;
        }
        return 0;
    }

    sd_bus* m_bus = nullptr;
    int m_wake = -1;
    bool m_ready = false;
    std::thread m_thread;
    std::mutex m_lock;
    bool m_quit = false;
    std::vector<std::function<void(sd_bus*)>> m_work;
    std::map<std::string, Session> m_sessions;
    std::optional<std::string> m_sessionForPid;
    std::function<void(sd_bus_message*)> m_getAllReply;
    uint32_t m_askedPid = 0xFFFFFFFFu;  // none asked yet
};

}  // namespace tessel_test
