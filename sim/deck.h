// The card deck of the simulated unit: the cards it knows, made in the states a card
// passes through (blank, interim, issued, void, half-written), kept one file per card
// in a folder so that an issued card is still issued when vornsim starts again, and a
// fault that tears the card at the antenna away in the middle of a write.
//
// Files. A card is the file "card-SSSSSSSS.bin" (SSSSSSSS its serial in eight lower-case
// hex digits) holding exactly its 2048 bytes of memory. A file of another size, or
// with another name, is not a card and is left alone (load() lists it in errors()).
// Without a folder the deck keeps its cards in memory only.
//
// How a test drives it. Make the cards, put one at a Reader's antenna with
// put_at_antenna() and plug hook(reader) into the unit in place of reader.hook(): every
// change the reader makes to the card is then saved, and tear() arms the fault:
//   - after `after_writes` more block writes the card leaves the antenna while the next
//     write is under way; the first `torn_bytes` bytes of that block reach the card, the
//     reader answers "card lost" (0x1A, detail 0x20);
//   - it comes back by itself after `back_after` further reader commands (negative: it
//     stays away until the test calls reader.put_back());
//   - on_tear is told on the unit's thread when the card leaves.
// All members are thread-safe. The deck and the reader must outlive the unit's use of
// the hook.
#ifndef VORNSIM_DECK_H
#define VORNSIM_DECK_H

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sim/card.h"
#include "sim/reader.h"
#include "sim/unit.h"

namespace vornsim {

enum class CardKind {
    Blank,        // as it leaves the factory
    Interim,      // blank with the interim tag in its application block
    Issued,       // written once: client header, data, counters A and B stepped once
    Void,         // issued, then counter C stepped to odd
    HalfWritten,  // issued, then a write that stopped: counter A one below B, data half new
};

// The serial base of a simulator process that was given none: its own range of
// kSerialRange serials from the process id, so that two simulators running at once
// never hand out the same serial (process ids below 65536 map to distinct ranges).
uint32_t serial_base_for_process(uint32_t pid);

// A card of that kind. Issued content is made from the serial, so two cards of one
// kind differ. kIssuedTag is the application block of the issued kinds, kIssuedGen
// their generation word.
Card make_card(CardKind kind, uint32_t serial);
extern const uint8_t kIssuedTag[8];
constexpr uint16_t kIssuedGen = 0x0003;
// The byte an issued card holds at data offset i (card byte 80 + i). The half-written
// kind holds issued_data_byte(serial + 1, i) in its first kHalfWrittenBlocks data
// blocks: the write that stopped had got that far.
uint8_t issued_data_byte(uint32_t serial, int i);
constexpr int kHalfWrittenBlocks = 123;

struct TearPlan {
    int after_writes = 0;  // block writes the card still takes whole
    int torn_bytes = 4;    // bytes of the next write that reach the card (0-8)
    int back_after = -1;   // reader commands it stays away; negative: until put_back()
    std::function<void()> on_tear;
};

class Deck {
public:
    static constexpr uint32_t kFirstSerial = 0x5A3C0001;
    // Serials one deck hands out from its base before it steps into the next range.
    static constexpr uint32_t kSerialRange = 0x10000;

    // New cards get serials from `serial_base` up, after the highest card of the deck
    // already in that range.
    explicit Deck(std::string dir = std::string(), uint32_t serial_base = kFirstSerial);
    Deck(const Deck&) = delete;
    Deck& operator=(const Deck&) = delete;

    // Reads every card file of the folder; the number of cards read.
    int load();
    std::vector<std::string> errors() const;

    // Keeps the card (replacing one of the same serial) and saves it.
    std::shared_ptr<Card> add(const Card& card);
    // A new card of that kind with the next free serial.
    std::shared_ptr<Card> make(CardKind kind);
    std::shared_ptr<Card> find(uint32_t serial) const;
    std::vector<uint32_t> serials() const;
    // The file of that card; "" without a folder.
    std::string path_of(uint32_t serial) const;
    bool save(const Card& card);

    // The card lies at the reader's antenna; its file follows every change.
    bool put_at_antenna(Reader& reader, uint32_t serial);
    // The reader's answers through the deck, for Unit::set_reader.
    ReaderHook hook(Reader& reader);
    void tear(const TearPlan& plan);
    bool torn() const;   // the torn card is away now
    int tears() const;   // tears that struck so far
    int writes() const;  // block writes the hook has seen taken

    // For vornsim: a card fed from the hopper is a new blank card of the deck at the
    // antenna (or of the kind queued with feed_next); a card taken in at the slot is the
    // one that lay there before. Starts with the newest card of the deck (a new blank
    // one for an empty deck). The reader loses its state when the unit loses power.
    void follow_printer(Unit& unit, Reader& reader);
    // The next card fed from the hopper is made of this kind (queued in order).
    void feed_next(CardKind kind);
    // Writes to this card block are answered as done but the card keeps its bytes (a
    // worn block); negative: every block takes its writes again.
    void stick_block(int block);

private:
    std::vector<uint8_t> answer(Reader& reader, const uint8_t* data, size_t len);
    std::vector<uint8_t> stuck_write(Reader& reader, const uint8_t* data, size_t len);
    std::vector<uint8_t> tear_write(Reader& reader, const uint8_t* data, size_t len);
    uint32_t next_serial_locked() const;

    mutable std::mutex mu_;
    std::string dir_;
    uint32_t serial_base_;
    std::map<uint32_t, std::shared_ptr<Card>> cards_;
    std::vector<std::string> errors_;
    bool armed_ = false;
    TearPlan plan_;
    int writes_ = 0;
    int to_tear_ = 0;
    bool torn_ = false;
    int tears_ = 0;
    int away_commands_ = 0;
    CardPosition last_position_ = CardPosition::None;
    std::deque<CardKind> next_kinds_;
    int stuck_block_ = -1;
};

}  // namespace vornsim

#endif
