// A scripted bottom layer for the stack-layer tests: (command, response) pairs with a comment each.
#pragma once

#include <string>
#include <vector>

#include "TestHex.h"
#include "scframework/iso7816/ApduStack.h"
#include "tests/iso7816/StubApduStack.h"

// Plays back a scripted exchange beneath the layer under test. The expect() calls queue steps in
// order, and transmit() encodes the command it receives, compares its hex with the next step and
// answers from that step. A mismatch or a surplus command is recorded in failures and answered
// with an error code, so the caller has to read the list afterwards. Steps left over appear only
// through done().
class ScriptedStack : public isotest::StubApduStack
{
public:
    struct Step
    {
        std::string command;  // encoded command, hex
        std::string response;
        LONG result;
        std::string comment;
    };
    std::vector<Step> script;
    size_t next = 0;
    std::vector<std::string> failures;
    std::vector<bool> heldFlags;
    int begins = 0, ends = 0;

    // Both texts are normalised, so spacing and letter case in a script do not matter. With a
    // nonzero result the response is never decoded and may be empty.
    void expect(const std::string& command, const std::string& response, const std::string& comment, LONG result = 0)
    {
        script.push_back({testhex::norm(command), testhex::norm(response), result, comment});
    }
    bool done() const { return failures.empty() && next == script.size(); }

    LONG beginTransaction() override
    {
        ++begins;
        return 0;
    }
    LONG endTransaction() override
    {
        ++ends;
        return 0;
    }
    bool isSmSessionOpen() override { return true; }  // a layer above must not ask down here

    LONG transmit(const scframework::iso7816::CommandApdu& command,
                  std::unique_ptr<scframework::iso7816::ResponseApdu>& response, bool held) override
    {
        heldFlags.push_back(held);
        const std::string sent = testhex::hex(scframework::iso7816::encodeCommand(command));
        if (next >= script.size()) {
            failures.push_back("unscripted " + sent);
            return 0x80100016;
        }
        // The step is consumed even when the comparison fails, which is why the message counts
        // back by one.
        const Step& s = script[next++];
        if (s.command != sent) {
            failures.push_back("step " + std::to_string(next - 1) + " (" + s.comment + "): expected " + s.command +
                               " sent " + sent);
            return 0x80100016;
        }
        lastSensitiveCommand = command.isCommandDataSensitive();
        // This return must precede the decoding below, because an empty response has no status
        // word to index.
        if (s.result != 0) return s.result;
        const auto b = testhex::bytes(s.response);
        // The last two bytes are the status word: AABB6110 gives the data AABB and 0x6110.
        const uint16_t sw = static_cast<uint16_t>((b[b.size() - 2] << 8) | b[b.size() - 1]);
        response = std::make_unique<scframework::iso7816::ResponseApduBuffer>(b.data(), b.size() - 2, sw,
                                                                              command.isResponseDataSensitive());
        return 0;
    }
    bool lastSensitiveCommand = false;
};
