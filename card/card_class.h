// What page 0 says about a card: the verdict of its counters and its class (blank,
// interim, issued or not acceptable). Pure functions over the 128 bytes of the page.
#ifndef VORN_CARD_CLASS_H
#define VORN_CARD_CLASS_H

#include <cstdint>

namespace cardclass {

// The counters' verdict: a result code to report (0 for none) and whether the header
// read fails on it.
struct CounterVerdict {
    uint8_t ret;
    bool fails;
};

// A above B: inconsistent (fails). A below B: a write was begun and not completed.
// C odd: void, reported over an unfinished write. Neither is a failure.
CounterVerdict judge_counters(uint16_t a, uint16_t b, uint16_t c);

enum class CardClass {
    Blank,         // unissued pattern, fresh counters, application tag
    Interim,       // the same with the interim tag
    Issued,        // anything else the daemon accepts
    Inconsistent,  // unissued pattern with used counters, or a tag on a written card
};

// Classifies page 0 (card bytes 0-127). The issuer block is not looked at here: the
// header read refuses a wrong one before any class is given.
CardClass classify_page0(const uint8_t* page);

// The result code a header read reports for a class (0 for an issued card).
uint8_t class_result(CardClass c);

}  // namespace cardclass

#endif
