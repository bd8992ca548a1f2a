/*
 * Judges page 0 of a card. judge_counters checks A above B first, an odd C next and A below B
 * last. classify_page0 compares whole blocks against the marks of a new card.
 */
#include "card/card_class.h"

#include <cstring>

#include "card/card_marks.h"
#include "contract/card_layout.h"
#include "contract/vorn_results.h"

namespace cardclass {

using namespace cardlay;

CounterVerdict judge_counters(uint16_t a, uint16_t b, uint16_t c) {
    if (a > b) return {RET_COUNTERS, true};
    // An odd C wins over an unfinished write: for example, A 4, B 5, C 3 gives RET_VOID, not
    // RET_UNFINISHED.
    if ((c & 1u) != 0) return {RET_VOID, false};
    if (a < b) return {RET_UNFINISHED, false};
    return {RET_OK, false};
}

namespace {

bool block_is(const uint8_t* page, int block, const unsigned char* want) {
    return std::memcmp(page + block * kBlockBytes, want, kBlockBytes) == 0;
}

// Block 9 as a new card has it and blocks 10-15 all FF: nothing was ever written past
// the application block.
bool unissued_pattern(const uint8_t* page) {
    if (!block_is(page, kGenBlock, cardmark::kNewGenBlock)) return false;
    for (int block = kHeaderBlocks; block < kPageBlocks; ++block)
        if (!block_is(page, block, cardmark::kNewDataBlock)) return false;
    return true;
}

bool fresh_counters(const uint8_t* page) {
    // Each counter is two bytes, high byte first, and every counter must equal kCounterFresh.
    for (int i = 0; i < kCounterBytes; i += 2)
        if (page[kCounterAt + i] != (kCounterFresh >> 8) || page[kCounterAt + i + 1] != (kCounterFresh & 0xFF))
            return false;
    return true;
}

}  // namespace

CardClass classify_page0(const uint8_t* page) {
    const bool blank_tag = block_is(page, kAppBlock, cardmark::kBlankTag);
    const bool interim_tag = block_is(page, kAppBlock, cardmark::kInterimTag);
    // A card that has been written is issued unless it still carries the blank or interim tag.
    if (!unissued_pattern(page)) return (blank_tag || interim_tag) ? CardClass::Inconsistent : CardClass::Issued;
    if (!fresh_counters(page)) return CardClass::Inconsistent;
    if (blank_tag) return CardClass::Blank;
    if (interim_tag) return CardClass::Interim;
    // The unissued pattern with fresh counters and neither tag also counts as issued.
    return CardClass::Issued;
}

uint8_t class_result(CardClass c) {
    switch (c) {
    case CardClass::Blank: return RET_BLANK;
    case CardClass::Interim: return RET_INTERIM;
    case CardClass::Inconsistent: return RET_BADHEADER;
    case CardClass::Issued: break;
    }
    return RET_OK;
}

}  // namespace cardclass
