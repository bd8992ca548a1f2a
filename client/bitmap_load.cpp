/*
 * Turns a picture file into the card's one-bit bitmap. load_picture reads the whole file up to a
 * size cap. decode_picture then picks PNG by its signature or PBM by its P1 or P4 magic and fills
 * a GrayImage, in which PBM pixels become 0 for black and 255 for white. to_card_bitmap places
 * that gray image into a window of the card bitmap and sets a bit for each pixel darker than the
 * threshold. PNG decoding exists only in builds with VORN_HAVE_PNG; otherwise PNG input is refused
 * with a message.
 */
#include "client/bitmap_load.h"

#include <cctype>
#include <cstring>
#include <fstream>
#include <iterator>

#ifdef VORN_HAVE_PNG
#include <png.h>
#endif

namespace vornclient {
namespace {

constexpr uint8_t kBlack = 0;
constexpr uint8_t kWhite = 255;
// A file longer than this is refused while it is being read, before any decoding.
constexpr size_t kMaxFileBytes = 64u << 20;

// Reads PBM header numbers, skipping whitespace and '#' comments.
class PbmReader {
public:
    PbmReader(const std::vector<uint8_t>& b, size_t pos) : b_(b), pos_(pos) {}

    bool number(int* out) {
        skip_space();
        // Digits stop being taken once the value exceeds kMaxPictureSide, so a long digit run
        // cannot overflow. That value, zero, or no digits at all fails. For example, "0400" gives
        // 400 and "0" fails.
        long long v = 0;
        size_t start = pos_;
        while (pos_ < b_.size() && std::isdigit(b_[pos_]) && v <= kMaxPictureSide) v = v * 10 + (b_[pos_++] - '0');
        if (pos_ == start || v <= 0 || v > kMaxPictureSide) return false;
        *out = static_cast<int>(v);
        return true;
    }
    // P1 pixels may be packed without spaces: one digit each.
    bool ascii_bit(uint8_t* bit) {
        skip_space();
        if (pos_ >= b_.size() || (b_[pos_] != '0' && b_[pos_] != '1')) return false;
        *bit = b_[pos_++] == '1';
        return true;
    }
    // Exactly one whitespace byte separates the header from P4 data.
    bool raster_start() {
        if (pos_ >= b_.size() || !std::isspace(b_[pos_])) return false;
        ++pos_;
        return true;
    }
    size_t pos() const { return pos_; }

private:
    void skip_space() {
        while (pos_ < b_.size()) {
            // A comment runs to the end of its line; the newline is then skipped as whitespace.
            if (b_[pos_] == '#') {
                while (pos_ < b_.size() && b_[pos_] != '\n') ++pos_;
            } else if (std::isspace(b_[pos_])) {
                ++pos_;
            } else {
                break;
            }
        }
    }
    const std::vector<uint8_t>& b_;
    size_t pos_;
};

bool decode_pbm(const std::vector<uint8_t>& b, const std::string& name, GrayImage* img, std::string* why) {
    // decode_picture is the only caller, and it has already checked for two bytes of P1 or P4
    // magic, so b[1] is in range and the header numbers begin at offset 2.
    const bool raw = b[1] == '4';
    PbmReader r(b, 2);
    if (!r.number(&img->width) || !r.number(&img->height)) {
        *why = name + ": bad PBM header";
        return false;
    }
    img->gray.assign(static_cast<size_t>(img->width) * img->height, kWhite);
    if (!raw) {
        // In P1, 1 is black and 0 is white, and each of the width times height pixels must be
        // present.
        for (uint8_t& px : img->gray) {
            uint8_t bit;
            if (!r.ascii_bit(&bit)) {
                *why = name + ": PBM pixel data ends early or holds something other than 0 and 1";
                return false;
            }
            px = bit ? kBlack : kWhite;
        }
        return true;
    }
    if (!r.raster_start()) {
        *why = name + ": bad PBM header";
        return false;
    }
    // P4 rows are padded to whole bytes, most significant bit first. A width of 10 gives a stride
    // of 2, and pixel 9 is bit 0x40 of the row's second byte.
    const size_t stride = (static_cast<size_t>(img->width) + 7) / 8;
    // raster_start keeps pos within the buffer, so this subtraction cannot wrap. Bytes after the
    // raster are ignored; only a short raster fails.
    if (b.size() - r.pos() < stride * img->height) {
        *why = name + ": PBM pixel data ends early";
        return false;
    }
    const uint8_t* raster = b.data() + r.pos();
    for (int y = 0; y < img->height; ++y)
        for (int x = 0; x < img->width; ++x) {
            bool set = raster[y * stride + x / 8] & (0x80 >> (x % 8));
            img->gray[static_cast<size_t>(y) * img->width + x] = set ? kBlack : kWhite;
        }
    return true;
}

bool is_png(const std::vector<uint8_t>& b) {
    static const uint8_t sig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    return b.size() >= sizeof sig && std::memcmp(b.data(), sig, sizeof sig) == 0;
}

bool decode_png(const std::vector<uint8_t>& b, const std::string& name, GrayImage* img, std::string* why) {
#ifdef VORN_HAVE_PNG
    png_image pi;
    std::memset(&pi, 0, sizeof pi);
    pi.version = PNG_IMAGE_VERSION;
    // Only the header is read here, so the size check below runs before any pixel memory is
    // allocated.
    if (!png_image_begin_read_from_memory(&pi, b.data(), b.size())) {
        *why = name + ": " + pi.message;
        return false;
    }
    if (pi.width == 0 || pi.height == 0 || pi.width > kMaxPictureSide || pi.height > kMaxPictureSide) {
        png_image_free(&pi);
        *why = name + ": picture size out of range";
        return false;
    }
    // Transparent parts count as white paper.
    pi.format = PNG_FORMAT_GRAY;
    png_color white = {kWhite, kWhite, kWhite};
    img->width = static_cast<int>(pi.width);
    img->height = static_cast<int>(pi.height);
    // With the gray format this is one byte per pixel, width times height, which matches the row
    // stride of 0 passed below (packed rows).
    img->gray.assign(PNG_IMAGE_SIZE(pi), kWhite);
    if (!png_image_finish_read(&pi, &white, img->gray.data(), 0, nullptr)) {
        *why = name + ": " + pi.message;
        png_image_free(&pi);
        return false;
    }
    return true;
#else
    (void)b;
    (void)img;
    *why = name + ": this build reads PBM only (no PNG support)";
    return false;
#endif
}

}  // namespace

bool png_supported() {
#ifdef VORN_HAVE_PNG
    return true;
#else
    return false;
#endif
}

bool decode_picture(const std::vector<uint8_t>& bytes, const std::string& name, GrayImage* img, std::string* why) {
    // PNG is checked first by its eight-byte signature; PBM needs only two magic bytes, for plain
    // ASCII (P1) or packed (P4) data.
    if (is_png(bytes)) return decode_png(bytes, name, img, why);
    if (bytes.size() >= 2 && bytes[0] == 'P' && (bytes[1] == '1' || bytes[1] == '4'))
        return decode_pbm(bytes, name, img, why);
    *why = name + ": neither PBM (P1, P4) nor PNG";
    return false;
}

bool load_picture(const std::string& path, GrayImage* img, std::string* why) {
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        *why = path + ": cannot open";
        return false;
    }
    std::vector<uint8_t> bytes;
    char buf[65536];
    // The loop also runs for the final short read, when read fails but gcount is non-zero, so the
    // file's tail is kept.
    while (f.read(buf, sizeof buf) || f.gcount() > 0) {
        bytes.insert(bytes.end(), buf, buf + f.gcount());
        if (bytes.size() > kMaxFileBytes) {
            *why = path + ": file too large for a picture";
            return false;
        }
    }
    return decode_picture(bytes, path, img, why);
}

