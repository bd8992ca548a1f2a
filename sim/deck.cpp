/*
 * Keeps a set of simulated cards keyed by serial, mirrored to a folder, and sits between the
 * unit's reader hook and the Reader to script faults. load() reads card files; add() and make()
 * create cards and save them by temp file and rename. put_at_antenna hands a card to the reader
 * and installs a change hook that saves it. answer() sees each reader command: it can tear a write
 * (part of the block written, card taken away, then brought back after a set number of commands),
 * keep a stuck block unchanged, and count confirmed writes. follow_printer wires all of this to a
 * Unit, so each feed puts a new card of the next queued kind at the antenna.
 */
#include "sim/deck.h"

#include <dirent.h>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "link/reader_codes.h"

namespace vornsim {

namespace {

// Card format as a card of ours carries it (independent of the daemon's constants, so
// that a wrong constant on either side shows in the tests).
constexpr int kAppAt = 64;
constexpr int kGenAt = 72;
constexpr int kDataAt = 80;
// (2048 - 80) / 8 = 246 data blocks.
constexpr int kDataBlocks = (Card::kBytes - kDataAt) / Card::kBlockBytes;  // 246
constexpr uint8_t kInterimTag[8] = {'t', 'O', 'R', 'V', 'A', 'N', 'E', 'k'};
// Indices into Card's counters 0-3.
constexpr int kCounterA = 0, kCounterB = 1, kCounterC = 2;

constexpr char kFilePrefix[] = "card-";
constexpr char kFileSuffix[] = ".bin";
constexpr int kSerialDigits = 8;

// A failed step is ignored: a counter already at 0 stays at 0.
void step(Card& c, int counter) { c.step_counter(counter, nullptr); }

// What a first write leaves: the client's header, its data, counters A and B stepped.
void issue(Card& c, uint32_t content) {
    uint8_t* m = c.memory().data();
    std::memcpy(m + kAppAt, kIssuedTag, sizeof kIssuedTag);
    std::memset(m + kGenAt, 0, Card::kBlockBytes);
    // Unlike the counters, the generation is stored low byte first: 0x0102 becomes 02 01.
    m[kGenAt] = static_cast<uint8_t>(kIssuedGen & 0xFF);  // least significant byte first
    m[kGenAt + 1] = static_cast<uint8_t>(kIssuedGen >> 8);
    // Fills all 1968 bytes from 80 to the end of the card, that is all 246 data blocks.
    for (int i = 0; i < Card::kBytes - kDataAt; ++i) m[kDataAt + i] = issued_data_byte(content, i);
    step(c, kCounterA);
    step(c, kCounterB);
}

bool parse_name(const std::string& name, uint32_t* serial) {
    // sizeof counts the terminator, hence the -1: prefix 5 and suffix 4, so a name is 17
    // characters.
    const size_t pre = sizeof kFilePrefix - 1, suf = sizeof kFileSuffix - 1;
    if (name.size() != pre + kSerialDigits + suf) return false;
    if (name.compare(0, pre, kFilePrefix) != 0 || name.compare(pre + kSerialDigits, suf, kFileSuffix) != 0)
        return false;
    uint32_t v = 0;
    // Only lowercase hex is accepted, matching the %08x of path_of; "card-0000000A.bin" is
    // rejected.
    for (size_t i = pre; i < pre + kSerialDigits; ++i) {
        const char ch = name[i];
        int d;
        if (ch >= '0' && ch <= '9')
            d = ch - '0';
        else if (ch >= 'a' && ch <= 'f')
            d = ch - 'a' + 10;
        else
            return false;
        // Eight hex digits fill a uint32 exactly, so v cannot overflow.
        v = v * 16 + static_cast<uint32_t>(d);
    }
    *serial = v;
    return true;
}

// The whole file, or false when it is not exactly one card long.
bool read_card_file(const std::string& path, std::array<uint8_t, Card::kBytes>* mem) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    in.read(reinterpret_cast<char*>(mem->data()), Card::kBytes);
    // A short file fails here; a longer one fails the peek below.
    if (in.gcount() != Card::kBytes) return false;
    return in.peek() == std::char_traits<char>::eof();
}

}  // namespace

const uint8_t kIssuedTag[8] = {'C', 'L', 'I', 'E', 'N', 'T', 0x00, 0x01};

