/*
 * Simulates the printer side of the unit as pure state, driven by callers passing the time in ms.
 * execute first ticks the clock, then looks the command up in kCommands, checks the payload length
 * and runs the handler. finish records the result and starts a busy period taken from a BusySpec.
 * poll and peek report "working" until that period ends, and only then show the stored class,
 * detail and data. An insert sets waiting_ until an offered card reaches the slot, where tick or
 * finish takes it. A finished picture stays in printed_ until take_print collects it.
 */
#include "sim/printer.h"

#include <iterator>

#include "link/link_protocol.h"
#include "link/printer_codes.h"

namespace vornsim {

namespace {
using unitstat::CLASS_OK;
using unitstat::DETAIL_DONE;
using unitstat::DETAIL_WORKING;

constexpr size_t kInsertArgs = 3;
constexpr size_t kConfigBytes = 6;

// A one-byte '0'/'1' argument; anything else is a bad payload.
bool switch_arg(const uint8_t* p, bool* on) {
    // Only the ON and OFF bytes are accepted, so any other value fails the command instead of
    // being read as off.
    if (p[0] != unitarg::ON && p[0] != unitarg::OFF) return false;
    *on = p[0] == unitarg::ON;
    return true;
}

// The signed difference survives wraparound: with now = 0xFFFFFFF0 and t = 0x10, now - t is
// 0xFFFFFFE0, or -32 as int32_t, so now still counts as before t; this holds while the two times
// lie less than 2^31 ms apart.
bool before(uint32_t now, uint32_t t) { return static_cast<int32_t>(now - t) < 0; }
}  // namespace

// Payload lengths are checked here, once, before any handler reads a byte.
const Printer::Command Printer::kCommands[] = {
    {unitcmd::INIT, 1, 1, &Printer::do_init},
    {unitcmd::STATUS, 0, 0, &Printer::do_status},
    {unitcmd::INSERT, kInsertArgs, kInsertArgs, &Printer::do_insert},
    {unitcmd::CANCEL, 0, 0, &Printer::do_cancel},
    {unitcmd::CONFIG, kConfigBytes, kConfigBytes, &Printer::do_config},
    // Image chunks of any length go to the assembler, which checks and counts them.
    {unitcmd::IMAGE, 0, vornlink::kMaxPayload, &Printer::do_image},
    {unitcmd::EJECT, 0, 0, &Printer::do_eject},
    {unitcmd::CLEAN, 0, 0, &Printer::do_clean},
    {unitcmd::CLEANSTOCKER, 1, 1, &Printer::do_clean},
    {unitcmd::FEED, 1, 1, &Printer::do_feed},
    {unitcmd::OPENCLOSE, 1, 1, &Printer::do_openclose},
    {unitcmd::ADJUST, 1, 1, &Printer::do_adjust},
    {unitcmd::VERSION, 0, 0, &Printer::do_version},
};

Printer::Printer(int hopper_cards, const std::string& version)
    : hopper_(hopper_cards < 0 ? 0 : hopper_cards), version_(version) {}

Printer::Done Printer::ok(bool moves) { return Done{CLASS_OK, DETAIL_DONE, moves}; }
Printer::Done Printer::fail(uint8_t cls) { return Done{cls, DETAIL_DONE, false}; }

bool Printer::card_inside() const {
    return card_ == CardPosition::Printing || card_ == CardPosition::AtAntenna || card_ == CardPosition::Held;
}

void Printer::execute(uint8_t cmd, const uint8_t* p, size_t n, uint32_t now) {
    tick(now);
    // Reply data is dropped before every command, so a version string or reader answer never shows
    // up under a later command.
    data_.clear();
    for (const Command& c : kCommands) {
        if (c.code != cmd) continue;
        // For example, INSERT with 2 payload bytes fails with kClassBadCommand and its handler
        // never runs; a code not in the table falls through the loop to the same failure.
        if (n < c.min_len || n > c.max_len) return finish(cmd, fail(kClassBadCommand), now);
        return finish(cmd, (this->*c.run)(p, n), now);
    }
    finish(cmd, fail(kClassBadCommand), now);
}

void Printer::reader_answered(const std::vector<uint8_t>& answer, uint32_t now) {
    // Any answer, even an empty one, finishes the reader command as OK; the answer bytes become
    // the reply data that peek shows once the busy period ends.
    finish(unitcmd::RFID, ok(), now);
    data_ = answer;
}

// A command that succeeded keeps the unit busy for its configured time; one that
// failed reports at once.
void Printer::finish(uint8_t cmd, const Done& d, uint32_t now) {
    last_cmd_ = cmd;
    cls_ = d.cls;
    detail_ = d.detail;
    moving_ = d.moves;
    // A per-command spec replaces the general one, and a failure clears it. With busy_all_ = {2,
    // 0} and EJECT set to {0, 500}, a successful eject stays busy for 500 ms, a status for two
    // polls, and a failed eject reports at once.
    BusySpec b = busy_all_;
    auto it = busy_cmd_.find(cmd);
    if (it != busy_cmd_.end()) b = it->second;
    if (d.cls != CLASS_OK) b = BusySpec();
    busy_polls_ = b.polls;
    busy_until_ = now + static_cast<uint32_t>(b.ms);
    // A waiting insert can take a card that is already at the slot; take_offered_card then calls
    // finish again with INSERT, which overwrites the result just recorded.
    take_offered_card(now);
}

// An insert that waits for a card keeps the unit busy with no time limit, until a card arrives or
// an init or cancel clears waiting_.
bool Printer::busy(uint32_t now) const { return waiting_ || busy_polls_ > 0 || before(now, busy_until_); }

uint8_t Printer::rps1(bool working) const {
    // Any card left in the hopper sets RPS1_EMPTY_CLEAR; each card position that counts as inside
    // sets its own bit.
    uint8_t r = hopper_ > 0 ? unitstat::RPS1_EMPTY_CLEAR : 0;
    if (card_ == CardPosition::Printing) r |= kRps1CardPrinting;
    if (card_ == CardPosition::AtAntenna) r |= kRps1CardAntenna;
    if (card_ == CardPosition::Held) r |= kRps1CardHeld;
    if (working) r |= kRps1Working;
    if (open_) r |= kRps1Open;
    return r;
}

ReplyStatus Printer::peek(uint32_t now) const {
    ReplyStatus s;
    s.code = last_cmd_;
    const bool b = busy(now);
    // The working bit is set only while busy, and only when the last command moves the mechanism
    // or an insert is waiting; a busy status command leaves it clear.
    s.rps1 = rps1(b && (moving_ || waiting_));
    s.rps2 = b ? CLASS_OK : cls_;
    s.rps3 = b ? DETAIL_WORKING : detail_;
    if (!b) s.data = data_;
    return s;
}

ReplyStatus Printer::poll(uint32_t now) {
    tick(now);
    ReplyStatus s = peek(now);
    // Only a poll counts down, never a peek, and not while an insert waits. With busy_polls_ = 2,
    // the first two polls report working and the third shows the result, provided busy_until_ has
    // also passed.
    if (!waiting_ && busy_polls_ > 0) --busy_polls_;
    return s;
}

void Printer::tick(uint32_t now) {
    // An offered card arrives once now reaches offer_at_. If a card got into the mechanism in the
    // meantime, the offer is dropped and card_ stays as it is.
    if (offer_pending_ && !before(now, offer_at_)) {
        offer_pending_ = false;
        if (card_ == CardPosition::None || card_ == CardPosition::Ejected) card_ = CardPosition::AtSlot;
    }
    take_offered_card(now);
}

void Printer::take_offered_card(uint32_t now) {
    if (!waiting_ || card_ != CardPosition::AtSlot) return;
    waiting_ = false;
    card_ = CardPosition::Held;
    finish(unitcmd::INSERT, ok(true), now);
}

// The card position, the hopper, the pending offer, the print count and any uncollected print all
// survive a power reset.
void Printer::power_reset() {
    waiting_ = false;
    open_ = false;
    busy_polls_ = 0;
    busy_until_ = 0;
    moving_ = false;
    last_cmd_ = 0;
    cls_ = CLASS_OK;
    detail_ = DETAIL_DONE;
    data_.clear();
    config_.clear();
    images_.reset();
}

bool Printer::offer(uint32_t at) {
    // An offer is refused while a card is at the slot or inside, or while an earlier offer is
    // still pending.
    if (card_ != CardPosition::None && card_ != CardPosition::Ejected) return false;
    if (offer_pending_) return false;
    offer_pending_ = true;
    offer_at_ = at;
    return true;
}

void Printer::remove() {
    card_ = CardPosition::None;
    offer_pending_ = false;
}

bool Printer::take_print(std::vector<uint8_t>* bitmap) {
    if (!print_ready_) return false;
    print_ready_ = false;
    // The swap hands the picture to the caller, and the clear drops whatever the caller's vector
    // held before.
    bitmap->swap(printed_);
    printed_.clear();
    return true;
}

// '1' also puts out a card that is inside; any initialise stops the work in progress.
Printer::Done Printer::do_init(const uint8_t* p, size_t) {
    bool eject = false;
    if (!switch_arg(p, &eject)) return fail(kClassBadCommand);
    waiting_ = false;
    images_.reset();
    // The ejection happens only when a card is inside, yet with '1' the command reports the
    // mechanism as moving either way.
    if (eject && card_inside()) card_ = CardPosition::Ejected;
    return ok(eject);
}

Printer::Done Printer::do_status(const uint8_t*, size_t) { return ok(); }

Printer::Done Printer::do_insert(const uint8_t*, size_t) {
    if (card_inside()) return fail(kClassCardPlace);
    waiting_ = true;  // taken at once if a card is already at the slot
    return ok();
}

Printer::Done Printer::do_cancel(const uint8_t*, size_t) {
    waiting_ = false;
    return ok();
}

Printer::Done Printer::do_config(const uint8_t* p, size_t n) {
    config_.assign(p, p + n);
    return ok();
}

Printer::Done Printer::do_image(const uint8_t* p, size_t n) {
    switch (images_.add(p, n)) {
    case ImageAssembler::Result::Error: return fail(kClassBadImage);
    case ImageAssembler::Result::Print:
        if (!card_inside()) {
            // The picture is still taken, which empties the assembler for the next image.
            images_.take_picture();  // nothing to print on: the picture is dropped
            return fail(kClassNoCard);
        }
        printed_ = images_.take_picture();
        print_ready_ = true;
        ++prints_;
        // Printing moves the card to the print head from wherever inside it was, the antenna
        // included.
        card_ = CardPosition::Printing;
        return ok(true);
    default: return ok();
    }
}

Printer::Done Printer::do_eject(const uint8_t*, size_t) {
    if (!card_inside()) return fail(kClassNoCard);
    card_ = CardPosition::Ejected;
    return ok(true);
}

// The rollers cannot be cleaned with a card in the way.
Printer::Done Printer::do_clean(const uint8_t*, size_t) {
    if (card_inside()) return fail(kClassCardPlace);
    return ok(true);
}

Printer::Done Printer::do_feed(const uint8_t* p, size_t) {
    if (p[0] != unitarg::ON) return fail(kClassBadCommand);
    // A fed card needs the path to be empty, so a card inside or at the slot refuses the feed
    // before the hopper is checked or decremented.
    if (card_inside() || card_ == CardPosition::AtSlot) return fail(kClassCardPlace);
    if (hopper_ == 0) return fail(kClassNoCard);
    --hopper_;
    card_ = CardPosition::Printing;
    return ok(true);
}

Printer::Done Printer::do_openclose(const uint8_t* p, size_t) {
    bool on = false;
    if (!switch_arg(p, &on)) return fail(kClassBadCommand);
    open_ = on;
    return ok();
}

// '1' brings the card to the antenna; '0' only checks that it is there.
Printer::Done Printer::do_adjust(const uint8_t* p, size_t) {
    bool feed = false;
    if (!switch_arg(p, &feed)) return fail(kClassBadCommand);
    if (!card_inside()) return fail(kClassNoCard);
    if (feed) {
        // Feeding counts as movement only when the card has to travel: from Held or Printing it is
        // true, while a card already at the antenna reports ok without moving.
        const bool moves = card_ != CardPosition::AtAntenna;
        card_ = CardPosition::AtAntenna;
        return ok(moves);
    }
    return card_ == CardPosition::AtAntenna ? ok() : fail(kClassCardPlace);
}

Printer::Done Printer::do_version(const uint8_t*, size_t) {
    // The version string becomes reply data, which peek shows only once the busy period is over.
    data_.assign(version_.begin(), version_.end());
    return ok();
}

}  // namespace vornsim
