// The MRZ parser on the ICAO 9303 specimens (checked against the npm "mrz" package when it is installed),
// its layout rules and edge cases, and the DG1, DG5 and DG7 parsers.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "ScriptedApduStack.h"
#include "scframework/card/DataGroups.h"

using scframework::icao::MrzData;

namespace {

// Feeds zone text and card bytes to the parsers and compares the fields with known values. The
// specimens come from a text file, are put back into one zone text with a chosen line separator,
// and serve both the fixed table of expectations and the comparison with the node program. Row i
// of that table belongs to specimen i, so the order of the file matters. The data-group tests
// write their input as hex instead and need no file.
struct Specimen
{
    std::string name;
    std::vector<std::string> lines;
};

// A line is split at '|': the first part is the name, the rest are the zone lines, so "A|x|y"
// gives the name A with the lines x and y. Empty lines and lines starting with '#' are skipped. A
// file that does not open gives an empty list and no error, so a caller that needs specimens has
// to check the count.
std::vector<Specimen> loadSpecimens()
{
    const char* dir = std::getenv("TESSEL_CARD_DATA");
    // Without the variable the path is relative to the working directory, so the test must then be
    // started from the folder that holds tests/.
    std::ifstream in(std::string(dir ? dir : "tests/card/data") + "/icao9303-specimens.txt");
    std::vector<Specimen> out;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::stringstream ss(line);
        Specimen s;
        std::getline(ss, s.name, '|');
        std::string part;
        while (std::getline(ss, part, '|')) s.lines.push_back(part);
        out.push_back(s);
    }
    return out;
}

std::string joined(const std::vector<std::string>& lines, const std::string& separator)
{
    std::string text;
    // The separator goes before each line except the first, so the text does not end with one.
    for (size_t i = 0; i < lines.size(); ++i) text += (i ? separator : "") + lines[i];
    return text;
}

// Cuts spaces at the end only, since the one inside "ANNA MARIA" belongs to the name. The result
// is a copy and may outlive the text it was cut from.
std::string trimmed(std::string_view s)
{
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return std::string(s);
}

/// A field of the zone as plain text, to compare with the peer's (where the peer runs).
[[maybe_unused]] std::string plain(std::string_view field)
{
    return std::string(field);
}

}  // namespace

TEST(Mrz, IcaoSpecimens)
{
    const auto specimens = loadSpecimens();
    // Stops here when the file was not found, and keeps the index of the loop inside the three
    // rows below.
    ASSERT_EQ(3u, specimens.size());
    struct Expected
    {
        int format;
        const char* code;
        const char* number;
        char check;
        const char* optional;
    };
    // The rows stand in the order of the specimen file: TD3, TD1, TD2. A specimen added to the
    // file needs a row at the same place and a new count above.
    const Expected expected[] = {
        {3, "P<", "L898902C3", '6', ""}, {1, "I<", "D23145890", '7', ""}, {2, "I<", "D23145890", '7', ""}};
    for (size_t i = 0; i < specimens.size(); ++i) {
        SCOPED_TRACE(specimens[i].name);
        MrzData mrz;
        ASSERT_TRUE(mrz.parse(joined(specimens[i].lines, "\n")));
        EXPECT_EQ(expected[i].format, mrz.format);
        EXPECT_EQ(expected[i].code, mrz.documentCode);
        EXPECT_EQ("UTO", mrz.issuingState);
        EXPECT_EQ("UTO", mrz.nationality);
        EXPECT_EQ(expected[i].number, mrz.documentNumber);
        EXPECT_EQ(expected[i].check, mrz.documentNumberCheckDigit);
        EXPECT_EQ("740812", mrz.dateOfBirth);
        EXPECT_EQ('2', mrz.dateOfBirthCheckDigit);
        EXPECT_EQ(2, mrz.sex);
        EXPECT_EQ("120415", mrz.dateOfExpiry);
        EXPECT_EQ('9', mrz.dateOfExpiryCheckDigit);
        EXPECT_EQ("ERIKSSON", mrz.primaryIdentifier);
        EXPECT_EQ("ANNA MARIA", trimmed(mrz.secondaryIdentifier));
        EXPECT_EQ(expected[i].optional, mrz.optionalData);
        // The seed text is three fields, each with its check digit: 9 + 1 for the document number,
        // 6 + 1 for the birth date and 6 + 1 for the expiry date, 24 in all.
        EXPECT_EQ(24u, mrz.keySeedText().size());
        // Carriage returns before the line feeds change nothing.
        MrzData crlf;
        ASSERT_TRUE(crlf.parse(joined(specimens[i].lines, "\r\n")));
        EXPECT_EQ(mrz.format, crlf.format);
        EXPECT_EQ(mrz.documentNumber, crlf.documentNumber);
        EXPECT_EQ(mrz.dateOfExpiry, crlf.dateOfExpiry);
        EXPECT_EQ(mrz.keySeedText(), crlf.keySeedText());
    }
    MrzData passport;
    ASSERT_TRUE(passport.parse(joined(specimens[0].lines, "\n")));
    EXPECT_EQ("L898902C36740812212041599"[0], passport.keySeedText()[0]);
    // Number L898902C3 with check digit 6, birth date 740812 with 2, then expiry date 120415 make
    // 10 + 7 + 6 = 23 characters. The 24th is the check digit of the expiry date.
    EXPECT_EQ("L898902C367408122120415", passport.keySeedText().substr(0, 23));
    EXPECT_EQ("Passport", passport.documentTypeName());
}

