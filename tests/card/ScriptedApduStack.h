// A scripted APDU stack for byte-exact card tests: a list of (command, answer) steps, each with a comment.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "scframework/iso7816/ApduStack.h"
#include "tests/iso7816/StubApduStack.h"

namespace cardtest {

using scframework::iso7816::Bytes;

// Stands in for a card with a fixed list of exchanges. A test sets the steps with expect and runs
// the code under test; each transmit encodes the command, compares its hex with the next step and
// answers from that step. At the end done tells whether the whole list was used. One index serves
// as the position in the list and as the number of scripted commands sent.
inline std::string toHex(const unsigned char* p, size_t n)
{
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02X", p[i]);
        s += b;
    }
    return s;
}

// Spaces are dropped, so that test data can be grouped for reading. A single digit left at the end
// is ignored: "615" gives the one byte 61.
inline std::vector<unsigned char> fromHex(const std::string& text)
{
    std::vector<unsigned char> out;
    std::string digits;
    for (char c : text)
        if (c != ' ') digits += c;
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<unsigned char>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return out;
}

struct Step
{
    std::string command;   // hex of the whole command, Le included
    std::string response;  // hex of data and status word; empty with rc for a PC/SC failure
    std::string comment;
    LONG rc = 0;
};

class ScriptedApduStack : public isotest::StubApduStack
{
public:
    void expect(std::vector<Step> steps)
    {
        m_steps = std::move(steps);
        m_next = 0;
    }
    // Also true before any steps were set.
    bool done() const { return m_next == m_steps.size(); }
    size_t sent() const { return m_next; }
    // The test sets these two flags itself; disableSm and enableSm only count their calls and do
    // not change them.
    bool smSession = false;
    bool smMandatory = false;
    int disableCount = 0, enableCount = 0, reconnects = 0;

    Bytes getAtr() override { return Bytes(fromHex("3B8080010101")); }
    LONG reconnectCard(DWORD) override
    {
        ++reconnects;
        return 0;
    }
    bool isSmSessionOpen() override { return smSession; }
    void disableSm() override { ++disableCount; }
    void enableSm() override { ++enableCount; }
    bool isSmMandatory() override { return smMandatory; }

    LONG transmit(const scframework::iso7816::CommandApdu& command,
                  std::unique_ptr<scframework::iso7816::ResponseApdu>& response, bool) override
    {
        const Bytes bytes = scframework::iso7816::encodeCommand(command);
        const std::string sent = toHex(bytes.data(), bytes.size());
        // A command after the last step fails the test and returns an error, so that the list is
        // not read past its end.
        if (m_next >= m_steps.size()) {
            ADD_FAILURE() << "unexpected command " << sent;
            return static_cast<LONG>(0x80100001);
        }
        const Step& step = m_steps[m_next++];
        std::string want;
        for (char c : step.command)
            if (c != ' ') want += c;
        // A mismatch is recorded but the scripted answer is still given, so the flow runs on. The
        // index has already moved, so the steps in the message count from 1.
        EXPECT_EQ(want, sent) << "step " << m_next << " (" << step.comment << ")";
        if (step.rc != 0) return step.rc;
        const std::vector<unsigned char> r = fromHex(step.response);
        if (r.size() < 2) return 0;  // a success without an answer
        // The last two bytes are the status word, high byte first: "AABB9000" gives the data AA BB
        // and the word 0x9000.
        response = std::make_unique<scframework::iso7816::ResponseApduBuffer>(
            r.data(), r.size() - 2, static_cast<uint16_t>((r[r.size() - 2] << 8) | r.back()));
        return 0;
    }

private:
    std::vector<Step> m_steps;
    size_t m_next = 0;
};

}  // namespace cardtest
