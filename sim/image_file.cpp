/*
 * Names, numbers and writes the picture files for printed card bitmaps. picture_path builds a
 * four-digit name whose extension follows the build: PNG when libpng is compiled in, otherwise raw
 * PBM. free_picture_number probes those names upward until one is free. write_picture checks the
 * bitmap size, writes the header and rows through the format's write_rows, and deletes the file if
 * any step failed.
 */
#include "sim/image_file.h"

#include <sys/stat.h>

#include <cstdio>

#include "contract/vornshm.h"

#ifdef VORNSIM_HAVE_PNG
#include <png.h>
#endif

namespace vornsim {

std::string picture_path(const std::string& dir, int n) {
    char name[32];
#ifdef VORNSIM_HAVE_PNG
    // %04d pads to four digits, so n = 7 gives "print-0007.png"; larger numbers simply get longer,
    // and even a ten-digit negative int fits in the 32 bytes.
    std::snprintf(name, sizeof name, "print-%04d.png", n);
#else
    std::snprintf(name, sizeof name, "print-%04d.pbm", n);
#endif
    return dir + "/" + name;
}

int free_picture_number(const std::string& dir, int n) {
    struct stat st;
    while (lstat(picture_path(dir, n).c_str(), &st) == 0) ++n;
    return n;
}

namespace {

#ifdef VORNSIM_HAVE_PNG
// A one-bit grey PNG draws 0 as black, so ink bits are inverted.
bool write_rows(FILE* f, const std::vector<uint8_t>& bitmap) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (!png) return false;
    png_infop info = png_create_info_struct(png);
    // libpng longjmps back here on any error raised by the calls below, so every failure after
    // this point frees both structs and returns false.
    if (!info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, info ? &info : nullptr);
        return false;
    }
    png_init_io(png, f);
    png_set_IHDR(png, info, VORN_IMAGE_WIDTH, VORN_IMAGE_HEIGHT, 1, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    uint8_t row[VORN_IMAGE_STRIDE];
    for (int y = 0; y < VORN_IMAGE_HEIGHT; ++y) {
        // For example, a bitmap byte 0x80 (leftmost pixel inked) becomes 0x7F, whose leftmost 0
        // bit PNG draws as black.
        for (int i = 0; i < VORN_IMAGE_STRIDE; ++i) row[i] = static_cast<uint8_t>(~bitmap[y * VORN_IMAGE_STRIDE + i]);
        png_write_row(png, row);
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}
#else
// Raw PBM draws 1 as black with bit 7 leftmost: the bitmap as it is.
bool write_rows(FILE* f, const std::vector<uint8_t>& bitmap) {
    if (std::fprintf(f, "P4\n%d %d\n", VORN_IMAGE_WIDTH, VORN_IMAGE_HEIGHT) < 0) return false;
    return std::fwrite(bitmap.data(), 1, bitmap.size(), f) == bitmap.size();
}
#endif

}  // namespace

bool write_picture(const std::string& path, const std::vector<uint8_t>& bitmap) {
    // The size is checked before fopen, so a wrong-sized bitmap never creates or truncates a file.
    if (bitmap.size() != static_cast<size_t>(VORN_IMAGE_SIZE)) return false;
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = write_rows(f, bitmap);
    // fclose runs even after a failed write, and a failed close, such as a failed final flush,
    // also counts as failure.
    ok = (std::fclose(f) == 0) && ok;
    if (!ok) std::remove(path.c_str());
    return ok;
}

}  // namespace vornsim
