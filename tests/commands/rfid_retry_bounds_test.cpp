// Every retry bound of the reader code at its edge: one failure fewer than the attempts
// allow ends in success on the last attempt; as many failures as attempts end in failure
// without a further try.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "rfid/rfid_limits.h"
#include "tests/commands/rfid_fixture.h"
#include "tests/support/fixed_numbers.h"

namespace {

namespace fixed = vorntest::fixed;

class RetryBounds : public vorntest::RfidHarness {
protected:
    struct Row {
        const char* legend;
        uint8_t failing, code, detail;
        int attempts;
        bool acquired_first;  // the card selected before the call
        std::function<int()> call;
    };

    // Runs each row twice: with one failure fewer than its attempts the last attempt succeeds,
    // with as many failures the call fails; either way exactly attempts failing commands go out,
    // so no extra try follows the last.
    void check(const std::vector<Row>& rows) {
        for (const Row& row : rows) {
            for (const int failures : {row.attempts - 1, row.attempts}) {
                SCOPED_TRACE(std::string(row.legend) + ", failures: " + std::to_string(failures));
                reader.clear_scripts();
                // Acquisition rows start unselected; the block rows need the card selected first.
                if (row.acquired_first) acquire();
                // The script answers only the first failures commands of that kind with the error;
                // later ones are answered normally.
                script(row.failing, row.code, row.detail, failures);
                forget();
                testing::internal::CaptureStderr();
                const int r = row.call();
                // The log is captured only to keep it out of the test output.
                testing::internal::GetCapturedStderr();
                EXPECT_EQ(r == 0, failures < row.attempts);
                EXPECT_EQ(count_of(row.failing), row.attempts) << "attempts made";
            }
        }
    }
};

TEST_F(RetryBounds, Acquisition) {
    check({
        {"carrier on", rwcmd::CARRIER_ON, rwans::ERR_1A, 0x01, fixed::kCarrierAttempts, false,
         [this] { return prim().rfid_adjust(true); }},
        {"request and select", rwcmd::REQUEST, rwans::ERR_1A, rwdetail::CARD_LOST, fixed::kAcquireAttempts, false,
         [this] { return prim().rfid_adjust(true); }},
        {"the client's adjust sequence", rwcmd::RESET, rwans::ERR_5A, 0x00, fixed::kAdjustSeqAttempts, false,
         [this] {
             // The sequence's outcome is read from blk->ret and turned into the 0 or -1 that
             // check() compares.
             run(ATOM_ADJUSTSEQALL);
             return blk->ret == RET_OK ? 0 : -1;
         }},
    });
}

TEST_F(RetryBounds, BlockPrimitives) {
    const unsigned char data[rfidlim::kBlockBytes] = {9, 9, 9, 9, 9, 9, 9, 9};
    check({
        {"page read", rwcmd::READ, rwans::ERR_1A, 0x01, fixed::kReadAttempts, true,
         [this] { return prim().rfid_read(16); }},
        {"block write", rwcmd::WRITE, rwans::ERR_1A, 0x01, fixed::kWriteAttempts, true,
         [this, &data] { return prim().rfid_write(30, data); }},
        {"pointer move", rwcmd::PTMV, rwans::ERR_4A, 0x01, fixed::kPointerAttempts, true,
         [this] { return prim().rfid_setpt(40); }},
        {"counter step", rwcmd::COUNT, rwans::ERR_4A, 0x01, fixed::kCountAttempts, true,
         [this] { return prim().rfid_count(2); }},
    });
}

}  // namespace