TEST(Mrz, AgreesWithTheNpmParser)
{
#ifdef _WIN32
    GTEST_SKIP() << "the npm parser runs on the build host only";
#else
    const char* peer = std::getenv("TESSEL_MRZ_PEER");
    const char* data = std::getenv("TESSEL_CARD_DATA");
    // The shell returns a non-zero status when node is not found, so the test is skipped there and
    // does not fail. The data folder has no default here, unlike in loadSpecimens, because the
    // path of the script is built from it.
    if (!peer || !data || std::system("node --version >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "node or the peer folder is missing";
    if (!std::ifstream(std::string(peer) + "/node_modules/mrz/package.json")) GTEST_SKIP() << "mrz not installed";
    for (const auto& s : loadSpecimens()) {
        SCOPED_TRACE(s.name);
        std::string command = "node " + std::string(data) + "/../mrz-peer.mjs";
        // Each zone line is one argument in single quotes; without them the shell would take '<'
        // as a redirection.
        for (const auto& l : s.lines) command += " '" + l + "'";
        FILE* pipe = popen(command.c_str(), "r");
        ASSERT_NE(nullptr, pipe);
        std::string output;
        char buffer[512];
        while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
        // pclose waits for the child and gives its exit status, so it comes after the output has
        // been read to its end. On a failure the collected output is shown with the message.
        ASSERT_EQ(0, pclose(pipe)) << output;
        // With false as the last argument bad JSON throws nothing but gives a discarded value,
        // which is no object, so the next check can print what the peer wrote.
        const nlohmann::json j = nlohmann::json::parse(output, nullptr, false);
        ASSERT_TRUE(j.is_object()) << output;
        MrzData mrz;
        ASSERT_TRUE(mrz.parse(joined(s.lines, "\n")));
        const std::string format = j["format"].get<std::string>();
        // The peer names the layout as text, so the number is turned into "TD3", "TD2" or "TD1"
        // before comparing.
        EXPECT_EQ(format, "TD" + std::to_string(mrz.format == 3 ? 3 : mrz.format == 2 ? 2 : 1));
        EXPECT_EQ(j["documentCode"].get<std::string>(), plain(mrz.documentCode));
        EXPECT_EQ(j["issuingState"].get<std::string>(), plain(mrz.issuingState));
        EXPECT_EQ(j["nationality"].get<std::string>(), plain(mrz.nationality));
        EXPECT_EQ(j["documentNumber"].get<std::string>(), plain(mrz.documentNumber));
        // The peer's check digits are strings while the parser holds single characters, hence the
        // strings of length one.
        EXPECT_EQ(j["documentNumberCheckDigit"].get<std::string>(), std::string(1, mrz.documentNumberCheckDigit));
        EXPECT_EQ(j["birthDate"].get<std::string>(), plain(mrz.dateOfBirth));
        EXPECT_EQ(j["birthDateCheckDigit"].get<std::string>(), std::string(1, mrz.dateOfBirthCheckDigit));
        EXPECT_EQ(j["sex"].get<std::string>(), std::string(1, mrz.sexCharacter));
        EXPECT_EQ(j["expirationDate"].get<std::string>(), plain(mrz.dateOfExpiry));
        EXPECT_EQ(j["expirationDateCheckDigit"].get<std::string>(), std::string(1, mrz.dateOfExpiryCheckDigit));
        // The two names are compared without the spaces at their end; the other fields are
        // compared as they stand.
        EXPECT_EQ(j["lastName"].get<std::string>(), trimmed(mrz.primaryIdentifier));
        EXPECT_EQ(j["firstName"].get<std::string>(), trimmed(mrz.secondaryIdentifier));
    }
#endif
}

TEST(Mrz, LayoutRulesAndEdgeCases)
{
    // TD1 with an extended document number running into the optional data.
    const std::string td1 = std::string("I<UTOD23145890<ABC4<<<<<<<<<<<") + "7408122F1204159UTO<<<<<<<<<<<6" +
                            "ERIKSSON<<ANNA<MARIA<<<<<<<<<<";
    // The zone is one run without line breaks here, 3 x 30 = 90 characters, so the layout has to
    // follow from the length.
    MrzData extended;
    ASSERT_TRUE(extended.parse(td1));
    // The '<' after D23145890 stands where the check digit would be and says that the number goes
    // on in the optional data. There "ABC4" ends at the next filler: ABC is added to the number
    // and the last character, 4, is the check digit.
    EXPECT_EQ("D23145890ABC", extended.documentNumber);
    EXPECT_EQ('4', extended.documentNumberCheckDigit);
    EXPECT_EQ("", extended.optionalData);
    // The longer number lengthens the seed: 12 + 1, then 6 + 1 for each of the two dates, gives
    // 27.
    EXPECT_EQ(27u, extended.keySeedText().size());

    // TD2 with the filler check digit and optional data of fillers only keeps the nine characters.
    MrzData td2;
    ASSERT_TRUE(
        td2.parse(std::string("I<UTOERIKSSON<<ANNA<MARIA<<<<<<<<<<<") + "D23145890<UTO7408122F1204159<<<<<<<6"));
    EXPECT_EQ("D23145890", td2.documentNumber);
    EXPECT_EQ('<', td2.documentNumberCheckDigit);

    // A name field without the separator: all of it is the primary identifier.
    MrzData oneName;
    ASSERT_TRUE(oneName.parse(std::string("P<UTOABCDEFGHIJKLMNOPQRSTUVWXYZ<ABCDEFGHIJKL") +
                              "L898902C36UTO7408122F1204159ZE184226B<<<<<10"));
    // A single filler inside the name reads as a space; only a double one would start the
    // secondary identifier. The name fills all 39 places of its field, 26 + 1 + 12, so there are
    // no fillers at the end to drop.
    EXPECT_EQ("ABCDEFGHIJKLMNOPQRSTUVWXYZ ABCDEFGHIJKL", oneName.primaryIdentifier);
    EXPECT_EQ("", oneName.secondaryIdentifier);

    // Layout by the document code when the length fits none; too short for it gives false.
    MrzData shortPassport;
    // Thirteen characters fit no layout, so the P picks TD3. The format and the document code are
    // set before the parse gives up, so false does not mean that the object is unchanged.
    EXPECT_FALSE(shortPassport.parse("P<UTOERIKSSON"));
    EXPECT_EQ(3, shortPassport.format);
    EXPECT_EQ("P<", shortPassport.documentCode);
    MrzData unknown;
    // The letter X picks no layout either, and the format stays 0.
    EXPECT_FALSE(unknown.parse("X<UTO"));
    EXPECT_EQ(0, unknown.format);
    EXPECT_FALSE(MrzData().parse(""));
    MrzData ac;
    // The type name depends on the document code alone, so it can be set by hand without parsing.
    // A code with no name gives an empty text.
    ac.documentCode = "AC";
    EXPECT_EQ("", ac.documentTypeName());
    ac.documentCode = "V<";
    EXPECT_EQ("Visa", ac.documentTypeName());
    ac.documentCode = "ID";
    EXPECT_EQ("Identity card", ac.documentTypeName());
    // Lower case is read as upper case.
    MrzData lower;
    ASSERT_TRUE(
        lower.parse("p<utoeriksson<<anna<maria<<<<<<<<<<<<<<<<<<<l898902c36uto7408122f1204159ze184226b<<<<<10"));
    EXPECT_EQ("L898902C3", lower.documentNumber);
}

TEST(DataGroups, Dg1Dg5Dg7FromCardBytes)
{
    const std::string mrz = "P<UTOERIKSSON<<ANNA<MARIA<<<<<<<<<<<<<<<<<<<L898902C36UTO7408122F1204159ZE184226B<<<<<10";
    // The template 61 has length 5B = 91, which is 3 bytes for the tag 5F1F and its length plus 58
    // = 88 characters of the zone (2 x 44).
    std::vector<unsigned char> dg1 = cardtest::fromHex("615B5F1F58");
    for (char c : mrz) dg1.push_back(static_cast<unsigned char>(c));
    EXPECT_EQ(mrz, scframework::icao::parseDg1(dg1)->mrz);
    // Not a DG1, or a length past the bytes present: an empty MRZ.
    EXPECT_EQ("", scframework::icao::parseDg1(cardtest::fromHex("6203010203"))->mrz);
    // The length byte now claims 127 bytes where 91 follow. parseDg1 still returns an object, so a
    // caller has to look at the text, while parseDg5 below gives a null pointer.
    dg1[1] = 0x7F;
    EXPECT_EQ("", scframework::icao::parseDg1(dg1)->mrz);
    EXPECT_EQ("", scframework::icao::parseDg1({})->mrz);

    struct Case
    {
        const char* name;
        std::string hex;
        int images;  // -1: no object
    };
    // The count in tag 02 is an upper limit and no promise: 5, or 7FFFFFFF, with one image present
    // gives one image, so reading has to end with the data. FF reads as -1 and gives a group
    // without images, which differs from the null pointer for a missing count, a wrong template or
    // a length that does not fit. In the first row 0C = 12 is 3 + 5 + 4 bytes.
    const Case dg5[] = {
        {"two images", "650C 020102 5F4002AAAA 5F4001BB", 2},
        {"count above the images present", "6509 020105 5F4003010203", 1},
        {"a four-byte count", "650B 02047FFFFFFF 5F4002AAAA", 1},
        {"a negative count", "6507 0201FF 5F4001AA", 0},
        {"no count", "6505 5F4002AAAA", -1},
        {"length past the bytes", "6520 020101 5F4001AA", -1},
        {"an inner length past the template", "6507 020101 5F4009AA", -1},
        {"another template", "6706 020101 5F4300", -1},
    };
    for (const auto& c : dg5) {
        SCOPED_TRACE(c.name);
        const auto group = scframework::icao::parseDg5(cardtest::fromHex(c.hex));
        if (c.images < 0) {
            EXPECT_EQ(nullptr, group);
        } else {
            ASSERT_NE(nullptr, group);
            EXPECT_EQ(static_cast<size_t>(c.images), group->images.size());
        }
    }
    // The same build as DG5, but with the template 67 and the image tag 5F43 in place of 65 and
    // 5F40.
    const auto dg7 = scframework::icao::parseDg7(cardtest::fromHex("6709 020101 5F4303010203"));
    ASSERT_NE(nullptr, dg7);
    ASSERT_EQ(1u, dg7->images.size());
    EXPECT_EQ((std::vector<unsigned char>{1, 2, 3}), dg7->images[0]);
    // The first byte carries the sign, so FF is -1, as in the negative count above. The temporary
    // vector lives until the end of the whole expression, so its data pointer is valid during the
    // call.
    EXPECT_EQ(-1, scframework::icao::numberFromLeadingBytes(cardtest::fromHex("FF").data(), 1));
    // Of three bytes only the first two count: 01 02 03 gives 0x0102.
    EXPECT_EQ(0x0102, scframework::icao::numberFromLeadingBytes(cardtest::fromHex("010203").data(), 3));
}

TEST(DataGroups, BiometricGroups)
{
    // DG2: template 75 with the information group 7F61 (one template) and the data block 53.
    const auto dg2 = scframework::icao::parseDg2(cardtest::fromHex("750E 7F6106020101 7F6000 5303AABBCC"));
    ASSERT_NE(nullptr, dg2);
    EXPECT_EQ(3u, dg2->data.size());
    ASSERT_NE(nullptr, dg2->templates);
    // The same bytes are refused as DG3, because the outer tag 75 belongs to DG2.
    EXPECT_EQ(nullptr, scframework::icao::parseDg3(cardtest::fromHex("750E 7F6106020101 7F6000 5303AABBCC")));
    EXPECT_EQ(nullptr, scframework::icao::parseDg4(cardtest::fromHex("7605 5303AABBCC")));  // no 7F61
    EXPECT_EQ(nullptr, scframework::icao::parseDg2(cardtest::fromHex("7520 5303AABBCC")));  // length past the bytes
}
