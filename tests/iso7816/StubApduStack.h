// The parts of an APDU stack that test stacks do not care about: no transaction, no handles, T=1, no ATR, every
// reconnection succeeding, a contact reader. A test stack derives from it and writes transmit() (and overrides
// what its test looks at).
#pragma once

#include <string>

#include "scframework/iso7816/ApduStack.h"

namespace isotest {

class StubApduStack : public scframework::iso7816::ApduStack
{
public:
    /// What getProtocol() answers: 2 is T=1, 1 is T=0.
    DWORD protocol = 2;

    LONG beginTransaction() override { return 0; }
    LONG endTransaction() override { return 0; }
    SCARDCONTEXT getContext() override { return 0; }
    SCARDHANDLE getCardHandle() override { return 0; }
    void setHandles(SCARDCONTEXT, SCARDHANDLE) override {}
    DWORD getProtocol(bool) override { return protocol; }
    DWORD getProtocol() override { return protocol; }
    LONG getActiveStatus() override { return 0; }
    scframework::iso7816::Bytes getAtr() override { return {}; }
    LONG reconnect(DWORD&, DWORD) override { return 0; }
    LONG reconnect2(DWORD&, DWORD, DWORD, DWORD, bool) override { return 0; }
    LONG reconnectCard(DWORD) override { return 0; }
    bool isContactless() override { return false; }
    std::string getReaderDeviceInstanceId() override { return {}; }
    std::string getReaderSerialNumber() override { return {}; }
};

}  // namespace isotest
