// The simulated IC R/W unit: a card printer with a built-in RFID reader at the far end
// of a serial line, played on a pseudo-terminal so that the daemon, its tests and
// people can talk to it without hardware.
//
// How the line is made. start() opens a pseudo-terminal pair with posix_openpt, grants
// and unlocks it, and puts it in raw mode (no echo, no line editing, 8 bits, no flow
// control) from the master side; the settings belong to the pair, so the slave is raw
// before anyone opens it. device() names the slave ("/dev/pts/N"): the daemon, or a test
// playing the host, opens that path as its serial port. The unit keeps one descriptor
// of the slave open itself, so the master never sees a hang-up while the host reopens
// the port, and whatever the unit sends while nobody listens waits in the slave's queue
// (the host drains it before it talks, as a real host does after a reboot).
//
// How the unit runs. One thread per Unit reads the master side byte by byte and runs
// the frame engine: STX, length, command, three zero bytes, payload, ETX, XOR check.
// A well-formed frame is answered with ACK and executed; a malformed one (bad check,
// bad ETX, impossible length, non-zero status places) is answered with NAK and not
// executed; a frame that stops arriving for the per-byte window is dropped without an
// answer. Every ENQ is answered with one reply frame: reply code (the last command's
// code), RPS1, RPS2, RPS3, then the data of the last command. Bytes outside a frame
// that are not ENQ are counted as noise and ignored.
//
// How bytes are paced. By default bytes move as fast as the pseudo-terminal carries
// them. With UnitOptions::pace_line every byte the unit receives becomes visible to it,
// and every byte it sends leaves, at the 38400 baud line rate (3840 bytes a second), so
// benchmarks see real wire time. Tests leave it off.
//
// How a test drives it. Build a Unit with UnitOptions, start() it, point the host side
// at device(); then script it from the test thread while it runs:
//   - set_status(rps2, rps3, n): the next n replies carry these class/detail bytes
//     (n < 0: until clear_status()), to walk the daemon's result table;
//   - set_busy(polls, ms): after each command the unit answers 'still working' (RPS3
//     '3', and RPS1 not idle while a card moves) for that many ENQ polls and at least
//     that many milliseconds; per command with set_busy_for();
//   - add_fault(): faults as data for the next N frames or replies: silence, refusal,
//     noise before STX, bad check byte, short length byte, power loss, a stall after
//     an ACK, a late reply, a duplicated reply;
//   - offer_card(), remove_card(), set_hopper(): the cards of the printer;
//   - set_reader(): the RFID reader behind unit command 0xD1.
// and observe it: frames() lists every request frame the unit took off the line (its
// command, payload, arrival time and whether it was acknowledged), enq_count() and
// enq_times() the enquiries, last_print() the last printed picture. All members are thread-safe.
#ifndef VORNSIM_UNIT_H
#define VORNSIM_UNIT_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vornsim {

// One request frame as the unit took it off the line.
struct RequestFrame {
    uint8_t cmd = 0;               // command code (0 if the frame was too short to hold one)
    std::vector<uint8_t> payload;  // the bytes between the status places and ETX
    uint32_t t_ms = 0;             // arrival of its last byte, in ms since start()
    bool acked = false;            // answered with ACK and executed
    bool valid = false;            // well-formed (a valid frame may still be refused by a fault)
    // Enquiries taken before this frame: orders the two kinds within one millisecond,
    // where the arrival times alone tie.
    size_t enqs_before = 0;
};

// The RFID reader inside the unit. It gets the data of unit command 0xD1 (reader
// command byte first) and returns the reader's answer (response code first), which
// becomes the reply data. An empty answer means the reader said nothing. It runs on the
// unit's thread with no lock of the Unit held, so it may call the Unit's observers and
// card members (e.g. card_position(), remove_card() for a card that leaves mid-way),
// but not stop(). A malformed frame is refused with NAK whatever faults are scripted.
using ReaderHook = std::function<std::vector<uint8_t>(const uint8_t* data, size_t len)>;

// Where the card is. A card inside the unit (printing, at the antenna or held)
// sets RPS1 bits 0-1; one at the slot or ejected does not.
enum class CardPosition { None, AtSlot, Printing, AtAntenna, Held, Ejected };

// Told on the unit's thread, without a Unit lock held, whenever the card moves.
using PositionHook = std::function<void(CardPosition)>;

// Told on the unit's thread, without a Unit lock held, once a power loss has hit and
// before the unit takes another byte: what lives inside the unit (its reader) goes
// down with it and comes back in its power-up state.
using PowerHook = std::function<void()>;

