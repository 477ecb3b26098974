// The on-card file-system description, KSP data values and domain parameters. Explicit curve
// parameters come from the openssl command line (ecparam -param_enc explicit).
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include "authenticationframework.h"
#include "scframework/core/StringUtils.h"
#include "scframework/pkcs15map/DomainParameters.h"
#include "scframework/pkcs15map/FileSystemValues.h"

using namespace scframework;
using namespace scframework::pkcs15map;
using core::hexToBytes;
using crypto::BigInteger;
using datamodel::AccessCondition;

namespace {

// Runs the mapping's encoders and decoders against each other and against hand-written DER,
// checking that malformed input is refused and that access conditions never come back looser.
// File-system tests build a directory tree or raw bytes, decode into a DirectoryEntry and compare
// conditions built by fileConditions, which puts the read condition in the first and last slot and
// the update condition in the two between. Curve tests get their input from a child process and a
// temporary file, and are skipped when that yields nothing. The remaining tests depend on no
// outside tool.
datamodel::FileAccessConditions fileConditions(std::uint8_t read, std::uint8_t update)
{
    return {AccessCondition(read, 0), AccessCondition(update, 0), AccessCondition(update, 0), AccessCondition(read, 0)};
}

TEST(FileSystem, WrittenAndReadBack)
{
    // The condition pairs used here, 00/02, 06/06 and FF/02, are ones the description can hold
    // exactly, so equality after the round trip is a fair demand. A pair such as 02/06 would come
    // back as 06/06.
    datamodel::DirectoryEntry root;
    root.addFile(datamodel::FileEntry("a", 0x0101, 0, fileConditions(0x00, 2), fileConditions(0x00, 2)));
    datamodel::FileEntry big("b", 0x0102, 0, fileConditions(6, 6), fileConditions(6, 6));
    big.fileMaxSize = 70000;  // more than 16 bits
    root.addFile(big);
    datamodel::DirectoryEntry dir("d", 0x0200, datamodel::DirectoryAccessConditions::all(AccessCondition(2, 0)),
                                  datamodel::DirectoryAccessConditions::all(AccessCondition(2, 0)));
    dir.addFile(datamodel::FileEntry("c", 0x50, 0, fileConditions(0xFF, 2), fileConditions(0xFF, 2)));
    root.addDirectory(dir);
    const Bytes der = encodeFileSystem(root);
    datamodel::DirectoryEntry back;
    // ASSERT rather than EXPECT, because the lookups with at() below throw when an entry is
    // missing.
    ASSERT_TRUE(decodeFileSystem(der, back));
    ASSERT_EQ(back.files.size(), 2u);
    EXPECT_EQ(back.files.at("a").contactAccessCondition, fileConditions(0x00, 2));
    EXPECT_EQ(back.files.at("a").contactlessAccessCondition, fileConditions(0x00, 2));
    EXPECT_EQ(back.files.at("b").contactAccessCondition, fileConditions(6, 6));
    EXPECT_EQ(back.files.at("b").fileMaxSize, 70000u);
    ASSERT_EQ(back.dirs.size(), 1u);
    EXPECT_EQ(back.dirs.at("d").dirId, 0x0200);
    EXPECT_EQ(back.dirs.at("d").contactAccessCondition.createEF._acByte, 2);
    EXPECT_EQ(back.dirs.at("d").files.at("c").contactAccessCondition, fileConditions(0xFF, 2));
    EXPECT_EQ(back.dirs.at("d").files.at("c").fileId, 0x50);
}

// Pairs the description cannot hold never come back with more granted than they had.
TEST(FileSystem, UnrepresentablePairsBecomeMoreRestrictive)
{
    // Each row gives the read condition, the update condition and the value written for them.
    // Where no value fits exactly, the stricter neighbour is taken: 02/06 has no value of its own,
    // so it becomes 6, which takes reading away from the user instead of giving updating to them.
    const struct
    {
        std::uint8_t read, update;
        int value;
    } cases[] = {
        {0x00, 0x02, 1}, {0xFF, 0x02, 2}, {0x00, 0x06, 3}, {0x02, 0x02, 5},
        {0x06, 0x06, 6}, {0x00, 0x00, 0}, {0x02, 0x06, 6},  // user read, admin update: both by the administrator
        {0xFF, 0x06, 6},  // nothing holds "never" with the administrator: the administrator alone
        {0x00, 0xFF, 6},  // an update nobody may do is not written as free
        {0x02, 0x00, 5},  // user read, free update: both by the user
        {0x33, 0x02, 2},  // an unknown read condition counts as "never"
    };
    for (const auto& c : cases) {
        // The trace shows decimal numbers, so a failure in the row FF/02 is reported as 255/2.
        SCOPED_TRACE(std::to_string(c.read) + "/" + std::to_string(c.update));
        EXPECT_EQ(static_cast<int>(fileAccessConditionValue(c.read, c.update)), c.value);
    }
    // A value the description does not define reads as "never", not as free.
    const Bytes unknown = hexToBytes(
        "3014"
        "3012"
        "3010"
        "0C0161"
        "04020101"
        "0A0109"
        "030100"
        "020100");
    datamodel::DirectoryEntry root;
    // The ENUMERATED 0A0109 carries 9, which is well-formed DER. Decoding therefore still
    // succeeds, and the caution shows in the conditions: both read and update become FF.
    ASSERT_TRUE(decodeFileSystem(unknown, root));
    EXPECT_EQ(root.files.at("a").contactAccessCondition, fileConditions(0xFF, 0xFF));
}

TEST(FileSystem, PartlyReadableDescriptionsAreReported)
{
    datamodel::DirectoryEntry root;
    // An empty OCTET STRING stands where the outer SEQUENCE is expected, so nothing is read and
    // the target stays empty.
    EXPECT_FALSE(decodeFileSystem(hexToBytes("0400"), root));
    EXPECT_TRUE(root.files.empty());
    // The second file's size has nine octets.
    const Bytes der = hexToBytes(
        "302E"
        "302C"
        "3010"
        "0C0161"
        "04020101"
        "0A0101"
        "030100"
        "020100"
        "3018"
        "0C0162"
        "04020102"
        "0A0101"
        "030100"
        "0209010000000000000000");
    // The nine octets 01 00..00 make 2^64, one more than 64 bits can hold. A fresh target makes
    // the count below come from this decode alone.
    datamodel::DirectoryEntry partial;
    EXPECT_FALSE(decodeFileSystem(der, partial));
    // Failure does not roll back: file "a", read before the bad size, stays in the target. A
    // caller must go by the return value, since a filled directory may still be incomplete.
    EXPECT_EQ(partial.files.size(), 1u);
}

TEST(KspDataValue, WrapAndUnwrap)
{
    // The wrapper is a SEQUENCE around one OCTET STRING. Input without the SEQUENCE comes back
    // unchanged, even a bare OCTET STRING such as 04020102, whose header is then part of the
    // value.
    const struct
    {
        const char* in;
        const char* out;
    } cases[] = {{"3004040201"
                  "02",
                  "0102"},
                 {"04020102", "04020102"},
                 {"0102", "0102"},
                 {"30020400", ""}};
    for (const auto& c : cases) EXPECT_EQ(core::vectorToHex(decodeKspDataValue(hexToBytes(c.in))), c.out) << c.in;
    // An empty value is still written with its wrapper, four bytes in all, and must decode to
    // empty again rather than to those four bytes.
    EXPECT_EQ(core::vectorToHex(encodeKspDataValue({})), "30020400");
    EXPECT_TRUE(decodeKspDataValue(encodeKspDataValue({})).empty());
    EXPECT_EQ(decodeKspDataValue(encodeKspDataValue({1, 2, 3})), (Bytes{1, 2, 3}));
}

// Returns the DER that the command wrote, or an empty result when the command fails, which the
// caller takes as the signal to skip its test.
Bytes opensslExplicitParameters(const char* curve)
{
    const std::string file = testing::TempDir() + "/params.der";
    const std::string command = std::string("openssl ecparam -name ") + curve +
                                " -param_enc explicit -outform DER -out " + file + " 2>/dev/null";
    if (std::system(command.c_str()) != 0) return {};
    std::ifstream in(file, std::ios::binary);
    // The extra parentheses around the first iterator are needed: without them the line would
    // declare a function instead of a variable.
    Bytes der((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::remove(file.c_str());
    return der;
}

TEST(DomainParameters, ExplicitCurvesFromOpenssl)
{
    const Bytes der = opensslExplicitParameters("brainpoolP256r1");
    if (der.empty()) GTEST_SKIP() << "no openssl command";
    const crypto::ECParameter parameters = decodeEcParameters(der);
    EXPECT_EQ(parameters.curve.fieldLength, 32u);
    EXPECT_EQ(parameters.h, 1);
    // The explicit numbers carry no curve name, so the curve is recognised by comparing its
    // parameters with the known ones.
    const auto named = crypto::findNamedCurve(parameters);
    ASSERT_TRUE(named.has_value());
    EXPECT_EQ(named->bits, 256);
    // This is the OID of a named curve. Its tag 06 is not the SEQUENCE of explicit parameters, so
    // it is refused by tag and not looked up.
    EXPECT_THROW(decodeEcParameters(hexToBytes("06082A8648CE3D030107")), SNACC::InvalidTagException);

    // The generator must lie on the curve and be uncompressed.
    Bytes offCurve = der;
    // The generator's x coordinate serves as a search pattern to find where the point lies in the
    // DER.
    const Bytes g = BigInteger::toBytes(parameters.G.x);
    for (std::size_t i = 0; i + g.size() <= offCurve.size(); ++i)
        if (std::equal(g.begin(), g.end(), offCurve.begin() + static_cast<long>(i))) {
            // One flipped bit in x, with y untouched, moves the point off the curve while all tags
            // and lengths stay valid, so the refusal comes from the point check and not from
            // parsing. Had the search found nothing, the unchanged bytes would decode and the
            // expectation below would fail.
            offCurve[i + 5] ^= 0x01;
            break;
        }
    EXPECT_THROW(decodeEcParameters(offCurve), std::invalid_argument);
}

TEST(DomainParameters, PointsAndIntegers)
{
    // After the prefix 04 the rest is split into equal halves: 01 is x and 02 is y.
    EXPECT_EQ(decodeEcPoint(core::IntBuffer<unsigned char>(hexToBytes("040102"))),
              crypto::ECPoint(crypto::BigInteger(1), crypto::BigInteger(2)));
    // In order: one coordinate byte, three coordinate bytes, neither of which can be halved, a
    // prefix other than 04, and no bytes at all.
    for (const char* bad : {"0401", "04010203", "020102", ""})
        EXPECT_THROW(decodeEcPoint(core::IntBuffer<unsigned char>(hexToBytes(bad))), std::invalid_argument) << bad;
    // The input is two's complement, while integerToBytes gives the magnitude without a sign, so
    // the sign is checked separately. FF00 is FF00 - 10000 = -100 in hex, hence magnitude 0100.
    // Empty input is zero, and zero is written as no bytes.
    const struct
    {
        const char* bytes;
        const char* magnitude;
        bool negative;
    } cases[] = {
        {"00FF", "FF", false}, {"FF", "01", true}, {"80", "80", true}, {"FF00", "0100", true}, {"", "", false}};
    for (const auto& c : cases) {
        const Bytes b = hexToBytes(c.bytes);
        const auto value = decodeSignedInteger(b.data(), static_cast<int>(b.size()));
        EXPECT_EQ(value.isNegative(), c.negative) << c.bytes;
        EXPECT_EQ(core::vectorToHex(integerToBytes(value)), c.magnitude) << c.bytes;
    }
}

TEST(DomainParameters, DhGroupsMustBeKnown)
{
    const crypto::DHParameter& known = crypto::dh2048_256();
    asn1::DHParameter parameters;
    const Bytes p = BigInteger::toBytes(known.p), g = BigInteger::toBytes(known.g);
    // INTEGER content is signed, so the leading 00 keeps a prime whose first byte is 80 or above
    // from being read as negative.
    Bytes pContent{0x00};
    pContent.insert(pContent.end(), p.begin(), p.end());
    parameters.prime.Set(reinterpret_cast<const char*>(pContent.data()), pContent.size());
    parameters.base.Set(reinterpret_cast<const char*>(g.data()), g.size());
    const crypto::DHParameter read = toDhParameter(parameters);
    // The ASN.1 structure is given just a prime and a base. The q must therefore come from the
    // known group that matches them.
    EXPECT_EQ(read.q, known.q);
    // The prime still belongs to a known group, so this shows that a matching prime is not enough:
    // the base must match too.
    parameters.base.Set("\x05", 1);
    EXPECT_THROW(toDhParameter(parameters), std::invalid_argument);
    parameters.base.Set("\xFE", 1);  // negative
    EXPECT_THROW(toDhParameter(parameters), std::invalid_argument);
}

}  // namespace
