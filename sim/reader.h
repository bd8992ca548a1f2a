// The RFID reader inside the simulated unit, behind unit command 0xD1, and the card
// at its antenna.
//
// What it does. The reader keeps its carrier (field) on or off, the state of the card
// in its field (idle, requested, selected, halted) and a block pointer. A card must be
// requested (0x4D), then selected (0x2D) with its serial and the tag key derived from
// it, before it can be read (0x0D, 16 blocks), written (0xCD, 8 bytes at the pointer,
// which then moves on by one), counted (0x6D) or have its pointer set (0xED start,
// 0x8D move). Reset (0xF7) and carrier off drop the card's selection.
//
// Its answers, response code first (the codes of link/reader_codes.h):
//   status          0x0A, detail: 0x00, or 0x40 while the carrier is off
//   reset, carrier, select, halt   0x0B
//   request         0x2B, info1, info2, info3 (2 bytes), serial (4 bytes, big-endian)
//   read            0x0B and the 128 bytes of the page
//   pointer start/move, write      0x8B and the new pointer (2 bytes, big-endian)
//   count           0x4B and the counter's new value (2 bytes, big-endian)
//   carrier off, for a command that needs the field        0x1A 0x40
//   no card in the field, or the card not selected/another  0x1A 0x20
//   wrong tag key   0x4A 0x01
//   bad length, address, pointer or mask 0x5A 0x01; unknown command 0x5A 0x02;
//   write to a protected block 0x5A 0x03; counter already 0 0x5A 0x04
//
// How a test drives it. Make a Reader with a card, plug it into the unit with
// unit.set_reader(reader.hook()) (or UnitOptions::reader), then, while the unit runs:
// take_card_away() / put_back() (the card leaves the antenna and comes back),
// put_card() (another card in its place), script() (given answers in place of the real
// ones, or after carrying the command out, for the next N commands of one kind or all,
// or with a seeded probability), and observe commands() and card_copy(). All members are thread-safe; the Reader must
// outlive the unit's use of its hook.
#ifndef VORNSIM_READER_H
#define VORNSIM_READER_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <vector>

#include "sim/card.h"
#include "sim/unit.h"

namespace vornsim {

// Detail bytes of the reader's own refusals (the 0x1A bits are the unit codes').
namespace rwsim {
constexpr uint8_t kBadKey = 0x01;    // with 0x4A
constexpr uint8_t kBadParam = 0x01;  // with 0x5A
constexpr uint8_t kUnknownCommand = 0x02;
constexpr uint8_t kReadOnly = 0x03;
constexpr uint8_t kCounterEmpty = 0x04;
}  // namespace rwsim

// A given answer in place of the reader's own: code, detail, then `extra`.
struct ReaderScript {
    uint8_t code = 0x1A;
    uint8_t detail = 0;
    std::vector<uint8_t> extra;  // bytes after the detail byte
    bool silent = false;         // answer nothing at all (the unit's reply carries no data)
    bool perform = false;        // carry the command out all the same, then answer this
    int command = -1;            // reader command byte it answers; -1: any
    int count = 1;               // commands it answers; negative: until clear_scripts()
    double probability = 1.0;    // chance per matching command, from the seeded generator
};

enum class CardState { Idle, Ready, Selected, Halted };

struct ReaderSnapshot {
    bool carrier = false;
    bool card_present = false;
    CardState state = CardState::Idle;
    int pointer = 0;
};

class Reader {
public:
    Reader();
    explicit Reader(const Card& card);  // this card lies at the antenna
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    ReaderHook hook();
    std::vector<uint8_t> answer(const uint8_t* data, size_t len);

    // --- the card at the antenna
    void put_card(const Card& card);  // in place of any card there
    void put_card(std::shared_ptr<Card> card);
    void take_card_away();               // the card leaves the antenna ...
    void put_back();                     // ... and comes back (not selected any more)
    std::shared_ptr<Card> card() const;  // shared with whoever keeps the card (a deck)
    Card card_copy() const;              // a consistent copy while the unit runs
    // A further condition for the card to be in the field, asked before each command.
    void set_presence(std::function<bool()> present);
    // That condition for a card that must lie at the antenna of the unit's printer.
    static std::function<bool()> at_printer_antenna(const Unit& unit);
    // Told after each change of card memory, on the unit's thread, with no lock held.
    void set_change_hook(std::function<void(const Card&)> hook);
    // The unit around it lost its power: carrier off, no card selected, the pointer at
    // 0, as after a reset. The card stays at the antenna.
    void power_lost();

    // --- scripted answers
    void script(const ReaderScript& s);
    void clear_scripts();
    void seed(uint32_t seed);

    // --- observation
    std::vector<std::vector<uint8_t>> commands() const;  // every command, payload included
    void clear_commands();
    ReaderSnapshot snapshot() const;

private:
    using Answer = std::vector<uint8_t>;
    enum class Need { Nothing, Field, Selected };
    struct Command {
        uint8_t code;
        size_t len;  // payload bytes after the command byte
        Need need;
        Answer (Reader::*run)(const uint8_t* p);
    };
    static const Command kCommands[];

    bool present_locked() const;
    bool take_script(uint8_t cmd, ReaderScript* picked);
    static Answer scripted(const ReaderScript& s);
    Answer execute(uint8_t cmd, const uint8_t* p, size_t n);
    Answer pointer_answer() const;

    void restart_locked();

    Answer do_status(const uint8_t* p);
    Answer do_reset(const uint8_t* p);
    Answer do_carrier_on(const uint8_t* p);
    Answer do_carrier_off(const uint8_t* p);
    Answer do_request(const uint8_t* p);
    Answer do_select(const uint8_t* p);
    Answer do_halt(const uint8_t* p);
    Answer do_read(const uint8_t* p);
    Answer do_ptst(const uint8_t* p);
    Answer do_ptmv(const uint8_t* p);
    Answer do_write(const uint8_t* p);
    Answer do_count(const uint8_t* p);

    mutable std::mutex mu_;
    std::shared_ptr<Card> card_;
    bool away_ = false;
    std::function<bool()> presence_;
    std::function<void(const Card&)> on_change_;
    bool carrier_ = false;
    CardState state_ = CardState::Idle;
    int pointer_ = 0;
    bool changed_ = false;  // set by a command that changed card memory
    std::vector<ReaderScript> scripts_;
    std::mt19937 rng_;
    std::vector<std::vector<uint8_t>> commands_;
};

}  // namespace vornsim

#endif
