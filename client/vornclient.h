/*
 * libvornclient: the client side of vorndaemon's command block.
 *
 * A request goes like this (Client::submit):
 *   1. Take the client lock, an flock() on "/tmp/vornd.client.<key>.lock" (path
 *      configurable). Every process using this library takes it around the whole
 *      submit-and-wait, so two clients never fill the one block at the same time.
 *      The kernel drops the lock when its process dies, so a client killed anywhere
 *      never locks the others out.
 *   2. Wait until the daemon is not running a command (busy bit clear).
 *   3. Set the hold bit, so that the daemon does not start anything while the
 *      parameters are being written; write the parameters, the command code, add 1
 *      to `seqno`; clear the hold bit.
 *   4. Poll until `seqno` moves on, bounded by the time-out: every 200 us at first,
 *      then a fiftieth of the time waited apart, never more than 4 ms
 *      (poll_schedule.h).
 *
 * Everything is bounded by the time-out (Options::timeout_ms, or the command's own
 * default from command_codes.h). How a request that cannot be run ends:
 *   - no segment:                         ClientError::NoBlock
 *   - segment nobody else is attached to, or the daemon's pid file names a dead
 *     process:                            ClientError::NotRunning
 *   - the daemon does not pick the request up within the pick-up limit (10 s or the
 *     time-out if shorter):               ClientError::NotAnswering
 *   - the daemon does not know the code (it leaves `ret` 0xFF, `seqno` unmoved and the
 *     busy bit clear for 250 ms):         ClientError::Refused
 *   - the command was started but is still running at the time-out:
 *                                         ClientError::TimedOut (it is left to end)
 *   - the daemon's process ended while we waited (checked four times a second):
 *                                         ClientError::DaemonGone
 *   - `seqno` moved on but the block's alive bit is clear: the unit stopped
 *     answering and the daemon is bringing it up again; whatever `ret` says, the
 *     results are not the command's:     ClientError::UnitLost
 *   - a page read (read_all, read_select) did not reach its last page:
 *                                         ClientError::PartialRead
 * A request that was never started (not answering, refused, cancelled early) is
 * withdrawn: `seqno` is set back, so the block is idle again and the request cannot
 * run later when nobody waits for it any more.
 *
 * Before submitting, the client writes RET_PENDING (a code no command sets) into
 * `ret`; the daemon overwrites `ret` whenever it looks at a request, so a RET_UNKNOWN
 * left from an earlier status query cannot be mistaken for a refusal.
 *
 * Cancel: request_cancel() (safe in a signal handler) sets the cancel bit of the
 * block and keeps setting it while the command runs, because the daemon clears it
 * at the start of each cancellable step; the client then waits for the daemon to
 * end the command. A cancel before the daemon started the command withdraws it.
 * The request stays cancelled (further submits return Withdrawn) until reset_cancel().
 *
 * A client that died mid-request leaves at worst a hold bit (its submit is then
 * simply taken over by the next one) or a running command (the next one waits for
 * it to end, within its time-out).
 *
 * Environment: VORN_SHM_KEY (segment key, decimal or 0x hex), VORN_LOCK_FILE,
 * VORN_PID_FILE, read by Options::from_environment(). A VORN_SHM_KEY that is not a
 * key makes every request fail with ClientError::BadInput.
 */
#ifndef VORN_CLIENT_VORNCLIENT_H
#define VORN_CLIENT_VORNCLIENT_H

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "client/block_segment.h"
#include "client/client_lock.h"
#include "client/command_codes.h"
#include "client/result_codes.h"
#include "contract/vornshm.h"

namespace vornclient {

using CardData = std::array<uint8_t, VORN_CARDDATA_SIZE>;
using AppTag = std::array<uint8_t, 8>;
using Bitmap = std::array<uint8_t, VORN_IMAGE_SIZE>;
using RfidParam = std::array<uint8_t, 8>;

constexpr const char kDefaultPidFile[] = VORN_DEFAULT_PID_FILE;

struct Options {
    int key = VORNSHM_KEY;
    int timeout_ms = -1;    // below 0: each command's own default
    std::string lock_path;  // empty: default_lock_path(key)
    std::string pid_file = kDefaultPidFile;
    std::string env_error;  // set when VORN_SHM_KEY holds no key; requests then fail

    static Options from_environment();
};

// Parses a key given as decimal or 0x hex, up to 32 bits; false for anything else.
bool parse_key(const char* text, int* key);

struct Result {
    ClientError error = ClientError::None;
    uint8_t code = 0;  // `ret` as the daemon left it
    uint8_t sub = 0;   // `retsub`
    const char* name = "";
    const char* text = "";
    std::string detail;  // more words on a client error (a file, a system call)

