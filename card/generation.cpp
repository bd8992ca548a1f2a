/*
 * Reads and writes the generation word least significant byte first, and computes the word an
 * inheritance writes, whose count stops at its maximum instead of wrapping.
 */
#include "card/generation.h"

#include "contract/byte_order.h"
#include "contract/card_layout.h"

namespace cardgen {

using namespace cardlay;

uint16_t load(const uint8_t* p) { return vornbytes::get_le16(p); }

void store(uint8_t* p, uint16_t word) { vornbytes::put_le16(p, word); }

uint16_t inherited(uint16_t appgen) {
    const uint16_t count = appgen & kGenCountMask;
    if (count == kGenCountMask) return appgen;
    return static_cast<uint16_t>((appgen & kGenRecoveredBit) | (count + 1));
}

}  // namespace cardgen
