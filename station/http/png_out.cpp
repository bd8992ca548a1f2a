/*
 * Expands the card's one-bit bitmap into one grey byte per pixel and encodes it with libpng's
 * simplified API into memory. The first call only measures the size, and the second fills a buffer
 * of that size. Any failure gives an empty string.
 */
#include "station/http/png_out.h"

#include <png.h>

#include <vector>

namespace vornstation {

std::string bitmap_png(const vornclient::Bitmap& bmp) {
    constexpr int kRowBytes = kCardWidth / 8;
    static_assert(kRowBytes * kCardHeight == VORN_IMAGE_SIZE, "bitmap is the card's size");
    constexpr uint8_t kInk = 0, kPaper = 255;
    std::vector<uint8_t> gray(static_cast<size_t>(kCardWidth) * kCardHeight);
    for (int y = 0; y < kCardHeight; ++y)
        for (int x = 0; x < kCardWidth; ++x)
            gray[y * kCardWidth + x] = (bmp[y * kRowBytes + x / 8] & (0x80 >> (x % 8))) ? kInk : kPaper;
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    img.width = kCardWidth;
    img.height = kCardHeight;
    img.format = PNG_FORMAT_GRAY;
    png_alloc_size_t size = 0;
    if (!png_image_write_to_memory(&img, nullptr, &size, 0, gray.data(), 0, nullptr)) return {};
    std::string out(size, '\0');
    if (!png_image_write_to_memory(&img, out.data(), &size, 0, gray.data(), 0, nullptr)) return {};
    out.resize(size);
    return out;
}

}  // namespace vornstation
