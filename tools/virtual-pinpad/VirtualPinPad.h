// A virtual PIN-pad reader: the PC/SC part 10 side of a reader with a keypad. It announces its features
// (verify and modify directly on the pad, abort), takes a PIN_VERIFY_STRUCTURE or PIN_MODIFY_STRUCTURE,
// takes the user's entries from a script, puts them into the command the structure carries and sends that
// to the card, and answers as a reader does: the card's response, or 6400 (time-out on the pad), 6401
// (cancelled on the pad or aborted), 6402 (the two new PINs differ), 6403 (PIN length out of range), 6B80
// (a malformed structure). No dependencies, so both the in-process simulator and the test winscard.dll
// under Wine use it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace tessel::cardsim {

class VirtualPinPad
{
public:
    using Bytes = std::vector<uint8_t>;
    /// Sends a command to the card and returns its response (data and status word).
    using Transmit = std::function<Bytes(const Bytes&)>;

    /// Part 10 feature tags.
    static constexpr uint8_t kFeatureVerifyPinDirect = 0x06, kFeatureModifyPinDirect = 0x07, kFeatureAbort = 0x0B;
    /// The control codes this reader announces for them, in the Windows form (SCARD_CTL_CODE(3500 + tag)).
    static constexpr uint32_t controlCode(uint8_t feature) { return (0x31u << 16) | ((3500u + feature) << 2); }
    /// CM_IOCTL_GET_FEATURE_REQUEST, Windows form.
    static constexpr uint32_t kGetFeatureRequest = 0x313520;

    /// What the user does at one prompt of the pad.
    struct Entry
    {
        enum class Key { Digits, Cancel, Timeout, Hold } key = Key::Digits;
        std::string digits;
    };
    static Entry digits(std::string value) { return {Entry::Key::Digits, std::move(value)}; }
    static Entry cancelKey() { return {Entry::Key::Cancel, {}}; }
    static Entry padTimeout() { return {Entry::Key::Timeout, {}}; }
    /// The user takes their time: the entry waits until release() or an abort (at most `holdLimitMs` of real
    /// time, then it counts as the pad's own time-out).
    static Entry hold() { return {Entry::Key::Hold, {}}; }

    /// Whether FEATURE_ABORT is announced and honoured.
    void setAbortable(bool abortable);
    void push(const Entry& entry);
    void clear();

    /// The feature list (tag, length 4, big-endian control code).
    Bytes features() const;
    /// Answers one control call when the code is one of this reader's: true then, with `out` and `rc`
    /// (0, or the Windows ERROR_INVALID_PARAMETER for a structure that does not parse).
    bool control(uint32_t code, const uint8_t* in, size_t inLength, Bytes& out, long& rc, const Transmit& transmit);

    /// Ends the entry that is being held with what the user typed.
    void release(const Entry& entry);
    /// Aborts the operation on the pad (FEATURE_ABORT); one that has not reached the pad yet is aborted when
    /// it does.
    void abort();
    /// Real-time bounded wait until an entry is being held.
    bool waitForHold(uint64_t realMs = 10000);
    /// How many of the pushed entries no prompt has taken yet.
    size_t pendingEntries() const;
    /// How many operations reached the pad, and how many commands it sent to the card.
    unsigned operations() const;
    unsigned commandsSent() const;

    uint64_t holdLimitMs = 60000;

private:
    enum class Outcome { Ok, Cancelled, TimedOut };
    /// The next entry of the user: its digits, or why there are none.
    Outcome nextEntry(std::string& value);

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<Entry> m_entries;
    bool m_bAbortable = true;
    bool m_bAbortPending = false;
    bool m_bHolding = false;
    bool m_bReleased = false;
    Entry m_released;
    unsigned m_operations = 0;
    unsigned m_commands = 0;
};

}  // namespace tessel::cardsim
