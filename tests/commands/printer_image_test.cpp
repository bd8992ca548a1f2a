// Image transfer against the simulated unit: the chunks on the wire, the picture the
// unit puts together from them, windows outside the bitmap, cancel and refusal.
#include <gtest/gtest.h>

#include <vector>

#include "link/unit_codes.h"
#include "printer/image_chunks.h"
#include "tests/support/daemon_harness.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Fixture shared by the image tests. Every test here calls prepare first, so a card sits in the
// printer and the bitmap holds a known pattern before any transfer.
class PrinterImage : public vorntest::DaemonHarness {
protected:
    // A card to print on, and a bitmap whose bytes differ from their neighbours.
    void prepare() {
        bring_up();
        // Feeding a card first gives the image commands something to print on. If the feed fails,
        // the helper stops here.
        ASSERT_EQ(daemon->cmd_prt_feed(), 0);
        // The step of 37 keeps neighbouring bytes apart, and i / 251 shifts the pattern so it does
        // not repeat every 256 bytes. For example, bytes 0, 1 and 2 hold 1, 38 and 75.
        for (int i = 0; i < VORN_IMAGE_SIZE; ++i) blk->image[i] = static_cast<uint8_t>(i * 37 + i / 251 + 1);
        // Drops the status query and the feed frame, so frames_of later sees only the transfer
        // under test.
        unit->clear_frames();
    }

    // Sets the pixel window and param bits that the next partial image command reads from the
    // command block.
    void set_window(uint16_t x, uint16_t y, uint16_t w, uint16_t h, uint32_t param) {
        blk->imgx = x;
        blk->imgy = y;
        blk->imgw = w;
        blk->imgh = h;
        blk->param = param;
    }

    // Copy of the whole command-block bitmap, to compare with the picture the simulated unit
    // assembled.
    Bytes block_image() const { return Bytes(blk->image, blk->image + VORN_IMAGE_SIZE); }

    // Reads a big-endian 16-bit header field: bytes 0x01 0x90 give 400.
    static int word(const Bytes& p, int off) { return p[off] << 8 | p[off + 1]; }
};

// A bitmap of 400 x 556 pixels has 50 bytes per row, 27800 bytes in all. 117 chunks carry 236 data
// bytes each (27612), and the last chunk carries the remaining 188.
TEST_F(PrinterImage, WholeBitmapGoesIn118ChunksAndPrintsAsItIs) {
    prepare();
    const size_t enqs = unit->enq_count();
    run(CMD_PRT_IMAGE);
    const auto chunks = frames_of(unitcmd::IMAGE);
    ASSERT_EQ(chunks.size(), 118u);
    EXPECT_EQ(unit->enq_count() - enqs, 2u) << "the status query, then one reply after the last chunk only";
    for (size_t k = 0; k < chunks.size(); ++k) {
        const Bytes& p = chunks[k].payload;
        // Each chunk starts with a 12-byte header, so 248 = 12 + 236 and 200 = 12 + 188.
        ASSERT_EQ(p.size(), k < 117 ? 248u : 200u) << k;
        EXPECT_TRUE(chunks[k].acked) << k;
        // Every chunk but the last is marked 0x31. The last chunk's 0x30 mark is the one that ends
        // in the single print checked below.
        EXPECT_EQ(p[0], k == 117 ? 0x30 : 0x31) << k;
        EXPECT_EQ(p[1], 0x30) << k;
        // The header words give width 400 and height 556, then left and top 0, covering the whole
        // bitmap.
        EXPECT_EQ(word(p, 2), 400) << k;
        EXPECT_EQ(word(p, 4), 556) << k;
        EXPECT_EQ(word(p, 6), 0) << k;
        EXPECT_EQ(word(p, 8), 0) << k;
        // Byte 10 counts chunks from 1 to 118, and byte 11 repeats the total of 118 on every
        // chunk.
        EXPECT_EQ(p[10], k + 1) << k;
        EXPECT_EQ(p[11], 118) << k;
    }
    // 256 stands for a finished transfer.
    EXPECT_EQ(blk->progress, 256);
    EXPECT_EQ(blk->ret, RET_OK);
    EXPECT_EQ(unit->printer().prints, 1);
    EXPECT_EQ(unit->last_print().bitmap, block_image());
}

