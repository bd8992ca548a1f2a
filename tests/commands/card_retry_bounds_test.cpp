// The repeat bounds of the card operations at their edge: one failure fewer than allowed
// still ends well on the last try, one more ends the operation without a further try.
#include <gtest/gtest.h>

#include <vector>

#include "tests/commands/card_fixture.h"
#include "tests/support/fixed_numbers.h"

namespace {

using vornsim::CardKind;
using vorntest::write_param;
using namespace vorntest::cardcmd;
namespace fixed = vorntest::fixed;

// The next n reader commands cmd are answered with code and not carried out.
vornsim::ReaderScript answered(uint8_t cmd, uint8_t code, int n) {
    vornsim::ReaderScript s;
    s.code = code;
    s.command = cmd;
    s.count = n;
    return s;
}
vornsim::ReaderScript writes_answered(uint8_t code, int n) { return answered(rwcmd::WRITE, code, n); }

// The reader says a block write went well but leaves the card as it was.
vornsim::ReaderScript writes_lost(int n) { return writes_answered(rwans::QUIET, n); }
// The reader refuses a block write for good: the write ends at once.
vornsim::ReaderScript writes_refused(int n) { return writes_answered(rwans::ERR_5A, n); }

struct Row {
    const char* legend;
    CardKind kind;
    uint8_t cmd;
    uint32_t param;
    std::vector<int> changed;  // data blocks the client changes
    vornsim::ReaderScript failing;
    uint8_t ret;
    int writes;
};

class CardRetryBounds : public vorntest::CardHarness {
protected:
    void check(const std::vector<Row>& rows) {
        for (const Row& row : rows) {
            SCOPED_TRACE(row.legend);
            fresh_card(row.kind, row.changed);
            reader.script(row.failing);
            clear_log();
            EXPECT_EQ(run_with_param(row.cmd, row.param), row.ret);
            EXPECT_EQ(static_cast<int>(reader_commands(rwcmd::WRITE).size()), row.writes);
            reader.clear_scripts();
        }
    }

    // Reads pages 1 and 2 (second_page_failures < 0: page 1 only). Each failure of a page
    // is all the read primitive's attempts; once reading begins every reset is refused,
    // so each re-acquisition between them ends at once. Returns ret.
    uint8_t read_failing(int first_page_failures, int second_page_failures) {
        fresh_card(CardKind::Issued, {});
        const int reads = fixed::kReadAttempts;
        bool begun = false, second = false;
        set_on_reader([&](const uint8_t* d, size_t) {
            if (d[0] != rwcmd::READ) return;
            if (!begun) {
                begun = true;
                reader.script(answered(rwcmd::READ, rwans::ERR_1A, first_page_failures * reads));
                reader.script(answered(rwcmd::RESET, rwans::ERR_5A, -1));
            }
            if (!second && d[2] == 2 * 16) {
                second = true;
                reader.script(answered(rwcmd::READ, rwans::ERR_1A, second_page_failures * reads));
            }
        });
        clear_log();
        const uint8_t ret = run_with_param(kReadSelect, second_page_failures < 0 ? 0x1 : 0x3);
        set_on_reader(nullptr);
        reader.clear_scripts();
        return ret;
    }
};

// Data block 40 reads back wrong after each lost write; header blocks 8 and 9 come last.
TEST_F(CardRetryBounds, DataPasses) {
    check({
        {"data lost on three passes, the fourth holds",
         CardKind::Issued,
         kWriteAll,
         write_param(0, 40, 1),
         {40},
         writes_lost(fixed::kDataPasses - 1),
         RET_OK,
         fixed::kDataPasses + 2},
        {"data lost on all four passes",
         CardKind::Issued,
         kWriteAll,
         write_param(0, 40, 1),
         {40},
         writes_lost(fixed::kDataPasses),
         RET_VERIFY,
         fixed::kDataPasses},
    });
}

// Data block 0 lies in page 0, which the header read brought in: unchanged, it is not
// written, and only the header is.
TEST_F(CardRetryBounds, HeaderWrites) {
    check({
        {"header refused three times, the fourth is written",
         CardKind::Issued,
         kWriteAll,
         write_param(0, 0, 1),
         {},
         writes_refused(fixed::kHeaderWriteAttempts - 1),
         RET_OK,
         fixed::kHeaderWriteAttempts - 1 + 2},
        {"header refused four times",
         CardKind::Issued,
         kWriteAll,
         write_param(0, 0, 1),
         {},
         writes_refused(fixed::kHeaderWriteAttempts),
         RET_RW_5A,
         fixed::kHeaderWriteAttempts},
    });
}

TEST_F(CardRetryBounds, InterimMarks) {
    check({
        {"interim tag lost three times, the fourth holds",
         CardKind::Blank,
         kCreateInterim,
         0,
         {},
         writes_lost(fixed::kInterimAttempts - 1),
         RET_INTERIM,
         fixed::kInterimAttempts},
        {"interim tag lost four times",
         CardKind::Blank,
         kCreateInterim,
         0,
         {},
         writes_lost(fixed::kInterimAttempts),
         RET_VERIFY,
         fixed::kInterimAttempts},
    });
}

// A page of a multi-page read is tried up to a bound in a row; the count starts again
// with every page read.
TEST_F(CardRetryBounds, PageReadLastTryHolds) {
    EXPECT_EQ(read_failing(fixed::kPageReadAttempts - 1, -1), RET_OK);
    EXPECT_EQ(pages_read().size(), static_cast<size_t>(fixed::kPageReadAttempts * fixed::kReadAttempts - 3));
}

TEST_F(CardRetryBounds, PageReadFailuresEndTheRead) {
    EXPECT_EQ(read_failing(fixed::kPageReadAttempts, -1), RET_RW_1A);
    EXPECT_EQ(pages_read().size(), static_cast<size_t>(fixed::kPageReadAttempts * fixed::kReadAttempts));
}

TEST_F(CardRetryBounds, PageReadCountStartsAgainOnEachPage) {
    EXPECT_EQ(read_failing(fixed::kPageReadAttempts - 1, 1), RET_OK);
    EXPECT_EQ(blk->retsub, 2) << "both pages read";
}

}  // namespace
