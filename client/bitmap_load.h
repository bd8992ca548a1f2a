// Pictures to the daemon's print bitmap: PBM (P1 and P4) always, PNG when the build
// found libpng. The bitmap is 556 rows of 50 bytes; a set bit is a printed (black)
// pixel and the most significant bit of a byte is its leftmost pixel, as in PBM.
#ifndef VORN_CLIENT_BITMAP_LOAD_H
#define VORN_CLIENT_BITMAP_LOAD_H

#include <cstdint>
#include <string>
#include <vector>

#include "client/vornclient.h"

namespace vornclient {

constexpr int kDefaultThreshold = 128;
// Pictures larger than this are refused rather than decoded.
constexpr int kMaxPictureSide = 4096;

struct GrayImage {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> gray;  // row after row, 0 black .. 255 white
};

// Reads a PBM or PNG file (told apart by content, not by name).
bool load_picture(const std::string& path, GrayImage* img, std::string* why);
// The same from bytes in memory; `name` is used in messages.
bool decode_picture(const std::vector<uint8_t>& bytes, const std::string& name, GrayImage* img, std::string* why);

bool png_supported();

// Turns the picture into the card bitmap: a pixel darker than `threshold` prints.
// Without a window the picture must be 400 x 556; with one it must be the window's
// size and is placed at the window's position, which must lie inside the card.
bool to_card_bitmap(const GrayImage& img, int threshold, const Window* window, Bitmap* out, std::string* why);

}  // namespace vornclient

#endif
