// Throughput of the transport on the simulated card through real PC/SC: the full stack (reader, aggregation,
// chaining, logging at level 0) against bare SCardTransmit, in one run. Prints figures; checks nothing.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "../pcsc/SimulatorProcess.h"
#include "scframework/core/Logger.h"
#include "scframework/iso7816/ApduLoggingLayer.h"
#include "scframework/iso7816/CommandApdus.h"
#include "scframework/iso7816/SCardReader.h"

using namespace scframework::iso7816;
using scframework::platform::pcsc;
using Clock = std::chrono::steady_clock;

// Sends one 16-byte READ BINARY over two paths to the same simulated card, through the layered
// stack and straight through the PC/SC wrapper, and compares the mean times. The stack is built
// from the inside out: reader, logging, aggregation, chaining, each handed the address of the one
// before, so their declaration order also makes the outer layers go first on destruction. Both
// paths use one card handle and one earlier file selection. A failed exchange is counted while the
// run goes on, and turns the exit code to 1.
int main(int argc, char** argv)
{
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 2000;
    pcsctest::SimulatorProcess sim(pcsctest::scenario("basic-t1.json"));
    if (!pcsctest::waitForCard(true)) {
        std::fprintf(stderr, "transport_bench: no simulated card in %s\n", "Virtual PCD 00 00");
        return 1;
    }
    SCARDCONTEXT context = 0;
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    if (pcsc().establishContext(SCARD_SCOPE_USER, &context) != 0 ||
        pcsc().connect(context, pcsctest::kReader, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card,
                       &protocol) != 0) {
        std::fprintf(stderr, "transport_bench: cannot connect\n");
        return 1;
    }
    scframework::core::Logger logger(L"/tmp", 0);
    SCardReader reader(context, card, &logger, 1, true);
    tessel::minidriver::ApduLoggingLayer logging(&reader, &logger);
    ResponseAggregationLayer aggregation(&logging);
    CommandChainingLayer chaining(&aggregation, 220, true);

    std::unique_ptr<ResponseApdu> response;
    SelectByFidCApdu select(0, 0, 0x0C, 0x2F00);
    // The selection lasts on the card, so the later reads, layered or bare, all start at offset 0
    // of this file without selecting again.
    chaining.transmit(select, response, true);
    const ReadBinaryCApdu read(false, Sfi(0), 0, 16);

    // Gives the mean time of one call in microseconds: 2000 rounds that take one second in total
    // give 500. The 50 warm-up calls are left out of the time, but their failures are counted.
    auto measure = [&](auto&& once) {
        for (int i = 0; i < 50; ++i) once();  // warm up
        const auto begin = Clock::now();
        for (int i = 0; i < rounds; ++i) once();
        return std::chrono::duration<double, std::micro>(Clock::now() - begin).count() / rounds;
    };
    int failures = 0;
    const double stackUs = measure([&] {
        if (chaining.transmit(read, response, true) != 0 || response->getSw() != 0x9000) ++failures;
    });
    const BYTE raw[5] = {0x00, 0xB0, 0x00, 0x00, 0x10};
    const double bareUs = measure([&] {
        BYTE buffer[258];
        // The length goes in as the buffer's size and comes back as the number of bytes received,
        // so it is set anew for each call.
        DWORD length = sizeof(buffer);
        // A full answer is 16 data bytes and 2 status bytes, hence 18; an answer with a bare error
        // status would have length 2 and count as a failure.
        if (pcsc().transmit(card, protocol, raw, sizeof(raw), buffer, &length) != 0 || length != 18) ++failures;
    });
    std::printf("transport_bench: %d READ BINARY of 16 bytes each way, protocol T=%d, simulated card over vpcd\n",
                rounds, protocol == SCARD_PROTOCOL_T1 ? 1 : 0);
    std::printf("  full stack (chaining, aggregation, logging level 0, reader): %8.0f APDU/s %8.1f us/APDU\n",
                1e6 / stackUs, stackUs);
    std::printf("  bare SCardTransmit:                                          %8.0f APDU/s %8.1f us/APDU\n",
                1e6 / bareUs, bareUs);
    std::printf("  ratio full stack / bare: %.2f (failures: %d)\n", stackUs / bareUs, failures);
    pcsc().disconnect(card, SCARD_LEAVE_CARD);
    pcsc().releaseContext(context);
    return failures == 0 ? 0 : 1;
}
