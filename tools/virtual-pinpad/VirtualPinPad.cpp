// The virtual PIN-pad reader.
#include "tools/virtual-pinpad/VirtualPinPad.h"

#include <chrono>

namespace tessel::cardsim {

namespace {

constexpr long kInvalidParameter = 87;  // ERROR_INVALID_PARAMETER, what a reader driver answers

VirtualPinPad::Bytes statusWord(uint8_t sw1, uint8_t sw2)
{
    return {sw1, sw2};
}

uint32_t le32(const uint8_t* p)
{
    // Each byte is widened before its shift, since a byte of 0x80 or more shifted by 24 would not
    // fit a signed int. The bytes 04 01 00 00 give 260.
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

/// Writes the PIN as ASCII digits into the command's data at `offset`, growing the data (and Lc) when the
/// template's field is shorter. False for a command that cannot carry it.
bool insertPin(VirtualPinPad::Bytes& apdu, size_t offset, const std::string& pin)
{
    if (apdu.size() < 4) return false;
    // Short APDUs only: Lc in byte 4, then Lc data bytes (an Le after them is kept).
    std::vector<uint8_t> data, tail;
    if (apdu.size() > 4) {
        const size_t lc = apdu[4];
        // A fifth byte counts as Lc only if that many data bytes follow; a lone Le or a zero there
        // is refused.
        if (lc == 0 || apdu.size() < 5 + lc) return false;
        data.assign(apdu.begin() + 5, apdu.begin() + 5 + static_cast<std::ptrdiff_t>(lc));
        tail.assign(apdu.begin() + 5 + static_cast<std::ptrdiff_t>(lc), apdu.end());
    }
    // The gap up to the PIN is filled with 0xFF, but a longer field keeps its length: "1234" at
    // offset 0 of eight 0xFF bytes leaves Lc at 8 and the last four bytes as they were.
    if (data.size() < offset + pin.size()) data.resize(offset + pin.size(), 0xFF);
    // Lc is a single byte. The command has not been touched yet, so a refusal leaves it unchanged.
    if (data.size() > 255) return false;
    for (size_t i = 0; i < pin.size(); ++i) data[offset + i] = static_cast<uint8_t>(pin[i]);
    apdu.resize(4);
    apdu.push_back(static_cast<uint8_t>(data.size()));
    apdu.insert(apdu.end(), data.begin(), data.end());
    apdu.insert(apdu.end(), tail.begin(), tail.end());
    return true;
}

bool lengthInRange(const std::string& pin, unsigned minimum, unsigned maximum)
{
    return pin.size() >= minimum && pin.size() <= maximum;
}

}  // namespace

// This governs the announced feature and its control code only; a direct call of abort() works
// either way.
void VirtualPinPad::setAbortable(bool abortable)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_bAbortable = abortable;
}

void VirtualPinPad::push(const Entry& entry)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_entries.push_back(entry);
}

// Forgets the script and any waiting abort or release, but keeps the two counters and the
// abortable setting. It does not wake an entry that is being held.
void VirtualPinPad::clear()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_entries.clear();
    m_bAbortPending = false;
    m_bReleased = false;
}

VirtualPinPad::Bytes VirtualPinPad::features() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    Bytes out;
    auto add = [&](uint8_t tag) {
        const uint32_t code = controlCode(tag);
        // Six bytes per feature: tag 0x06 has the code 0x003136C8 and becomes 06 04 00 31 36 C8.
        out.insert(out.end(), {tag, 4, static_cast<uint8_t>(code >> 24), static_cast<uint8_t>(code >> 16),
                               static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code)});
    };
    add(kFeatureVerifyPinDirect);
    add(kFeatureModifyPinDirect);
    if (m_bAbortable) add(kFeatureAbort);
    return out;
}

VirtualPinPad::Outcome VirtualPinPad::nextEntry(std::string& value)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // A waiting abort is used up before the script is looked at, so it costs no entry.
    if (m_bAbortPending) {
        m_bAbortPending = false;
        return Outcome::Cancelled;
    }
    if (m_entries.empty()) return Outcome::TimedOut;  // nobody types: the pad times out
    Entry entry = m_entries.front();
    m_entries.pop_front();
    if (entry.key == Entry::Key::Hold) {
        m_bHolding = true;
        // Dropping an earlier release here means that only one made during this hold can end it.
        m_bReleased = false;
        m_changed.notify_all();
        // The wait gives up the mutex, which lets release() and abort() in. The predicate keeps
        // other wake-ups, such as the one for waitForHold(), from ending the hold.
        const bool ended = m_changed.wait_for(lock, std::chrono::milliseconds(holdLimitMs),
                                              [&] { return m_bReleased || m_bAbortPending; });
        m_bHolding = false;
        if (!ended) return Outcome::TimedOut;
        // Abort is tested first, so it wins when a release arrived as well.
        if (m_bAbortPending) {
            m_bAbortPending = false;
            return Outcome::Cancelled;
        }
        m_bReleased = false;
        entry = m_released;
    }
    switch (entry.key) {
        case Entry::Key::Cancel:
            return Outcome::Cancelled;
        case Entry::Key::Timeout:
        // Reached when a hold was released with another hold: it counts as a time-out instead of
        // waiting again.
        case Entry::Key::Hold:
            return Outcome::TimedOut;
        case Entry::Key::Digits:
            break;
    }
    value = entry.digits;
    return Outcome::Ok;
}

