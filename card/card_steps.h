// Steps that the card write, recovery and inheritance share: the write-and-verify passes
// over the data blocks and the composition and write of the header. Free functions over
// the one daemon object.
#ifndef VORN_CARD_STEPS_H
#define VORN_CARD_STEPS_H

#include <cstdint>

#include "contract/vornshm.h"
#include "core/card_image.h"

class ICCDAEMON;

namespace cardops {

// Ends a step with `code` and retsub 0; returns -1.
int fail(ICCDAEMON& d, uint8_t code);

// How the write-and-verify passes react to failures.
struct PassRules {
    int mode;                   // data write mode of the first pass
    bool verify;                // read the blocks back after each write
    bool write_failure_ends;    // any write failure ends the passes (otherwise only a cancel)
    bool verify_cancel_ends;    // a cancel seen by the verification ends them
    bool flagged_after_verify;  // after a failed verification rewrite flagged blocks only
};
// At most the pass limit of write (and verify) over data blocks [start, start + count).
int data_passes(ICCDAEMON& d, const PassRules& rules, int start, int count);

// Blocks 8 and 9 of the image: the client's application block, the generation word
// (kept as the image holds it unless set_gen), six zero bytes.
void compose_header(CardImage& card, const VORNSHM& b, bool set_gen, uint16_t gen);

// Writes the header up to `attempts` times, then verifies it once; fails as
// no_stray_writes does.
int write_header(ICCDAEMON& d, int attempts);

// A write seen to land more than once may have left its bytes in blocks that no
// verification reads: the operation must not complete (ret 0x8F), so a card write
// stays marked unfinished for a recovery.
int no_stray_writes(ICCDAEMON& d);

}  // namespace cardops

#endif