    Severity severity() const;
    bool ok() const { return error == ClientError::None && severity() <= Severity::Warning; }
};

// The daemon's result fields as a finished command left them.
struct Outputs {
    uint8_t rps1 = 0, rps2 = 0, rps3 = 0, statflag = 0;
    std::array<uint16_t, 4> errcnt{};
    uint8_t reqinfo1 = 0, reqinfo2 = 0;
    uint16_t reqinfo3 = 0;
    uint32_t serialno = 0, cardconf = 0;
    uint16_t counta = 0, countb = 0, countc = 0, countd = 0;
    uint32_t rfidvalue = 0;
    AppTag apptag{};
    uint16_t progress = 0, blockptr = 0, appgen = 0;
    uint8_t reslen = 0;
    std::array<uint8_t, VORN_RESDATA_SIZE> resdata{};
    CardData carddata{};
};

struct Reply {
    Result result;
    Outputs out;
    bool ok() const { return result.ok(); }
};

struct Window {
    uint16_t x = 0, y = 0, w = 0, h = 0;
};

// The parameter fields of one request. Fields the daemon also writes (serialno,
// apptag, appgen, carddata) are only written when given.
struct Request {
    uint8_t cmd = 0;
    uint32_t param = 0;
    RfidParam rfidparam{};
    Window window{};
    std::optional<uint32_t> serialno;
    std::optional<AppTag> apptag;
    std::optional<uint16_t> appgen;
    const CardData* carddata = nullptr;
    const Bitmap* image = nullptr;
};

// Options of a card write (ATOM_WRITEALL), turned into `param` bits.
struct WriteOptions {
    bool all_blocks = false;      // write every block, not only those that differ
    bool step_counter_d = false;  // step counter D before the write
    bool skip_verify = false;     // do not read the data blocks back
    bool close_gap = false;       // close any gap between counters A and B afterwards
    uint8_t start = 0;            // first data block
    uint8_t count = 0;            // number of data blocks, 0: to the end of the card
};
uint32_t write_param(const WriteOptions& w, bool with_appgen);

struct Progress {
    uint8_t cmd = 0;
    bool started = false;    // the daemon is running the command
    uint16_t progress = 0;   // image transfer, 0..256
    uint8_t retsub = 0;      // page just read during card reads
    uint32_t elapsed_s = 0;  // whole seconds since the request was written
};

class Client {
public:
    using Fill = std::function<void(VORNSHM&)>;
    using ProgressFn = std::function<void(const Progress&)>;

    explicit Client(Options opt = Options::from_environment());

    const Options& options() const { return opt_; }
    void set_progress(ProgressFn fn) { progress_ = std::move(fn); }
    // Told, once per wait, when another client has kept the lock for a second.
    void set_lock_notice(ClientLock::Notice fn) { lock_.set_notice(std::move(fn)); }

    // Attaches to the block (done by submit too); error None on success.
    Result attach();
    // The attached block, for read-only views (vornctl watch); nullptr before attach.
    VORNSHM* block() const { return segment_.block(); }
    // True when the daemon's process has ended: its pid file names a dead process, or
    // nobody but us is attached to the block.
    bool daemon_gone();

    // Runs one command: `fill` writes its parameters while the block is held.
    // timeout_ms below 0 means Options::timeout_ms, or the command's default.
    Reply submit(uint8_t cmd, const Fill& fill, int timeout_ms = -1);
    Reply exec(const Request& req, int timeout_ms = -1);

    void request_cancel() { cancel_.store(true); }
    void reset_cancel() { cancel_.store(false); }
    bool cancel_requested() const { return cancel_.load(); }

    // Keeps the client lock across several requests (read, then write, of one card).
    Result lock_session();
    void unlock_session() { lock_.release(); }

    // Printer commands.
    Reply init(uint32_t param = 0);
    Reply status();
    Reply insert();
    Reply cancel_printer();
    Reply config(uint32_t bits);
    Reply print_image(const Bitmap& image);
    Reply print_window(const Bitmap& image, const Window& w, uint32_t param);
    Reply eject();
    Reply clean();
    Reply feed();
    Reply open();
    Reply close();
    Reply adjust();
    Reply clean_stocker();
    Reply version();
    Reply noop();

    // Reader commands.
    Reply rfid_request();
    Reply rfid_select(std::optional<uint32_t> serialno = std::nullopt);
    Reply rfid_read(uint16_t block);
    Reply rfid_write(const RfidParam& data);
    Reply rfid_pointer_move(uint16_t blocks);
    Reply rfid_pointer_start();
    Reply rfid_halt(std::optional<uint32_t> serialno = std::nullopt);
    Reply rfid_count(unsigned index);
    Reply rfid_carrier_on();
    Reply rfid_carrier_off();
    Reply rfid_reset();
    Reply rfid_status();

    // Composite operations.
    Reply wait_insert();
    Reply adjust_to_antenna();
    Reply read_header();
    Reply read_all();
    Reply read_select(uint16_t page_mask);
    Reply write_card(const CardData& data, const AppTag& apptag, std::optional<uint16_t> appgen, const WriteOptions& w);
    Reply recover_card(const CardData& data, const AppTag& apptag);
    Reply void_card();
    Reply recover_counter();
    Reply inherit_card(const CardData& data, const AppTag& apptag, uint16_t appgen);
    Reply eject_and_close();
    Reply maintenance();
    Reply feed_new();
    Reply create_interim();

private:
    using Clock = std::chrono::steady_clock;

    Reply simple(uint8_t cmd, uint32_t param = 0);
    int effective_timeout(uint8_t cmd, int timeout_ms) const;
    ClientError diagnose_absent();
    bool wait_not_busy(Clock::time_point deadline);
    bool withdraw(uint16_t written);
    Reply wait_done(uint8_t cmd, uint16_t written, Clock::time_point submitted, Clock::time_point deadline);
    void report_progress(Progress& last, const Progress& now);

    Options opt_;
    BlockSegment segment_;
    ClientLock lock_;
    ProgressFn progress_;
    std::atomic<bool> cancel_{false};
};

// Result for a client-side failure.
Result client_failure(ClientError e, std::string detail = {});
// Result from a daemon result code.
Result daemon_result(uint8_t code, uint8_t sub);

}  // namespace vornclient

#endif
