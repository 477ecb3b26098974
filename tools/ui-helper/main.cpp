// tessel-ui-helper: answers the library's credential requests on the helper channel (the Unix-domain socket on
// Linux, the named pipe on Windows). It asks the user itself: on a terminal without echo (Linux) or with the
// credential dialog (Windows), and sends the answer back over the same connection.
//
//   tessel-ui-helper [--channel PATH] [--once] [--answer-stdin]
//
// --answer-stdin reads one answer line per request from standard input instead of asking (scripts, tests).
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "minidriver/credui/PinDialog.h"
#include "minidriver/sm/SmApduStackMgr.h"
#include "minidriver/ui/Localization.h"
#include "platform/Console.h"
#include "platform/UiHelperChannel.h"
#include "scframework/core/IntBuffer.h"

namespace {

using Secret = scframework::core::IntBuffer<uint8_t>;

bool readLine(FILE* in, Secret& value)
{
    value.clear();
    for (;;) {
        const int c = std::fgetc(in);
        if (c == EOF) return !value.empty();
        if (c == '\n') return true;
        if (c == '\r') continue;
        const uint8_t b = static_cast<uint8_t>(c);
        value.append(&b, 1);
    }
}

/// The request's texts as the terminal shows them: control characters of the sender become '?', so that a
/// request cannot move the cursor or rewrite the question.
std::string printable(const std::string& text)
{
    std::string out = text;
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    return out;
}

/// Asks on the controlling terminal with echo off; false when there is none or the user typed nothing.
bool askOnTerminal(const std::string& reader, const std::string& name, Secret& value)
{
    const scframework::platform::QuietTerminal terminal;
    if (!terminal.input()) return false;
    std::fprintf(terminal.output(), "Smart card in %s: enter the %s: ", printable(reader).c_str(),
                 printable(name).c_str());
    std::fflush(terminal.output());
    return readLine(terminal.input(), value) && !value.empty();
}

bool ask(const tessel::minidriver::CredentialRequest& request, bool fromStdin, Secret& value)
{
    const std::string reader = request.readerName();
    const std::string name = request.credentialName();
    if (fromStdin) return readLine(stdin, value) && !value.empty();
    if (!scframework::platform::systemShowsDialogs()) return askOnTerminal(reader, name, value);
    bool parseFailed = false;
    const tessel::minidriver::Localization texts = tessel::minidriver::loadActiveCatalogue("", parseFailed);
    const int language = 0;
    tessel::minidriver::PinDialog dialog(
        texts.getText("windows_security", language), texts.getText("smart_card", language),
        texts.getText("enter_shared_secret", language),
        texts.getText(request.bytes[769] == 1 ? "smartcard_pairing_request" : name, language));
    return dialog.show(value) == tessel::minidriver::PinDialog::OK && !value.empty();
}

}  // namespace

int main(int argc, char** argv)
{
    std::string channel = scframework::platform::defaultUiHelperEndpoint().channel;
    bool once = false, fromStdin = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--channel" && i + 1 < argc) {
            channel = argv[++i];
        } else if (arg == "--once") {
            once = true;
        } else if (arg == "--answer-stdin") {
            fromStdin = true;
        } else {
            std::cerr << "usage: tessel-ui-helper [--channel PATH] [--once] [--answer-stdin]\n";
            return 2;
        }
    }
    scframework::platform::UiHelperServer server;
    if (!server.listen(channel)) {
        std::cerr << "tessel-ui-helper: cannot serve " << channel << "\n";
        return 1;
    }
    std::cout << "ready" << std::endl;
    do {
        tessel::minidriver::CredentialRequest request;
        size_t length = 0;
        if (!server.accept(request.bytes.data(), request.bytes.size(), length)) continue;
        if (length != request.bytes.size() ||
            std::memcmp(request.bytes.data(), "CREDENTIAL_REQUEST", sizeof "CREDENTIAL_REQUEST") != 0) {
            server.reply(nullptr, 0);
            continue;
        }
        Secret value;
        const bool answered = ask(request, fromStdin, value);
        std::vector<uint8_t> reply = tessel::minidriver::buildHelperReply(!answered, value.data(), value.size());
        server.reply(reply.data(), reply.size());
        scframework::core::secureZero(reply.data(), reply.size());
    } while (!once);
    return 0;
}
