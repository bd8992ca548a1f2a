// A block write must land once, in its block. When the line leaves that in doubt (the
// frame went out more than once, or its answer never came) or the reader names
// another pointer than the next block, the write is tried again from a fresh pointer
// move: never from where the daemon only guesses the pointer stands.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "link/link_protocol.h"
#include "tests/commands/rfid_fixture.h"

namespace {

using vorntest::answer_script;
using vorntest::Bytes;
using Landing = vorntest::RfidHarness;

constexpr uint8_t kWrite = rwcmd::WRITE, kPtst = rwcmd::PTST, kPtmv = rwcmd::PTMV;
constexpr int kBlock = 20;

Bytes block_of(const vornsim::Card& c, int block) {
    return Bytes(c.memory().begin() + 8 * block, c.memory().begin() + 8 * block + 8);
}

TEST_F(Landing, DoubtfulWritesStartAgainFromAFreshPointerMove) {
    const Bytes none;
    const struct {
        const char* legend;
        bool refused_once;  // the unit refuses the write's first transmission
        Bytes answer;       // the reader's answer to the write, carried out (none: its own)
        bool reply_lost;    // carried out, but no enquiry after it is answered
        Bytes commands;     // reader commands of the write
        bool strayed;       // the write may have landed elsewhere too
    } rows[] = {
        {"healthy: one write, pointer named the next block", false, none, false, {kWrite}, false},
        {"frame refused once, then taken; pointer named right", true, none, false, {kWrite}, false},
        {"reader names the pointer two blocks on",
         false,
         {rwans::POINTER, 0x00, kBlock + 2},
         false,
         {kWrite, kPtst, kPtmv, kWrite},
         false},
        {"frame sent twice, pointer not named", true, {rwans::QUIET}, false, {kWrite, kPtst, kPtmv, kWrite}, true},
        {"frame sent twice, pointer named beyond the next block",
         true,
         {rwans::POINTER, 0x00, kBlock + 2},
         false,
         {kWrite, kPtst, kPtmv, kWrite},
         true},
        // The pointer has moved on already: a write from where it stood would land one on.
        {"write carried out, its reply lost", false, none, true, {kWrite, kPtst, kPtmv, kWrite}, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.legend);
        reader.put_card(vornsim::Card::blank(vorntest::kCardSerial));
        acquire();
        const Bytes before(8, 0x11), a(8, 0x5A);
        // The pointer stands at kBlock, as after the write of the block before it.
        ASSERT_EQ(prim().rfid_write(kBlock - 1, before.data()), 0);
        std::atomic<bool> armed{false};
        unit->set_reader([&](const uint8_t* d, size_t n) {
            if (row.reply_lost && n > 0 && d[0] == kWrite && !armed.exchange(true))
                unit->add_fault({vornsim::FaultKind::Silence, vornlink::kReplyAttempts});
            return reader.answer(d, n);
        });
        if (row.refused_once) unit->add_fault({vornsim::FaultKind::Refuse, 1, vornlink::NAK});
        if (!row.answer.empty()) reader.script(answer_script(kWrite, row.answer, 1, true));
        forget();
        testing::internal::CaptureStderr();
        EXPECT_EQ(prim().rfid_write(kBlock, a.data()), 0);
        testing::internal::GetCapturedStderr();
        unit->set_reader(reader.hook());
        EXPECT_EQ(blk->ret, RET_OK);
        EXPECT_EQ(blk->blockptr, kBlock + 1);
        EXPECT_EQ(command_bytes(), row.commands);
        EXPECT_EQ(prim().strayed(), row.strayed);
        const vornsim::Card c = reader.card_copy();
        EXPECT_EQ(block_of(c, kBlock), a);
        EXPECT_EQ(block_of(c, kBlock + 1), Bytes(8, 0)) << "the block after it is untouched";
        prim().strayed() = false;
    }
}

}  // namespace
