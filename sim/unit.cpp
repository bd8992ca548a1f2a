/*
 * Plays the unit on the master side of a pseudo-terminal, with one thread that waits up to kTickMs
 * for input and feeds each byte read to the frame parser under the mutex m. Enquiries get a reply
 * built from the printer's status, and well-formed frames are acknowledged and executed, with
 * scripted faults able to change either path. Each loop pass then ticks the printer and fires the
 * power and position hooks. Handlers release m before writing, pausing or calling a hook, and
 * every public Unit member takes m to read or change the shared state.
 */
#include "sim/unit.h"

#include <poll.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "link/link_protocol.h"
#include "sim/default_reader.h"
#include "sim/fault_script.h"
#include "sim/frame_parser.h"
#include "sim/image_file.h"
#include "sim/printer.h"
#include "sim/pty.h"
#include "sim/sim_codes.h"

namespace vornsim {

namespace {
using Clock = std::chrono::steady_clock;
// Integer division gives 260 microseconds per byte (1000000 / 3840 = 260.4), so paced transfers
// run slightly faster than the nominal line rate.
constexpr auto kByteTime = std::chrono::microseconds(1000000 / kLineBytesPerSecond);
// If the master stays unwritable this long, send() gives up and the rest of that reply is lost.
constexpr int kWriteWaitMs = 100;  // a host that stops reading loses the unit's bytes
constexpr size_t kReadChunk = 256;
}  // namespace

struct Unit::Impl {
    // Cleaning and stocker cleaning get their own busy spec built from clean_polls and clean_ms;
    // every other command gets busy_polls and busy_ms.
    explicit Impl(const UnitOptions& o) : opts(o), printer(o.hopper_cards, o.version), reader(o.reader) {
        printer.set_busy(BusySpec{o.busy_polls, o.busy_ms});
        const BusySpec clean{o.clean_polls, o.clean_ms};
        printer.set_busy_for(unitcmd::CLEAN, clean);
        printer.set_busy_for(unitcmd::CLEANSTOCKER, clean);
    }

    // Milliseconds since t0, truncated to 32 bits; callers compare deadlines by signed difference,
    // so the value may wrap.
    uint32_t now_ms() const {
        return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
    }

    void run();
    void on_bytes(const uint8_t* p, size_t n);
    void on_enquiry(std::unique_lock<std::mutex>& lk, uint32_t now);
    void on_frame(std::unique_lock<std::mutex>& lk, const ParsedFrame& pf, uint32_t now);
    void record(const ParsedFrame& pf, uint32_t now, bool acked);
    void go_dark(uint32_t now, int ms);
    void apply_forced_status(ReplyStatus* st);
    void collect_print();
    void tick();
    void report_power_loss();
    void report_position();
    void send(const std::vector<uint8_t>& bytes);
    void drain();
    void pace_rx(size_t n);
    void pause_reading(int ms);

    const UnitOptions opts;
    mutable std::mutex m;
    mutable std::condition_variable cv;
    PtyPair pty;
    std::string error;
    std::thread thread;
    std::atomic<bool> stopping{false};
    bool running = false;
    Clock::time_point t0 = Clock::now();
    // Pacing deadlines for received and sent bytes, used only on the unit's thread.
    Clock::time_point rx_ready, tx_next;

