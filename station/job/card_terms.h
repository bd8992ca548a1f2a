// The card's side of a job, as every part of the station names it: the steps a card
// goes through, the content and policy it is issued with, and what was learned of the
// card it was issued on.
#ifndef VORN_STATION_CARD_TERMS_H
#define VORN_STATION_CARD_TERMS_H

#include <cstdint>
#include <memory>
#include <string>

#include "client/card_dump.h"
#include "client/vornclient.h"

namespace vornstation {

// The steps of one card, in the order the unit runs them.
enum class Step : int { Feed, Header, Interim, Write, Verify, Print, Eject };
constexpr int kStepCount = 7;
const char* step_name(Step s);
// false for a name that is no step.
bool step_from_name(const std::string& name, Step* s);

struct Policy {
    bool verify = true;       // read back and compare after the write
    bool allow_blank = true;  // card classes a job may use
    bool allow_interim = true;
    int max_refused_cards = 3;  // cards of a refused class ejected before the job fails
};

struct JobContent {
    vornclient::CardDump dump{};
    // Held by pointer: a bitmap is 27 KB, and a job listed or copied must not carry one
    // inline. Shared, since a stored job's picture never changes.
    std::shared_ptr<const vornclient::Bitmap> picture;
    Policy policy;
};

struct CardFacts {
    uint32_t serial = 0;
    std::string card_class;  // class before the job: blank, interim or issued
    uint16_t counta = 0, countb = 0, countc = 0, countd = 0;
};

}  // namespace vornstation

#endif
