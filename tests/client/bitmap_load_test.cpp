// Pictures to the one-bit card bitmap: PBM in both forms, PNG with a threshold, and
// the placement of a window.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#if __has_include(<png.h>)
#include <png.h>
// Defined only when libpng's header can be included; it guards make_png and the three PNG tests,
// which call libpng directly and would not compile without it.
#define VORN_TEST_PNG 1
#endif

#include "client/bitmap_load.h"

using namespace vornclient;

namespace {

// Copies each character as one byte, so the raw escape bytes of a P4 raster reach the decoder
// unchanged, including any zero or high bytes.
std::vector<uint8_t> bytes_of(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// Renders a picture as rows of '#' (dark) and '.' (light).
std::vector<std::string> rows_of(const GrayImage& img) {
    // Any gray value 0 to 127 prints as '#' and 128 to 255 as '.'; this fixed cut is independent
    // of the threshold later given to to_card_bitmap.
    std::vector<std::string> rows;
    for (int y = 0; y < img.height; ++y) {
        std::string r;
        for (int x = 0; x < img.width; ++x) r += img.gray[y * img.width + x] < 128 ? '#' : '.';
        rows.push_back(r);
    }
    return rows;
}

// A card row is VORN_IMAGE_STRIDE bytes, and pixel x sits in byte x / 8, most significant bit
// first. For example, x = 12 reads byte 1 with mask 0x80 >> 4 = 0x08. A set bit is a dark pixel.
bool card_bit(const Bitmap& b, int x, int y) { return b[y * VORN_IMAGE_STRIDE + x / 8] & (0x80 >> (x % 8)); }

}  // namespace

// In PBM a 1 is dark, so the row "1 0 1" renders as "#.#". The packed P1 form has no spaces
// between digits, and each digit must still count as one pixel.
TEST(BitmapLoad, PbmInBothFormsDecodes) {
    struct Row {
        const char* legend;
        std::string file;
        std::vector<std::string> picture;
    } rows[] = {
        {"P1 with a comment", "P1\n# made by hand\n3 2\n1 0 1\n0 1 0\n", {"#.#", ".#."}},
        {"P1 packed digits", "P1 3 2 101010", {"#.#", ".#."}},
        // Width 10: each row is two bytes, the last six bits padding that must be ignored.
        {"P4 with row padding", std::string("P4\n10 2\n") + "\xC0\x3F" + "\x3F\xC0", {"##........", "..########"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.legend);
        GrayImage img;
        std::string why;
        // ASSERT ends the row on a decode failure, so rows_of never reads an image that
        // decode_picture left unfilled; the reason it gave is printed.
        ASSERT_TRUE(decode_picture(bytes_of(row.file), "t", &img, &why)) << why;
        EXPECT_EQ(rows_of(img), row.picture);
    }
}

TEST(BitmapLoad, BrokenPicturesAreRefusedWithAReason) {
    struct Row {
        const char* legend;
        std::string file;
        const char* complaint;
    } rows[] = {
        {"P1 pixels missing", "P1 3 2 1 0 1", "ends early"},
        {"P1 stray character", "P1 2 1 1 x", "other than 0 and 1"},
        {"P4 raster short", std::string("P4 10 2\n") + "\xC0", "ends early"},
        {"zero width", "P1 0 2", "bad PBM header"},
        {"absurd size", "P4 999999 1\n", "bad PBM header"},
        {"another format", "GIF89a", "neither PBM"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.legend);
        GrayImage img;
        std::string why;
        // Every row must be refused, and the reason must contain the row's phrase. For example,
        // "P1 3 2 1 0 1" supplies 3 of the 6 pixels, so it ends early.
        EXPECT_FALSE(decode_picture(bytes_of(row.file), "t", &img, &why));
        EXPECT_NE(why.find(row.complaint), std::string::npos) << why;
    }
}

TEST(BitmapLoad, WindowLandsOnTheCardAtItsPixelPosition) {
    GrayImage img;
    std::string why;
    // The dark pixels are (0,0) and (9,0) in row one, and (1,1) in row two.
    ASSERT_TRUE(decode_picture(bytes_of("P1 10 2 1000000001 0100000000"), "t", &img, &why));
    Bitmap card;
    // Shifted by the window, the dark pixels land at (3,7), (12,7) and (4,8). Row 7 spans card
    // bytes 0 and 1, so the bits must be split across a byte boundary.
    const Window w{3, 7, 10, 2};  // x not on a byte edge
    ASSERT_TRUE(to_card_bitmap(img, kDefaultThreshold, &w, &card, &why)) << why;
    EXPECT_TRUE(card_bit(card, 3, 7));
    EXPECT_TRUE(card_bit(card, 12, 7));
    EXPECT_TRUE(card_bit(card, 4, 8));
    int set = 0;
    // Counting every set bit on the card shows that nothing outside the three expected pixels was
    // set, such as bits spilling into a neighbouring byte.
    for (uint8_t byte : card) set += __builtin_popcount(byte);
    EXPECT_EQ(set, 3);
}

TEST(BitmapLoad, PicturesThatDoNotFitTheCardAreRefused) {
    GrayImage small;
    small.width = 10;
    small.height = 2;
    // A 10x2 picture, all black, which fits the card only through a window.
    small.gray.assign(20, 0);
    struct Row {
        const char* legend;
        bool windowed;
        Window w;
        const char* complaint;
    } rows[] = {
        {"whole card wants 400x556", false, {}, "expected 400x556"},
        {"window past the right edge", true, {395, 0, 10, 2}, "inside the 400x556 card"},
        {"window past the bottom", true, {0, 555, 10, 2}, "inside the 400x556 card"},
        {"window of another size", true, {0, 0, 8, 2}, "expected 8x2"},
        {"empty window", true, {0, 0, 0, 0}, "inside the 400x556 card"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.legend);
        Bitmap card;
        std::string why;
        // A null window asks for the whole card. The windows are refused because 395 + 10 = 405
        // exceeds 400, 555 + 2 = 557 exceeds 556, the 10x2 picture differs from the 8x2 window, or
        // the window is empty.
        EXPECT_FALSE(to_card_bitmap(small, kDefaultThreshold, row.windowed ? &row.w : nullptr, &card, &why));
        EXPECT_NE(why.find(row.complaint), std::string::npos) << why;
    }
}

#ifdef VORN_TEST_PNG
namespace {

// Encodes the pixels with libpng's simplified API in two passes. A null buffer first reports the
// needed size, then a buffer of that size receives the stream. The final resize keeps only the
// bytes actually written.
std::vector<uint8_t> make_png(int w, int h, uint32_t format, const std::vector<uint8_t>& pixels) {
    png_image pi;
    // The simplified API expects the png_image struct cleared, with only its version and the
    // fields set below filled in.
    std::memset(&pi, 0, sizeof pi);
    pi.version = PNG_IMAGE_VERSION;
    pi.width = w;
    pi.height = h;
    pi.format = format;
    png_alloc_size_t size = 0;
    // A row stride of 0 lets libpng derive the stride from the width and format.
    png_image_write_to_memory(&pi, nullptr, &size, 0, pixels.data(), 0, nullptr);
    std::vector<uint8_t> out(size);
    EXPECT_TRUE(png_image_write_to_memory(&pi, out.data(), &size, 0, pixels.data(), 0, nullptr));
    out.resize(size);
    return out;
}

}  // namespace

TEST(BitmapLoad, PngGrayIsCutAtTheThreshold) {
    // The header may be present while the library under test was built without PNG support, so the
    // check happens at run time.
    if (!png_supported()) GTEST_SKIP() << "built without PNG";
    const std::vector<uint8_t> gray = {0, 50, 127, 128, 200, 255};
    const std::vector<uint8_t> png = make_png(6, 1, PNG_FORMAT_GRAY, gray);
    struct Row {
        int threshold;
        const char* printed;
    } rows[] = {{128, "###..."}, {51, "##...."}, {1, "#....."}, {255, "#####."}};
    GrayImage img;
    std::string why;
    // The picture is decoded once, then cut at each threshold in turn.
    ASSERT_TRUE(decode_picture(png, "t.png", &img, &why)) << why;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.threshold);
        Bitmap card;
        const Window w{0, 0, 6, 1};
        ASSERT_TRUE(to_card_bitmap(img, row.threshold, &w, &card, &why)) << why;
        std::string seen;
        for (int x = 0; x < 6; ++x) seen += card_bit(card, x, 0) ? '#' : '.';
        EXPECT_EQ(seen, row.printed);
    }
}