// Works in a fixed order: recognise the code, check the structure, prompt, fill in the command,
// send. A malformed structure therefore uses up no script entry. transmit runs without m_mutex
// held, so release() and abort() are not blocked by a slow card.
bool VirtualPinPad::control(uint32_t code, const uint8_t* in, size_t inLength, Bytes& out, long& rc,
                            const Transmit& transmit)
{
    rc = 0;
    out.clear();
    if (code == kGetFeatureRequest) {
        out = features();
        return true;
    }
    if (code == controlCode(kFeatureAbort)) {
        {
            // The inner scope ends the lock before abort() takes the same mutex, which is not
            // recursive.
            std::lock_guard<std::mutex> guard(m_mutex);
            if (!m_bAbortable) return false;
        }
        abort();
        return true;
    }
    const bool verify = code == controlCode(kFeatureVerifyPinDirect);
    const bool modify = code == controlCode(kFeatureModifyPinDirect);
    if (!verify && !modify) return false;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        ++m_operations;
    }

    // PIN_VERIFY_STRUCTURE: 19 bytes before the command; PIN_MODIFY_STRUCTURE: 24.
    const size_t header = verify ? 19 : 24;
    // Past this check every fixed field read below lies inside the input, and inLength - header
    // cannot wrap.
    if (!in || inLength < header) {
        rc = kInvalidParameter;
        return true;
    }
    const uint32_t dataLength = le32(in + header - 4);
    // The length must match the rest exactly: a verify input of 32 bytes has to state 32 - 19 =
    // 13.
    if (dataLength < 4 || dataLength != inLength - header) {
        rc = kInvalidParameter;
        return true;
    }
    Bytes apdu(in + header, in + inLength);
    const uint8_t format = in[2];
    if ((format & 0x03) != 0x02 || !(format & 0x80)) {  // ASCII digits in byte units only
        out = statusWord(0x6B, 0x80);
        return true;
    }
    // Bits 3 to 6 hold the PIN's byte offset in the data: format 0x8A gives 1. Only verification
    // uses it; modification has an offset for each PIN.
    const size_t position = (format >> 3) & 0x0F;
    const size_t extra = verify ? 5 : 7;
    const unsigned maximum = in[extra];
    const unsigned minimum = in[extra + 1];

    std::string current, fresh, confirmation;
    // Runs one prompt. On false, out already holds the status word to answer, so the caller just
    // returns true.
    auto take = [&](std::string& value) -> bool {
        switch (nextEntry(value)) {
            case Outcome::Cancelled:
                out = statusWord(0x64, 0x01);
                return false;
            case Outcome::TimedOut:
                out = statusWord(0x64, 0x00);
                return false;
            case Outcome::Ok:
                break;
        }
        if (!lengthInRange(value, minimum, maximum)) {
            out = statusWord(0x64, 0x03);
            return false;
        }
        return true;
    };

    if (verify) {
        if (!take(current)) return true;
        if (!insertPin(apdu, position, current)) {
            out = statusWord(0x6B, 0x80);
            return true;
        }
    } else {
        // Bit 0x02 asks for the current PIN and bit 0x01 for the new one twice: 0x03 makes three
        // prompts, 0x00 only one.
        const uint8_t confirm = in[9];
        const size_t offsetOld = in[5], offsetNew = in[6];
        if ((confirm & 0x02) && !take(current)) return true;
        if (!take(fresh)) return true;
        if (confirm & 0x01) {
            if (!take(confirmation)) return true;
            if (confirmation != fresh) {
                out = statusWord(0x64, 0x02);
                return true;
            }
        }
        // The second insertion works on the result of the first. With no data in the template,
        // "1234" at offset 0 gives Lc 4; "5678" at offset 8 then grows it to 12, with 0xFF in
        // bytes 4 to 7.
        if (((confirm & 0x02) && !insertPin(apdu, offsetOld, current)) || !insertPin(apdu, offsetNew, fresh)) {
            out = statusWord(0x6B, 0x80);
            return true;
        }
    }
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        ++m_commands;
    }
    out = transmit(apdu);
    // The PIN leaves the reader only inside the command.
    for (auto* s : {&current, &fresh, &confirmation}) s->assign(s->size(), '\0');
    for (auto& b : apdu) b = 0;
    // Too short to hold a status word, as when transmit returns nothing.
    if (out.size() < 2) out = statusWord(0x6F, 0x00);
    return true;
}

// Takes effect only while an entry is held, because the next hold drops an earlier release; wait
// with waitForHold() first.
void VirtualPinPad::release(const Entry& entry)
{
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_released = entry;
        m_bReleased = true;
    }
    m_changed.notify_all();
}

void VirtualPinPad::abort()
{
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_bAbortPending = true;
    }
    m_changed.notify_all();
}

bool VirtualPinPad::waitForHold(uint64_t realMs)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // With 0 this only polls: the predicate is still checked and its result returned.
    return m_changed.wait_for(lock, std::chrono::milliseconds(realMs), [&] { return m_bHolding; });
}

size_t VirtualPinPad::pendingEntries() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    // A held entry has already left the queue and is not counted.
    return m_entries.size();
}

unsigned VirtualPinPad::operations() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    // Includes operations refused for a malformed structure, so it can exceed commandsSent().
    return m_operations;
}

unsigned VirtualPinPad::commandsSent() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_commands;
}

}  // namespace tessel::cardsim