// A 400 x 20 window: 1000 bytes in four chunks of 236 and one of 56. The param bits
// choose the end mark of the last chunk (print or not) and the mode byte of all.
TEST_F(PrinterImage, WindowMarksFollowParam) {
    prepare();
    // Param bit 0 set gives mode byte 0x30. Param bit 1 set gives last mark 0x30 and a print. The
    // rows cover all four combinations.
    struct Case {
        uint32_t param;
        uint8_t lastmark;
        uint8_t mode;
        int prints;  // pictures printed so far
    } cases[] = {
        {0x0, 0x31, 0x31, 0},
        {0x1, 0x31, 0x30, 0},
        {0x3, 0x30, 0x30, 1},
        {0x2, 0x30, 0x31, 2},
    };
    // The unit is not reset between cases, so its print count grows: param 0x3 makes the first
    // print and 0x2 the second.
    for (const Case& c : cases) {
        unit->clear_frames();
        set_window(0, 100, 400, 20, c.param);
        run(CMD_PRT_PARTIMAGE);
        const auto chunks = frames_of(unitcmd::IMAGE);
        ASSERT_EQ(chunks.size(), 5u) << c.param;
        for (size_t k = 0; k < chunks.size(); ++k) {
            const Bytes& p = chunks[k].payload;
            // 248 is 12 header bytes plus 236 data bytes, and 68 is 12 plus the last 56 data
            // bytes.
            EXPECT_EQ(p.size(), k < 4 ? 248u : 68u) << c.param << " chunk " << k;
            EXPECT_EQ(p[0], k < 4 ? 0x31 : c.lastmark) << c.param << " chunk " << k;
            EXPECT_EQ(p[1], c.mode) << c.param << " chunk " << k;
            EXPECT_EQ(p[10], k + 1);
            EXPECT_EQ(p[11], 5);
        }
        // Progress reaches 256 whether or not the last chunk asks for a print.
        EXPECT_EQ(blk->progress, 256) << c.param;
        EXPECT_EQ(unit->printer().prints, c.prints) << c.param;
    }
    // The last print carries rows 100 to 119 of the bitmap and nothing else.
    const Bytes img = block_image();
    // Rows 100 to 119 sit at byte offsets 5000 to 5999. Everything outside them stays zero in the
    // expected picture.
    Bytes expected(VORN_IMAGE_SIZE, 0);
    std::copy(img.begin() + 100 * 50, img.begin() + 120 * 50, expected.begin() + 100 * 50);
    EXPECT_EQ(unit->last_print().bitmap, expected);
}

// The left edge rounds down and the right edge rounds up to a byte boundary. With x 3 and w 10,
// pixels 3 to 12 lie in bytes 0 and 1, giving left 0 and width 16. With x 13 and w 6, pixels 13 to
// 18 lie in bytes 1 and 2, giving left 8 and width 16.
TEST_F(PrinterImage, WindowEdgesAlignToWholeBytesOnTheWire) {
    prepare();
    struct Case {
        uint16_t x, w;
        int left, width;
    } cases[] = {{3, 10, 0, 16}, {13, 6, 8, 16}};
    for (const Case& c : cases) {
        unit->clear_frames();
        set_window(c.x, 7, c.w, 3, 0);
        run(CMD_PRT_PARTIMAGE);
        const auto chunks = frames_of(unitcmd::IMAGE);
        ASSERT_EQ(chunks.size(), 1u);
        const Bytes& p = chunks[0].payload;
        EXPECT_EQ(word(p, 2), c.width) << c.x;
        EXPECT_EQ(word(p, 4), 3) << c.x;
        EXPECT_EQ(word(p, 6), c.left) << c.x;
        EXPECT_EQ(word(p, 8), 7) << c.x;
        // Byte column of the aligned left edge. Rows 7, 8 and 9 start at bytes 350, 400 and 450 of
        // the 50-byte-per-row bitmap.
        const int b = c.left / 8;
        // After the 12-byte header, the chunk holds the two bytes of each row, one row after
        // another.
        EXPECT_EQ(Bytes(p.begin() + 12, p.end()),
                  (Bytes{blk->image[350 + b], blk->image[351 + b], blk->image[400 + b], blk->image[401 + b],
                         blk->image[450 + b], blk->image[451 + b]}))
            << c.x;
    }
}

// A window that leaves the bitmap would read past the command block: it is refused
// before any chunk goes out.
TEST_F(PrinterImage, WindowOutsideTheBitmapIsRefusedWithNothingSent) {
    // Worked cases: 557 rows exceed the 556 available, and 401 pixels exceed the 400. With x 397
    // and w 4 the window ends at pixel 400, whose aligned byte would be byte 50 of a 50-byte row.
    // Rows 550 to 556 reach the missing row 556, and the last case puts 0xFFFF in every field.
    prepare();
    struct Case {
        const char* legend;
        uint16_t x, y, w, h;
    } cases[] = {
        {"one row below the bitmap", 0, 0, 400, 557},
        {"one pixel past the right edge", 0, 0, 401, 1},
        {"unaligned start pushes the last byte out", 397, 10, 4, 1},
        {"bottom rows from a high top row", 0, 550, 8, 7},
        {"largest values", 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF},
    };
    for (const Case& c : cases) {
        unit->clear_frames();
        // Cleared so the check below can show whether the refused command moved the card.
        prim().cardimage().needfeedforantenna = false;
        blk->progress = 256;  // left by an earlier transfer
        set_window(c.x, c.y, c.w, c.h, 0x3);
        const size_t enqs = unit->enq_count();
        run(CMD_PRT_PARTIMAGE);
        // Refusal leaves RET_UNKNOWN and resets progress to 0, even though 256 was left over from
        // before.
        EXPECT_EQ(blk->ret, RET_UNKNOWN) << c.legend;
        EXPECT_EQ(blk->progress, 0) << c.legend;
        EXPECT_TRUE(frames_of(unitcmd::IMAGE).empty()) << c.legend;
        EXPECT_EQ(unit->frames().size(), 1u) << c.legend << ": only the status query before it";
        EXPECT_EQ(unit->enq_count() - enqs, 1u) << c.legend;
        EXPECT_FALSE(prim().cardimage().needfeedforantenna) << c.legend << ": the card did not move";
        // A refused window does not count as a lost unit: the daemon still reports it alive.
        EXPECT_TRUE(daemon->isalive()) << c.legend;
    }
    // None of the five refused windows produced a print.
    EXPECT_EQ(unit->printer().prints, 0);
}

