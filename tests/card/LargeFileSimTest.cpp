// Files beyond 64 KiB on the simulated card: every byte lands at its own offset, through the card object and
// the card service, over T=1 in-process and over T=0 behind the real reader; what no command can address is
// refused without a byte sent.
#include <gtest/gtest.h>

#include "scframework/card/CardService.h"
#include "scframework/card/Iso7816Card.h"
#include "scframework/iso7816/SCardReader.h"
#include "tools/cardsim/SimApduStack.h"
#include "tools/cardsim/SimPcsc.h"

using scframework::card::ByteVector;
using scframework::card::Iso7816Card;
using tessel::cardsim::SimCard;
using tessel::cardsim::SimFile;

namespace {

constexpr uint16_t kFid = 0x4F10;

/// A pattern whose bytes differ between offsets that agree in their low 16 bits.
ByteVector pattern(size_t n, unsigned salt)
{
    ByteVector v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<unsigned char>((i * 7 + (i >> 16) * 13 + salt) & 0xFF);
    return v;
}

SimFile* addLargeFile(SimCard& card, size_t size)
{
    return card.addFile({0x3F00}, SimFile::Kind::EF, kFid, ByteVector(size, 0x00));
}

/// How many commands with this INS the card received.
size_t countIns(const SimCard& card, uint8_t ins)
{
    size_t n = 0;
    for (const auto& command : card.log())
        if (command.size() > 1 && command[1] == ins) ++n;
    return n;
}

void writeThenRead(scframework::iso7816::ApduStack& stack, SimCard& card, SimFile& file)
{
    Iso7816Card iso(&stack);
    ASSERT_EQ(0u, iso.selectElementaryFile(kFid));
    const ByteVector written = pattern(file.data.size(), 1);
    ASSERT_EQ(0u, iso.updateBinary(written));
    EXPECT_TRUE(file.data == written) << "an update past 64 KiB wrapped onto the start of the file";
    EXPECT_GT(countIns(card, 0xD7), 0u) << "offsets of 32 KiB and more go in the odd form";

    ByteVector read;
    ASSERT_EQ(0u, iso.readBinary(read, written.size()));
    ASSERT_EQ(read.size(), written.size());
    EXPECT_TRUE(read == written) << "a read past 64 KiB came from another offset";
}

}  // namespace

TEST(LargeFileOnSimulatedCard, CardObjectWritesAndReadsBeyond64KiB)
{
    const size_t size = 0x10000 + 700;
    {
        SCOPED_TRACE("T=1 behind the APDU stack");
        SimCard card;
        SimFile* file = addLargeFile(card, size);
        ASSERT_NE(file, nullptr);
        tessel::cardsim::SimApduStack stack(card);
        writeThenRead(stack, card, *file);
    }
    {
        SCOPED_TRACE("T=0 behind the reader");
        SimCard card;
        SimFile* file = addLargeFile(card, size);
        ASSERT_NE(file, nullptr);
        card.setProtocol(SimCard::Protocol::T0);
        tessel::cardsim::SimPcsc pcsc(card);
        scframework::platform::setPcsc(&pcsc);
        {
            scframework::iso7816::SCardReader reader(1, 1, 1, true);
            writeThenRead(reader, card, *file);
        }
        scframework::platform::setPcsc(nullptr);
    }
}

// The card service takes a file's size from its control parameters, whose size object holds 16 bits; a larger
// file is read to its end, which stops at the largest file kept here (65535 bytes): up to it the whole file comes,
// beyond it the read fails and hands nothing over.
TEST(LargeFileOnSimulatedCard, CardServiceReadsUpToTheLargestFileKept)
{
    for (size_t size : {scframework::card::kMaxUnknownLengthRead, size_t{0x10000 + 300}}) {
        SCOPED_TRACE(size);
        SimCard card;
        SimFile* file = addLargeFile(card, size);
        ASSERT_NE(file, nullptr);
        file->data = pattern(file->data.size(), 2);
        tessel::cardsim::SimApduStack stack(card);
        scframework::card::CardService service(&stack, scframework::iso7816::Aid(), scframework::iso7816::Aid(), 0);
        ByteVector out;
        const uint32_t code = service.readFile(scframework::datamodel::ObjectPath(kFid), out, true, true);
        if (size <= scframework::card::kMaxUnknownLengthRead) {
            ASSERT_EQ(0u, code);
            ASSERT_EQ(out.size(), file->data.size());
            EXPECT_TRUE(out == file->data);
        } else {
            EXPECT_NE(0u, code);
            EXPECT_TRUE(out.empty());
            EXPECT_LE(countIns(card, 0xB0) + countIns(card, 0xB1), scframework::card::kMaxUnknownLengthRead / 256 + 2);
        }
    }
}

TEST(LargeFileOnSimulatedCard, WhatNoCommandAddressesIsRefused)
{
    {
        SCOPED_TRACE("an update reaching past the last addressable offset writes nothing");
        SimCard card;
        SimFile* file = addLargeFile(card, 16);
        ASSERT_NE(file, nullptr);
        tessel::cardsim::SimApduStack stack(card);
        Iso7816Card iso(&stack);
        ASSERT_EQ(0u, iso.selectElementaryFile(kFid));
        const ByteVector tooLong(0x1000000 + 300, 0x5A);
        EXPECT_EQ(scframework::card::card_code::kWrongParameters, iso.updateBinary(tooLong));
        EXPECT_EQ(countIns(card, 0xD6) + countIns(card, 0xD7), 0u);
        EXPECT_TRUE(file->data == ByteVector(16, 0x00));
    }
    {
        SCOPED_TRACE("a file that goes on past the last addressable offset is not read again from its start");
        SimCard card;
        SimFile* file = addLargeFile(card, 0x1000000 + 512);
        ASSERT_NE(file, nullptr);
        tessel::cardsim::SimApduStack stack(card);
        Iso7816Card iso(&stack);
        ASSERT_EQ(0u, iso.selectElementaryFile(kFid));
        ByteVector read;
        EXPECT_EQ(scframework::card::card_code::kGeneralFailure,
                  iso.readBinary(read, scframework::card::kUnknownLength));
        size_t fromStart = 0;
        for (const auto& command : card.log())
            if (command.size() > 3 && command[1] == 0xB0 && command[2] == 0 && command[3] == 0) ++fromStart;
        EXPECT_EQ(fromStart, 1u) << "offset 0 was asked for again";
    }
}