    // Below: guarded by m. The parser is touched by the unit's thread only.
    FrameParser parser;
    Printer printer;
    FaultScript faults;
    std::vector<RequestFrame> frames;
    std::vector<uint32_t> enqs;  // arrival of each enquiry, ms since start()
    size_t noise = 0;
    bool forced = false;
    // Counted down once per reply by apply_forced_status; the value 0 never stays here while
    // forced is set.
    int forced_left = 0;  // < 0: until cleared
    uint8_t forced_rps2 = 0, forced_rps3 = 0;
    // While set, on_bytes throws away every byte and tick() skips the printer, until dark_until
    // passes or power_on().
    bool dark = false;
    uint32_t dark_until = 0;
    bool power_lost = false;  // the power hook has still to be told
    // An accepted frame was just carried out; a stall fault, even one added while it
    // ran (by a reader hook, say), then holds the unit's input.
    bool acked_now = false;
    PowerHook power_hook;
    ReaderHook reader;
    PositionHook position_hook;
    CardPosition reported = CardPosition::None;
    PrintedImage last;
    int file_number = 0;  // of the last picture file written
};

// Each pass runs in this order: read and handle input, advance timed events, then fire the hooks,
// so hooks see the state left by this pass's bytes.
void Unit::Impl::run() {
    uint8_t buf[kReadChunk];
    while (!stopping) {
        pollfd p{pty.master, POLLIN, 0};
        poll(&p, 1, kTickMs);
        ssize_t n = read(pty.master, buf, sizeof buf);
        if (n > 0) {
            pace_rx(static_cast<size_t>(n));
            on_bytes(buf, static_cast<size_t>(n));
        }
        tick();
        report_power_loss();
        report_position();
    }
}

// Each byte is due one byte time after the previous one, or after now if the line was idle. For
// example, 10 bytes read at once on an idle line sleep 2.6 ms before the unit sees them.
void Unit::Impl::pace_rx(size_t n) {
    if (!opts.pace_line) return;
    rx_ready = std::max(rx_ready, Clock::now()) + kByteTime * static_cast<int>(n);
    std::this_thread::sleep_until(rx_ready);
}

void Unit::Impl::tick() {
    std::lock_guard<std::mutex> lk(m);
    const uint32_t now = now_ms();
    // The signed difference keeps the comparison right across a wrap of now_ms().
    if (dark && static_cast<int32_t>(now - dark_until) >= 0) dark = false;
    if (dark) return;
    printer.tick(now);
    // A host that stops in the middle of a frame gets no answer for it.
    if (parser.give_up_stalled(now, vornlink::kByteWindowMs)) record(parser.frame(), now, false);
}

// The lock is taken per byte so the test thread can act between bytes. Handlers may return with it
// released, which is why it is taken again before the stall check.
void Unit::Impl::on_bytes(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        std::unique_lock<std::mutex> lk(m);
        const uint32_t now = now_ms();
        if (dark) continue;
        switch (parser.push(p[i], now)) {
        case FrameParser::Event::Noise: ++noise; break;
        case FrameParser::Event::Enq: on_enquiry(lk, now); break;
        case FrameParser::Event::Frame:
            // After an impossible length the rest of this read belongs to the bad frame.
            if (parser.frame().lost_sync) {
                on_frame(lk, parser.frame(), now);
                return;
            }
            on_frame(lk, parser.frame(), now);
            break;
        case FrameParser::Event::None: break;
        }
        if (!lk.owns_lock()) lk.lock();
        Fault stall;
        // acked_now is cleared whether or not a stall fault is waiting, so a stall added later
        // needs a new acknowledged frame.
        const bool stalls = std::exchange(acked_now, false) && faults.take_first(FaultKind::Stall, &stall);
        lk.unlock();
        if (stalls) pause_reading(stall.ms);
    }
}

// The unit's thread stops taking bytes for a while; whatever the host sends meanwhile
// waits on the line. Stopping the unit ends the pause early.
void Unit::Impl::pause_reading(int ms) {
    // Sleeps in slices of at most kTickMs, so stop() ends the pause within about one tick. No
    // ticks or hooks run during the pause.
    const auto until = Clock::now() + std::chrono::milliseconds(ms);
    while (!stopping && Clock::now() < until)
        std::this_thread::sleep_for(
            std::min<Clock::duration>(std::chrono::milliseconds(kTickMs), until - Clock::now()));
}

// enqs_before is the enquiry count at this moment, and notify wakes wait_for_frames().
void Unit::Impl::record(const ParsedFrame& pf, uint32_t now, bool acked) {
    RequestFrame rf;
    rf.cmd = pf.cmd;
    rf.payload = pf.payload;
    rf.t_ms = now;
    rf.acked = acked;
    rf.valid = pf.valid;
    rf.enqs_before = enqs.size();
    frames.push_back(std::move(rf));
    cv.notify_all();
}

void Unit::Impl::go_dark(uint32_t now, int ms) {
    dark = true;
    // A negative ms is taken as 0, so the next tick lights the unit again. Resetting the parser
    // discards any half-received frame.
    dark_until = now + static_cast<uint32_t>(ms < 0 ? 0 : ms);
    parser = FrameParser();
    printer.power_reset();
    power_lost = true;
}

