// The card-service boundary: what the crypto and ASN.1 layers throw beneath an operation comes back as that
// operation's service code, and no exception crosses the interface.

// The ASN.1 runtime's headers before any Windows header: windows.h defines WIN32, which turns the runtime's
// declarations into DLL imports of a runtime that is linked statically.
#include "asn-incl.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <stdexcept>

#include "ScriptedApduStack.h"
#include "scframework/card/CardService.h"
#include "scframework/card/ServiceGuard.h"
#include "scframework/framework-crypto/BigInteger.h"
#include "scframework/framework-crypto/Cipher.h"

using namespace scframework::card;
using cardtest::ScriptedApduStack;

namespace {

/// A service whose card-specific parts use the layers the way derived services do, on card answers that make
/// them throw.
class LayeredService : public CardService
{
public:
    explicit LayeredService(scframework::iso7816::ApduStack* stack)
        : CardService(stack, scframework::iso7816::Aid(), scframework::iso7816::Aid(), 0)
    {
    }

protected:
    // The card's public key is DER that the ASN.1 runtime decodes; these bytes are not an INTEGER.
    uint32_t readEcPublicKey(uint8_t, ByteVector& out) override
    {
        const unsigned char bytes[] = {0x04, 0x85, 0xFF, 0xFF, 0xFF, 0xFF, 0x01};
        SNACC::AsnBuf in(reinterpret_cast<const char*>(bytes), sizeof bytes);
        SNACC::AsnLen used = 0;
        SNACC::AsnInt value;
        value.BDec(in, used);
        out.assign(bytes, bytes + sizeof bytes);
        return service_code::kSuccess;
    }
    // A symmetric answer decrypted with the crypto layer; the card gave an IV shorter than AES's.
    uint32_t decryptSymmetric(uint8_t, uint32_t, const ByteVector& parameter, const ByteVector&, ByteVector&) override
    {
        const scframework::core::IntBuffer<uint8_t> keyBytes(16);
        auto key = scframework::crypto::createCipherKey(scframework::crypto::CIPHER_AES_128,
                                                        scframework::crypto::MODE_CBC, keyBytes);
        key->setIvBytes(parameter.data(), parameter.size());
        key->decryptInit();
        return service_code::kSuccess;
    }
    // An RSA step done in software against a modulus the card reported as zero.
    uint32_t decryptRsa(uint8_t, uint32_t, const ByteVector& input, ByteVector&) override
    {
        using scframework::crypto::BigInteger;
        const BigInteger base = BigInteger::fromBytes(input.data(), input.size());
        BigInteger::modPow(base, BigInteger::fromBytes(nullptr, 0), BigInteger::fromBytes(nullptr, 0));
        return service_code::kSuccess;
    }
};

}  // namespace

TEST(ServiceBoundary, LayerExceptionsBecomeServiceCodes)
{
    ScriptedApduStack stack;
    LayeredService service(&stack);
    struct Case
    {
        const char* name;
        std::function<uint32_t()> run;
        uint32_t code;
    };
    ByteVector out;
    const Case cases[] = {
        {"ASN.1 decoding of a public key",
         [&] { return service.readPublicKey(scframework::datamodel::ObjectPath(0x0081), true, out); },
         service_code::kGenericFailure},
        {"cipher refusing a short IV",
         [&] { return service.decrypt(0x01, 0x1082 /* CKM_AES_CBC */, ByteVector(16), out, ByteVector(3)); },
         service_code::kGenericFailure},
        {"big-integer arithmetic on a zero modulus",
         [&] { return service.decrypt(0x01, 1 /* CKM_RSA_PKCS */, ByteVector(8, 1), out, ByteVector()); },
         service_code::kInvalidParameter},
        {"a random request larger than memory",
         [&] { return service.generateRandom(out, std::numeric_limits<size_t>::max()); },
         service_code::kInvalidParameter},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t code = 0;
        EXPECT_NO_THROW(code = c.run());
        EXPECT_EQ(code, c.code);
    }
    EXPECT_TRUE(stack.done()) << "no card command was expected";
}

TEST(ServiceBoundary, OneSwitchForEveryKind)
{
    EXPECT_EQ(boundaryFailureCode(BoundaryFailure::InvalidArgument), service_code::kInvalidParameter);
    for (auto kind :
         {BoundaryFailure::OutOfMemory, BoundaryFailure::Asn1, BoundaryFailure::Crypto, BoundaryFailure::Other})
        EXPECT_EQ(boundaryFailureCode(kind), service_code::kGenericFailure);
    EXPECT_EQ(guardService("test", []() -> uint32_t { throw std::bad_alloc(); }), service_code::kGenericFailure);
    EXPECT_EQ(guardService("test", []() -> uint32_t { throw SNACC::InvalidTagException("t", 1, "f", 2, "g"); }),
              service_code::kGenericFailure);
    EXPECT_EQ(guardService("test", []() -> uint32_t { throw 42; }), service_code::kGenericFailure);
    EXPECT_EQ(guardService("test", []() -> uint32_t { return 7; }), 7u);
}
