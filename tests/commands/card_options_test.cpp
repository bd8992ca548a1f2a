// The option bits and the range of a card write (param of ATOM_WRITEALL), each shown by what
// reaches the card: blocks written, counters stepped, pages read back, generation word.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "tests/commands/card_fixture.h"

namespace {

using vornsim::CardKind;
using vorntest::CardHarness;
using vorntest::write_param;
using namespace vorntest::cardcmd;
namespace cb = vorntest::cardbytes;

// Values counts_sent() is expected to log for counter steps: a plain write steps A and then B, and
// the step-D option puts D ahead of them.
constexpr uint8_t kMaskA = 0xC0, kMaskB = 0x30, kMaskD = 0x03;
// Offered by the client in every case through blk->appgen; only the client-generation option lets
// it reach the card, so every other case expects image_gen.
constexpr uint16_t kClientGen = 0x1234;

class CardOptions : public CardHarness {
protected:
    void ask_for(const std::vector<int>& changed) {
        client_wants(changed, "OPTIONS1");
        blk->appgen = kClientGen;
    }
    // Reads the generation word least significant byte first: bytes 0x34 at kGen and 0x12 at
    // kGen+1 give 0x1234.
    uint16_t gen_on_card() const {
        const auto c = card();
        return static_cast<uint16_t>(c[cb::kGen] | c[cb::kGen + 1] << 8);
    }
};

TEST_F(CardOptions, BitsAndRange) {
    place(CardKind::Issued);
    ASSERT_EQ(start(), RET_OK);
    // Page 15 read: the image mirrors data blocks 118-245, so mode 0 writes only what
    // the client changes there.
    ASSERT_EQ(run_with_param(kReadSelect, 1u << 14), RET_OK);
    // Taken once, after the page read; the cases run in turn on the same card.
    const uint16_t image_gen = gen_on_card();
    // Card block numbers are data block numbers plus 10. For example, data block 241 is card block
    // 251, and the header blocks 8 and 9 are written after the data blocks. In the
    // range-past-the-end case, changed blocks 238 and 239 lie outside 240-245, so they are not
    // written and must still hold their old bytes.
    struct Case {
        const char* legend;
        uint32_t param;
        std::vector<int> changed;  // data blocks
        std::vector<int> written;  // card blocks
        std::vector<uint8_t> counts;
        std::vector<int> reads;  // first blocks of the pages read
        uint16_t gen;
    } cases[] = {
        {"only the changed block",
         write_param(0, 240, 6),
         {241},
         {251, 8, 9},
         {kMaskA, kMaskB},
         {0, 240, 0, 0},
         image_gen},
        {"bit 0: every block of the range",
         write_param(VORN_WRITE_ALL_BLOCKS, 240, 6),
         {},
         {250, 251, 252, 253, 254, 255, 8, 9},
         {kMaskA, kMaskB},
         {0, 240, 0, 0},
         image_gen},
        {"range past the end holds blocks 240-245 only",
         write_param(0, 240, 10),
         {238, 239, 240, 245},
         {250, 255, 8, 9},
         {kMaskA, kMaskB},
         {0, 240, 0, 0},
         image_gen},
        {"bit 1: counter D before the write",
         write_param(VORN_WRITE_STEP_D, 240, 6),
         {},
         {8, 9},
         {kMaskD, kMaskA, kMaskB},
         {0, 240, 0, 0},
         image_gen},
        {"bit 2: no page read back, the header still is",
         write_param(VORN_WRITE_NO_VERIFY, 240, 6),
         {242},
         {252, 8, 9},
         {kMaskA, kMaskB},
         {0, 0, 0},
         image_gen},
        {"start past the end: no data block",
         write_param(VORN_WRITE_ALL_BLOCKS, 250, 0),
         {},
         {8, 9},
         {kMaskA, kMaskB},
         {0, 0, 0},
         image_gen},
        {"bit 4: the client's generation word (the image keeps it)",
         write_param(VORN_WRITE_CLIENT_GEN, 240, 6),
         {},
         {8, 9},
         {kMaskA, kMaskB},
         {0, 240, 0, 0},
         kClientGen},
    };
    for (const Case& c : cases) {
        ask_for(c.changed);
        const std::vector<uint8_t> want_data = carddata();
        const std::vector<uint8_t> before = card();
        // Empties the log, so blocks, counts and page reads come from this write alone.
        clear_log();
        EXPECT_EQ(run_with_param(kWriteAll, c.param), RET_OK) << c.legend;
        EXPECT_EQ(blocks_written(), c.written) << c.legend;
        EXPECT_EQ(counts_sent(), c.counts) << c.legend;
        EXPECT_EQ(pages_read(), c.reads) << c.legend;
        EXPECT_EQ(gen_on_card(), c.gen) << c.legend;
        const auto now = card();
        EXPECT_EQ(std::memcmp(&now[cb::kApp], "OPTIONS1", 8), 0) << c.legend;
        // Outside the written blocks the data area is as it was.
        for (int k = 0; k < cb::kDataBlocks; ++k) {
            const int off = cb::kData + 8 * k;
            // A card block in `written` gets the client's bytes. Every other data block must match
            // the snapshot taken before the write, which is how a write outside the range would
            // show.
            const bool w = std::find(c.written.begin(), c.written.end(), k + 10) != c.written.end();
            const uint8_t* expect = w ? &want_data[8 * k] : &before[off];
            EXPECT_EQ(std::memcmp(&now[off], expect, 8), 0) << c.legend << " data block " << k;
        }
    }
}

}  // namespace
