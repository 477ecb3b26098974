// A test's connection to the first reader of an in-process PC/SC (the simulated or scripted card), as a smart-card
// provider makes it before CardAcquireContext: a context, a shared connection over T=0 or T=1, the card's ATR.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/pcsc/Pcsc.h"

namespace tessel::test {

struct ReaderConnection
{
    SCARDCONTEXT context = 0;
    SCARDHANDLE card = 0;
    DWORD atrLength = 0;
};

/// Connects to the first reader of `pcsc` and reads the card's ATR into `atr` (of `atrCapacity` bytes).
inline ::testing::AssertionResult connectFirstReader(scframework::platform::Pcsc& pcsc, BYTE* atr, DWORD atrCapacity,
                                                     ReaderConnection& out)
{
    if (pcsc.establishContext(SCARD_SCOPE_USER, &out.context) != 0)
        return ::testing::AssertionFailure() << "no context";
    std::vector<std::wstring> readers;
    if (pcsc.listReaders(out.context, readers) != 0 || readers.empty())
        return ::testing::AssertionFailure() << "no reader";
    DWORD protocol = 0;
    if (pcsc.connect(out.context, readers.front(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &out.card,
                     &protocol) != 0)
        return ::testing::AssertionFailure() << "no connection to the card";
    DWORD state = 0;
    out.atrLength = atrCapacity;
    if (pcsc.status(out.card, nullptr, nullptr, &state, &protocol, atr, &out.atrLength) != 0)
        return ::testing::AssertionFailure() << "no status of the card";
    return ::testing::AssertionSuccess();
}

}  // namespace tessel::test
