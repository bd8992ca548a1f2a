#include "card/generation.h"

#include "card/card_layout.h"

namespace cardgen {

using namespace cardlay;

uint16_t load(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

void store(uint8_t* p, uint16_t word) {
    p[0] = static_cast<uint8_t>(word & 0xFF);
    p[1] = static_cast<uint8_t>(word >> 8);
}

uint16_t inherited(uint16_t appgen) {
    const uint16_t count = appgen & kGenCountMask;
    if (count == kGenCountMask) return appgen;
    return static_cast<uint16_t>((appgen & kGenRecoveredBit) | (count + 1));
}

}  // namespace cardgen
