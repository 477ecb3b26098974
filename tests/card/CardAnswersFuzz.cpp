// Fuzz target: card answers and data groups through the card object's readers and the MRZ and DG parsers.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "scframework/card/DataGroups.h"
#include "scframework/card/Iso7816Card.h"

namespace {

/// Answers every command with the same bytes (the last two as the status word).
class EchoStack : public scframework::iso7816::ApduStack
{
public:
    explicit EchoStack(std::vector<unsigned char> answer) : m_answer(std::move(answer)) {}
    LONG beginTransaction() override { return 0; }
    LONG endTransaction() override { return 0; }
    SCARDCONTEXT getContext() override { return 0; }
    SCARDHANDLE getCardHandle() override { return 0; }
    void setHandles(SCARDCONTEXT, SCARDHANDLE) override {}
    DWORD getProtocol(bool) override { return 2; }
    DWORD getProtocol() override { return 2; }
    LONG getActiveStatus() override { return 0; }
    scframework::iso7816::Bytes getAtr() override { return {}; }
    LONG reconnect(DWORD&, DWORD) override { return 0; }
    LONG reconnect2(DWORD&, DWORD, DWORD, DWORD, bool) override { return 0; }
    LONG reconnectCard(DWORD) override { return 0; }
    bool isContactless() override { return false; }
    std::string getReaderDeviceInstanceId() override { return {}; }
    std::string getReaderSerialNumber() override { return {}; }
    LONG transmit(const scframework::iso7816::CommandApdu&, std::unique_ptr<scframework::iso7816::ResponseApdu>& r,
                  bool) override
    {
        if (m_answer.size() < 2) return 0;
        const size_t n = m_answer.size() - 2;
        r = std::make_unique<scframework::iso7816::ResponseApduBuffer>(
            m_answer.data(), n, static_cast<uint16_t>((m_answer[n] << 8) | m_answer[n + 1]));
        return 0;
    }

private:
    std::vector<unsigned char> m_answer;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::vector<unsigned char> bytes(data, data + size);
    scframework::icao::parseDg1(bytes);
    scframework::icao::parseDg2(bytes);
    scframework::icao::parseDg3(bytes);
    scframework::icao::parseDg5(bytes);
    scframework::icao::parseDg7(bytes);
    scframework::icao::MrzData mrz;
    mrz.parse(std::string(bytes.begin(), bytes.end()));
    mrz.keySeedText();

    EchoStack stack(bytes);
    scframework::card::Iso7816Card card(&stack);
    scframework::card::ByteVector out;
    uint8_t tries = 0;
    uint32_t version = 0;
    card.readBinary(out, scframework::card::kUnknownLength);
    card.readFileByFid(0x0101, out, scframework::card::kUnknownLength);
    card.getCplcData(out);
    card.getData(0xDF64, out, false);
    card.getAppletVersion(version);
    card.getChallenge(out, 8);
    card.getReferenceDataStatus(0x81, 0, tries);
    card.computeDigitalSignatureEc(1, 0x1044, 0, {1, 2}, out);
    return 0;
}
