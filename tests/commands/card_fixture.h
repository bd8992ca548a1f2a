// Card operations against the simulated unit: the command-layer harness with a reader
// whose card comes from a deck. The card starts in the hopper's place: start() feeds it
// in and reads its header (ATOM_FEEDNEW), as a client begins. on_reader lets a test act
// in the middle of a command (set the cancel bit after the n-th block write, say).
#ifndef VORN_TESTS_CARD_FIXTURE_H
#define VORN_TESTS_CARD_FIXTURE_H

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <mutex>
#include <vector>

#include "contract/byte_order.h"
#include "contract/card_layout.h"
#include "link/reader_codes.h"
#include "sim/deck.h"
#include "sim/reader.h"
#include "tests/support/daemon_harness.h"

namespace vorntest {

namespace cardcmd {
constexpr uint8_t kPrinterFeed = CMD_PRT_FEED;
constexpr uint8_t kCount = CMD_RFID_COUNT;
constexpr uint8_t kReadHeader = ATOM_READHEADER;
constexpr uint8_t kReadAll = ATOM_READALL;
constexpr uint8_t kReadSelect = ATOM_READSELECT;
constexpr uint8_t kWriteAll = ATOM_WRITEALL;
constexpr uint8_t kRecoverCard = ATOM_RECOVERCARD;
constexpr uint8_t kVoidCard = ATOM_VOIDCARD;
constexpr uint8_t kRecoverCounter = ATOM_RECOVERCOUNTER;
constexpr uint8_t kInheritCard = ATOM_INHERITCARD;
constexpr uint8_t kFeedNew = ATOM_FEEDNEW;
constexpr uint8_t kCreateInterim = ATOM_CREATEINTERIM;
}  // namespace cardcmd

// Card bytes as tests name them, from the one card layout. The simulated card keeps a
// model of its own, so a wrong offset there still shows against the daemon.
namespace cardbytes {
constexpr int kCounters = cardlay::kCounterAt, kApp = cardlay::kAppAt, kGen = cardlay::kGenAt, kData = cardlay::kDataAt,
              kBlock = cardlay::kBlockBytes;
constexpr int kDataBlocks = cardlay::kDataBlocks;
}  // namespace cardbytes

// ATOM_WRITEALL param: option bits, first data block, number of blocks.
inline uint32_t write_param(uint32_t bits, int start, int count) {
    return bits | (static_cast<uint32_t>(start) << VORN_WRITE_START_SHIFT) |
           (static_cast<uint32_t>(count) << VORN_WRITE_COUNT_SHIFT);
}

class CardHarness : public DaemonHarness {
protected:
    vornsim::UnitOptions unit_options() override {
        vornsim::UnitOptions o;
        auto through_deck = deck.hook(reader);
        o.reader = [this, through_deck](const uint8_t* data, size_t len) {
            std::function<void(const uint8_t*, size_t)> f;
            {
                std::lock_guard<std::mutex> lk(hook_mu);
                f = on_reader;
                // A write goes where the reader's pointer stands.
                if (len > 0 && data[0] == rwcmd::WRITE) written.push_back(reader.snapshot().pointer);
            }
            if (f) f(data, len);
            return through_deck(data, len);
        };
        return o;
    }

    void SetUp() override {
        DaemonHarness::SetUp();
        if (HasFatalFailure()) return;
        bring_up();
    }

    // A card of the deck at the antenna; start() takes it in.
    uint32_t place(vornsim::CardKind kind) { return place(vornsim::make_card(kind, next_serial++)); }
    uint32_t place(const vornsim::Card& c) {
        deck.add(c);
        deck.put_at_antenna(reader, c.serial());
        return c.serial();
    }

    // Feeds a card in from the hopper (the reader's card stands for it).
    void feed() { ASSERT_EQ(run_with_param(cardcmd::kPrinterFeed, 0), RET_OK); }

    // Feeds the card in and reads its header, as a client begins; the header read's ret.
    uint8_t start() {
        run(cardcmd::kFeedNew);
        return blk->ret;
    }

    // A new card of this kind in place of the one inside, taken in as a client begins;
    // the client then wants these data blocks changed and a new header.
    void fresh_card(vornsim::CardKind kind, const std::vector<int>& changed) {
        unit->remove_card();
        place(kind);
        start();
        client_wants(changed, "NEWHEAD1");
    }

    uint8_t run_with_param(uint8_t cmd, uint32_t param) {
        blk->param = param;
        run(cmd);
        return blk->ret;
    }

    void set_on_reader(std::function<void(const uint8_t*, size_t)> f) {
        std::lock_guard<std::mutex> lk(hook_mu);
        on_reader = std::move(f);
    }

    // Card blocks that block writes were sent for, in order, since the last clear.
    std::vector<int> blocks_written() {
        std::lock_guard<std::mutex> lk(hook_mu);
        return written;
    }
    void clear_log() {
        reader.clear_commands();
        std::lock_guard<std::mutex> lk(hook_mu);
        written.clear();
    }

    std::vector<uint8_t> card() const {
        const vornsim::Card c = reader.card_copy();
        return std::vector<uint8_t>(c.memory().begin(), c.memory().end());
    }
    uint16_t counter(int i) const { return reader.card_copy().counter(i); }

    // The reader commands of one code the unit passed on, payload without the code.
    std::vector<std::vector<uint8_t>> reader_commands(uint8_t code) const {
        std::vector<std::vector<uint8_t>> out;
        for (const auto& c : reader.commands())
            if (!c.empty() && c[0] == code) out.emplace_back(c.begin() + 1, c.end());
        return out;
    }
    // Card blocks the reader was asked to read, in order.
    std::vector<int> pages_read() const {
        std::vector<int> out;
        for (const auto& p : reader_commands(rwcmd::READ)) out.push_back(p[0] * 256 + p[1]);
        return out;
    }
    // Count masks in the order they were sent.
    std::vector<uint8_t> counts_sent() const {
        std::vector<uint8_t> out;
        for (const auto& p : reader_commands(rwcmd::COUNT)) out.push_back(p[1]);
        return out;
    }

    // Client side of a write: fill carddata and the header fields.
    void set_carddata(const std::vector<uint8_t>& data) {
        std::memcpy(blk->carddata, data.data(), sizeof blk->carddata);
    }
    // The client's side of a write: the card's data as it is now with some data blocks
    // changed, and a header.
    void client_wants(const std::vector<int>& changed, const char* apptag) {
        std::vector<uint8_t> want = card_data_area();
        for (int k : changed) want[8 * k] = static_cast<uint8_t>(want[8 * k] ^ 0x5A);
        set_carddata(want);
        std::memcpy(blk->apptag, apptag, 8);
    }
    std::vector<uint8_t> carddata() const {
        return std::vector<uint8_t>(blk->carddata, blk->carddata + sizeof blk->carddata);
    }
    // Card bytes 80-2047 as they are now.
    std::vector<uint8_t> card_data_area() const {
        const auto c = card();
        return std::vector<uint8_t>(c.begin() + cardbytes::kData, c.end());
    }

    vornsim::Reader reader;
    vornsim::Deck deck;
    uint32_t next_serial = 0x31C40001;

private:
    std::mutex hook_mu;
    std::function<void(const uint8_t*, size_t)> on_reader;
    std::vector<int> written;
};

}  // namespace vorntest

#endif
