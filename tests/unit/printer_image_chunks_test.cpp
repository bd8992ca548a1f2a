// Cutting the bitmap into chunks: window alignment and bounds, chunk sizes and headers,
// and that the chunks put back together give exactly the window of the bitmap.
#include <gtest/gtest.h>

#include <vector>

#include "contract/vornshm.h"
#include "printer/image_chunks.h"

namespace {

using vornprt::ImageJob;
using vornprt::ImageWindow;

// A bitmap whose bytes differ from their neighbours, so a misplaced byte shows.
std::vector<uint8_t> patterned_image() {
    // Adjacent bytes differ by 37 modulo 256, and the i / 251 term shifts the sequence so it does
    // not simply repeat every 256 bytes.
    std::vector<uint8_t> img(VORN_IMAGE_SIZE);
    for (size_t i = 0; i < img.size(); ++i) img[i] = static_cast<uint8_t>(i * 37 + i / 251 + 1);
    return img;
}

// word reads a big-endian 16-bit header field, so bytes 0x01 0x90 give 400.
struct Chunk {
    std::vector<uint8_t> bytes;
    int word(int off) const { return bytes[off] << 8 | bytes[off + 1]; }
};

// build_chunk's return is taken as the chunk's length, so each chunk has to fit the 256-byte
// buffer; the largest in these tests is 248.
std::vector<Chunk> all_chunks(const std::vector<uint8_t>& img, const ImageJob& job) {
    std::vector<Chunk> out;
    for (int k = 0; k < job.win.chunks; ++k) {
        uint8_t buf[256] = {};
        const int n = vornprt::build_chunk(img.data(), job, k, buf);
        out.push_back(Chunk{std::vector<uint8_t>(buf, buf + n)});
    }
    return out;
}

// Puts the chunks' data back into a blank bitmap, guided only by their headers.
std::vector<uint8_t> reassemble(const std::vector<Chunk>& chunks) {
    std::vector<uint8_t> canvas(VORN_IMAGE_SIZE, 0);
    size_t i = 0;
    for (const Chunk& c : chunks) {
        // Header as read here: bytes 2-3 give the window width in pixels, 6-7 the left edge in
        // pixels, 8-9 the top row, and data starts at byte 12; a width of 400 gives 50 bytes per
        // row.
        const int rowbytes = c.word(2) / 8;
        const int left = c.word(6) / 8, top = c.word(8);
        // i runs on across chunks and is never reset, so a row split between two chunks resumes
        // where the last one stopped; at() throws if a header places a byte outside the bitmap.
        for (size_t j = 12; j < c.bytes.size(); ++j, ++i)
            canvas.at(static_cast<size_t>((top + int(i) / rowbytes) * VORN_IMAGE_STRIDE + left + int(i) % rowbytes)) =
                c.bytes[j];
    }
    return canvas;
}

// The bitmap with everything outside the byte rectangle cleared.
std::vector<uint8_t> cut(const std::vector<uint8_t>& img, int leftbyte, int top, int bytes, int rows) {
    // leftbyte and bytes count bytes of a row, top and rows count rows.
    std::vector<uint8_t> out(VORN_IMAGE_SIZE, 0);
    for (int r = top; r < top + rows; ++r)
        for (int b = leftbyte; b < leftbyte + bytes; ++b)
            out[static_cast<size_t>(r * VORN_IMAGE_STRIDE + b)] = img[static_cast<size_t>(r * VORN_IMAGE_STRIDE + b)];
    return out;
}

// The left edge rounds down to a multiple of 8 and the width up to the byte after the last pixel:
// x 13 with w 6 ends on pixel 18 in byte 2, giving left 8 and width 24 - 8 = 16.
TEST(ImageWindow, LeftEdgeAlignsDownAndWidthCoversTheLastPixel) {
    struct Case {
        uint16_t x, w;
        int left, width;
    } cases[] = {
        {3, 10, 0, 16},                  // pixels 3..12 need bytes 0 and 1
        {13, 6, 8, 16},                  // pixels 13..18 need bytes 1 and 2
        {8, 8, 8, 8},                    // aligned: exactly one byte
        {7, 1, 0, 8},                    // one pixel at the end of a byte
        {0, 400, 0, 400}, {0, 0, 0, 0},  // aligned and empty: nothing to send
        {392, 8, 392, 8},                // the last byte of a row
    };
    for (const Case& c : cases) {
        ImageWindow w;
        // y 0 and height 1 keep every case inside the bitmap, so only the horizontal rounding is
        // under test.
        ASSERT_TRUE(vornprt::make_window(c.x, 0, c.w, 1, &w)) << c.x << "+" << c.w;
        EXPECT_EQ(w.left, c.left) << c.x << "+" << c.w;
        EXPECT_EQ(w.width, c.width) << c.x << "+" << c.w;
    }
}

// The bitmap is 400 by 556 pixels; the last case shows the edge sums must be taken wider than 16
// bits, since 100 + 0xFFF0 wraps to 84 and would look inside.
TEST(ImageWindow, WindowsLeavingTheBitmapAreRefused) {
    struct Case {
        const char* legend;
        uint16_t x, y, w, h;
        bool inside;
    } cases[] = {
        {"whole bitmap", 0, 0, 400, 556, true},
        {"last row", 0, 555, 400, 1, true},
        {"empty window at the bottom edge", 0, 556, 400, 0, true},
        {"one row too many", 0, 0, 400, 557, false},
        {"one pixel too wide", 0, 0, 401, 1, false},
        {"unaligned start pushes the bytes past the row", 397, 0, 4, 1, false},
        {"starts past the right edge", 400, 0, 8, 1, false},
        {"top row past the bottom", 0, 556, 8, 1, false},
        {"largest values do not wrap", 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, false},
        {"large height would wrap a 16-bit sum", 0, 100, 8, 0xFFF0, false},
    };
    for (const Case& c : cases) {
        ImageWindow w;
        EXPECT_EQ(vornprt::make_window(c.x, c.y, c.w, c.h, &w), c.inside) << c.legend;
    }
}

// 50 bytes by 556 rows is 27800 bytes; 117 chunks of 236 data bytes hold 27612, leaving 188 for
// the last, so with 12 header bytes the chunks are 248 and 200 long.
TEST(ImageChunks, FullBitmapIn118ChunksWithConstantHeader) {
    const std::vector<uint8_t> img = patterned_image();
    // With the flag false, byte 0 is 0x31 on every chunk but the last, which carries the job's
    // 0x30; the next test sets the flag and every chunk keeps the job's byte.
    const ImageJob job = {vornprt::full_window(), 0x30, 0x30, false};
    const std::vector<Chunk> chunks = all_chunks(img, job);
    ASSERT_EQ(chunks.size(), 118u);
    for (size_t k = 0; k < chunks.size(); ++k) {
        const Chunk& c = chunks[k];
        EXPECT_EQ(c.bytes.size(), k < 117 ? 248u : 200u) << k;
        EXPECT_EQ(c.bytes[0], k == 117 ? 0x30 : 0x31) << k;
        EXPECT_EQ(c.bytes[1], 0x30) << k;
        // Width 400 as 0x0190, height 556 as 0x022C, then left edge and top row both 0.
        EXPECT_EQ(std::vector<uint8_t>(c.bytes.begin() + 2, c.bytes.begin() + 10),
                  (std::vector<uint8_t>{0x01, 0x90, 0x02, 0x2C, 0, 0, 0, 0}))
            << k;
        // Byte 10 numbers the chunk from 1, byte 11 holds the total count.
        EXPECT_EQ(c.bytes[10], k + 1) << k;
        EXPECT_EQ(c.bytes[11], 118) << k;
    }
    EXPECT_EQ(reassemble(chunks), img);
}

TEST(ImageChunks, PartialWindowMarksFollowTheJob) {
    const std::vector<uint8_t> img = patterned_image();
    ImageJob job = {{}, 0x31, 0x31, true};
    ASSERT_TRUE(vornprt::make_window(0, 100, 400, 20, &job.win));
    const std::vector<Chunk> chunks = all_chunks(img, job);
    ASSERT_EQ(chunks.size(), 5u);  // 1000 bytes: four of 236 and one of 56
    for (size_t k = 0; k < chunks.size(); ++k) {
        EXPECT_EQ(chunks[k].bytes.size(), 12u + (k < 4 ? 236u : 56u)) << k;
        EXPECT_EQ(chunks[k].bytes[0], 0x31) << "no end mark without the param bit, chunk " << k;
        EXPECT_EQ(chunks[k].bytes[1], 0x31) << k;
        EXPECT_EQ(chunks[k].bytes[11], 5) << k;
    }
    // Rows 100 to 119, bytes 0 to 49 of each, and nothing outside them.
    EXPECT_EQ(reassemble(chunks), cut(img, 0, 100, 50, 20));
}

// For x 100 the window starts at byte 12 and pixel 302 lies in byte 37, so 26 bytes per row; 236
// is not a multiple of 26, so rows split across chunks.
TEST(ImageChunks, UnalignedWindowsCarryWholeBytesOfTheirRowsOnly) {
    const std::vector<uint8_t> img = patterned_image();
    struct Case {
        uint16_t x, y, w, h;
        int leftbyte, bytes;
    } cases[] = {
        {3, 0, 10, 30, 0, 2},  // 60 bytes in one chunk
        {13, 200, 6, 7, 1, 2},
        {100, 300, 203, 40, 12, 26},  // rows wrap across chunk boundaries
        {392, 555, 8, 1, 49, 1},      // bottom right corner byte
    };
    for (const Case& c : cases) {
        ImageJob job = {{}, 0x30, 0x30, true};
        ASSERT_TRUE(vornprt::make_window(c.x, c.y, c.w, c.h, &job.win));
        const std::vector<Chunk> chunks = all_chunks(img, job);
        ASSERT_FALSE(chunks.empty());
        // With the flag set, the last chunk carries the job's own 0x30 as well.
        EXPECT_EQ(chunks.back().bytes[0], 0x30);
        EXPECT_EQ(reassemble(chunks), cut(img, c.leftbyte, c.y, c.bytes, c.h)) << c.x << "," << c.y;
    }
}

// A zero width or zero height is accepted but yields no chunks to send.
TEST(ImageChunks, EmptyWindowHasNoChunks) {
    ImageWindow w;
    ASSERT_TRUE(vornprt::make_window(16, 10, 0, 50, &w));
    EXPECT_EQ(w.chunks, 0);
    ASSERT_TRUE(vornprt::make_window(16, 10, 100, 0, &w));
    EXPECT_EQ(w.chunks, 0);
}

// progress_after(k, total) is the value after the 0-based chunk k: 2, 4, 6 for the first of 118,
// exactly 256 after the last, and 256 at once for a single chunk.
TEST(ImageChunks, ProgressClimbsInStepsAndEndsAt256) {
    EXPECT_EQ(vornprt::progress_after(0, 118), 2);
    EXPECT_EQ(vornprt::progress_after(1, 118), 4);
    EXPECT_EQ(vornprt::progress_after(2, 118), 6);
    EXPECT_EQ(vornprt::progress_after(117, 118), 256);
    EXPECT_EQ(vornprt::progress_after(0, 1), 256);
    for (int k = 1; k < 118; ++k) EXPECT_GT(vornprt::progress_after(k, 118), vornprt::progress_after(k - 1, 118));
}

}  // namespace
