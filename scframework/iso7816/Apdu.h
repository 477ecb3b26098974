// Command and response APDUs (ISO/IEC 7816-4 clause 5) and the rules that turn a command into bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "scframework/iso7816/DataElement.h"

namespace scframework::iso7816 {

/// Largest expected length: 65536, sent as 00 00 in the extended form.
constexpr size_t kMaxNe = 65536;

/// A command APDU. A command is immutable once built and owns its data.
class CommandApdu
{
public:
    virtual ~CommandApdu() = default;
    virtual uint8_t getCla() const = 0;
    virtual uint8_t getIns() const = 0;
    virtual uint8_t getP1() const = 0;
    virtual uint8_t getP2() const = 0;
    /// Length of the command data (0 for none).
    virtual size_t getNc() const = 0;
    /// Writes the Nc data bytes to out; returns Nc.
    virtual size_t getData(unsigned char* out) const = 0;
    /// Expected response length: 0 none, 1..256 short, up to 65536 extended.
    virtual size_t getNe() const = 0;

    bool isCommandDataSensitive() const { return m_bSensitiveCommandData; }
    bool isResponseDataSensitive() const { return m_bSensitiveResponseData; }
    void setCommandDataSensitive(bool value) { m_bSensitiveCommandData = value; }
    void setResponseDataSensitive(bool value) { m_bSensitiveResponseData = value; }

protected:
    bool m_bSensitiveCommandData = false;
    bool m_bSensitiveResponseData = false;
};

/// A response APDU: data and status word.
class ResponseApdu
{
public:
    virtual ~ResponseApdu() = default;
    virtual bool hasData() const = 0;
    /// Response data length, status word excluded.
    virtual size_t getNr() const = 0;
    /// A copy of the data.
    virtual Bytes getData() const;
    /// Writes the data to out (getNr() bytes); returns getNr().
    virtual size_t copyData(unsigned char* out) const = 0;
    virtual uint8_t getSw1() const = 0;
    virtual uint8_t getSw2() const = 0;
    /// SW1 in the high byte.
    virtual uint16_t getSw() const = 0;

    bool isSensitive() const { return m_bSensitive; }
    void setSensitive(bool value) { m_bSensitive = value; }

protected:
    bool m_bSensitive = false;
};

/// The free-form command, also used to resend a command with a corrected Le.
class CommandApduBuffer : public CommandApdu
{
public:
    CommandApduBuffer(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, Bytes data = Bytes(), size_t ne = 0);
    /// A copy of any command: the six values and both sensitivity flags.
    explicit CommandApduBuffer(const CommandApdu& other);
    CommandApduBuffer(const CommandApdu& other, size_t ne);

    uint8_t getCla() const override { return m_cla; }
    uint8_t getIns() const override { return m_ins; }
    uint8_t getP1() const override { return m_p1; }
    uint8_t getP2() const override { return m_p2; }
    size_t getNc() const override { return m_data.size(); }
    size_t getData(unsigned char* out) const override;
    size_t getNe() const override { return m_ne; }

private:
    uint8_t m_cla, m_ins, m_p1, m_p2;
    Bytes m_data;
    size_t m_ne;
};

class ResponseApduBuffer : public ResponseApdu
{
public:
    ResponseApduBuffer(Bytes data, uint16_t sw, bool sensitive = false);
    ResponseApduBuffer(const unsigned char* data, size_t length, uint16_t sw, bool sensitive = false);
    /// A copy of any response: flag, data and status word.
    explicit ResponseApduBuffer(const ResponseApdu& other);

    bool hasData() const override { return m_data.size() > 0; }
    size_t getNr() const override { return m_data.size(); }
    Bytes getData() const override { return m_data; }
    size_t copyData(unsigned char* out) const override;
    uint8_t getSw1() const override { return static_cast<uint8_t>(m_sw >> 8); }
    uint8_t getSw2() const override { return static_cast<uint8_t>(m_sw); }
    uint16_t getSw() const override { return m_sw; }

    void appendData(const unsigned char* data, size_t length);
    void setSw(uint16_t sw) { m_sw = sw; }

private:
    Bytes m_data;
    uint16_t m_sw;
};

/// True when Nc > 255 or Ne > 256.
bool isExtendedApdu(const CommandApdu& command);
/// CLA INS P1 P2; returns 4.
size_t encodeCommandHeader(const CommandApdu& command, unsigned char* out);
/// Lc field (0, 1 or 3 bytes); returns its size.
size_t encodeCommandLc(const CommandApdu& command, unsigned char* out);
/// Le field (0, 1, 2 or 3 bytes); returns its size.
size_t encodeCommandLe(const CommandApdu& command, unsigned char* out);
/// Size of the full encoding (header, Lc, data, and Le when withLe).
size_t encodedCommandSize(const CommandApdu& command, bool withLe = true);
/// The command's bytes: header, Lc, data and, when withLe, Le.
Bytes encodeCommand(const CommandApdu& command, bool withLe = true);
/// Whether traces must hide the command data: the flag, or an instruction that carries PINs, keys or card secrets.
bool isCommandDataMasked(const CommandApdu& command);

}  // namespace scframework::iso7816
