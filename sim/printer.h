// The printer half of the simulated unit: a hopper of blank cards, one card moving
// through slot, print head, antenna and output, the image canvas, and the status the
// unit reports after each command. Pure state: no threads, no line, no clock of its
// own (callers pass the time in ms).
#ifndef VORNSIM_PRINTER_H
#define VORNSIM_PRINTER_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "sim/image_assembler.h"
#include "sim/reply.h"
#include "sim/sim_codes.h"
#include "sim/unit.h"

namespace vornsim {

struct BusySpec {
    int polls = 0;  // enquiries answered 'still working'
    int ms = 0;     // and at least this long
};

class Printer {
public:
    Printer(int hopper_cards, const std::string& version);

    // Runs one acknowledged request frame. Unit command 0xD1 goes through
    // reader_answered() instead, once the reader has answered.
    void execute(uint8_t cmd, const uint8_t* payload, size_t n, uint32_t now);
    void reader_answered(const std::vector<uint8_t>& answer, uint32_t now);

    // The reply to one enquiry (counts one busy poll) and the same without counting.
    ReplyStatus poll(uint32_t now);
    ReplyStatus peek(uint32_t now) const;
    // Moves time on: cards offered for later arrive, a waiting insert takes them.
    void tick(uint32_t now);
    // Power came back: work in progress is forgotten; cards stay where they are.
    void power_reset();

    bool offer(uint32_t at);  // false while a card is at the slot or inside
    void remove();
    void set_hopper(int cards) { hopper_ = cards < 0 ? 0 : cards; }
    void set_busy(const BusySpec& all) { busy_all_ = all; }
    void set_busy_for(uint8_t cmd, const BusySpec& b) { busy_cmd_[cmd] = b; }

    // A printed picture not yet collected; false if none.
    bool take_print(std::vector<uint8_t>* bitmap);

    CardPosition card() const { return card_; }
    int hopper() const { return hopper_; }
    bool open() const { return open_; }
    bool waiting_for_card() const { return waiting_; }
    bool busy(uint32_t now) const;
    const std::vector<uint8_t>& config() const { return config_; }
    int image_errors() const { return images_.errors(); }
    int prints() const { return prints_; }

private:
    struct Done {
        uint8_t cls;
        uint8_t detail;
        bool moves;  // the mechanism works on after the reply (busy bit in RPS1)
    };
    struct Command {
        uint8_t code;
        size_t min_len, max_len;
        Done (Printer::*run)(const uint8_t* p, size_t n);
    };
    static const Command kCommands[];

    static Done ok(bool moves = false);
    static Done fail(uint8_t cls);
    bool card_inside() const;
    void finish(uint8_t cmd, const Done& d, uint32_t now);
    void take_offered_card(uint32_t now);
    uint8_t rps1(bool working) const;

    Done do_init(const uint8_t* p, size_t n);
    Done do_status(const uint8_t* p, size_t n);
    Done do_insert(const uint8_t* p, size_t n);
    Done do_cancel(const uint8_t* p, size_t n);
    Done do_config(const uint8_t* p, size_t n);
    Done do_image(const uint8_t* p, size_t n);
    Done do_eject(const uint8_t* p, size_t n);
    Done do_clean(const uint8_t* p, size_t n);
    Done do_feed(const uint8_t* p, size_t n);
    Done do_openclose(const uint8_t* p, size_t n);
    Done do_adjust(const uint8_t* p, size_t n);
    Done do_version(const uint8_t* p, size_t n);

    int hopper_;
    std::string version_;
    CardPosition card_ = CardPosition::None;
    bool offer_pending_ = false;
    uint32_t offer_at_ = 0;
    bool open_ = false;
    bool waiting_ = false;  // an insert waits for a card at the slot
    std::vector<uint8_t> config_;
    ImageAssembler images_;
    std::vector<uint8_t> printed_;
    bool print_ready_ = false;
    int prints_ = 0;

    // What the replies show for the last command.
    uint8_t last_cmd_ = 0;
    uint8_t cls_ = unitstat::CLASS_OK;
    uint8_t detail_ = unitstat::DETAIL_DONE;
    std::vector<uint8_t> data_;
    bool moving_ = false;
    int busy_polls_ = 0;
    uint32_t busy_until_ = 0;

    BusySpec busy_all_;
    std::map<uint8_t, BusySpec> busy_cmd_;
};

}  // namespace vornsim

#endif
