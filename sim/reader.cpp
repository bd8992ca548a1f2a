/*
 * Simulates the RFID reader behind one mutex. answer is the only entry point for the unit: it logs
 * the command and consults the scripts. It then dispatches through kCommands after checking the
 * length, carrier, card presence and selection, and reports card changes to the hook outside the
 * lock. A card moves from Idle to Ready (request), then to Selected (select with serial and
 * derived key), and to Halted (halt). Reset, carrier off, removal and loss of presence return it
 * to Idle. The test-side setters and observers take the same mutex, so they can run while the unit
 * thread answers.
 */
#include "sim/reader.h"

#include "contract/byte_order.h"
#include "link/reader_codes.h"
#include "rfid/ackey.h"

namespace vornsim {

namespace {

using vornbytes::get_be16;
using vornbytes::get_be32;

// Appends the low 16 bits of x big-endian: serial 0x12345678 passed as serial() >> 16 gives 0x12
// 0x34, and passed whole gives 0x56 0x78.
void put16(std::vector<uint8_t>& v, uint32_t x) {
    uint8_t b[2];
    vornbytes::put_be16(b, static_cast<uint16_t>(x));
    v.insert(v.end(), b, b + 2);
}

std::vector<uint8_t> refuse(uint8_t code, uint8_t detail) { return {code, detail}; }
std::vector<uint8_t> card_lost() { return refuse(rwans::ERR_1A, rwdetail::CARD_LOST); }
std::vector<uint8_t> bad_param() { return refuse(rwans::ERR_5A, rwsim::kBadParam); }

// Count masks to counters A-D.
const uint8_t kCountMasks[Card::kCounters] = {rwcount::MASK_A, rwcount::MASK_B, rwcount::MASK_C, rwcount::MASK_D};

// A probability of 0.25 lets a script answer when rng_() % 1000000 falls below 250000.
constexpr uint32_t kScale = 1000000;  // probability resolution of scripted answers

}  // namespace

const Reader::Command Reader::kCommands[] = {
    {rwcmd::STATUS, 0, Need::Nothing, &Reader::do_status},
    {rwcmd::RESET, 0, Need::Nothing, &Reader::do_reset},
    {rwcmd::CARRIER_ON, 0, Need::Nothing, &Reader::do_carrier_on},
    {rwcmd::CARRIER_OFF, 0, Need::Nothing, &Reader::do_carrier_off},
    {rwcmd::REQUEST, 8, Need::Field, &Reader::do_request},
    {rwcmd::SELECT, 8, Need::Field, &Reader::do_select},
    {rwcmd::HALT, 4, Need::Field, &Reader::do_halt},
    {rwcmd::READ, 2, Need::Selected, &Reader::do_read},
    {rwcmd::PTST, 0, Need::Selected, &Reader::do_ptst},
    {rwcmd::PTMV, 2, Need::Selected, &Reader::do_ptmv},
    {rwcmd::WRITE, Card::kBlockBytes, Need::Selected, &Reader::do_write},
    {rwcmd::COUNT, 2, Need::Selected, &Reader::do_count},
};

// The generator starts from a fixed seed, so scripted probabilities repeat from run to run until
// seed() changes them.
Reader::Reader() : rng_(1) {}

Reader::Reader(const Card& card) : card_(std::make_shared<Card>(card)), rng_(1) {}

ReaderHook Reader::hook() {
    // The lambda holds a raw this, so calls through the hook are valid only while this Reader
    // lives.
    return [this](const uint8_t* data, size_t len) { return answer(data, len); };
}

std::vector<uint8_t> Reader::answer(const uint8_t* data, size_t len) {
    std::unique_lock<std::mutex> lk(mu_);
    // Every command is logged before any check, empty ones included, and those get an empty
    // answer.
    commands_.emplace_back(data, data + len);
    if (len == 0) return {};
    ReaderScript s;
    const bool script = take_script(data[0], &s);
    // A script without perform answers without touching the card or the reader state; with
    // perform, the command runs first and its own answer is then replaced.
    if (script && !s.perform) return scripted(s);
    changed_ = false;
    Answer out = execute(data[0], data + 1, len - 1);
    if (script) out = scripted(s);
    // The card copy and the hook are taken while the lock is held, then the lock is released, so
    // the hook can call back into this Reader, for example card_copy(), without deadlock.
    if (changed_ && on_change_ && card_) {
        const Card snapshot = *card_;
        auto hook = on_change_;
        lk.unlock();
        hook(snapshot);
    }
    return out;
}

bool Reader::take_script(uint8_t cmd, ReaderScript* picked) {
    for (auto it = scripts_.begin(); it != scripts_.end(); ++it) {
        if (it->command >= 0 && it->command != cmd) continue;
        // Scripts are tried in the order they were added, and the first match wins. A script that
        // loses its random draw lets a later one answer, and the generator is drawn only for
        // probabilities below 1.
        if (it->probability < 1.0 && rng_() % kScale >= it->probability * kScale) continue;
        *picked = *it;
        // A positive count is used up and the script erased at 0; a negative count is never
        // decremented. The function returns at once, so the erased iterator is never used again.
        if (it->count > 0 && --it->count == 0) scripts_.erase(it);
        return true;
    }
    return false;
}

Reader::Answer Reader::scripted(const ReaderScript& s) {
    if (s.silent) return {};
    Answer a{s.code, s.detail};
    a.insert(a.end(), s.extra.begin(), s.extra.end());
    return a;
}

// The card counts as present only when one is set, it has not been taken away, and any presence
// condition agrees.
bool Reader::present_locked() const { return card_ && !away_ && (!presence_ || presence_()); }

Reader::Answer Reader::execute(uint8_t cmd, const uint8_t* p, size_t n) {
    for (const Command& c : kCommands) {
        if (c.code != cmd) continue;
        // Lengths must match exactly: SELECT needs 8 bytes, a 4-byte serial and then a 4-byte key.
        if (n != c.len) return bad_param();
        if (c.need != Need::Nothing) {
            if (!carrier_) return refuse(rwans::ERR_1A, rwdetail::CARRIER);
            if (!present_locked()) {
                state_ = CardState::Idle;  // a card that left the field forgets its selection
                return card_lost();
            }
            if (c.need == Need::Selected && state_ != CardState::Selected) return card_lost();
        }
        return (this->*c.run)(p);
    }
    return refuse(rwans::ERR_5A, rwsim::kUnknownCommand);
}

Reader::Answer Reader::pointer_answer() const {
    Answer a{rwans::POINTER};
    put16(a, static_cast<uint32_t>(pointer_));
    return a;
}

Reader::Answer Reader::do_status(const uint8_t*) { return {rwans::STATUS, carrier_ ? uint8_t(0) : rwdetail::CARRIER}; }

void Reader::restart_locked() {
    carrier_ = false;
    state_ = CardState::Idle;
    pointer_ = 0;
}

void Reader::power_lost() {
    std::lock_guard<std::mutex> lk(mu_);
    restart_locked();
}

Reader::Answer Reader::do_reset(const uint8_t*) {
    restart_locked();
    return {rwans::QUIET};
}

Reader::Answer Reader::do_carrier_on(const uint8_t*) {
    carrier_ = true;
    return {rwans::QUIET};
}

Reader::Answer Reader::do_carrier_off(const uint8_t*) {
    carrier_ = false;
    state_ = CardState::Idle;
    return {rwans::QUIET};
}

// A halted card stays quiet until the field is dropped (reset or carrier off).
Reader::Answer Reader::do_request(const uint8_t*) {
    // A request from Ready or Selected also lands in Ready, so it drops an existing selection.
    if (state_ == CardState::Halted) return card_lost();
    state_ = CardState::Ready;
    Answer a{rwans::OK_2B, card_->info1, card_->info2};
    put16(a, card_->info3);
    put16(a, card_->serial() >> 16);
    put16(a, card_->serial());
    return a;
}

Reader::Answer Reader::do_select(const uint8_t* p) {
    // Select works only after a request, and a successful select puts the pointer back at block 0.
    if (state_ == CardState::Idle || state_ == CardState::Halted) return card_lost();
    const uint32_t serial = get_be32(p);
    if (serial != card_->serial()) return card_lost();
    uint32_t key = 0;
    // The expected key comes from the card's serial through ACKEY_CreateIcKey and is compared with
    // payload bytes 4 to 7.
    ACKEY_CreateIcKey(serial, ACKEY_PROJECT, ACKEY_PERMUTATION, &key);
    if (get_be32(p + 4) != key) return refuse(rwans::ERR_4A, rwsim::kBadKey);
    state_ = CardState::Selected;
    pointer_ = 0;
    return {rwans::QUIET};
}

Reader::Answer Reader::do_halt(const uint8_t* p) {
    // Halt checks only the serial, not the state, so an Idle card that is present in the field can
    // be halted too.
    if (get_be32(p) != card_->serial()) return card_lost();
    state_ = CardState::Halted;
    return {rwans::QUIET};
}

Reader::Answer Reader::do_read(const uint8_t* p) {
    Answer a(1 + Card::kPageBytes);
    // The page number from the payload goes to the card, and a page it rejects becomes a bad
    // parameter answer.
    if (!card_->read_page(get_be16(p), a.data() + 1)) return bad_param();
    a[0] = rwans::QUIET;
    return a;
}

Reader::Answer Reader::do_ptst(const uint8_t*) {
    pointer_ = 0;
    return pointer_answer();
}

// The pointer only moves forward and stays on the card.
Reader::Answer Reader::do_ptmv(const uint8_t* p) {
    // The move is unsigned, so from pointer 3 a move of 5 lands on 8, provided 8 is below
    // Card::kBlocks.
    const int to = pointer_ + get_be16(p);
    if (to >= Card::kBlocks) return bad_param();
    pointer_ = to;
    return pointer_answer();
}

Reader::Answer Reader::do_write(const uint8_t* p) {
    // The block at the pointer is written; only a successful write marks the card changed and
    // advances the pointer.
    switch (card_->write_block(pointer_, p)) {
    case Card::WriteResult::OutOfRange: return bad_param();
    case Card::WriteResult::ReadOnly: return refuse(rwans::ERR_5A, rwsim::kReadOnly);
    case Card::WriteResult::Ok: break;
    }
    changed_ = true;
    ++pointer_;
    return pointer_answer();
}

Reader::Answer Reader::do_count(const uint8_t* p) {
    int index = -1;
    for (int i = 0; i < Card::kCounters; ++i)
        if (p[0] == 0 && p[1] == kCountMasks[i]) index = i;
    if (index < 0) return bad_param();
    uint16_t value = 0;
    if (!card_->step_counter(index, &value)) return refuse(rwans::ERR_5A, rwsim::kCounterEmpty);
    changed_ = true;
    Answer a{rwans::VALUE};
    put16(a, value);
    return a;
}

void Reader::put_card(const Card& card) { put_card(std::make_shared<Card>(card)); }

void Reader::put_card(std::shared_ptr<Card> card) {
    std::lock_guard<std::mutex> lk(mu_);
    card_ = std::move(card);
    away_ = false;
    // A new card starts present and Idle, so it must be requested and selected again.
    state_ = CardState::Idle;
}

void Reader::take_card_away() {
    std::lock_guard<std::mutex> lk(mu_);
    away_ = true;
    // Taking the card away drops its selection at once, and put_back does not restore it.
    state_ = CardState::Idle;
}

void Reader::put_back() {
    std::lock_guard<std::mutex> lk(mu_);
    away_ = false;
}

std::shared_ptr<Card> Reader::card() const {
    std::lock_guard<std::mutex> lk(mu_);
    return card_;
}

Card Reader::card_copy() const {
    std::lock_guard<std::mutex> lk(mu_);
    return card_ ? *card_ : Card();
}

void Reader::set_presence(std::function<bool()> present) {
    std::lock_guard<std::mutex> lk(mu_);
    presence_ = std::move(present);
}

std::function<bool()> Reader::at_printer_antenna(const Unit& unit) {
    // The lambda keeps a reference to unit, which must outlive every presence check.
    return [&unit] { return unit.card_position() == CardPosition::AtAntenna; };
}

void Reader::set_change_hook(std::function<void(const Card&)> hook) {
    std::lock_guard<std::mutex> lk(mu_);
    on_change_ = std::move(hook);
}

void Reader::script(const ReaderScript& s) {
    std::lock_guard<std::mutex> lk(mu_);
    // A script with count 0 would answer nothing, so it is not stored.
    if (s.count != 0) scripts_.push_back(s);
}

void Reader::clear_scripts() {
    std::lock_guard<std::mutex> lk(mu_);
    scripts_.clear();
}

void Reader::seed(uint32_t seed) {
    std::lock_guard<std::mutex> lk(mu_);
    rng_.seed(seed);
}

std::vector<std::vector<uint8_t>> Reader::commands() const {
    std::lock_guard<std::mutex> lk(mu_);
    return commands_;
}

void Reader::clear_commands() {
    std::lock_guard<std::mutex> lk(mu_);
    commands_.clear();
}

ReaderSnapshot Reader::snapshot() const {
    std::lock_guard<std::mutex> lk(mu_);
    ReaderSnapshot s;
    s.carrier = carrier_;
    // The presence condition is called here while the mutex is held.
    s.card_present = present_locked();
    s.state = state_;
    s.pointer = pointer_;
    return s;
}

}  // namespace vornsim
