#include "client/vornclient.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "client/block_ops.h"
#include "client/poll_schedule.h"
#include "contract/number_text.h"

namespace vornclient {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

// Lets a daemon that read `ctrl` just before our hold bit landed show its busy bit.
constexpr auto kHoldSettle = milliseconds(1);
// A refused request keeps `ret` 0xFF with `seqno` unmoved; a known command that the
// daemon reaches late (after a status query) sets busy within a poll. The margin is
// for a loaded host that takes the daemon off the processor in between.
constexpr auto kRefusalGrace = milliseconds(250);
// A daemon that serves picks a request up within a status query or so; one that is
// bringing a silent unit up does not serve at all and counts as not answering.
constexpr auto kPickupLimit = milliseconds(10000);
// A time-out of 0 would give up before the first look at the block.
constexpr int kMinTimeoutMs = 1;
// How often a waiting client makes sure the daemon still exists: a dead one is
// reported within a second instead of at the end of a long time-out.
constexpr auto kLivenessPeriod = milliseconds(250);

constexpr const char kKeyVariable[] = "VORN_SHM_KEY";

// Spaces a wait's checks of the daemon's process kLivenessPeriod apart.
class LivenessTimer {
public:
    explicit LivenessTimer(std::chrono::steady_clock::time_point start) : next_(start + kLivenessPeriod) {}
    bool due(std::chrono::steady_clock::time_point now) {
        if (now < next_) return false;
        next_ = now + kLivenessPeriod;
        return true;
    }

private:
    std::chrono::steady_clock::time_point next_;
};

void copy_outputs(const VORNSHM& b, Outputs* o) {
    o->rps1 = b.rps1;
    o->rps2 = b.rps2;
    o->rps3 = b.rps3;
    o->statflag = b.statflag;
    o->errcnt = {b.errcnt1, b.errcnt2, b.errcnt3, b.errcnt4};
    o->reqinfo1 = b.reqinfo1;
    o->reqinfo2 = b.reqinfo2;
    o->reqinfo3 = b.reqinfo3;
    o->serialno = b.serialno;
    o->cardconf = b.cardconf;
    o->counta = b.counta;
    o->countb = b.countb;
    o->countc = b.countc;
    o->countd = b.countd;
    o->rfidvalue = b.rfidvalue;
    std::memcpy(o->apptag.data(), b.apptag, o->apptag.size());
    o->progress = b.progress;
    o->blockptr = b.blockptr;
    o->appgen = b.appgen;
    o->reslen = b.reslen;
    std::memcpy(o->resdata.data(), b.resdata, o->resdata.size());
    std::memcpy(o->carddata.data(), b.carddata, o->carddata.size());
}

Reply failed(ClientError e, std::string detail = {}) {
    Reply r;
    r.result = client_failure(e, std::move(detail));
    return r;
}

}  // namespace

bool parse_key(const char* text, int* key) { return vorn::parse_shm_key(text, key); }

Options Options::from_environment() {
    Options o;
    // A key that cannot be read must not quietly become the default key: that is
    // another daemon's block.
    if (const char* v = std::getenv(kKeyVariable); v && *v && !parse_key(v, &o.key))
        o.env_error = std::string(kKeyVariable) + " wants a number, decimal or 0x hex, not '" + v + "'";
    if (const char* v = std::getenv("VORN_LOCK_FILE"); v && *v) o.lock_path = v;
    if (const char* v = std::getenv("VORN_PID_FILE"); v && *v) o.pid_file = v;
    return o;
}

Severity Result::severity() const {
    if (error == ClientError::Withdrawn) return Severity::Cancelled;
    if (error != ClientError::None) return Severity::Error;
    return result_info(code).severity;
}

Result client_failure(ClientError e, std::string detail) {
    Result r;
    r.error = e;
    const ClientErrorInfo& info = client_error_info(e);
    r.name = info.name;
    r.text = info.text;
    r.detail = std::move(detail);
    return r;
}

Result daemon_result(uint8_t code, uint8_t sub) {
    Result r;
    r.code = code;
    r.sub = sub;
    const ResultInfo& info = result_info(code);
    r.name = info.name;
    r.text = info.text;
    return r;
}