bool to_card_bitmap(const GrayImage& img, int threshold, const Window* window, Bitmap* out, std::string* why) {
    Window w;
    if (window) {
        w = *window;
        // A window must hold at least one pixel and end inside the card's width and height.
        if (w.w == 0 || w.h == 0 || w.x + w.w > VORN_IMAGE_WIDTH || w.y + w.h > VORN_IMAGE_HEIGHT) {
            *why = "window " + std::to_string(w.x) + "," + std::to_string(w.y) + "," + std::to_string(w.w) + "," +
                   std::to_string(w.h) + " does not lie inside the 400x556 card";
            return false;
        }
    } else {
        w = Window{0, 0, VORN_IMAGE_WIDTH, VORN_IMAGE_HEIGHT};
    }
    // The picture must match the window exactly and is never scaled or cropped; without a window
    // it must cover the whole card.
    if (img.width != w.w || img.height != w.h) {
        *why = "picture is " + std::to_string(img.width) + "x" + std::to_string(img.height) + ", expected " +
               std::to_string(w.w) + "x" + std::to_string(w.h);
        return false;
    }
    // Card bits outside the window stay clear, as do pixels at or above the threshold. With a
    // threshold of 128, gray 127 sets a bit and 128 does not.
    out->fill(0);
    for (int y = 0; y < img.height; ++y)
        for (int x = 0; x < img.width; ++x) {
            if (img.gray[static_cast<size_t>(y) * img.width + x] >= threshold) continue;
            // Each card row is packed most significant bit first: cx 13 on row 2 sets 0x04 in byte
            // 2 times VORN_IMAGE_STRIDE plus 1.
            const int cx = w.x + x, cy = w.y + y;
            (*out)[static_cast<size_t>(cy) * VORN_IMAGE_STRIDE + cx / 8] |= static_cast<uint8_t>(0x80 >> (cx % 8));
        }
    return true;
}

}  // namespace vornclient