// A zero-width window sends no chunk, yet the command still asks the unit for its final reply and
// ends with RET_OK.
TEST_F(PrinterImage, EmptyWindowOnlyFetchesTheReply) {
    prepare();
    set_window(16, 20, 0, 30, 0x3);
    const size_t enqs = unit->enq_count();
    run(CMD_PRT_PARTIMAGE);
    EXPECT_TRUE(frames_of(unitcmd::IMAGE).empty());
    EXPECT_EQ(unit->enq_count() - enqs, 2u) << "status query and the final reply";
    EXPECT_EQ(blk->ret, RET_OK);
}

// With Refuse set for three transmissions, the first chunk is never acknowledged. The transfer
// then ends with no answer, progress 0 and the alive bit cleared.
TEST_F(PrinterImage, UnacknowledgedChunkEndsTheTransfer) {
    prepare();
    vornsim::Fault refuse;
    refuse.kind = vornsim::FaultKind::Refuse;
    refuse.count = 3;
    unit->add_fault(refuse);
    const size_t enqs = unit->enq_count();
    EXPECT_EQ(daemon->cmd_prt_image(), -1);
    EXPECT_EQ(blk->ret, RET_NOANSWER);
    EXPECT_EQ(blk->progress, 0);
    EXPECT_EQ(blk->statflag & VORN_STAT_ALIVE, 0);
    const auto chunks = frames_of(unitcmd::IMAGE);
    ASSERT_EQ(chunks.size(), 3u) << "chunk 1, three times, and nothing after it";
    for (const auto& f : chunks) EXPECT_EQ(f.payload[10], 1);
    // Here the command is called directly rather than through run. After the broken-off transfer,
    // no enquiry at all follows.
    EXPECT_EQ(unit->enq_count(), enqs) << "no reply is asked for";
}

// Cancel mid-way, on a line paced at 38400 baud so that the transfer takes seconds.
class PrinterImagePaced : public PrinterImage {
protected:
    // Overrides the harness's unit options to pace the line, so a cancel can arrive while chunks
    // are still going out.
    vornsim::UnitOptions unit_options() override {
        vornsim::UnitOptions o;
        o.pace_line = true;
        return o;
    }
};

TEST_F(PrinterImagePaced, CancelStopsAfterTheChunkInFlight) {
    prepare();
    // A full 400 x 556 window with param 0x3, so the partial transfer also needs 118 chunks and
    // would end in a print.
    set_window(0, 0, 400, 556, 0x3);
    struct Case {
        uint8_t code;
        int counted;  // chunks that the final progress includes, of those sent
    } cases[] = {{CMD_PRT_IMAGE, -1}, {CMD_PRT_PARTIMAGE, 0}};
    for (const Case& c : cases) {
        unit->clear_frames();
        auto done = run_async(c.code);
        // Waits up to 20 seconds for the status query plus ten chunks before cancelling.
        ASSERT_TRUE(unit->wait_for_frames(1 + 10, 20000));
        // Taken before the cancel, so the check below can show that no reply is fetched
        // afterwards.
        const size_t enqs = unit->enq_count();
        cancel();
        done.get();
        const int sent = static_cast<int>(frames_of(unitcmd::IMAGE).size());
        EXPECT_LT(sent, 118) << std::hex << int(c.code);
        EXPECT_EQ(blk->ret, RET_CANCELLED) << std::hex << int(c.code);
        EXPECT_EQ(blk->retsub, 0);
        EXPECT_EQ(blk->progress, (sent + c.counted) * 256 / 118) << std::hex << int(c.code);
        EXPECT_EQ(unit->enq_count(), enqs) << "no reply is asked for after a cancel";
        EXPECT_EQ(unit->printer().prints, 0);
    }
}

}  // namespace
