// Command and response buffers and the short and extended encodings of a command.
#include "scframework/iso7816/Apdu.h"

#include <cstring>

namespace scframework::iso7816 {

// Copies APDUs into owned buffers and serialises commands in the short or extended form. Data
// moves in two steps: the caller asks for the length, allocates that much, then lets the object
// write into it, so a subclass's length and copy methods must agree. The encoders run in the order
// header, Lc, data, Le, and each returns its byte count as the offset of the next. One shared test
// picks the form, so that Lc, Le and the precomputed size cannot disagree.
Bytes ResponseApdu::getData() const
{
    Bytes out(getNr());
    if (out.size() > 0) copyData(out.data());
    return out;
}

// An ne above 65536 is stored as 0, so the command then asks for no response data and gets no Le
// field.
CommandApduBuffer::CommandApduBuffer(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, Bytes data, size_t ne)
    : m_cla(cla), m_ins(ins), m_p1(p1), m_p2(p2), m_data(std::move(data)), m_ne(ne > kMaxNe ? 0 : ne)
{
}

CommandApduBuffer::CommandApduBuffer(const CommandApdu& other) : CommandApduBuffer(other, other.getNe()) {}

CommandApduBuffer::CommandApduBuffer(const CommandApdu& other, size_t ne)
    : m_cla(other.getCla()),
      m_ins(other.getIns()),
      m_p1(other.getP1()),
      m_p2(other.getP2()),
      m_data(other.getNc()),
      m_ne(ne > kMaxNe ? 0 : ne)
{
    // m_data was already sized from getNc(), so the source writes straight into it.
    if (m_data.size() > 0) other.getData(m_data.data());
    m_bSensitiveCommandData = other.isCommandDataSensitive();
    m_bSensitiveResponseData = other.isResponseDataSensitive();
}

size_t CommandApduBuffer::getData(unsigned char* out) const
{
    if (m_data.size() > 0) std::memcpy(out, m_data.data(), m_data.size());
    return m_data.size();
}

ResponseApduBuffer::ResponseApduBuffer(Bytes data, uint16_t sw, bool sensitive) : m_data(std::move(data)), m_sw(sw)
{
    m_bSensitive = sensitive;
}

ResponseApduBuffer::ResponseApduBuffer(const unsigned char* data, size_t length, uint16_t sw, bool sensitive) : m_sw(sw)
{
    if (data && length > 0) m_data = Bytes(data, length);
    m_bSensitive = sensitive;
}

ResponseApduBuffer::ResponseApduBuffer(const ResponseApdu& other) : m_data(other.getNr()), m_sw(other.getSw())
{
    if (m_data.size() > 0) other.copyData(m_data.data());
    m_bSensitive = other.isSensitive();
}

size_t ResponseApduBuffer::copyData(unsigned char* out) const
{
    if (m_data.size() > 0) std::memcpy(out, m_data.data(), m_data.size());
    return m_data.size();
}

void ResponseApduBuffer::appendData(const unsigned char* data, size_t length)
{
    if (!data || length == 0) return;
    // The joined buffer is filled before m_data is replaced, so data may point into this
    // response's own bytes.
    Bytes joined(m_data.size() + length);
    if (m_data.size() > 0) std::memcpy(joined.data(), m_data.data(), m_data.size());
    std::memcpy(joined.data() + m_data.size(), data, length);
    m_data = std::move(joined);
}

bool isExtendedApdu(const CommandApdu& command)
{
    // Either length alone switches both fields: 10 data bytes with Ne 300 still get a three-byte
    // Lc.
    return command.getNc() > 255 || command.getNe() > 256;
}

size_t encodeCommandHeader(const CommandApdu& command, unsigned char* out)
{
    out[0] = command.getCla();
    out[1] = command.getIns();
    out[2] = command.getP1();
    out[3] = command.getP2();
    return 4;
}

size_t encodeCommandLc(const CommandApdu& command, unsigned char* out)
{
    const size_t nc = command.getNc();
    if (nc == 0) return 0;
    if (!isExtendedApdu(command)) {
        out[0] = static_cast<unsigned char>(nc);
        return 1;
    }
    out[0] = 0;
    out[1] = static_cast<unsigned char>(nc >> 8);
    out[2] = static_cast<unsigned char>(nc);
    return 3;
}

size_t encodeCommandLe(const CommandApdu& command, unsigned char* out)
{
    const size_t ne = command.getNe();
    if (ne == 0) return 0;
    if (!isExtendedApdu(command)) {
        // Ne 256 wraps to 00, the short form's code for 256; Ne 0 has already returned without a
        // field.
        out[0] = static_cast<unsigned char>(ne & 0xFF);
        return 1;
    }
    size_t n = 0;
    // With no Lc field before it, an extended Le needs its own leading 00 marker; after an
    // extended Lc that marker is already there. Ne 65536 then gives 00 00.
    if (command.getNc() == 0) out[n++] = 0;
    out[n++] = static_cast<unsigned char>((ne >> 8) & 0xFF);
    out[n++] = static_cast<unsigned char>(ne & 0xFF);
    return n;
}

size_t encodedCommandSize(const CommandApdu& command, bool withLe)
{
    const bool extended = isExtendedApdu(command);
    const size_t nc = command.getNc();
    size_t n = 4 + nc;
    if (nc > 0) n += extended ? 3 : 1;
    // Must mirror encodeCommandLe, since encodeCommand allocates from this count. Nc 10 and Ne 300
    // give 4 + 10 + 3 + 2 = 19 bytes.
    if (withLe && command.getNe() > 0) n += extended ? (nc == 0 ? 3 : 2) : 1;
    return n;
}

Bytes encodeCommand(const CommandApdu& command, bool withLe)
{
    Bytes out(encodedCommandSize(command, withLe));
    size_t n = encodeCommandHeader(command, out.data());
    n += encodeCommandLc(command, out.data() + n);
    n += command.getData(out.data() + n);
    // Leaving Le out does not change the form: Ne still counts in isExtendedApdu, so Lc may stay
    // three bytes long.
    if (withLe) encodeCommandLe(command, out.data() + n);
    return out;
}

bool isCommandDataMasked(const CommandApdu& command)
{
    // The flag can only add masking; the instructions below are masked even when it is unset.
    if (command.isCommandDataSensitive()) return true;
    switch (command.getIns()) {
        case 0x20:  // VERIFY
        case 0x21:
        case 0x24:  // CHANGE REFERENCE DATA
        case 0x25:
        case 0x2C:  // RESET RETRY COUNTER
        case 0x2D:
        case 0xDA:  // PUT DATA (key import, card secrets)
        case 0xDB:
        case 0x82:  // EXTERNAL AUTHENTICATE
        case 0x88:  // INTERNAL AUTHENTICATE
        case 0x86:  // GENERAL AUTHENTICATE
        case 0x87:
            return true;
        default:
            return false;
    }
}

}  // namespace scframework::iso7816