uint8_t issued_data_byte(uint32_t serial, int i) {
    // (serial*31 + i*7 + i/256) mod 256. For serial 1, byte 0 is 31 and byte 256 is 1824 mod 256 =
    // 32; the i/256 term keeps the pattern from repeating every 256 bytes.
    return static_cast<uint8_t>((serial * 31u + static_cast<uint32_t>(i) * 7u + (static_cast<uint32_t>(i) >> 8)) &
                                0xFF);
}

Card make_card(CardKind kind, uint32_t serial) {
    Card c = Card::blank(serial);
    switch (kind) {
    case CardKind::Blank: break;
    // Only the tag differs from a blank card.
    case CardKind::Interim: std::memcpy(c.memory().data() + kAppAt, kInterimTag, sizeof kInterimTag); break;
    case CardKind::Issued: issue(c, serial); break;
    case CardKind::Void:
        // An issued card with counter C also stepped.
        issue(c, serial);
        step(c, kCounterC);
        break;
    case CardKind::HalfWritten: {
        issue(c, serial);
        // Counter A is stepped a second time, and the first kHalfWrittenBlocks blocks take
        // serial+1's data while the rest keep this card's.
        step(c, kCounterA);
        uint8_t* m = c.memory().data();
        for (int i = 0; i < kHalfWrittenBlocks * Card::kBlockBytes; ++i)
            m[kDataAt + i] = issued_data_byte(serial + 1, i);
        break;
    }
    }
    static_assert(kHalfWrittenBlocks < kDataBlocks, "a half-written card keeps some old data");
    return c;
}

// Splits the 2^32 serials into ranges of kSerialRange and picks one by pid modulo their number;
// pids that differ by a multiple of that number share a base.
uint32_t serial_base_for_process(uint32_t pid) {
    // The range's first serial is 1 past its start: a serial of 0 means no card.
    return (pid % (0x100000000ull / Deck::kSerialRange)) * Deck::kSerialRange + 1;
}

Deck::Deck(std::string dir, uint32_t serial_base) : dir_(std::move(dir)), serial_base_(serial_base) {}

int Deck::load() {
    std::lock_guard<std::mutex> lk(mu_);
    // Only the errors are reset. Cards already in memory stay, and a file with the same serial
    // replaces its card.
    errors_.clear();
    // With no folder the deck lives in memory only; path_of is then empty and save() writes
    // nothing.
    if (dir_.empty()) return 0;
    DIR* d = opendir(dir_.c_str());
    if (d == nullptr) {
        errors_.push_back(dir_ + ": cannot open the folder");
        return 0;
    }
    int n = 0;
    while (const dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        uint32_t serial = 0;
        std::array<uint8_t, Card::kBytes> mem{};
        if (!parse_name(name, &serial)) {
            errors_.push_back(name + ": not a card file name");
        } else if (!read_card_file(dir_ + "/" + name, &mem)) {
            errors_.push_back(name + ": not a card of 2048 bytes");
        } else {
            // The serial comes from the file name; the identity bytes keep Card's defaults.
            auto card = std::make_shared<Card>(serial);
            card->memory() = mem;
            cards_[serial] = card;
            ++n;
        }
    }
    closedir(d);
    return n;
}

std::vector<std::string> Deck::errors() const {
    std::lock_guard<std::mutex> lk(mu_);
    return errors_;
}

std::shared_ptr<Card> Deck::add(const Card& card) {
    auto c = std::make_shared<Card>(card);
    {
        std::lock_guard<std::mutex> lk(mu_);
        cards_[card.serial()] = c;
    }
    save(card);
    return c;
}

uint32_t Deck::next_serial_locked() const {
    // The highest card in this deck's own range; cards of other ranges (a folder kept
    // from another simulator) do not move it.
    const uint64_t range_end = static_cast<uint64_t>(serial_base_) + kSerialRange;
    // When base + range passes 2^32 the range runs to the top of the map. Otherwise lower_bound
    // finds the first serial at or past the range's end, and the one before it is the highest in
    // range.
    auto above = range_end > UINT32_MAX ? cards_.end() : cards_.lower_bound(static_cast<uint32_t>(range_end));
    // With no card below range_end, or the highest one below base, the range is empty and
    // numbering starts at base.
    if (above == cards_.begin() || std::prev(above)->first < serial_base_) return serial_base_;
    // For example, base 1 holding cards 1 and 5 gives 6.
    return std::prev(above)->first + 1;
}

