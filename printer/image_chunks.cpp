// Window geometry and chunk building for the image transfer.
#include "printer/image_chunks.h"

#include "contract/byte_order.h"
#include "contract/vornshm.h"
#include "link/link_protocol.h"
#include "link/printer_codes.h"

namespace vornprt {

namespace {

constexpr int kPixelsPerByte = 8;
// Clears the low three bits, so that x & kByteAlignMask rounds a pixel column down to a multiple
// of 8.
constexpr int kByteAlignMask = ~(kPixelsPerByte - 1);

// A header plus one full data part equals the largest payload the link carries, so no chunk that
// build_chunk writes can outgrow a frame.
static_assert(unitimg::HEADER_SIZE + unitimg::CHUNK_DATA == vornlink::kMaxPayload,
              "a full chunk is the largest payload the link carries");

ImageWindow window_of(int left, int top, int width, int height) {
    ImageWindow w;
    w.left = left;
    w.top = top;
    w.width = width;
    w.height = height;
    w.rowbytes = width / kPixelsPerByte;
    w.total = w.rowbytes * height;
    // The division rounds up. A window 400 pixels wide and 556 rows high has 50 bytes a row and
    // 27800 in all, so it takes 118 chunks, and the last one holds 188 bytes.
    w.chunks = (w.total + unitimg::CHUNK_DATA - 1) / unitimg::CHUNK_DATA;
    w.first = VORN_IMAGE_STRIDE * top + left / kPixelsPerByte;
    return w;
}

}  // namespace

bool make_window(uint16_t x, uint16_t y, uint16_t w, uint16_t h, ImageWindow* out) {
    const int left = x & kByteAlignMask;
    // Widens to the right so the window still reaches pixel x+w-1. For example, x=13 and w=10 give
    // left 8 and width (13+10-8+7) & ~7 = 16, which covers pixels 8..23.
    const int width = (x + w - left + kPixelsPerByte - 1) & kByteAlignMask;
    if (left + width > VORN_IMAGE_WIDTH || y + h > VORN_IMAGE_HEIGHT) return false;
    *out = window_of(left, y, width, h);
    return true;
}

ImageWindow full_window() { return window_of(0, 0, VORN_IMAGE_WIDTH, VORN_IMAGE_HEIGHT); }

int build_chunk(const uint8_t* image, const ImageJob& job, int k, uint8_t* out) {
    const ImageWindow& win = job.win;
    const bool last = k == win.chunks - 1;
    out[unitimg::OFF_END] = last ? job.lastmark : unitimg::END_MORE;
    out[unitimg::OFF_MODE] = job.mode;
    vornbytes::put_be16(out + unitimg::OFF_WIDTH, static_cast<uint16_t>(win.width));
    vornbytes::put_be16(out + unitimg::OFF_HEIGHT, static_cast<uint16_t>(win.height));
    vornbytes::put_be16(out + unitimg::OFF_LEFT, static_cast<uint16_t>(win.left));
    vornbytes::put_be16(out + unitimg::OFF_TOP, static_cast<uint16_t>(win.top));
    // Chunk numbers count from 1, while k counts from 0.
    out[unitimg::OFF_NUMBER] = static_cast<uint8_t>(k + 1);
    out[unitimg::OFF_COUNT] = static_cast<uint8_t>(win.chunks);

    const int start = unitimg::CHUNK_DATA * k;
    const int rest = win.total - start;
    const int m = rest < unitimg::CHUNK_DATA ? rest : unitimg::CHUNK_DATA;
    uint8_t* data = out + unitimg::HEADER_SIZE;
    for (int j = 0; j < m; ++j) {
        const int i = start + j;
        // Window byte i sits at row i / rowbytes, column i % rowbytes. With 50 bytes a row, i=120
        // reads row 2, byte 20, counted from first.
        data[j] = image[win.first + VORN_IMAGE_STRIDE * (i / win.rowbytes) + i % win.rowbytes];
    }
    return unitimg::HEADER_SIZE + m;
}

// For the last k, k+1 equals chunks, so the result is exactly kProgressFull; integer division
// rounds every earlier value down.
uint16_t progress_after(int k, int chunks) { return static_cast<uint16_t>((k + 1) * kProgressFull / chunks); }

}  // namespace vornprt
