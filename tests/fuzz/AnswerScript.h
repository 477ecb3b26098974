// The card answers of a fuzz input, one after the other: each answer is a two-byte big-endian length and that
// many bytes (cut at the input's end), so that answers of any size up to 64 KB fit; an APDU stack over it for
// targets below the reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "scframework/iso7816/ApduStack.h"
#include "tests/iso7816/StubApduStack.h"

namespace fuzzscript {

class AnswerScript
{
public:
    AnswerScript() = default;
    AnswerScript(const uint8_t* data, size_t size) { load(data, size); }

    void load(const uint8_t* data, size_t size)
    {
        m_data = data;
        m_size = size;
        m_next = 0;
    }
    /// The script starts again from its first answer.
    void rewind() { m_next = 0; }
    bool done() const { return m_next >= m_size; }

    /// The next answer; false once the script has run out.
    bool next(std::vector<uint8_t>& answer)
    {
        answer.clear();
        if (m_size - m_next < 2) {
            m_next = m_size;
            return false;
        }
        size_t n = (static_cast<size_t>(m_data[m_next]) << 8) | m_data[m_next + 1];
        m_next += 2;
        if (n > m_size - m_next) n = m_size - m_next;
        answer.assign(m_data + m_next, m_data + m_next + n);
        m_next += n;
        return true;
    }

    /// The input's form of a list of answers (for seed makers).
    static std::vector<uint8_t> encode(const std::vector<std::vector<uint8_t>>& answers)
    {
        std::vector<uint8_t> out;
        for (const auto& a : answers) {
            out.push_back(static_cast<uint8_t>(a.size() >> 8));
            out.push_back(static_cast<uint8_t>(a.size()));
            out.insert(out.end(), a.begin(), a.end());
        }
        return out;
    }

private:
    const uint8_t* m_data = nullptr;
    size_t m_size = 0;
    size_t m_next = 0;
};

/// Answers each command with the script's next answer (its last two bytes the status word); once the script
/// has run out, or for an answer shorter than a status word, with 6A 82 (file not found).
class ScriptStack : public isotest::StubApduStack
{
public:
    explicit ScriptStack(AnswerScript& script) : m_script(script) {}
    size_t commands = 0;

    LONG transmit(const scframework::iso7816::CommandApdu&, std::unique_ptr<scframework::iso7816::ResponseApdu>& r,
                  bool) override
    {
        ++commands;
        std::vector<uint8_t> answer;
        if (!m_script.next(answer) || answer.size() < 2) answer = {0x6A, 0x82};
        const size_t n = answer.size() - 2;
        r = std::make_unique<scframework::iso7816::ResponseApduBuffer>(
            answer.data(), n, static_cast<uint16_t>((answer[n] << 8) | answer[n + 1]));
        return 0;
    }

private:
    AnswerScript& m_script;
};

}  // namespace fuzzscript