std::shared_ptr<Card> Deck::make(CardKind kind) {
    uint32_t serial;
    {
        std::lock_guard<std::mutex> lk(mu_);
        serial = next_serial_locked();
    }
    return add(make_card(kind, serial));
}

std::shared_ptr<Card> Deck::find(uint32_t serial) const {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = cards_.find(serial);
    return it == cards_.end() ? nullptr : it->second;
}

std::vector<uint32_t> Deck::serials() const {
    std::lock_guard<std::mutex> lk(mu_);
    std::vector<uint32_t> out;
    for (const auto& kv : cards_) out.push_back(kv.first);
    return out;
}

std::string Deck::path_of(uint32_t serial) const {
    if (dir_.empty()) return std::string();
    // 6 + 8 + 5 bytes leave room for the 17 characters and the terminator.
    char name[sizeof kFilePrefix + kSerialDigits + sizeof kFileSuffix];
    std::snprintf(name, sizeof name, "%s%08x%s", kFilePrefix, serial, kFileSuffix);
    return dir_ + "/" + name;
}

// Written beside the card file and renamed over it, so a crash never leaves half a card.
bool Deck::save(const Card& card) {
    const std::string path = path_of(card.serial());
    // No folder: there is nothing to persist, so this reports success.
    if (path.empty()) return true;
    const std::string tmp = path + ".new";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(card.memory().data()), Card::kBytes);
        // The stream closes at the end of this scope, before the rename.
        if (!out) return false;
    }
    return std::rename(tmp.c_str(), path.c_str()) == 0;
}

bool Deck::put_at_antenna(Reader& reader, uint32_t serial) {
    auto card = find(serial);
    if (!card) return false;
    reader.put_card(card);
    // The hook captures this, so the deck must outlive the reader's use of it.
    reader.set_change_hook([this](const Card& c) { save(c); });
    return true;
}

ReaderHook Deck::hook(Reader& reader) {
    // Captures the reader by reference, so the Reader must outlive the hook.
    return [this, &reader](const uint8_t* data, size_t len) { return answer(reader, data, len); };
}

void Deck::tear(const TearPlan& plan) {
    std::lock_guard<std::mutex> lk(mu_);
    // A card still away from an earlier tear stays away until the new plan's return
    // rule (or put_back) brings it back; forgetting it here would lose it for good.
    plan_ = plan;
    armed_ = true;
    // A negative after_writes counts as 0: the very next write tears.
    to_tear_ = plan.after_writes < 0 ? 0 : plan.after_writes;
}

bool Deck::torn() const {
    std::lock_guard<std::mutex> lk(mu_);
    return torn_;
}

int Deck::tears() const {
    std::lock_guard<std::mutex> lk(mu_);
    return tears_;
}

int Deck::writes() const {
    std::lock_guard<std::mutex> lk(mu_);
    return writes_;
}

std::vector<uint8_t> Deck::answer(Reader& reader, const uint8_t* data, size_t len) {
    // A write is exactly the command byte plus 8 data bytes; any other length passes as a plain
    // command.
    const bool is_write = len == 1 + Card::kBlockBytes && data[0] == rwcmd::WRITE;
    bool tear_now = false;
    {
        std::lock_guard<std::mutex> lk(mu_);
        // The return is checked before counting. With back_after 2, the card stays away for two
        // commands and is back for the third; back_after 0 brings it back at the first command
        // after the tear; a negative value keeps it away.
        if (torn_ && plan_.back_after >= 0 && away_commands_ >= plan_.back_after) {
            torn_ = false;
            reader.put_back();
        }
        if (torn_) ++away_commands_;
        // to_tear_ counts down only on writes the reader confirmed.
        tear_now = is_write && armed_ && to_tear_ == 0;
    }
    if (tear_now) return tear_write(reader, data, len);
    std::vector<uint8_t> out = is_write ? stuck_write(reader, data, len) : reader.answer(data, len);
    // Only a write answered with the pointer answer counts as landed.
    if (is_write && !out.empty() && out[0] == rwans::POINTER) {
        std::lock_guard<std::mutex> lk(mu_);
        ++writes_;
        if (armed_ && to_tear_ > 0) --to_tear_;
    }
    return out;
}