void Unit::Impl::apply_forced_status(ReplyStatus* st) {
    if (!forced) return;
    st->rps2 = forced_rps2;
    st->rps3 = forced_rps3;
    // A positive count ends forcing when it reaches zero; for example, set_status(a, b, 2) forces
    // two replies. A negative count never changes.
    if (forced_left > 0 && --forced_left == 0) forced = false;
}

// The enquiry is counted before faults are checked, so a silenced enquiry still shows in
// enq_count().
void Unit::Impl::on_enquiry(std::unique_lock<std::mutex>& lk, uint32_t now) {
    enqs.push_back(now);
    cv.notify_all();
    Fault f;
    // Any fault handed back for an enquiry leaves it unanswered; a power loss also takes the unit
    // dark.
    if (faults.take_for_request(true, &f)) {
        if (f.kind == FaultKind::PowerLoss) go_dark(now, f.ms);
        return;
    }
    if (faults.take_first(FaultKind::Late, &f)) {
        // The lock is released during the delay so the test thread can change state, and now is
        // read again so the reply reflects the later time.
        lk.unlock();
        pause_reading(f.ms);
        lk.lock();
        now = now_ms();
    }
    const bool twice = faults.take_first(FaultKind::Duplicate, &f);
    ReplyStatus st = printer.poll(now);
    apply_forced_status(&st);
    // Damage is taken once per reply, so both copies of a duplicate carry the same damage.
    std::vector<uint8_t> out = build_reply(st, faults.take_reply_damage());
    // Both copies in one write, so the host finds the second whole behind the first.
    if (twice) {
        const std::vector<uint8_t> copy = out;
        out.insert(out.end(), copy.begin(), copy.end());
    }
    lk.unlock();
    send(out);
}

void Unit::Impl::on_frame(std::unique_lock<std::mutex>& lk, const ParsedFrame& pf, uint32_t now) {
    // A malformed frame is refused with NAK before any fault is looked at, and it is recorded as
    // not acknowledged.
    if (!pf.valid) {
        record(pf, now, false);
        const bool resync = pf.lost_sync;
        lk.unlock();
        // Draining comes before the NAK, so leftover bytes of the bad frame are never parsed.
        if (resync) drain();
        send({vornlink::NAK});
        return;
    }
    Fault f;
    if (faults.take_for_request(false, &f)) {
        record(pf, now, false);
        if (f.kind == FaultKind::PowerLoss) go_dark(now, f.ms);
        // Only a refusal writes a byte; other faults leave the frame unanswered.
        if (f.kind != FaultKind::Refuse) return;
        lk.unlock();
        send({f.byte});
        return;
    }
    record(pf, now, true);
    acked_now = true;
    if (pf.cmd == unitcmd::RFID && !pf.payload.empty()) {
        // The reader runs without the lock, so it may call back into the Unit.
        ReaderHook hook = reader ? reader : ReaderHook(default_reader);
        // The payload is copied before the lock is released, because pf refers to the parser's
        // frame.
        const std::vector<uint8_t> cmd = pf.payload;
        lk.unlock();
        // ACK goes out before the reader runs; its answer reaches the printer with a fresh time.
        send({vornlink::ACK});
        std::vector<uint8_t> answer = hook(cmd.data(), cmd.size());
        lk.lock();
        printer.reader_answered(answer, now_ms());
        return;
    }
    printer.execute(pf.cmd, pf.payload.data(), pf.payload.size(), now);
    // The picture is collected before ACK is sent, so last_print() already holds it when the host
    // sees the acknowledgement.
    collect_print();
    lk.unlock();
    send({vornlink::ACK});
}

void Unit::Impl::collect_print() {
    std::vector<uint8_t> bitmap;
    if (!printer.take_print(&bitmap)) return;
    // The number grows even when no file is written, and path is cleared so a failed write leaves
    // it empty.
    last.number += 1;
    last.bitmap = std::move(bitmap);
    last.path.clear();
    if (opts.out_dir.empty()) return;
    // The search for a free file number starts one past the last file this unit wrote.
    file_number = free_picture_number(opts.out_dir, file_number + 1);
    const std::string path = picture_path(opts.out_dir, file_number);
    if (write_picture(path, last.bitmap)) last.path = path;
}

// The rest of a read that held the power loss was dropped as dark, so the reader is
// reset before the unit takes its next byte.
void Unit::Impl::report_power_loss() {
    std::unique_lock<std::mutex> lk(m);
    if (!power_lost) return;
    power_lost = false;
    // The hook is copied under the lock and called without it, so it may call Unit members.
    PowerHook hook = power_hook;
    lk.unlock();
    if (hook) hook();
}

