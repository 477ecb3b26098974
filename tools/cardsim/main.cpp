// tessel-cardsim: the simulated card, connected to vsmartcard-vpcd's virtual reader.
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tools/cardsim/Scenario.h"
#include "tools/cardsim/VpcdClient.h"

namespace {
// Raised by SIGTERM or SIGINT and not cleared again in this program. The serving loops wake at
// short intervals to look at it, so a handler has nothing to do but set it.
std::atomic<bool> g_stop{false};
// Works as a one-shot: the loop that waits for it clears it with exchange(false), so each later
// hold or removal needs a signal of its own.
std::atomic<bool> g_putBack{false};
void onSignal(int)
{
    g_stop = true;
}
void onPutBack(int)
{
    g_putBack = true;
}

void usage()
{
    std::fprintf(stderr,
                 "usage: tessel-cardsim [--scenario FILE] [--host ADDRESS] [--port N] [--listen] [--print-atr]\n"
                 "  Inserts the simulated card into vpcd's reader (default 127.0.0.1:35963, \"Virtual PCD 00 00\")\n"
                 "  and serves it until vpcd disconnects or the process gets SIGTERM / SIGINT. A card that the fault\n"
                 "  file took out (status word PULL) comes back, its files kept, on SIGUSR1; a command it holds\n"
                 "  (HOLD) is answered, not performed, on SIGUSR1.\n"
                 "  --listen: waits on 127.0.0.1 for readers instead (the test winscard.dll under Wine; default\n"
                 "  port 35973, 0 for a free one), prints \"listening on 127.0.0.1:PORT\" and serves one reader\n"
                 "  after the other until SIGTERM / SIGINT; a reader that comes while another holds the card takes\n"
                 "  it over.\n");
}
}  // namespace

int main(int argc, char** argv)
{
    tessel::cardsim::SimCard card;
    tessel::cardsim::VpcdOptions options;
    bool printAtr = false;
    bool listen = false;
    bool portGiven = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Moves i past the value, so that the loop does not read it as an option; null when the
        // command line ends first.
        auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        if (arg == "--scenario") {
            const char* path = next();
            std::string error;
            // Loaded at once into the one card, so a bad scenario ends the program before any
            // socket is opened.
            if (!path || !tessel::cardsim::loadScenarioFile(path, card, error)) {
                std::fprintf(stderr, "tessel-cardsim: %s\n", path ? error.c_str() : "--scenario needs a file");
                return 2;
            }
        } else if (arg == "--host") {
            const char* host = next();
            if (!host) return usage(), 2;
            options.host = host;
        } else if (arg == "--port") {
            const char* port = next();
            char* end = nullptr;
            const long value = port ? std::strtol(port, &end, 10) : 0;
            // Trailing text such as "80x" leaves end on the "x" and is refused. 0 passes here
            // because it has a meaning with --listen.
            if (!port || *end != '\0' || value < 0 || value > 65535) return usage(), 2;
            options.port = static_cast<int>(value);
            portGiven = true;
        } else if (arg == "--listen") {
            listen = true;
        } else if (arg == "--print-atr") {
            printAtr = true;
        } else {
            usage();
            return 2;
        }
    }
    // Handled after the whole loop, so the scenario counts wherever it stands on the command line.
    if (printAtr) {
        for (uint8_t b : card.atr()) std::printf("%02X", b);
        std::printf("\n");
        return 0;
    }
    std::signal(SIGTERM, onSignal);
    std::signal(SIGINT, onSignal);
    std::signal(SIGUSR1, onPutBack);
    options.putBack = &g_putBack;
    std::string error;
    int rc = 0;
    if (listen) {
        // The preset in options belongs to the client. The separate flag keeps an explicit --port
        // 35963 from being taken for that preset.
        if (!portGiven) options.port = 35973;
        rc = tessel::cardsim::runVpcdServer(
            card, options, g_stop,
            [](int port) {
                std::printf("listening on 127.0.0.1:%d\n", port);
                // Standard output is fully buffered when it goes to a pipe; without the flush a
                // waiting program would not see the port.
                std::fflush(stdout);
            },
            error);
    } else {
        // A client cannot connect to port 0; only a listener can ask for a free one.
        if (options.port == 0) return usage(), 2;
        rc = tessel::cardsim::runVpcdClient(card, options, g_stop, error);
    }
    if (rc != 0) std::fprintf(stderr, "tessel-cardsim: %s\n", error.c_str());
    return rc;
}
