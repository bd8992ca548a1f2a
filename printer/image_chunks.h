// Cutting the print bitmap into the acknowledged chunks of unit command 0x7B: the
// window in whole bytes, the 12-byte chunk header, and the progress figure.
#ifndef VORN_IMAGE_CHUNKS_H
#define VORN_IMAGE_CHUNKS_H

#include <cstdint>

#include "contract/block_fields.h"

namespace vornprt {

// The part of the 400 x 556 bitmap one transfer sends, widened to whole bytes.
struct ImageWindow {
    int left;      // pixels, a multiple of 8
    int top;       // row
    int width;     // pixels, a multiple of 8
    int height;    // rows
    int rowbytes;  // bytes of one window row
    int total;     // bytes of the whole window
    int chunks;    // frames the window takes
    int first;     // offset of its first byte in the bitmap
};

// One transfer: the window and the marks its chunks carry.
struct ImageJob {
    ImageWindow win;
    uint8_t lastmark;    // end mark of the last chunk; every other chunk says 'more'
    uint8_t mode;        // mode byte of every chunk
    bool earlyprogress;  // progress counts a chunk before the cancel bit is read
};

// The scale clients read `progress` on.
constexpr int kProgressFull = VORN_IMAGE_PROGRESS_FULL;

// The window that covers pixels x .. x+w-1 of rows y .. y+h-1, its left edge aligned
// down to a whole byte. False when it reaches outside the bitmap: such a window would
// read past the end of the command block.
bool make_window(uint16_t x, uint16_t y, uint16_t w, uint16_t h, ImageWindow* out);

// The whole bitmap.
ImageWindow full_window();

// Writes chunk k (from 0) of the job into out, header first; returns the payload length.
int build_chunk(const uint8_t* image, const ImageJob& job, int k, uint8_t* out);

// Progress once chunk k (from 0) of `chunks` is acknowledged: 256 after the last.
uint16_t progress_after(int k, int chunks);

}  // namespace vornprt

#endif
