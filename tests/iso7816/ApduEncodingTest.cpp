// Wire bytes of every command class, short and extended, by the Lc/Le rules of ISO/IEC 7816-4 clause 5.1.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "TestHex.h"
#include "scframework/iso7816/CommandApdus.h"

using namespace scframework::iso7816;
using testhex::buf;
using testhex::hex;
using testhex::norm;
using testhex::repeat;

namespace {

// The command is made by a function and not stored, since a vector filled from a braced list
// copies its elements and a unique_ptr cannot be copied. It also means that each command is
// constructed inside the loop, under the trace that names its case.
struct WireCase
{
    const char* name;
    std::function<std::unique_ptr<CommandApdu>()> make;
    std::string wire;  // spaced hex
    // Expected result of isCommandDataMasked, which is true for commands whose data field must not
    // be shown, such as PINs and authentication data.
    bool sensitiveData;
};

}  // namespace

TEST(CommandApdu, WireBytesOfEveryClass)
{
    // Shared by the expected texts only; the lambdas capture nothing and build the same 300 bytes
    // themselves.
    const std::string d300 = repeat("11", 300);
    // Without data, Ne 256 is the single byte 00, Ne 257 becomes 00 01 01 with a leading 00, and
    // Ne 65536 is 00 00 00. With data the extended Lc already has that leading 00, so Le is two
    // bytes: 300 bytes give 00 01 2C and Ne 65536 gives 00 00. Both lengths must have the same
    // form, so 10 data bytes with Ne 300 are sent with Lc 00 00 0A.
    const std::vector<WireCase> cases = {
        {"case 1", [] { return std::make_unique<CommandApduBuffer>(0x00, 0xE4, 0, 0); }, "00 E4 00 00", false},
        {"Ne 256 short", [] { return std::make_unique<GetResponseCApdu>(256); }, "00 C0 00 00 00", false},
        {"Ne 257 extended", [] { return std::make_unique<GetResponseCApdu>(257); }, "00 C0 00 00 00 01 01", false},
        {"Ne 65536", [] { return std::make_unique<GetChallengeCApdu>(65536); }, "00 84 00 00 00 00 00", false},
        {"Ne above 65536 dropped", [] { return std::make_unique<GetChallengeCApdu>(65537); }, "00 84 00 00", false},
        {"Nc 300 Ne 0", [] { return std::make_unique<CommandApduBuffer>(0x00, 0xD6, 0, 0, buf(repeat("11", 300))); },
         "00 D6 00 00 00 01 2C" + d300, false},
        {"Nc 300 Ne 65536",
         [] { return std::make_unique<CommandApduBuffer>(0x00, 0x2A, 0x9E, 0x9A, buf(repeat("11", 300)), 65536); },
         "00 2A 9E 9A 00 01 2C" + d300 + "00 00", false},
        {"Nc 10 Ne 300",
         [] { return std::make_unique<CommandApduBuffer>(0x00, 0xB1, 0, 0, buf(repeat("22", 10)), 300); },
         "00 B1 00 00 00 00 0A" + repeat("22", 10) + "01 2C", false},
        {"ENVELOPE", [] { return std::make_unique<EnvelopeCApdu>(0x80, testhex::bytes("0102").data(), 2); },
         "80 C2 00 00 02 01 02", false},
        {"DELETE FILE", [] { return std::make_unique<DeleteFileCApdu>(); }, "00 E4 00 00", false},
        {"CREATE FILE fcp", [] { return std::make_unique<CreateFileCApdu>(buf("62 03 83 01 10")); },
         "00 E0 00 00 05 62 03 83 01 10", false},
        {"CREATE FILE raw", [] { return std::make_unique<CreateFileCApdu>(0x12, 0x34); }, "00 E0 12 34", false},
        {"SELECT MF", [] { return std::make_unique<SelectCApdu>(0, 0, 0x0C); }, "00 A4 00 0C", false},
        {"SELECT FID FCP", [] { return std::make_unique<SelectByFidCApdu>(2, 0, 0x04, 0x5031); },
         "00 A4 02 04 02 50 31 00", false},
        {"SELECT AID",
         [] { return std::make_unique<SelectByNameCApdu>(0, 0x0C, Aid(buf("A000000063504B43532D3135"))); },
         "00 A4 04 0C 0C A0 00 00 00 63 50 4B 43 53 2D 31 35", false},
        {"SELECT path", [] { return std::make_unique<SelectByPathCApdu>(8, 0, 0x0C, Path(buf("3F00 5015"))); },
         "00 A4 08 0C 04 3F 00 50 15", false},
        {"GET DATA tag list", [] { return std::make_unique<GetDataCApdu>(0x3FFF, TagList(buf("5F1F")), 256); },
         "00 CB 3F FF 04 5C 02 5F 1F 00", false},
        {"GET DATA raw", [] { return std::make_unique<GetDataCApdu>(0x80, 0x3FFF, buf("4D 00"), 1000); },
         "80 CB 3F FF 00 00 02 4D 00 03 E8", false},
        {"GET DATA tag", [] { return std::make_unique<GetDataCApdu>(0x00, 0x9F7F, 256); }, "00 CA 9F 7F 00", false},
        {"PUT DATA chained", [] { return std::make_unique<PutDataCApdu>(true, true, 0x3FFF, buf("AB")); },
         "10 DB 3F FF 01 AB", true},
        {"PUT DATA tag", [] { return std::make_unique<PutDataCApdu>(false, false, 0x0101, buf("AB")); },
         "00 DA 01 01 01 AB", true},
        {"READ BINARY sfi", [] { return std::make_unique<ReadBinaryCApdu>(false, Sfi(1), 10, 256); }, "00 B0 81 0A 00",
         false},
        {"READ BINARY odd", [] { return std::make_unique<ReadBinaryCApdu>(true, Sfi(1), 300, 256); },
         "00 B1 81 00 04 54 02 01 2C 00", false},
        {"READ BINARY extended", [] { return std::make_unique<ReadBinaryCApdu>(false, Sfi(0), 0x0102, 65536); },
         "00 B0 01 02 00 00 00", false},
        {"UPDATE BINARY", [] { return std::make_unique<UpdateBinaryCApdu>(false, Sfi(0), 0x0010, buf("AABB")); },
         "00 D6 00 10 02 AA BB", false},
        {"UPDATE BINARY odd 200",
         [] { return std::make_unique<UpdateBinaryCApdu>(true, Sfi(2), 0x0102, buf(repeat("33", 200))); },
         "00 D7 82 00 CF 54 02 01 02 53 81 C8" + repeat("33", 200), false},
        {"VERIFY",
         [] {
             // The qualifier 81 goes into P2 and the algorithm reference into P1. No answer data
             // are expected, so the command ends with the data and has no Le.
             return std::make_unique<VerifyCApdu>(false, AlgorithmReference(0), ReferenceDataQualifier(0x81),
                                                  OctetString(buf("31323334")));
         },
         "00 20 00 81 04 31 32 33 34", true},
        {"VERIFY empty",
         [] {
             // Empty data drop the Lc byte altogether instead of writing 00, which leaves the bare
             // header. The command still counts as sensitive, so the mark does not depend on there
             // being data.
             return std::make_unique<VerifyCApdu>(false, AlgorithmReference(0), ReferenceDataQualifier(1),
                                                  OctetString());
         },
         "00 20 00 01", true},
        {"VERIFY odd",
         [] {
             // The odd INS 21 takes its data as a TLV object: tag 7F2E, length 01 and one byte
             // make the four bytes of Lc.
             return std::make_unique<VerifyCApdu>(true, AlgorithmReference(0), ReferenceDataQualifier(0x81),
                                                  ImplicitOctetString(BerTag(0x7F2E), buf("01")));
         },
         "00 21 00 81 04 7F 2E 01 01", true},
        {"CHANGE REFERENCE DATA",
         [] { return std::make_unique<ChangeReferenceDataCApdu>(false, 0, ReferenceDataQualifier(0x81), buf("3132")); },
         "00 24 00 81 02 31 32", true},
        {"RESET RETRY COUNTER",
         [] {
             // With the code alone P1 is 00 and the last argument false selects INS 2C. The next
             // case has no data, which turns P1 into 03, and its true selects the odd INS 2D.
             return std::make_unique<ResetRetryCounterCApdu>(0, ReferenceDataQualifier(0x81), OctetString(buf("39")),
                                                             false);
         },
         "00 2C 00 81 01 39", true},
        {"RESET RETRY COUNTER no data",
         [] { return std::make_unique<ResetRetryCounterCApdu>(ReferenceDataQualifier(0x81), true); }, "00 2D 03 81",
         true},
        {"INTERNAL AUTHENTICATE",
         [] {
             // Ne 256 still fits the short form, so eight data bytes are followed by a single Le
             // 00.
             return std::make_unique<InternalAuthenticateCApdu>(AlgorithmReference(2), ReferenceDataQualifier(0x84),
                                                                buf("0102030405060708"), 256);
         },
         "00 88 02 84 08 01 02 03 04 05 06 07 08 00", true},
        {"EXTERNAL AUTHENTICATE",
         [] { return std::make_unique<ExternalAuthenticateCApdu>(ReferenceDataQualifier(0x01), buf("AA"), 0); },
         "00 82 00 01 01 AA", true},
        {"GENERAL AUTHENTICATE chained",
         [] {
             // The second argument asks for chaining and sets bit 10 in the class byte. Le is sent
             // as well.
             return std::make_unique<GeneralAuthenticateCApdu>(false, true, AlgorithmReference(0),
                                                               ReferenceDataQualifier(0), buf("7C00"), 256);
         },
         "10 86 00 00 02 7C 00 00", true},
        {"GENERAL AUTHENTICATE extended",
         [] {
             // The large Ne alone forces the extended form: two data bytes get Lc 00 00 02, and
             // 65536 is written as Le 00 00.
             return std::make_unique<GeneralAuthenticateCApdu>(false, false, AlgorithmReference(0),
                                                               ReferenceDataQualifier(0), buf("7C00"), 65536);
         },
         "00 86 00 00 00 00 02 7C 00 00 00", true},
        {"MSE SET PACE", [] { return std::make_unique<MseSetPaceCApdu>(buf("830101")); }, "00 22 C1 A4 03 83 01 01",
         false},
        {"MSE SET KAT", [] { return std::make_unique<MseSetKatCApdu>(buf("910104")); }, "00 22 41 A6 03 91 01 04",
         true},
        {"PSO CDS", [] { return std::make_unique<PsoCdsCApdu>(buf("AABB"), 256); }, "00 2A 9E 9A 02 AA BB 00", false},
        {"PSO DEC extended",
         [] { return std::make_unique<PsoDecCApdu>(0x00, 0x80, 0x86, buf("00" + repeat("44", 256)), 256); },
         "00 2A 80 86 00 01 01 00" + repeat("44", 256) + "01 00", false},
        {"PSO ENC", [] { return std::make_unique<PsoEncCApdu>(0x00, 0x86, buf("01"), 0); }, "00 2A 86 80 01 01", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Constructed here, after the trace is set, so that an exception from a constructor is
        // reported with the name of its case.
        auto command = c.make();
        EXPECT_EQ(hex(encodeCommand(*command)), norm(c.wire));
        // The size is worked out apart from the encoder and must agree with it; norm() leaves two
        // digits for each byte.
        EXPECT_EQ(encodedCommandSize(*command), norm(c.wire).size() / 2);
        EXPECT_EQ(isCommandDataMasked(*command), c.sensitiveData);
    }
}

TEST(CommandApdu, DecipherAnswersAreSensitive)
{
    PsoDecCApduBuilder builder;
    // The prefix 00 goes in front of the cryptogram, so two bytes of data become Lc 03. The
    // builder asks for an answer by default, hence the final Le 00.
    builder.setDataWithPrefix(0x00, buf("AABB"));
    auto command = builder.build();
    EXPECT_EQ(hex(encodeCommand(*command)), norm("00 2A 80 86 03 00 AA BB 00"));
    // For a decipher command the answer is the secret part, because it carries the plain text. The
    // command data are not masked, as the PSO DEC case in the table above shows.
    EXPECT_TRUE(command->isResponseDataSensitive());
}

TEST(SelectBuilder, ChoosesTheForm)
{
    {
        // An AID alone is enough to choose P1 04. By default P2 is 0C and no Le is sent, since no
        // answer data are asked for.
        SelectCApduBuilder b;
        b.setAid(Aid(buf("A00102")));
        EXPECT_EQ(hex(encodeCommand(*b.build())), norm("00 A4 04 0C 03 A0 01 02"));
        // Another response type changes P2 and adds Le 00. The same builder can build again after
        // a change, which later tests rely on too.
        b.setResponseType(0x04);
        EXPECT_EQ(hex(encodeCommand(*b.build())), norm("00 A4 04 04 03 A0 01 02 00"));
    }
    {
        SelectCApduBuilder b;
        // Mode 3 needs no data field, so only the header is sent.
        b.setSelectionMode(3);
        EXPECT_EQ(hex(encodeCommand(*b.build())), norm("00 A4 03 0C"));
        // A second occurrence cannot be combined with this mode, and the builder answers with
        // null. Callers must check the result of build() before using it.
        b.setFileOccurrence(2);
        EXPECT_EQ(b.build(), nullptr);
    }
    {
        SelectCApduBuilder b;
        // The file identifier wins over the mode set before it: P1 goes out as 00, not 04, with
        // the two identifier bytes as data.
        b.setSelectionMode(4);
        b.setFid(0x2F00);
        EXPECT_EQ(hex(encodeCommand(*b.build())), norm("00 A4 00 0C 02 2F 00"));
    }
    {
        SelectCApduBuilder b;
        // With a path, the chosen mode 9 is kept in P1. The two file identifiers of the path make
        // four bytes of data.
        b.setSelectionMode(9);
        b.setPath(Path(buf("5015 4401")));
        EXPECT_EQ(hex(encodeCommand(*b.build())), norm("00 A4 09 0C 04 50 15 44 01"));
    }
    {
        SelectCApduBuilder b;
        b.setSelectionMode(4);  // by name without a name
        EXPECT_EQ(b.build(), nullptr);
    }
}

TEST(DataBuilders, GetPutReadUpdate)
{
    GetDataCApduBuilder get;
    // A two-byte BER tag fits P1 and P2, so the even INS CA is used without data.
    get.setBerTag(BerTag(0x5F2E));
    EXPECT_EQ(hex(encodeCommand(*get.build())), norm("00 CA 5F 2E 00"));
    // On the same builder, the tag list replaces the single tag: INS becomes CB, P1 and P2 hold
    // 3FFF, and the list travels in object 5C.
    get.setP1P2(0x3FFF);
    get.setTagList(TagList(buf("5F1F")));
    EXPECT_EQ(hex(encodeCommand(*get.build())), norm("00 CB 3F FF 04 5C 02 5F 1F 00"));
    GetDataCApduBuilder emptyList;
    emptyList.setP1P2(0x3FFF);
    // With P1-P2 set and no list given, an empty list object 5C 00 is sent rather than a command
    // without data.
    EXPECT_EQ(hex(encodeCommand(*emptyList.build())), norm("00 CB 3F FF 02 5C 00 00"));
    GetDataCApduBuilder simple;
    // A simple TLV tag goes into P2 with 02 in P1. The proprietary tag of PUT DATA below takes 01
    // in P1 in the same way.
    simple.setSimpleTlvTag(0x42);
    EXPECT_EQ(hex(encodeCommand(*simple.build())), norm("00 CA 02 42 00"));

    PutDataCApduBuilder put;
    put.setProprietaryTag(0x10);
    // Chaining sets only bit 10 of the class byte; the rest of the command is unchanged.
    put.setChaining(true);
    put.setData(buf("01"));
    EXPECT_EQ(hex(encodeCommand(*put.build())), norm("10 DA 01 10 01 01"));

    ReadBinaryCApduBuilder read;
    // An SFI occupies P1 as 80 plus its number, which leaves only P2 for the offset. Offset 300
    // (012C) does not fit there, so it moves into object 54 and P2 becomes 00.
    read.setSfi(Sfi(1));
    read.setOffset(300);  // an SFI with an offset of 256 or more switches to the odd form
    EXPECT_EQ(hex(encodeCommand(*read.build())), norm("00 B1 81 00 04 54 02 01 2C 00"));
    ReadBinaryCApduBuilder plain;
    // Without an SFI both parameter bytes carry the offset, so the same 300 stays in the even form
    // as P1 01 and P2 2C.
    plain.setOffset(300);
    EXPECT_EQ(hex(encodeCommand(*plain.build())), norm("00 B0 01 2C 00"));
    // Offsets the even INS cannot carry go in the odd form instead of being read as a short EF identifier.
    plain.setOffset(0x8001);
    EXPECT_EQ(hex(encodeCommand(*plain.build())), norm("00 B1 00 00 04 54 02 80 01 00"));
    // The constructors switch as well, even when called with false for the odd form: next to an
    // SFI, offset 0100 is one more than P2 can hold.
    EXPECT_EQ(hex(encodeCommand(ReadBinaryCApdu(false, Sfi(3), 0x0100, 16))), norm("00 B1 83 00 04 54 02 01 00 10"));
    // The update puts its data in object 53 after the offset object, so Lc is 4 + 3 = 7 for one
    // data byte.
    EXPECT_EQ(hex(encodeCommand(UpdateBinaryCApdu(false, Sfi(0), 0x9000, buf("AA")))),
              norm("00 D7 00 00 07 54 02 90 00 53 01 AA"));
}

// Offsets past 16 bits are carried whole, in the three-byte offset object of the odd INS (ISO/IEC 7816-4
// clause 7.2.2); an offset no command can carry gives no command rather than one that addresses offset 0.
TEST(DataBuilders, OffsetsBeyondSixteenBits)
{
    // A case gives both expected commands or neither; an empty text stands for a refusal.
    struct Case
    {
        const char* name;
        size_t offset;
        uint8_t sfi;
        std::string read;    // READ BINARY with Ne 16; empty: refused
        std::string update;  // UPDATE BINARY of AA; empty: refused
    };
    // The offsets lie on both sides of each boundary. From 7FFF to 8000 the even form gives way to
    // the odd one, because the top bit of P1 would announce an SFI. From FFFF to 10000 the offset
    // object grows from two value bytes to three, which raises Lc from 04 to 05 for the read and
    // from 07 to 08 for the update. FFFFFF is the last offset that fits. The largest size_t has
    // all low bits set, so cutting it down to three bytes would wrongly look like FFFFFF.
    const Case cases[] = {
        {"last even offset", 0x7FFF, 0, "00 B0 7F FF 10", "00 D6 7F FF 01 AA"},
        {"first odd offset", 0x8000, 0, "00 B1 00 00 04 54 02 80 00 10", "00 D7 00 00 07 54 02 80 00 53 01 AA"},
        {"last two-byte offset", 0xFFFF, 0, "00 B1 00 00 04 54 02 FF FF 10", "00 D7 00 00 07 54 02 FF FF 53 01 AA"},
        {"offset 0x10000", 0x10000, 0, "00 B1 00 00 05 54 03 01 00 00 10", "00 D7 00 00 08 54 03 01 00 00 53 01 AA"},
        {"with an SFI", 0x12345, 2, "00 B1 82 00 05 54 03 01 23 45 10", "00 D7 82 00 08 54 03 01 23 45 53 01 AA"},
        {"last addressable", 0xFFFFFF, 0, "00 B1 00 00 05 54 03 FF FF FF 10", "00 D7 00 00 08 54 03 FF FF FF 53 01 AA"},
        {"beyond three bytes", 0x1000000, 0, "", ""},
        {"the largest offset there is", static_cast<size_t>(-1), 0, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReadBinaryCApduBuilder read;
        read.setSfi(Sfi(c.sfi));
        read.setOffset(c.offset);
        read.setNe(16);
        const auto readCommand = read.build();
        UpdateBinaryCApduBuilder update;
        update.setSfi(Sfi(c.sfi));
        update.setOffset(c.offset);
        update.setData(buf("AA"));
        const auto updateCommand = update.build();
        if (c.read.empty()) {
            EXPECT_EQ(readCommand, nullptr);
            EXPECT_EQ(updateCommand, nullptr);
            // A constructor has no null to return, so it throws where the builder gives no
            // command.
            EXPECT_THROW(ReadBinaryCApdu(true, Sfi(0), c.offset, 16), std::out_of_range);
            EXPECT_THROW(UpdateBinaryCApdu(true, Sfi(0), c.offset, buf("AA")), std::out_of_range);
            // Both pointers are null here and must not reach the encoder.
            continue;
        }
        ASSERT_NE(readCommand, nullptr);
        ASSERT_NE(updateCommand, nullptr);
        EXPECT_EQ(hex(encodeCommand(*readCommand)), norm(c.read));
        EXPECT_EQ(hex(encodeCommand(*updateCommand)), norm(c.update));
    }
}

TEST(MseSetBuilder, ReferencesAndInitialValue)
{
    MseSetCApduBuilder b;
    // The four-byte algorithm reference takes 6 bytes and the key reference 3, together Lc 09.
    b.setAlgorithmLongReference(0xFF110800).setReferenceDataQualifier(0x81);
    EXPECT_EQ(hex(encodeCommand(*b.build())), norm("00 22 41 B6 09 80 04 FF 11 08 00 84 01 81"));
    // The short reference replaces the long one instead of being added to it, so only one object
    // 80 is sent and Lc drops to 06.
    b.setAlgorithmReference(0x12);
    EXPECT_EQ(hex(encodeCommand(*b.build())), norm("00 22 41 B6 06 80 01 12 84 01 81"));
    // Of E1 only 81 is sent: the bits 60 are removed. The key reference is the last object, so
    // comparing the last two digits is enough.
    b.setReferenceDataQualifier(0xE1);
    EXPECT_EQ(hex(encodeCommand(*b.build())).substr(hex(encodeCommand(*b.build())).size() - 2), "81");
    // The width depends on the value, not on the setter: 42 is sent as a single byte, whereas FF
    // below is padded to the four bytes 00 00 00 FF.
    b.setAlgorithmLongReference(0x42);
    EXPECT_EQ(hex(encodeCommand(*b.build())), norm("00 22 41 B6 06 80 01 42 84 01 81"));
    b.setAlgorithmLongReference(0xFF);
    EXPECT_EQ(hex(encodeCommand(*b.build())), norm("00 22 41 B6 09 80 04 00 00 00 FF 84 01 81"));
    // The new tag 83 replaces 84 for the same key reference, and the initial value follows in
    // object 87. The lengths are 6 + 3 + 4 = 13 (0D).
    b.setKeyReferenceTag(0x83).setInitialValue({0x01, 0x02});
    auto withIv = b.build();
    EXPECT_EQ(hex(encodeCommand(*withIv)), norm("00 22 41 B6 0D 80 04 00 00 00 FF 83 01 81 87 02 01 02"));
    // A command that carries an initial value must be reported as sensitive.
    EXPECT_TRUE(withIv->isCommandDataSensitive());
}

TEST(SecurityBuilders, ChangeAndReset)
{
    ChangeReferenceDataCApduBuilder change;
    // Without a reference data qualifier there is no command, only null.
    EXPECT_EQ(change.build(), nullptr);
    change.setReferenceDataQualifier(0x81);
    change.setOldValue(OctetString(buf("3132")));
    change.setNewValue(OctetString(buf("3334")));
    // The old and the new value are joined in this order with no separator, so the card has to
    // know where the first one ends.
    EXPECT_EQ(hex(encodeCommand(*change.build())), norm("00 24 00 81 04 31 32 33 34"));

    ResetRetryCounterCApduBuilder reset;
    // Mode 3 sends neither code nor new value, so the command is the header alone.
    reset.setResetMode(3);
    reset.setReferenceDataQualifier(0x81);
    EXPECT_EQ(hex(encodeCommand(*reset.build())), norm("00 2C 03 81"));
    // In mode 0 the unblocking code goes first and the new value after it, again without a
    // separator: 2 + 2 bytes give Lc 04.
    reset.setResetMode(0);
    reset.setUnblockingCode(OctetString(buf("3939")));
    reset.setNewValue(OctetString(buf("3131")));
    EXPECT_EQ(hex(encodeCommand(*reset.build())), norm("00 2C 00 81 04 39 39 31 31"));
}
