// Fuzz target: the card data the secure-messaging code decodes: EF.CardAccess (SecurityInfos), protected
// responses, and the answers of the PACE steps. The first byte picks the decoder.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "scframework/framework-crypto/ECKey.h"
#include "scframework/framework-crypto/Mac.h"
#include "scframework/sm/Pace.h"
#include "scframework/sm/PaceMapping.h"
#include "scframework/sm/SmEncapsulationLayer.h"
#include "tests/iso7816/StubApduStack.h"

using namespace scframework;

namespace {

/// Answers every command with the same bytes (the last two as the status word).
class EchoStack : public isotest::StubApduStack
{
public:
    explicit EchoStack(std::vector<unsigned char> answer) : m_answer(std::move(answer)) {}
    LONG transmit(const iso7816::CommandApdu&, std::unique_ptr<iso7816::ResponseApdu>& r, bool) override
    {
        // Fewer than two bytes hold no status word, and size() - 2 would wrap round as an unsigned
        // number, so such inputs are answered with 6F00 and no data. Exactly two bytes pass: 90 00
        // gives an empty body with status 9000.
        if (m_answer.size() < 2) {
            r = std::make_unique<iso7816::ResponseApduBuffer>(iso7816::Bytes(), 0x6F00);
            return 0;
        }
        const size_t n = m_answer.size() - 2;
        r = std::make_unique<iso7816::ResponseApduBuffer>(m_answer.data(), n,
                                                          static_cast<uint16_t>(m_answer[n] << 8 | m_answer[n + 1]));
        return 0;
    }

private:
    std::vector<unsigned char> m_answer;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    // The selector byte is not part of the card data. An input of one byte leaves this vector
    // empty, which the decoders must take as well.
    const std::vector<uint8_t> input(data + 1, data + size);
    switch (data[0] % 4) {
        case 0:
            try {
                (void)pace::parseSecurityInfos(input);
            } catch (...) {
                // Integers beyond 32 bits are reported by exception; the PACE stack catches them.
            }
            break;
        // Only case 0 catches exceptions. One that leaves the decoders below ends the process, and
        // the fuzzer reports it as a finding.
        case 1: {
            EchoStack card(input);
            pace::PaceEncapsulationLayer layer(&card);
            // The keys are constants, so they add no variation between two runs of the same input.
            auto key = crypto::createCipherKey(crypto::CIPHER_AES_128, crypto::MODE_CBC, 0,
                                               core::IntBuffer<uint8_t>(std::vector<uint8_t>(16, 1)));
            layer.startSession();
            layer.setSessionKeys(
                std::make_unique<crypto::SymmetricCipher>(std::move(key)),
                crypto::createMac(crypto::MAC_AES128_CMAC, core::IntBuffer<uint8_t>(std::vector<uint8_t>(16, 2))));
            std::unique_ptr<iso7816::ResponseApdu> r;
            layer.transmit(iso7816::CommandApduBuffer(0x00, 0xB0, 0, 0, iso7816::Bytes(), 256), r, false);
            break;
        }
        // Remainders 2 and 3 share this branch: a first byte of 0x06 gives 2 and runs ECDH with
        // parameter 13, 0x07 gives 3 and runs DH with parameter 0. Every step gets the same answer
        // from the one EchoStack.
        default: {
            EchoStack card(input);
            pace::PACE p(&card);
            pace::PaceProtocolInfo info;
            info.oid = data[0] % 4 == 2 ? "0.4.0.127.0.7.2.2.4.2.2" : "0.4.0.127.0.7.2.2.4.1.2";
            info.version = 2;
            info.parameterId = data[0] % 4 == 2 ? 13 : 0;
            p.setProtocol(info);
            std::vector<uint8_t> out;
            // Results are ignored here so that a refused step does not keep the input from the
            // decoders of the later steps.
            p.mseSetAt(2, out);
            core::IntBuffer<uint8_t> mapping;
            p.performMapping(mapping);
            (void)p.readCardAccess({0xA0, 0x00});
            // The terminal's key pair comes from a mapping object of its own, so the key agreement
            // is reached even when performMapping rejected the input.
            auto mappingObject = pace::createMapping(info);
            core::IntBuffer<uint8_t> scratch;
            auto key = mappingObject->createMappingData(scratch);
            if (key) {
                std::vector<uint8_t> cardKey;
                (void)p.performKeyAgreement(*key, cardKey);
                auto mac =
                    crypto::createMac(crypto::MAC_AES128_CMAC, core::IntBuffer<uint8_t>(std::vector<uint8_t>(16, 3)));
                std::vector<uint8_t> token;
                // cardKey may still be empty here, as the key agreement's result is ignored. The
                // card's token is checked only when mutualAuthenticate reports success.
                if (p.mutualAuthenticate(*mac, cardKey, token)) (void)p.verifyCardToken(*mac, *key, token);
            }
            break;
        }
    }
    return 0;
}
