// RSA key SDOs written through the IAS-ECC card object: chunking of PUT DATA, the algorithm table, the order of the
// control and usage parameters, and the erasure after a failed key-pair preparation, over a scripted stack.
#include <gtest/gtest.h>

#include "scframework/ias/KeyObjectWriter.h"
#include "tests/card/ScriptedApduStack.h"

using namespace scframework::ias;
using cardtest::ScriptedApduStack;

namespace {

std::string repeat(const std::string& byteHex, size_t n)
{
    std::string s;
    for (size_t i = 0; i < n; ++i) s += byteHex;
    return s;
}

std::string hexOf(const Bytes& b)
{
    return cardtest::toHex(b.data(), b.size());
}

}  // namespace

TEST(KeyObjectWriter, Chunks)
{
    ScriptedApduStack stack;
    IasCard card(&stack);
    scframework::datamodel::CredentialMap credentials;
    KeySecurityAttributes attributes(credentials);
    KeyObjectWriter writer(&card, attributes, nullptr);

    stack.expect({{"00DB3FFF E7" + repeat("11", 231), "9000", "one unchained piece"}});
    EXPECT_EQ(0u, writer.putDataChunked(Bytes(std::vector<unsigned char>(231, 0x11))));
    stack.expect({{"10DB3FFF E7" + repeat("11", 231), "9000", "chained"}, {"00DB3FFF 01 11", "9000", "last byte"}});
    EXPECT_EQ(0u, writer.putDataChunked(Bytes(std::vector<unsigned char>(232, 0x11))));
    stack.expect({{"10DB3FFF E7" + repeat("11", 231), "9000", "chained"},
                  {"00DB3FFF E7" + repeat("11", 231), "9000", "the last full piece is unchained"}});
    EXPECT_EQ(0u, writer.putDataChunked(Bytes(std::vector<unsigned char>(462, 0x11))));
    stack.expect({{"10DB3FFF E7" + repeat("11", 231), "6982", "refused: the rest is not sent"}});
    EXPECT_EQ(scframework::card::service_code::kSecurityStatus,
              writer.putDataChunked(Bytes(std::vector<unsigned char>(462, 0x11))));
    stack.expect({});
    EXPECT_EQ(0u, writer.putDataChunked(Bytes()));
    EXPECT_TRUE(stack.done());

    EXPECT_EQ("FF140800", hexOf(algorithmReferenceFor(0x1044)));
    EXPECT_EQ("FF340200", hexOf(algorithmReferenceFor(0x80000002)));
    EXPECT_EQ("00", hexOf(algorithmReferenceFor(3)));
}

TEST(KeyObjectWriter, RsaKeyPairPreparation)
{
    ScriptedApduStack stack;
    IasCard card(&stack);
    scframework::datamodel::CredentialMap credentials;
    KeySecurityAttributes attributes(credentials);
    KeyObjectWriter writer(&card, attributes, nullptr);

    scframework::datamodel::RsaPublicKeyObject pub;
    pub.path.id = 0x83;
    pub.keySize = 2048;
    pub.publicExponent = {0x01, 0x00, 0x01};
    pub.addAllowedMechanisms({0x40});
    scframework::datamodel::RsaPrivateKeyObject priv;
    priv.path.id = 0x83;
    priv.keySize = 2048;
    priv.priv = false;

    // Public DOCP (size in bytes), algorithm and exponent, no modulus yet; private DOCP, then its algorithm (00:
    // the private key names no mechanism); the private part is refused, so both parts are erased.
    const std::string publicAttributes = "CBFF000000";
    stack.expect({
        {"00DB3FFF 1C 701ABFA00316A014 80020100 A10E8C05" + publicAttributes + "9C05" + publicAttributes, "9000",
         "public DOCP, size 256 bytes"},
        {"00DB3FFF 14 7012BFA0030E7F490B 8004FF140100 8203010001", "9000", "algorithm and exponent"},
        {"00DB3FFF 1D 701BBF900317A015 9E0100 80020100 A10C8C048B0000009C048B000000", "9000", "private DOCP"},
        {"00DB3FFF 0C 700ABF9003067F4803 800100", "6A80", "private algorithm refused"},
        {"00DB3FFF06 7004BFA00300", "9000", "erase public"},
        {"00DB3FFF06 7004BF900300", "9000", "erase private"},
    });
    EXPECT_NE(0u, writer.prepareRsaKeyPair(&priv, &pub));
    EXPECT_TRUE(stack.done()) << stack.sent();
    EXPECT_EQ(scframework::card::service_code::kNotSupported, writer.prepareRsaKeyPair(nullptr, &pub));
}
