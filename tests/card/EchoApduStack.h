// An APDU stack for fuzz targets that answers every command with the same bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "scframework/iso7816/ApduStack.h"
#include "tests/iso7816/StubApduStack.h"

namespace cardfuzz {

/// Answers every command with the same bytes (the last two as the status word), or, in script
/// form, with the next answer of the input: answers one after the other, each after one octet
/// giving its length; when they run out, every further command gets 6A 82 (file not found).
class EchoStack : public isotest::StubApduStack
{
public:
    explicit EchoStack(std::vector<unsigned char> answer) : m_answer(std::move(answer)) {}
    static EchoStack script(const std::uint8_t* data, std::size_t size)
    {
        EchoStack s({});
        s.m_script.assign(data, data + size);
        s.m_scripted = true;
        return s;
    }
    /// The script starts again from its first answer.
    void rewind() { m_next = 0; }
    LONG transmit(const scframework::iso7816::CommandApdu&, std::unique_ptr<scframework::iso7816::ResponseApdu>& r,
                  bool) override
    {
        if (m_scripted) nextAnswer();
        if (m_answer.size() < 2) return 0;
        const size_t n = m_answer.size() - 2;
        r = std::make_unique<scframework::iso7816::ResponseApduBuffer>(
            m_answer.data(), n, static_cast<uint16_t>((m_answer[n] << 8) | m_answer[n + 1]));
        return 0;
    }

private:
    void nextAnswer()
    {
        if (m_next >= m_script.size()) {
            m_answer = {0x6A, 0x82};
            return;
        }
        const std::size_t n = m_script[m_next++];
        const std::size_t take = n < m_script.size() - m_next ? n : m_script.size() - m_next;
        m_answer.assign(m_script.begin() + static_cast<long>(m_next),
                        m_script.begin() + static_cast<long>(m_next + take));
        m_next += take;
    }

    std::vector<unsigned char> m_answer;
    std::vector<unsigned char> m_script;
    std::size_t m_next = 0;
    bool m_scripted = false;
};

}  // namespace cardfuzz
