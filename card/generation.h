// The card's generation word (card bytes 72-73): bits 0-13 count inheritances, bit 14
// marks a recovered card. Unlike every other number on the card it is stored least
// significant byte first.
#ifndef VORN_CARD_GENERATION_H
#define VORN_CARD_GENERATION_H

#include <cstdint>

namespace cardgen {

uint16_t load(const uint8_t* p);
void store(uint8_t* p, uint16_t word);

// The word an inheritance writes: the count one higher, bit 14 kept, bit 15 cleared;
// a count already at its top is written unchanged (it does not wrap to 0).
uint16_t inherited(uint16_t appgen);

}  // namespace cardgen

#endif