// A write to the stuck block is taken and answered, but the block keeps its bytes.
std::vector<uint8_t> Deck::stuck_write(Reader& reader, const uint8_t* data, size_t len) {
    int stuck;
    {
        std::lock_guard<std::mutex> lk(mu_);
        stuck = stuck_block_;
    }
    // The pointer before the write names the block it will land on.
    const int block = reader.snapshot().pointer;
    if (stuck < 0 || block != stuck) return reader.answer(data, len);
    std::vector<uint8_t> same(data, data + len);
    const Card before = reader.card_copy();
    // The reader still runs its normal write and answers as usual, but with the block's present
    // bytes as payload.
    std::memcpy(same.data() + 1, before.memory().data() + block * Card::kBlockBytes, Card::kBlockBytes);
    return reader.answer(same.data(), same.size());
}

// The card leaves while this write is under way: the first bytes of the block change,
// the rest keeps what the card held, and the reader loses the card.
std::vector<uint8_t> Deck::tear_write(Reader& reader, const uint8_t* data, size_t len) {
    TearPlan plan;
    {
        std::lock_guard<std::mutex> lk(mu_);
        plan = plan_;
        // Disarming makes each plan tear once.
        armed_ = false;
        torn_ = true;
        ++tears_;
        away_commands_ = 0;
    }
    // Clamped to 0-8.
    const int torn_bytes =
        plan.torn_bytes < 0 ? 0 : (plan.torn_bytes > Card::kBlockBytes ? Card::kBlockBytes : plan.torn_bytes);
    if (torn_bytes > 0) {
        const int block = reader.snapshot().pointer;
        const Card before = reader.card_copy();
        std::vector<uint8_t> partial(data, data + len);
        // With the pointer outside the card the payload goes through unchanged, and the reader's
        // own checks decide.
        if (block >= 0 && block < Card::kBlocks)
            std::memcpy(partial.data() + 1 + torn_bytes,
                        before.memory().data() + block * Card::kBlockBytes + torn_bytes,
                        static_cast<size_t>(Card::kBlockBytes - torn_bytes));
        // This answer is dropped; the host only sees the card-lost answer below.
        reader.answer(partial.data(), partial.size());
    }
    reader.take_card_away();
    if (plan.on_tear) plan.on_tear();
    // A 1A error with the card-lost detail, the answer the daemon's one-line write treats as a
    // lost card to re-acquire.
    return {rwans::ERR_1A, rwdetail::CARD_LOST};
}

void Deck::follow_printer(Unit& unit, Reader& reader) {
    std::shared_ptr<Card> newest;
    {
        std::lock_guard<std::mutex> lk(mu_);
        // The map is ordered, so this is the highest serial, not the card added last.
        if (!cards_.empty()) newest = cards_.rbegin()->second;
    }
    // An empty deck gets a blank card to start with.
    if (!newest) newest = make(CardKind::Blank);
    put_at_antenna(reader, newest->serial());
    reader.set_presence(Reader::at_printer_antenna(unit));
    unit.set_reader(hook(reader));
    unit.set_power_hook([&reader] { reader.power_lost(); });
    unit.set_position_hook([this, &reader](CardPosition now) {
        CardPosition before;
        {
            std::lock_guard<std::mutex> lk(mu_);
            before = last_position_;
            last_position_ = now;
        }
        // A feed is Printing reached from None or Ejected; a move from another position brings no
        // new card.
        const bool fed =
            now == CardPosition::Printing && (before == CardPosition::None || before == CardPosition::Ejected);
        if (!fed) return;
        CardKind kind = CardKind::Blank;
        {
            std::lock_guard<std::mutex> lk(mu_);
            // Queued kinds are used first in, first out; blank once the queue is empty.
            if (!next_kinds_.empty()) {
                kind = next_kinds_.front();
                next_kinds_.pop_front();
            }
        }
        // make() takes mu_ itself, so it is called outside the lock; std::mutex is not recursive.
        put_at_antenna(reader, make(kind)->serial());
    });
}

void Deck::feed_next(CardKind kind) {
    std::lock_guard<std::mutex> lk(mu_);
    next_kinds_.push_back(kind);
}

void Deck::stick_block(int block) {
    std::lock_guard<std::mutex> lk(mu_);
    // A negative block turns the stuck block off, as stuck_write skips stuck < 0.
    stuck_block_ = block;
}

}  // namespace vornsim
