// What the card write, recovery and inheritance share: the rules of the write-and-verify
// passes and the composition of the header. The passes and the header write themselves
// are the daemon's own steps (core/daemon.h).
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

// Blocks 8 and 9 of the image: the client's application block, the generation word
// (kept as the image holds it unless set_gen), six zero bytes.
void compose_header(CardImage& card, const VORNSHM& b, bool set_gen, uint16_t gen);

}  // namespace cardops

#endif
