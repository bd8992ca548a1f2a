// Block primitives: page read, block write and counter step, with their retries, and
// the writes landing in the block asked for whatever the reader answered.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "tests/commands/rfid_fixture.h"

namespace {

using vorntest::answer_script;
using vorntest::Bytes;
using Blocks = vorntest::RfidHarness;

constexpr uint8_t kRead = rwcmd::READ, kWrite = rwcmd::WRITE, kCount = rwcmd::COUNT;

// Copies the eight bytes of one block out of the card's memory, block n starting at byte 8*n;
// block 20 is bytes 160 to 167, so the block must lie inside the card.
Bytes block_of(const vornsim::Card& c, int block) {
    return Bytes(c.memory().begin() + 8 * block, c.memory().begin() + 8 * block + 8);
}

// Fixture whose card holds a distinct byte pattern from byte 128 on, so a page read from the wrong
// block or shifted by one byte no longer matches; the first 128 bytes stay as the blank card has
// them.
class BlocksOnPatternCard : public Blocks {
protected:
    void SetUp() override {
        Blocks::SetUp();
        // An ASSERT failure in the base set-up leaves no usable harness, so nothing further is
        // built on it.
        if (HasFatalFailure()) return;
        card = vornsim::Card::blank(vorntest::kCardSerial);
        // Byte i gets i*7+3 cut to eight bits: byte 128 gives 899, stored as 131.
        for (int i = 128; i < vornsim::Card::kBytes; ++i) card.memory()[i] = static_cast<uint8_t>(i * 7 + 3);
        // The card goes in before acquire(), whose select has to find this serial.
        reader.put_card(card);
        acquire();
    }
    // A page is sixteen blocks, 128 bytes from byte 8*block; page(48) is bytes 384 to 511, so
    // block+16 must not pass the card's end.
    Bytes page(int block) const {
        return Bytes(card.memory().begin() + 8 * block, card.memory().begin() + 8 * block + 128);
    }
    // resdata[0] holds the reader's answer code; the page follows it in bytes 1 to 128.
    Bytes resdata_page() const { return Bytes(blk->resdata + 1, blk->resdata + 129); }
    vornsim::Card card;
};

TEST_F(BlocksOnPatternCard, ReadSendsTheAddressHighByteFirstAndLeavesThePage) {
    EXPECT_EQ(prim().rfid_read(16), 0);
    EXPECT_EQ(reader.commands(), (std::vector<Bytes>{{kRead, 0x00, 0x10}}));
    EXPECT_EQ(resdata_page(), page(16));

    // Clearing the record here lets the second check see only the read of block 256, sent as 0x01,
    // 0x00.
    forget();
    Bytes answer{rwans::QUIET};
    // The answer is the code and then 128 bytes, which answer_script splits into the detail byte
    // and the extra bytes.
    for (int i = 0; i < 128; ++i) answer.push_back(static_cast<uint8_t>(i));
    reader.script(answer_script(kRead, answer));  // the card itself ends at block 255
    EXPECT_EQ(prim().rfid_read(256), 0);
    EXPECT_EQ(reader.commands(), (std::vector<Bytes>{{kRead, 0x01, 0x00}}));
}

// 0x3A and 0x2A count as a good read when the page comes with them; without the page
// the caller would take zeros for card data, so the read is tried again.
TEST_F(BlocksOnPatternCard, SoftReadAnswers) {
    // reads counts the READ commands sent, adjusts the re-acquisitions logged between them.
    const struct {
        const char* legend;
        uint8_t code;
        bool with_page;
        int reads, adjusts;
    } rows[] = {
        {"3A with the page", rwans::ERR_3A, true, 1, 0},
        {"2A with the page", rwans::ERR_2A, true, 1, 0},
        {"2A without the page", rwans::ERR_2A, false, 2, 1},
    };
    for (const auto& row : rows) {
        // Without the page the answer is the code and the detail 0x05 alone.
        Bytes answer{row.code, 0x05};
        if (row.with_page) {
            answer = page(48);
            answer.insert(answer.begin(), row.code);  // the page starts at the detail byte
        }
        // The script covers only the next READ, so a retry is answered by the card itself with its
        // real page, which is why every row ends with page(48) in resdata.
        reader.script(answer_script(kRead, answer));
        forget();
        testing::internal::CaptureStderr();
        EXPECT_EQ(prim().rfid_read(48), 0) << row.legend;
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(blk->ret, RET_OK) << row.legend;
        EXPECT_EQ(resdata_page(), page(48)) << row.legend;
        EXPECT_EQ(count_of(kRead), row.reads) << row.legend;
        // The newline in the searched text keeps longer log lines that begin alike from being
        // counted.
        EXPECT_EQ(lines(err, "enter _rfid_adjust\n"), row.adjusts) << row.legend;
    }
}

TEST_F(Blocks, ReadGivesUpAfterFourAttemptsAndThreeReacquisitions) {
    acquire();
    fail_always(kRead, rwans::ERR_1A, 0x01);
    testing::internal::CaptureStderr();
    EXPECT_EQ(prim().rfid_read(0), -1);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(blk->ret, RET_RW_1A);
    EXPECT_EQ(count_of(kRead), 4);
    // Re-acquisitions fall only between attempts: four reads, three adjusts, none after the last
    // failure.
    EXPECT_EQ(lines(err, "enter _rfid_adjust\n"), 3);
    EXPECT_EQ(lines(err, "enter _rfid_error_treat"), 0) << "the read repairs by re-acquiring only";
}

// However the reader answers a write or a move, the next write lands in its own block.
TEST_F(Blocks, WritesLandInTheirBlocks) {
    // errcnt2 is the count expected after both writes of a row; treat_lines counts calls of the
    // error treatment.
    const struct {
        const char* legend;
        std::vector<vornsim::ReaderScript> scripts;  // for the first of two writes
        uint16_t errcnt2;
        int treat_lines;
    } rows[] = {
        {"plain writes", {}, 0, 0},
        {"write done, answered 3A", {answer_script(kWrite, {rwans::ERR_3A, 0}, 1, true)}, 1, 0},
        {"write done, pointer not reported", {answer_script(kWrite, {rwans::QUIET}, 1, true)}, 0, 0},
        {"move done, answered 3A", {answer_script(rwcmd::PTMV, {rwans::ERR_3A, 0}, 1, true)}, 0, 0},
    };
    // Rows use blocks 20, 24, 28 and 32, so each writes blocks no earlier row touched; a and b
    // carry their block number, so a write landing one block off shows.
    int block = 20;
    for (const auto& row : rows) {
        acquire();
        // Zeroed so only this row's counting is compared.
        blk->errcnt2 = 0;
        // With perform the reader first carries out the write or move and then answers with the
        // scripted code, so card and pointer moved although the answer reports an error.
        for (const auto& s : row.scripts) reader.script(s);
        const Bytes a(8, static_cast<uint8_t>(block)), b(8, static_cast<uint8_t>(block + 1));
        testing::internal::CaptureStderr();
        EXPECT_EQ(prim().rfid_write(block, a.data()), 0) << row.legend;
        EXPECT_EQ(blk->ret, RET_OK) << row.legend;
        // After a write the stored pointer stands one past the written block.
        EXPECT_EQ(blk->blockptr, block + 1) << row.legend;
        // Only the second write's commands are kept, to show it needed no pointer start or move.
        reader.clear_commands();
        EXPECT_EQ(prim().rfid_write(block + 1, b.data()), 0) << row.legend;
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(command_bytes(), Bytes{kWrite}) << row.legend << ": no pointer command needed";
        const vornsim::Card c = reader.card_copy();
        EXPECT_EQ(block_of(c, block), a) << row.legend;
        EXPECT_EQ(block_of(c, block + 1), b) << row.legend;
        EXPECT_EQ(blk->errcnt2, row.errcnt2) << row.legend;
        EXPECT_EQ(lines(err, "enter _rfid_error_treat"), row.treat_lines) << row.legend;
        block += 4;
    }
}

// Counter n steps counter A, B, C or D by its mask; only the two low bits of n count.
TEST_F(Blocks, CountMasks) {
    acquire();
    // mask is the two-bit field of counter n&3 counted from the top: n=5 gives 5&3=1 and mask
    // 0x30; n=-1 has both low bits set, giving counter 3 and mask 0x03.
    const struct {
        int n;
        uint8_t mask;
        int counter;
    } rows[] = {{0, 0xC0, 0}, {1, 0x30, 1}, {2, 0x0C, 2}, {3, 0x03, 3}, {5, 0x30, 1}, {-1, 0x03, 3}};
    for (const auto& row : rows) {
        // Snapshot taken before the step so each counter's change can be computed.
        const vornsim::Card before = reader.card_copy();
        forget();
        EXPECT_EQ(prim().rfid_count(row.n), 0) << row.n;
        // The command carries a zero byte and then the mask.
        EXPECT_EQ(reader.commands(), (std::vector<Bytes>{{kCount, 0x00, row.mask}})) << row.n;
        const vornsim::Card after = reader.card_copy();
        // Exactly one counter drops by one; the other three keep their values.
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(before.counter(i) - after.counter(i), i == row.counter ? 1 : 0) << row.n << " counter " << i;
        EXPECT_EQ(blk->rfidvalue, after.counter(row.counter)) << "the reader reports the new value";
    }
}

// Attempts of the write and count primitives: the error treatment decides between tries.
TEST_F(Blocks, RetryLimits) {
    const Bytes data(8, 0x5A);
    // sent counts the failing command, treat_lines the calls of the error treatment; seven sends
    // with six treatments show the treatment runs between attempts and not after the last, while a
    // 5A answer ends after one send and one treatment.
    const struct {
        const char* legend;
        std::function<int(ICCDAEMON&)> call;
        uint8_t failing, code, detail;
        int sent, treat_lines;
        uint8_t ret;
    } rows[] = {
        {"write keeps failing", [&](ICCDAEMON& d) { return DaemonTestAccess{d}.rfid_write(30, data.data()); }, kWrite,
         rwans::ERR_1A, 0x01, 7, 6, RET_RW_1A},
        {"write refused for good", [&](ICCDAEMON& d) { return DaemonTestAccess{d}.rfid_write(30, data.data()); },
         kWrite, rwans::ERR_5A, 0x01, 1, 1, RET_RW_5A},
        {"write whose pointer cannot be set",
         [&](ICCDAEMON& d) { return DaemonTestAccess{d}.rfid_write(40, data.data()); }, rwcmd::PTMV, rwans::ERR_5A,
         0x01, 1, 1, RET_RW_5A},
        {"count keeps failing", [](ICCDAEMON& d) { return DaemonTestAccess{d}.rfid_count(2); }, kCount, rwans::ERR_4A,
         0x01, 7, 6, RET_RW_4A},
        {"count refused for good", [](ICCDAEMON& d) { return DaemonTestAccess{d}.rfid_count(2); }, kCount,
         rwans::ERR_5A, 0x01, 1, 1, RET_RW_5A},
    };
    acquire();
    for (const auto& row : rows) {
        // The previous row's scripts are dropped, otherwise its endless failure would still
        // answer.
        reader.clear_scripts();
        fail_always(row.failing, row.code, row.detail);
        const vornsim::Card before = reader.card_copy();
        forget();
        testing::internal::CaptureStderr();
        EXPECT_NE(row.call(*daemon), 0) << row.legend;
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(count_of(row.failing), row.sent) << row.legend;
        EXPECT_EQ(lines(err, "enter _rfid_error_treat"), row.treat_lines) << row.legend;
        EXPECT_EQ(blk->ret, row.ret) << row.legend;
        // Besides the failing writes themselves no WRITE goes out, so a failed pointer move is
        // never followed by a write.
        EXPECT_EQ(count_of(kWrite) - (row.failing == kWrite ? row.sent : 0), 0) << row.legend;
        // Failures that were not performed leave the card's memory as it was.
        EXPECT_EQ(reader.card_copy().memory(), before.memory()) << row.legend;
    }
}

}  // namespace
