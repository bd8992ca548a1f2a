// Ranges of data blocks as the block routines and the card write take them, and the
// option bits of a card write. Pure functions.
#ifndef VORN_CARD_BLOCK_RANGE_H
#define VORN_CARD_BLOCK_RANGE_H

#include <cstdint>

namespace cardrange {

// Card blocks [first, end), never past the end of the card; empty when first >= end.
struct BlockSpan {
    int first;
    int end;
    bool empty() const { return first >= end; }
    // Whether page p holds a block of the span.
    bool touches_page(int p) const;
};

// Data blocks [start, start + count) (count 0 or less: to the end of the card) as card
// blocks.
BlockSpan data_span(int start, int count);

// Data blocks [begin, end) that a data write goes through.
struct DataSpan {
    int begin;
    int end;
};
DataSpan write_span(int start, int count);

// The option bits and range of a card write (param of ATOM_WRITEALL, bits in
// contract/vornshm.h).
struct WriteRequest {
    bool every_block;  // bit 0: write every block of the range on the first pass
    bool step_d;       // bit 1: step counter D before the write
    bool no_verify;    // bit 2: do not read the data back
    bool close_gap;    // bit 3: afterwards close any gap between counters A and B
    bool client_gen;   // bit 4: write appgen as the generation word
    int start;         // bits 8-15: first data block
    int count;         // bits 16-23: number of data blocks, 0 to the end
};
WriteRequest decode_write(uint32_t param);

}  // namespace cardrange

#endif
