// vornsim's control lines for the card deck: the kind of the next cards fed, a card
// torn away mid-write, a block that does not take writes. Lines for the unit itself
// are control.h's.
#ifndef VORNSIM_DECK_CONTROL_H
#define VORNSIM_DECK_CONTROL_H

#include <string>

#include "sim/deck.h"

namespace vornsim {

// Runs the line when it is a deck command and sets `reply` ("ok" or "error: ...");
// false for any other line.
bool run_deck_line(Deck& deck, const std::string& line, std::string* reply);

const char* deck_control_help();

}  // namespace vornsim

#endif