TEST(BitmapLoad, TransparentPngPixelsAreBlankCard) {
    if (!png_supported()) GTEST_SKIP() << "built without PNG";
    // Two black pixels, the second fully transparent.
    const std::vector<uint8_t> rgba = {0, 0, 0, 255, 0, 0, 0, 0};
    GrayImage img;
    std::string why;
    ASSERT_TRUE(decode_picture(make_png(2, 1, PNG_FORMAT_RGBA, rgba), "t.png", &img, &why)) << why;
    // The fully transparent black pixel must come out light, so alpha 0 counts as blank card, not
    // as its colour.
    EXPECT_EQ(rows_of(img), std::vector<std::string>({"#."}));
}

TEST(BitmapLoad, DamagedPngIsRefused) {
    if (!png_supported()) GTEST_SKIP() << "built without PNG";
    std::vector<uint8_t> png = make_png(2, 1, PNG_FORMAT_GRAY, {0, 255});
    // Halving the stream cuts it off mid-image. The reason must name the file as it was passed to
    // decode_picture.
    png.resize(png.size() / 2);
    GrayImage img;
    std::string why;
    EXPECT_FALSE(decode_picture(png, "half.png", &img, &why));
    EXPECT_NE(why.find("half.png"), std::string::npos) << why;
}
#endif