uint32_t write_param(const WriteOptions& w, bool with_appgen) {
    uint32_t p = 0;
    if (w.all_blocks) p |= VORN_WRITE_ALL_BLOCKS;
    if (w.step_counter_d) p |= VORN_WRITE_STEP_D;
    if (w.skip_verify) p |= VORN_WRITE_NO_VERIFY;
    if (w.close_gap) p |= VORN_WRITE_CLOSE_GAP;
    if (with_appgen) p |= VORN_WRITE_CLIENT_GEN;
    p |= static_cast<uint32_t>(w.start) << VORN_WRITE_START_SHIFT;
    p |= static_cast<uint32_t>(w.count) << VORN_WRITE_COUNT_SHIFT;
    return p;
}

Client::Client(Options opt)
    : opt_(std::move(opt)), lock_(opt_.lock_path.empty() ? default_lock_path(opt_.key) : opt_.lock_path) {}

Result Client::attach() {
    if (!opt_.env_error.empty()) return client_failure(ClientError::BadInput, opt_.env_error);
    std::string why;
    ClientError e = segment_.attach(opt_.key, &why);
    if (e != ClientError::None) return client_failure(e, why);
    return Result{};
}

int Client::effective_timeout(uint8_t cmd, int timeout_ms) const {
    if (timeout_ms >= 0) return std::max(timeout_ms, kMinTimeoutMs);
    if (opt_.timeout_ms >= 0) return std::max(opt_.timeout_ms, kMinTimeoutMs);
    const CommandInfo* c = command_info(cmd);
    return static_cast<int>(c ? c->timeout_ms : kDefaultTimeoutMs);
}

Result Client::lock_session() {
    Result r = attach();
    if (r.error != ClientError::None) return r;
    std::string why;
    int t = opt_.timeout_ms >= 0 ? opt_.timeout_ms : static_cast<int>(kDefaultTimeoutMs);
    switch (lock_.acquire(Clock::now() + milliseconds(t), &why)) {
    case ClientLock::Outcome::Taken: return Result{};
    case ClientLock::Outcome::TimedOut: return client_failure(ClientError::Locked);
    case ClientLock::Outcome::Failed: break;
    }
    return client_failure(ClientError::System, why);
}

ClientError Client::diagnose_absent() {
    std::string why;
    if (segment_.attach(opt_.key, &why) == ClientError::NoBlock) return ClientError::NoBlock;
    if (segment_.attach_count() == 1) return ClientError::NotRunning;
    if (!pid_file_process_alive(opt_.pid_file)) return ClientError::NotRunning;
    return ClientError::NotAnswering;
}

bool Client::daemon_gone() { return segment_.attach_count() == 1 || !pid_file_process_alive(opt_.pid_file); }

bool Client::wait_not_busy(Clock::time_point deadline) {
    VORNSHM* b = segment_.block();
    const Clock::time_point start = Clock::now();
    PollSchedule polls(start);
    LivenessTimer liveness(start);
    while (blockops::busy(b)) {
        const Clock::time_point now = Clock::now();
        if (now >= deadline || cancel_requested()) return false;
        // A busy bit left by a daemon that died never clears.
        if (liveness.due(now) && daemon_gone()) return false;
        std::this_thread::sleep_for(polls.next(now));
    }
    return true;
}

// Takes back a request the daemon has not started. False when it has started (or
// ended) after all; then it has to be waited for.
bool Client::withdraw(uint16_t written) {
    VORNSHM* b = segment_.block();
    blockops::set_ctrl_bits(b, VORN_CTRL_HOLD);
    std::this_thread::sleep_for(kHoldSettle);
    bool untouched = !blockops::busy(b) && blockops::seqno(b) == written;
    if (untouched) blockops::set_seqno(b, static_cast<uint16_t>(written - 1));
    blockops::clear_ctrl_bits(b, VORN_CTRL_HOLD);
    return untouched;
}

void Client::report_progress(Progress& last, const Progress& now) {
    if (!progress_) return;
    if (now.started == last.started && now.progress == last.progress && now.retsub == last.retsub &&
        now.elapsed_s == last.elapsed_s)
        return;
    last = now;
    progress_(now);
}

