// Fuzz target: what a PIN-pad reader answers to the PC/SC part 10 controls: its feature list and the keypad's
// answers to verification, change, unblock and abort. Each control takes the input's next record: a result
// (success, a reset card, an error), the byte count the reader claims to have returned, and the bytes it wrote.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/pcsc/ScriptedPcsc.h"
#include "scframework/iso7816/PinPad.h"

using namespace scframework::iso7816;
using scframework::platform::asLong;
using scframework::platform::ScriptedPcsc;

namespace {

/// A reader whose control answers come from the input; it may claim more bytes than the buffer holds, as a
/// faulty driver can.
class PinPadReader : public ScriptedPcsc
{
public:
    void load(const uint8_t* data, size_t size)
    {
        m_data = data;
        m_size = size;
        m_next = 0;
    }

    LONG control(SCARDHANDLE, DWORD, const void*, DWORD, void* out, DWORD capacity, DWORD* returned) override
    {
        // A record: result (1 byte), claimed length (2 bytes, big-endian), written length (1 byte), bytes.
        if (m_size - m_next < 4) return asLong(SCARD_E_UNSUPPORTED_FEATURE);
        const uint8_t kind = m_data[m_next];
        const DWORD claimed = static_cast<DWORD>((m_data[m_next + 1] << 8) | m_data[m_next + 2]);
        size_t written = m_data[m_next + 3];
        m_next += 4;
        if (written > m_size - m_next) written = m_size - m_next;
        const uint8_t* bytes = m_data + m_next;
        m_next += written;
        switch (kind % 4) {
            case 1:
                return asLong(SCARD_W_RESET_CARD);
            case 2:
                return asLong(SCARD_E_NOT_TRANSACTED);
            default:
                break;
        }
        if (written > capacity) written = capacity;
        if (written && out) std::memcpy(out, bytes, written);
        if (returned) *returned = kind % 4 == 3 ? claimed : static_cast<DWORD>(written);
        return 0;
    }

private:
    const uint8_t* m_data = nullptr;
    size_t m_size = 0;
    size_t m_next = 0;
};

PinPadReader& reader()
{
    static PinPadReader* r = [] {
        auto* p = new PinPadReader();
        p->install();
        return p;
    }();
    return *r;
}

const std::vector<BYTE> kApdu = {0x00, 0x20, 0x00, 0x81, 0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

void checkAnswer(LONG rc, const std::vector<BYTE>& response, WORD sw)
{
    if (rc != 0) return;
    // A keypad answer holds a status word, which is its last two bytes.
    if (response.size() < 2 || response.size() > 512) std::abort();
    if (sw != static_cast<WORD>((response[response.size() - 2] << 8) | response.back())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    PinPadReader& pcsc = reader();
    pcsc.clearCalls();
    pcsc.load(data, size);
    const PinPadFeatures features = getPinPadFeatures(1);
    (void)hasPinPad(1);
    const PinLengthInfo lengths{4, 8, 8, 1};
    std::vector<BYTE> response;
    WORD sw = 0;
    LONG rc = pinPadVerify(1, kApdu, lengths, response, sw, nullptr);
    checkAnswer(rc, response, sw);
    response.clear();
    rc = pinPadChange(1, kApdu, lengths, response, sw, std::make_unique<PinPadParameters>());
    checkAnswer(rc, response, sw);
    response.clear();
    rc = pinPadUnblock(1, kApdu, lengths, response, sw, nullptr);
    checkAnswer(rc, response, sw);
    (void)abortPinPad(1);
    return 0;
}
