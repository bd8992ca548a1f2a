// vornsim's deck control lines: each takes its words or answers with an error and
// leaves the deck as it was.
#include <gtest/gtest.h>

#include "sim/deck.h"
#include "sim/deck_control.h"

namespace {

struct DeckLine {
    const char* line;
    bool taken;          // a deck command at all
    const char* answer;  // its answer, prefix
};

class DeckControl : public ::testing::TestWithParam<DeckLine> {};

TEST_P(DeckControl, AnswersEachLine) {
    const DeckLine& c = GetParam();
    vornsim::Deck deck;
    std::string answer;
    EXPECT_EQ(vornsim::run_deck_line(deck, c.line, &answer), c.taken);
    if (c.taken) {
        EXPECT_EQ(answer.rfind(c.answer, 0), 0u) << answer;
    }
}

INSTANTIATE_TEST_SUITE_P(Lines, DeckControl,
                         ::testing::Values(DeckLine{"next-card issued void half", true, "ok"},
                                           DeckLine{"next-card issued shiny", true, "error: unknown card kind 'shiny'"},
                                           DeckLine{"next-card", true, "error"}, DeckLine{"tear 3", true, "ok"},
                                           DeckLine{"tear 3 -1", true, "ok"}, DeckLine{"tear x", true, "error"},
                                           DeckLine{"tear 1 2 3", true, "error"}, DeckLine{"stick 30", true, "ok"},
                                           DeckLine{"stick -1", true, "ok"}, DeckLine{"stick 256", true, "error"},
                                           DeckLine{"status", false, ""}, DeckLine{"", false, ""}));

}  // namespace
