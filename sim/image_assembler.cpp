/*
 * Collects the chunks of one image transfer and buffers their data in data_ until the window is
 * complete. start() checks the window of chunk 1 and keeps the header bytes all chunks share.
 * continues() matches each later chunk to that header and to the next expected number. place()
 * copies the finished window onto canvas_. A refusal drops the buffered data but keeps the canvas.
 */
#include "sim/image_assembler.h"

#include <algorithm>
#include <cstring>

#include "contract/byte_order.h"
#include "contract/vornshm.h"
#include "link/printer_codes.h"

namespace vornsim {

namespace {
using namespace unitimg;

using vornbytes::get_be16;

// Header bytes that every chunk of one transfer repeats: mode, window, count.
constexpr int kSharedFrom = OFF_MODE;
// Runs from the mode byte through the last byte of the 16-bit top field; header_ holds these
// bytes.
constexpr int kSharedTo = OFF_TOP + 1;
}  // namespace

ImageAssembler::ImageAssembler() : canvas_(VORN_IMAGE_SIZE, 0) {}

void ImageAssembler::reset() {
    active_ = false;
    data_.clear();
    std::fill(canvas_.begin(), canvas_.end(), 0);
}

// The copy is taken before blanking, so the caller keeps the picture.
std::vector<uint8_t> ImageAssembler::take_picture() {
    std::vector<uint8_t> pic = canvas_;
    std::fill(canvas_.begin(), canvas_.end(), 0);
    return pic;
}

ImageAssembler::Result ImageAssembler::refuse(const char* why) {
    ++errors_;
    last_error_ = why;
    active_ = false;
    data_.clear();
    return Result::Error;
}

ImageAssembler::Result ImageAssembler::start(const uint8_t* c) {
    Window w;
    w.width = get_be16(c + OFF_WIDTH);
    w.height = get_be16(c + OFF_HEIGHT);
    w.left = get_be16(c + OFF_LEFT);
    w.top = get_be16(c + OFF_TOP);
    if (w.width == 0 || w.height == 0) return refuse("empty window");
    // place() copies whole bytes, so each window row must start and end on a canvas byte.
    if (w.width % 8 != 0 || w.left % 8 != 0) return refuse("window not on byte bounds");
    if (w.left + w.width > VORN_IMAGE_WIDTH || w.top + w.height > VORN_IMAGE_HEIGHT)
        return refuse("window outside the picture");
    // Rounded up: a window of 2 * CHUNK_DATA + 1 bytes needs 3 chunks. The count byte is compared
    // after truncation to 8 bits.
    const size_t chunks = (w.total() + CHUNK_DATA - 1) / CHUNK_DATA;
    if (c[OFF_COUNT] != static_cast<uint8_t>(chunks)) return refuse("chunk count does not fit the window");
    win_ = w;
    std::memcpy(header_, c + kSharedFrom, kSharedTo - kSharedFrom + 1);
    count_ = c[OFF_COUNT];
    next_number_ = 1;
    data_.clear();
    active_ = true;
    return Result::Stored;
}

bool ImageAssembler::continues(const uint8_t* c) const {
    return active_ && c[OFF_NUMBER] == next_number_ && c[OFF_COUNT] == count_ &&
           std::memcmp(header_, c + kSharedFrom, kSharedTo - kSharedFrom + 1) == 0;
}

ImageAssembler::Result ImageAssembler::add(const uint8_t* c, size_t n) {
    if (n < static_cast<size_t>(HEADER_SIZE)) return refuse("chunk shorter than its header");
    if ((c[OFF_END] != END_LAST && c[OFF_END] != END_MORE) || (c[OFF_MODE] != MODE_0 && c[OFF_MODE] != MODE_1))
        return refuse("unknown end mark or mode");
    // Chunk 1 always opens a transfer: a host that gave up on one starts over.
    if (c[OFF_NUMBER] == 1) {
        Result r = start(c);
        if (r == Result::Error) return r;
    } else if (!continues(c)) {
        return refuse("chunk out of sequence or header changed");
    }
    const size_t left = win_.total() - data_.size();
    const size_t m = n - HEADER_SIZE;
    // Each chunk but the last carries exactly CHUNK_DATA bytes, and the last carries what remains:
    // a window of CHUNK_DATA + 5 bytes comes as CHUNK_DATA bytes, then 5.
    if (m != std::min(left, static_cast<size_t>(CHUNK_DATA))) return refuse("chunk length does not fit the window");
    const bool last = m == left;
    // END_MORE on the last chunk only places the window; END_LAST before the last chunk is
    // refused.
    if (c[OFF_END] == END_LAST && !last) return refuse("print mark before the last chunk");
    data_.insert(data_.end(), c + HEADER_SIZE, c + n);
    ++next_number_;
    if (!last) return Result::Stored;
    place();
    active_ = false;
    return c[OFF_END] == END_LAST ? Result::Print : Result::Placed;
}

// Mode 0x30 replaces the window's bytes, mode 0x31 lays the window over what is there.
void ImageAssembler::place() {
    const int row_bytes = win_.width / 8;
    // header_[0] is the mode byte, because the copy starts at OFF_MODE.
    const bool overlay = header_[0] == MODE_1;
    for (int r = 0; r < win_.height; ++r) {
        // The window's byte column on canvas row top + r.
        uint8_t* dst = &canvas_[(win_.top + r) * VORN_IMAGE_STRIDE + win_.left / 8];
        const uint8_t* src = &data_[static_cast<size_t>(r) * row_bytes];
        for (int i = 0; i < row_bytes; ++i) dst[i] = overlay ? dst[i] | src[i] : src[i];
    }
    data_.clear();
}

}  // namespace vornsim