enum class FaultKind {
    Silence,      // requests and ENQs get no answer at all (counts both)
    Refuse,       // a request frame is answered with `byte` instead of ACK (counts frames)
    Noise,        // `byte` is sent `length` times before a reply's STX (counts replies)
    BadCheck,     // a reply's check byte is wrong (counts replies)
    ShortLength,  // a reply carries length byte `length`, with that many bytes after it
    PowerLoss,    // on the next request or ENQ: dark for `ms` (bytes lost, not recorded),
                  // then back with its work and its reader reset; cards stay where they are
    Stall,        // right after it ACKs (and carries out) a request frame, the unit reads
                  // nothing for `ms`; what waits then is taken in order (counts frames)
    Late,         // an enquiry is answered only after `ms`, reading nothing meanwhile
                  // (counts enquiries)
    Duplicate,    // an enquiry is answered with the same reply frame twice (counts enquiries)
};

struct Fault {
    FaultKind kind = FaultKind::Silence;
    int count = 1;        // how many frames or replies it hits
    uint8_t byte = 0x15;  // Refuse: the refusal byte; Noise: the noise byte
    int length = 1;       // Noise: bytes before STX; ShortLength: the length byte sent
    int ms = 0;           // PowerLoss: how long the unit stays dark; Stall, Late: the delay
};

struct UnitOptions {
    int hopper_cards = 10;  // cards in the hopper; 0 reports empty (RPS1 bit 5 clear)
    int busy_polls = 0;     // 'still working' replies after each command ...
    int busy_ms = 0;        // ... and the least time it stays busy
    int clean_polls = 3;    // cleaning and stocker cleaning run at least this long
    int clean_ms = 0;
    bool pace_line = false;            // 3840 bytes a second in both directions
    std::string out_dir;               // printed pictures go here ("" keeps them in memory only)
    std::string deck_dir;              // card files (one 2048-byte file per card), for the card model
    std::string version = "VSIM1.00";  // reply data of the version command
    ReaderHook reader;                 // empty: the minimal default reader (default_reader.h)
};

// The last picture the unit printed.
struct PrintedImage {
    std::vector<uint8_t> bitmap;  // 400 x 556 pixels, 50 bytes a row, bit 7 leftmost, 1 = ink
    std::string path;             // file written, "" when none was (no out_dir, or it failed);
                                  // numbered past the pictures out_dir already holds
    int number = 0;               // 1 for the first print since start()
};

// A snapshot of the printer for tests and the control channel.
struct PrinterSnapshot {
    CardPosition card = CardPosition::None;
    int hopper = 0;
    bool open = false;
    bool waiting_for_card = false;  // an insert is waiting at the slot
    bool busy = false;
    uint8_t rps1 = 0, rps2 = 0, rps3 = 0;  // what the next reply would carry
    std::vector<uint8_t> config;           // the 6 bytes of the last configuration
    int image_errors = 0;                  // chunks refused for inconsistent headers
    int prints = 0;
};

class Unit {
public:
    explicit Unit(UnitOptions opts = UnitOptions());
    ~Unit();  // stops the thread and closes the pseudo-terminal
    Unit(const Unit&) = delete;
    Unit& operator=(const Unit&) = delete;

    // Opens the pseudo-terminal and starts the unit's thread. False (with the reason
    // in error()) if the pseudo-terminal could not be made.
    bool start();
    void stop();
    bool running() const;
    std::string device() const;  // slave path, "" before start()
    std::string error() const;

    // --- observation
    std::vector<RequestFrame> frames() const;
    void clear_frames();                      // also zeroes the enquiry and noise counts
    size_t enq_count() const;                 // enquiries since start() or clear_frames()
    std::vector<uint32_t> enq_times() const;  // their arrival, in ms since start()
    size_t noise_count() const;               // bytes outside frames that were not ENQ, likewise
    // True once at least n frames are recorded; false after timeout_ms without.
    bool wait_for_frames(size_t n, int timeout_ms) const;
    bool wait_for_enqs(size_t n, int timeout_ms) const;

    // --- status bytes
    // The next `replies` replies carry rps2/rps3 instead of the unit's own; a negative
    // count keeps them until clear_status().
    void set_status(uint8_t rps2, uint8_t rps3, int replies = -1);
    void clear_status();

    // --- busy time after a command (all commands, or one command code)
    void set_busy(int polls, int ms);
    void set_busy_for(uint8_t cmd, int polls, int ms);

    // --- faults
    void add_fault(const Fault& f);
    void clear_faults();
    void power_off(int ms);  // at once: dark for ms, then back with state (reader too) reset
    void power_on();         // ends a power-off before its time; nothing when the unit is lit

    // --- cards and printer
    // A card at the slot, now or after_ms; false while a card is at the slot or inside.
    bool offer_card(int after_ms = 0);
    void remove_card();  // whatever card is at the slot, inside or ejected
    void set_hopper(int cards);
    CardPosition card_position() const;
    PrinterSnapshot printer() const;
    PrintedImage last_print() const;

    // --- reader
    void set_reader(ReaderHook reader);  // empty restores the default reader
    void set_position_hook(PositionHook hook);
    void set_power_hook(PowerHook hook);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace vornsim

#endif
