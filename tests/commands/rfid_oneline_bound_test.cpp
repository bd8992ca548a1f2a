// A card that loses contact on every write while every re-acquisition succeeds: the
// write ends after twelve re-acquisitions instead of going on for ever.
#include <gtest/gtest.h>

#include <string>

#include "tests/commands/rfid_fixture.h"

namespace {

using vorntest::Bytes;
using OnelineBound = vorntest::RfidHarness;

TEST_F(OnelineBound, TwelveReacquisitionsInAll) {
    acquire();
    const uint8_t lost = rwdetail::CARD_LOST | rwdetail::RESET;  // cheap rounds: reset only
    fail_always(rwcmd::WRITE, rwans::ERR_1A, lost);
    const Bytes data(8, 0x77);
    testing::internal::CaptureStderr();
    EXPECT_EQ(daemon->_rfid_write_oneline(50, data.data()), -1);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(lines(err, "enter _rfid_adjust\n"), 12);
    EXPECT_EQ(count_of(rwcmd::SELECT), 12) << "every re-acquisition succeeded";
    EXPECT_EQ(count_of(rwcmd::WRITE), 13 * 7);
    EXPECT_EQ(blk->ret, RET_RW_1A) << "the write's own failure is reported";
    EXPECT_EQ(blk->retsub, lost);
}

}  // namespace