void Unit::Impl::report_position() {
    std::unique_lock<std::mutex> lk(m);
    const CardPosition pos = printer.card();
    // Only a change from the last reported position fires the hook; reported is updated first.
    if (pos == reported) return;
    reported = pos;
    PositionHook hook = position_hook;
    lk.unlock();
    if (hook) hook(pos);
}

void Unit::Impl::send(const std::vector<uint8_t>& bytes) {
    size_t off = 0;
    // Paced sends write one byte per call; unpaced sends try the whole reply in one write.
    const size_t step = opts.pace_line ? 1 : bytes.size();
    // One look at the clock per reply: each byte is then due one byte time after the
    // one before, so a late wake-up is caught up instead of delaying every later byte.
    if (opts.pace_line) tx_next = std::max(tx_next, Clock::now());
    while (off < bytes.size()) {
        if (opts.pace_line) {
            tx_next += kByteTime;
            std::this_thread::sleep_until(tx_next);
        }
        ssize_t w = write(pty.master, bytes.data() + off, std::min(step, bytes.size() - off));
        if (w > 0) {
            off += static_cast<size_t>(w);
            continue;
        }
        pollfd p{pty.master, POLLOUT, 0};
        // After a failed or short write the unit waits for the master to become writable; a
        // timeout or error drops the rest.
        if (poll(&p, 1, kWriteWaitMs) <= 0) return;
    }
}

void Unit::Impl::drain() {
    uint8_t buf[kReadChunk];
    const auto limit = Clock::now() + std::chrono::milliseconds(kDrainMaxMs);
    while (Clock::now() < limit) {
        pollfd p{pty.master, POLLIN, 0};
        // Returns after kDrainQuietMs of silence, after kDrainMaxMs in total, or on a read error
        // or end of file.
        if (poll(&p, 1, kDrainQuietMs) <= 0) return;
        if (read(pty.master, buf, sizeof buf) <= 0) return;
    }
}

// --- Unit

Unit::Unit(UnitOptions opts) : impl_(new Impl(opts)) {}

Unit::~Unit() { stop(); }

bool Unit::start() {
    std::lock_guard<std::mutex> lk(impl_->m);
    // Calling start() again while running changes nothing. A fresh start resets t0, so recorded
    // times count from 0 again.
    if (impl_->running) return true;
    std::string err;
    if (!open_pty(&impl_->pty, &err)) {
        impl_->error = err;
        return false;
    }
    impl_->t0 = Clock::now();
    impl_->stopping = false;
    impl_->running = true;
    impl_->thread = std::thread([this] { impl_->run(); });
    return true;
}

void Unit::stop() {
    {
        std::lock_guard<std::mutex> lk(impl_->m);
        if (!impl_->running) return;
        // running is cleared under m, but the join happens without it, because the thread takes m
        // in tick().
        impl_->running = false;
    }
    impl_->stopping = true;
    if (impl_->thread.joinable()) impl_->thread.join();
    close_pty(&impl_->pty);
}

bool Unit::running() const {
    std::lock_guard<std::mutex> lk(impl_->m);
    return impl_->running;
}

std::string Unit::device() const {
    std::lock_guard<std::mutex> lk(impl_->m);
    return impl_->pty.slave_path;
}

std::string Unit::error() const {
    std::lock_guard<std::mutex> lk(impl_->m);
    return impl_->error;
}

std::vector<RequestFrame> Unit::frames() const {
    std::lock_guard<std::mutex> lk(impl_->m);
    return impl_->frames;
}

void Unit::clear_frames() {
    std::lock_guard<std::mutex> lk(impl_->m);
    impl_->frames.clear();
    // Clearing enqs as well means enqs_before of later frames counts from zero again.
    impl_->enqs.clear();
    impl_->noise = 0;
}

size_t Unit::enq_count() const {
    std::lock_guard<std::mutex> lk(impl_->m);
    return impl_->enqs.size();
}

std::vector<uint32_t> Unit::enq_times() const {
    std::lock_guard<std::mutex> lk(impl_->m);
    return impl_->enqs;
}

size_t Unit::noise_count() const {
    std::lock_guard<std::mutex> lk(impl_->m);
    return impl_->noise;
}

