// Fuzz target: the messages the session-event source takes from the system bus: logind's signals (Lock, Unlock,
// PropertiesChanged, PrepareForSleep, SessionNew, SessionRemoved) and its answers to GetAll, with arguments of
// any type and value the input chooses, sent by a stand-in for logind on a dbus-daemon of the target's own. Each
// input gets a fresh source; the input's messages are followed by a PrepareForSleep(true) that the source must
// still report, after the events of every well-formed sleep signal before it.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/SessionEvents.h"
#include "tests/platform/FakeLogind.h"

using scframework::platform::SessionEvent;
using scframework::platform::SessionEventSource;
using tessel_test::FakeLogind;
using tessel_test::PrivateBus;

namespace {

// Turns fuzzer bytes into bus traffic for a session-event source and aborts when the source
// reports fewer suspends than were sent. The bus and the fake logind are built once and shared by
// all inputs, so each run first resets the fake's reply and session. A Reader turns bytes into
// choices, sendMessages carries them out on the fake's connection, and a Counter collects what the
// source calls back. The final wait ties these together, as it needs the count from sendMessages
// plus one.
struct Bus
{
    PrivateBus bus;
    // Built on the bus above and declared after it, so it is destroyed first. Null means that no
    // input can be run.
    std::unique_ptr<FakeLogind> logind;
};
Bus* g_bus = nullptr;

// Counts suspend events from the source's callback. The callback keeps a pointer to this object,
// so the counter must outlive the source that holds it.
class Counter
{
public:
    SessionEventSource::Callback callback()
    {
        return [this](SessionEvent event) {
            std::lock_guard<std::mutex> guard(m_lock);
            if (event == SessionEvent::Suspend) ++m_suspends;
            // Wakes the waiter for other events too, which does no harm because the waiter checks
            // the count again each time.
            m_changed.notify_all();
        };
    }
    bool waitForSuspends(int count)
    {
        std::unique_lock<std::mutex> guard(m_lock);
        // The count is checked before sleeping, so events that came in earlier are not missed. The
        // result is false if the count is not reached within five seconds.
        return m_changed.wait_for(guard, std::chrono::seconds(5), [&] { return m_suspends >= count; });
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    int m_suspends = 0;
};

/// The input read byte by byte; zeros once it has run out.
class Reader
{
public:
    Reader(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
    bool done() const { return m_next >= m_size; }
    // Giving zeros past the end keeps every choice defined, so a short input still produces
    // complete messages.
    uint8_t byte() { return m_next < m_size ? m_data[m_next++] : 0; }
    // Puts the first byte highest: 00 00 01 02 gives 258.
    uint32_t word()
    {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v = (v << 8) | byte();
        return v;
    }
    std::string text()
    {
        static const char* const kTexts[] = {"active", "closing", "online", "", "Active", "LockedHint", "x"};
        // The divisor must match the number of texts. A byte of 7 wraps around to the first one.
        return kTexts[byte() % 7];
    }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_next = 0;
};

// Has eight entries, matching the % 8 where names are picked.
const char* const kNames[] = {"Active", "Remote", "LockedHint", "State", "User", "Id", "Timestamp", "Other"};

// Session 1 is the one each run sets up for this process, so the other choices give paths that do
// not name it directly.
std::string pathFor(Reader& in)
{
    switch (in.byte() % 4) {
        case 0:
            return FakeLogind::sessionPath("1");
        case 1:
            return FakeLogind::sessionPath("2");
        case 2:
            return "/org/freedesktop/login1/session/self";
        default:
            return "/";
    }
}

/// One value of a type the input picks (sometimes the type its name has, sometimes another).
void appendVariant(sd_bus_message* m, Reader& in)
{
    // The type is picked without looking at the property name, so Active may carry a string or
    // State a number.
    switch (in.byte() % 7) {
        case 0:
            sd_bus_message_append(m, "v", "b", static_cast<int>(in.byte() & 1));
            break;
        case 1:
            sd_bus_message_append(m, "v", "s", in.text().c_str());
            break;
        case 2:
            // One word decides whether the user is our own, and only if not is a second word read
            // as the user id. Once the input has run out the word is 0, which picks our own.
            sd_bus_message_append(m, "v", "(uo)", in.word() % 3 == 0 ? static_cast<uint32_t>(::getuid()) : in.word(),
                                  "/org/freedesktop/login1/user/_1");
            break;
        case 3:
            sd_bus_message_append(m, "v", "u", in.word());
            break;
        case 4:
            sd_bus_message_append(m, "v", "t", static_cast<uint64_t>(in.word()));
            break;
        case 5:
            sd_bus_message_append(m, "v", "as", 2, "a", "b");
            break;
        default:
            sd_bus_message_append(m, "v", "v", "b", 1);
            break;
    }
}

/// An a{sv} of session properties (or, sometimes, something else in its place).
void appendProperties(sd_bus_message* m, Reader& in)
{
    // One byte settles both the form and the length: 7 gives a plain string array, 5 gives five
    // entries, and 13 gives 13 % 6 = 1 entry.
    const uint8_t shape = in.byte();
    if (shape % 8 == 7) {
        sd_bus_message_append(m, "as", 1, "Active");
        return;
    }
    // Containers must be closed in the reverse order of opening: each entry first, then the array.
    sd_bus_message_open_container(m, 'a', "{sv}");
    for (int i = 0, n = shape % 6; i < n; ++i) {
        sd_bus_message_open_container(m, 'e', "sv");
        sd_bus_message_append(m, "s", kNames[in.byte() % 8]);
        appendVariant(m, in);
        sd_bus_message_close_container(m);
    }
    sd_bus_message_close_container(m);
}

/// Sends the input's messages; returns the number of well-formed PrepareForSleep(true) among them.
int sendMessages(FakeLogind& logind, Reader& in)
{
    int suspends = 0;
    // At most 16 steps are taken, which bounds the time for one input. Setting a GetAll answer
    // counts as a step too.
    for (int count = 0; count < 16 && !in.done(); ++count) {
        const uint8_t op = in.byte();
        if (op % 8 == 6) {
            // The next answers to GetAll.
            auto recipe = std::make_shared<std::vector<uint8_t>>();
            // The bytes are copied because the answer is built later, when the source asks for it,
            // and by then the reader has moved on.
            for (int i = 0; i < 24; ++i) recipe->push_back(in.byte());
            logind.setGetAllReply([recipe](sd_bus_message* reply) {
                // A new reader for each answer starts at the first byte again, so repeated
                // questions get the same reply.
                Reader again(recipe->data(), recipe->size());
                appendProperties(reply, again);
            });
            continue;
        }
        // The lambda works on local variables by reference, suspends among them, so this relies on
        // run finishing it before it returns.
        logind.run([&](sd_bus* bus) {
            // Stays null for signals that are emitted directly, and those cases return. Only
            // PropertiesChanged is built by hand and reaches the send at the end.
            sd_bus_message* m = nullptr;
            switch (op % 8) {
                case 0:
                case 1:
                    sd_bus_emit_signal(bus, pathFor(in).c_str(), FakeLogind::kSession, op % 8 ? "Unlock" : "Lock", "");
                    return;
                case 2: {
                    if (sd_bus_message_new_signal(bus, &m, pathFor(in).c_str(), "org.freedesktop.DBus.Properties",
                                                  "PropertiesChanged") < 0)
                        return;
                    const uint8_t interface = in.byte();
                    sd_bus_message_append(m, "s", interface % 4 ? FakeLogind::kSession : "org.example.Other");
                    appendProperties(m, in);
                    // A remainder of 4 puts a string where the array belongs. Otherwise it is the
                    // array length, 0 to 3; four names are passed in any case, and only as many as
                    // the length says are read.
                    const uint8_t invalidated = in.byte();
                    if (invalidated % 5 == 4)
                        sd_bus_message_append(m, "s", "tail");
                    else
                        sd_bus_message_append(m, "as", invalidated % 5, kNames[in.byte() % 8], kNames[in.byte() % 8],
                                              kNames[in.byte() % 8], kNames[in.byte() % 8]);
                    break;
                }
                case 3: {
                    const uint8_t form = in.byte();
                    if (form % 3 == 0) {
                        // A form of 6 is divisible by 3 and has bit 4 set, so it announces sleep,
                        // while 3 lacks the bit and announces waking.
                        const int sleeping = form & 4 ? 1 : 0;
                        sd_bus_emit_signal(bus, FakeLogind::kManagerPath, FakeLogind::kManager, "PrepareForSleep", "b",
                                           sleeping);
                        // Only sleep signals with a proper boolean are counted. The malformed
                        // forms below add nothing, so the final wait does not expect an event for
                        // them.
                        suspends += sleeping;
                    } else if (form % 3 == 1) {
                        sd_bus_emit_signal(bus, FakeLogind::kManagerPath, FakeLogind::kManager, "PrepareForSleep", "s",
                                           "yes");
                    } else {
                        sd_bus_emit_signal(bus, FakeLogind::kManagerPath, FakeLogind::kManager, "PrepareForSleep", "");
                    }
                    return;
                }
                case 4:
                case 5: {
                    const char* member = op % 8 == 4 ? "SessionNew" : "SessionRemoved";
                    // Read before the next byte is taken, which keeps the order of the input bytes
                    // fixed.
                    const std::string path = pathFor(in);
                    if (in.byte() & 1)
                        sd_bus_emit_signal(bus, FakeLogind::kManagerPath, FakeLogind::kManager, member, "so", "1",
                                           path.c_str());
                    else
                        sd_bus_emit_signal(bus, FakeLogind::kManagerPath, FakeLogind::kManager, member, "s", "1");
                    return;
                }
                default:
                    // The member name is one the source knows, but the interface is foreign.
                    sd_bus_emit_signal(bus, pathFor(in).c_str(), "org.example.Other", "Lock", "");
                    return;
            }
            if (m) {
                sd_bus_send(bus, m, nullptr);
                // Drops only our own reference, as the bus keeps the message for as long as it
                // needs it.
                sd_bus_message_unref(m);
            }
        });
    }
    return suspends;
}

}  // namespace

// Returns 0 even without a daemon. The setup then stays incomplete, and each input returns at once
// instead of failing.
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    if (tessel_test::findDbusDaemon().empty()) {
        std::fprintf(stderr, "session events fuzz: no dbus-daemon; the target runs nothing here\n");
        return 0;
    }
    // The bus and its stand-in serve every input; they go when the process ends (and the daemon with it, however
    // it ends).
    static Bus bus;
    g_bus = &bus;
    if (!g_bus->bus.ready()) return 0;
    g_bus->logind = std::make_unique<FakeLogind>(g_bus->bus);
    // Dropping a fake that did not start leaves one null check to cover every failed setup.
    if (!g_bus->logind->ready()) g_bus->logind.reset();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (!g_bus || !g_bus->logind) return 0;
    FakeLogind& logind = *g_bus->logind;
    // The fake is shared, so without this the answer chosen by the previous input would carry over
    // and make a failure hard to repeat.
    logind.setGetAllReply(nullptr);
    FakeLogind::Session session;
    session.id = "1";
    session.uid = static_cast<uint32_t>(::getuid());
    logind.setSession(session);
    // Maps the process to the session set above, before the source starts and can ask for it.
    logind.setSessionForPid(std::string("1"));
    // Declared before the source, so it is destroyed after it and a late callback still finds it.
    Counter counter;
    std::string note;
    auto source = SessionEventSource::start(counter.callback(), &note);
    // With no source there is nothing to check, and the input ends without a verdict.
    if (!source) return 0;
    Reader in(data, size);
    const int suspends = sendMessages(logind, in);
    // This comes last from the same sender, and the bus keeps the order of messages. An input with
    // two proper sleep signals must therefore lead to three suspends.
    logind.prepareForSleep(true);
    if (!counter.waitForSuspends(suspends + 1)) {
        std::fprintf(stderr, "session events fuzz: the source stopped reporting sleep signals\n");
        // Aborting is how the fuzzer learns of a failure, and it then keeps the input that led to
        // it.
        std::abort();
    }
    return 0;
}