Reply Client::submit(uint8_t cmd, const Fill& fill, int timeout_ms) {
    if (cancel_requested()) return failed(ClientError::Withdrawn);
    const Clock::time_point deadline = Clock::now() + milliseconds(effective_timeout(cmd, timeout_ms));

    Result att = attach();
    if (att.error != ClientError::None) return Reply{att, {}};
    // Only we are attached: the segment was left behind by a daemon that is gone.
    if (segment_.attach_count() == 1) return failed(ClientError::NotRunning);

    std::string why;
    switch (lock_.acquire(deadline, &why, &cancel_)) {
    case ClientLock::Outcome::Taken: break;
    case ClientLock::Outcome::TimedOut:
        return failed(cancel_requested() ? ClientError::Withdrawn : ClientError::Locked);
    case ClientLock::Outcome::Failed: return failed(ClientError::System, why);
    }
    struct Unlock {
        ClientLock& l;
        ~Unlock() { l.release(); }
    } unlock{lock_};

    VORNSHM* b = segment_.block();
    if (!wait_not_busy(deadline)) {
        if (cancel_requested()) return failed(ClientError::Withdrawn);
        ClientError e = diagnose_absent();
        return failed(e == ClientError::NotAnswering ? ClientError::Busy : e);
    }
    blockops::set_ctrl_bits(b, VORN_CTRL_HOLD);
    std::this_thread::sleep_for(kHoldSettle);
    if (!wait_not_busy(deadline)) {
        blockops::clear_ctrl_bits(b, VORN_CTRL_HOLD);
        return failed(cancel_requested() ? ClientError::Withdrawn : ClientError::Busy);
    }
    blockops::clear_ctrl_bits(b, VORN_CTRL_CANCEL);
    if (fill) fill(*b);
    b->cmd = cmd;
    blockops::set_ret(b, RET_PENDING);
    const uint16_t written = static_cast<uint16_t>(blockops::seqno(b) + 1);
    blockops::set_seqno(b, written);
    blockops::clear_ctrl_bits(b, VORN_CTRL_HOLD);
    return wait_done(cmd, written, Clock::now(), deadline);
}

Reply Client::wait_done(uint8_t cmd, uint16_t written, Clock::time_point submitted, Clock::time_point deadline) {
    VORNSHM* b = segment_.block();
    const Clock::time_point pickup_deadline = std::min(deadline, submitted + kPickupLimit);
    bool started = false;
    bool cancel_sent = false;
    std::optional<Clock::time_point> refused_since;
    Progress last{cmd, false, 0, 0, 0};
    PollSchedule polls(submitted);
    LivenessTimer liveness(submitted);

    for (;;) {
        const Clock::time_point now = Clock::now();
        if (blockops::seqno(b) != written) break;
        if (liveness.due(now) && daemon_gone()) {
            // A request nobody took up is taken back: the daemon was not running.
            if (!started && withdraw(written)) return failed(diagnose_absent());
            return failed(ClientError::DaemonGone);
        }
        const bool busy = blockops::busy(b);
        started = started || busy;

        if (cancel_requested()) {
            if (!started && withdraw(written)) return failed(ClientError::Withdrawn);
            blockops::set_ctrl_bits(b, VORN_CTRL_CANCEL);
            cancel_sent = true;
        }
        if (!busy && blockops::ret(b) == RET_UNKNOWN) {
            if (!refused_since) refused_since = now;
            if (now - *refused_since >= kRefusalGrace && withdraw(written)) {
                Reply r = failed(ClientError::Refused);
                r.result.code = RET_UNKNOWN;
                return r;
            }
        } else {
            refused_since.reset();
        }
        if (!started && now >= pickup_deadline && withdraw(written)) return failed(diagnose_absent());
        if (now >= deadline) {
            if (started || !withdraw(written)) return failed(ClientError::TimedOut);
            return failed(diagnose_absent());
        }
        const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - submitted).count();
        report_progress(
            last, Progress{cmd, started, blockops::progress(b), blockops::retsub(b), static_cast<uint32_t>(elapsed)});
        std::this_thread::sleep_for(polls.next(now));
    }

    if (cancel_sent) blockops::clear_ctrl_bits(b, VORN_CTRL_CANCEL);
    Reply r;
    const uint8_t ret = blockops::ret(b);
    const uint8_t sub = blockops::retsub(b);
    copy_outputs(*b, &r.out);
    // The alive bit is read after the results: a bring-up clears it before it writes
    // anything else, so results read before a clear bit may already be the bring-up's.
    if (!blockops::alive(b)) {
        r.result = client_failure(ClientError::UnitLost);
        r.result.code = ret;
        r.result.sub = sub;
        return r;
    }
    r.result = daemon_result(ret, sub);
    report_progress(last, Progress{cmd, true, r.out.progress, r.result.sub, last.elapsed_s});
    return r;
}

}  // namespace vornclient