bool Unit::wait_for_frames(size_t n, int timeout_ms) const {
    std::unique_lock<std::mutex> lk(impl_->m);
    // The predicate is checked under m; record() and on_enquiry() notify cv.
    return impl_->cv.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] { return impl_->frames.size() >= n; });
}

bool Unit::wait_for_enqs(size_t n, int timeout_ms) const {
    std::unique_lock<std::mutex> lk(impl_->m);
    return impl_->cv.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] { return impl_->enqs.size() >= n; });
}

void Unit::set_status(uint8_t rps2, uint8_t rps3, int replies) {
    std::lock_guard<std::mutex> lk(impl_->m);
    // A count of 0 turns forcing off at once.
    impl_->forced = replies != 0;
    impl_->forced_left = replies;
    impl_->forced_rps2 = rps2;
    impl_->forced_rps3 = rps3;
}

void Unit::clear_status() {
    std::lock_guard<std::mutex> lk(impl_->m);
    impl_->forced = false;
}

void Unit::set_busy(int polls, int ms) {
    std::lock_guard<std::mutex> lk(impl_->m);
    impl_->printer.set_busy(BusySpec{polls, ms});
}

void Unit::set_busy_for(uint8_t cmd, int polls, int ms) {
    std::lock_guard<std::mutex> lk(impl_->m);
    impl_->printer.set_busy_for(cmd, BusySpec{polls, ms});
}

void Unit::add_fault(const Fault& f) {
    std::lock_guard<std::mutex> lk(impl_->m);
    impl_->faults.add(f);
}

void Unit::clear_faults() {
    std::lock_guard<std::mutex> lk(impl_->m);
    impl_->faults.clear();
}

void Unit::power_off(int ms) {
    std::lock_guard<std::mutex> lk(impl_->m);
    impl_->go_dark(impl_->now_ms(), ms);
}

void Unit::power_on() {
    std::lock_guard<std::mutex> lk(impl_->m);
    // Only ends the dark period; the reset was already done by go_dark.
    impl_->dark = false;
}

bool Unit::offer_card(int after_ms) {
    std::lock_guard<std::mutex> lk(impl_->m);
    // A negative delay counts as 0; the printer gets an absolute time in ms since start().
    return impl_->printer.offer(impl_->now_ms() + static_cast<uint32_t>(after_ms < 0 ? 0 : after_ms));
}

void Unit::remove_card() {
    std::lock_guard<std::mutex> lk(impl_->m);
    impl_->printer.remove();
}

void Unit::set_hopper(int cards) {
    std::lock_guard<std::mutex> lk(impl_->m);
    impl_->printer.set_hopper(cards);
}

CardPosition Unit::card_position() const {
    std::lock_guard<std::mutex> lk(impl_->m);
    return impl_->printer.card();
}

PrinterSnapshot Unit::printer() const {
    std::lock_guard<std::mutex> lk(impl_->m);
    const Printer& p = impl_->printer;
    const uint32_t now = impl_->now_ms();
    PrinterSnapshot s;
    s.card = p.card();
    s.hopper = p.hopper();
    s.open = p.open();
    s.waiting_for_card = p.waiting_for_card();
    s.busy = p.busy(now);
    ReplyStatus st = p.peek(now);
    s.rps1 = st.rps1;
    // Forced bytes replace the printer's own as the next reply would carry them, but forced_left
    // is not counted down.
    s.rps2 = impl_->forced ? impl_->forced_rps2 : st.rps2;
    s.rps3 = impl_->forced ? impl_->forced_rps3 : st.rps3;
    s.config = p.config();
    s.image_errors = p.image_errors();
    s.prints = p.prints();
    return s;
}

PrintedImage Unit::last_print() const {
    std::lock_guard<std::mutex> lk(impl_->m);
    return impl_->last;
}

void Unit::set_reader(ReaderHook reader) {
    std::lock_guard<std::mutex> lk(impl_->m);
    impl_->reader = std::move(reader);
}

void Unit::set_position_hook(PositionHook hook) {
    std::lock_guard<std::mutex> lk(impl_->m);
    impl_->position_hook = std::move(hook);
}

void Unit::set_power_hook(PowerHook hook) {
    std::lock_guard<std::mutex> lk(impl_->m);
    impl_->power_hook = std::move(hook);
}

}  // namespace vornsim
