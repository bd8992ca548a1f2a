/*
 * Splits a control line into words and, when the first word is a deck command, checks all of its
 * arguments before calling the Deck, so a refused line leaves the deck as it was. next-card queues
 * card kinds for the hopper, tear arms a TearPlan, and stick names a block that ignores writes.
 * Each deck command sets its reply to "ok" or an error text. A line that is not a deck command
 * returns false, so the caller can try it elsewhere.
 */
#include "sim/deck_control.h"

#include "sim/control.h"

#include <climits>
#include <sstream>
#include <vector>

namespace vornsim {

namespace {

struct KindName {
    const char* name;
    CardKind kind;
};
const KindName kKindNames[] = {
    {"blank", CardKind::Blank}, {"interim", CardKind::Interim},  {"issued", CardKind::Issued},
    {"void", CardKind::Void},   {"half", CardKind::HalfWritten},
};

// Every word is checked before any kind is queued, so "next-card blank foo" queues nothing, not
// even the blank card.
std::string next_card(Deck& deck, const std::vector<std::string>& w) {
    if (w.size() < 2) return "error: next-card needs a kind";
    for (size_t i = 1; i < w.size(); ++i) {
        const KindName* found = nullptr;
        for (const KindName& k : kKindNames)
            if (w[i] == k.name) found = &k;
        if (!found) return "error: unknown card kind '" + w[i] + "'";
    }
    for (size_t i = 1; i < w.size(); ++i)
        for (const KindName& k : kKindNames)
            if (w[i] == k.name) deck.feed_next(k.kind);
    return "ok";
}

// WRITES may be 0 or more; BACK defaults to -1, so the card stays away until put_back();
// torn_bytes and on_tear keep the TearPlan defaults.
std::string tear(Deck& deck, const std::vector<std::string>& w) {
    long after = 0, back = -1;
    if (w.size() < 2 || w.size() > 3 || !control_number(w[1], 0, INT_MAX, &after) ||
        (w.size() == 3 && !control_number(w[2], -1, INT_MAX, &back)))
        return "error: tear wants WRITES [BACK]";
    TearPlan plan;
    plan.after_writes = static_cast<int>(after);
    plan.back_after = static_cast<int>(back);
    deck.tear(plan);
    return "ok";
}

std::string stick(Deck& deck, const std::vector<std::string>& w) {
    long block = 0;
    // -1 lifts the stuck block; any other value must be a block of the card.
    if (w.size() != 2 || !control_number(w[1], -1, Card::kBlocks - 1, &block))
        return "error: stick wants BLOCK (-1: none)";
    deck.stick_block(static_cast<int>(block));
    return "ok";
}

}  // namespace

const char* deck_control_help() {
    return "deck: next-card blank|interim|issued|void|half ... | tear WRITES [BACK] | stick BLOCK";
}

bool run_deck_line(Deck& deck, const std::string& line, std::string* reply) {
    std::vector<std::string> w;
    std::istringstream in(line);
    for (std::string s; in >> s;) w.push_back(s);
    // A blank line is no command, so it is left to the caller.
    if (w.empty()) return false;
    if (w[0] == "next-card")
        *reply = next_card(deck, w);
    else if (w[0] == "tear")
        *reply = tear(deck, w);
    else if (w[0] == "stick")
        *reply = stick(deck, w);
    else
        return false;
    return true;
}

}  // namespace vornsim
