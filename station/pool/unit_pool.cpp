#include "station/pool/unit_pool.h"

#include <algorithm>
#include <optional>

#include "station/pool/restart_rule.h"

namespace vornstation {

using Clock = std::chrono::steady_clock;

namespace {

// Progress events within a step are sent on whole steps of this many percent only.
constexpr int kProgressGrain = 5;

JobState end_state(IssueEnd e) {
    switch (e) {
    case IssueEnd::Completed: return JobState::Completed;
    case IssueEnd::Canceled: return JobState::Canceled;
    case IssueEnd::UnitLost: return JobState::Held;
    case IssueEnd::NoCards:  // pending again when nothing of it was recorded, see run()
    case IssueEnd::Failed: break;
    }
    return JobState::Failed;
}

// The note of a job's end: its kind, and for a failure the class of its reason.
StationNote end_note(IssueEnd e) {
    StationNote n;
    switch (e) {
    case IssueEnd::Completed: n.kind = NoteKind::Completed; break;
    case IssueEnd::Canceled: n.kind = NoteKind::Canceled, n.reason_class = kFailCanceled; break;
    case IssueEnd::UnitLost: n.kind = NoteKind::Held, n.reason_class = kFailUnitLost; break;
    case IssueEnd::NoCards:
    case IssueEnd::Failed: n.kind = NoteKind::Failed, n.reason_class = kFailUnit; break;
    }
    return n;
}

}  // namespace

UnitPool::UnitPool(JobStore& store, PoolEvents& events, std::vector<UnitConfig> units, IssuerFactory make,
                   std::chrono::milliseconds probe_interval)
    : store_(store), events_(events), probe_interval_(probe_interval) {
    for (auto& cfg : units) {
        auto u = std::make_unique<Unit>();
        u->cfg = std::move(cfg);
        u->issuer = make(u->cfg);
        u->state.why = "not yet asked";
        units_.push_back(std::move(u));
    }
}

UnitPool::~UnitPool() { stop(); }

void UnitPool::start() {
    take_back();
    for (auto& u : units_) {
        Unit* p = u.get();
        u->thread = std::thread([this, p] { work(*p); });
    }
}

// The jobs left part-done go back to their units before any unit takes a new one: their
// cards are in them. While the store cannot say which they are, no unit takes anything,
// and a worker asks again at each status round. Called without the pool's lock.
void UnitPool::take_back() {
    const auto jobs = store_.take_back_unfinished();
    std::lock_guard<std::mutex> lock(mu_);
    if (!jobs || taken_back_) return;
    for (const Job& j : *jobs) place(j, j.state == JobState::Held ? &Unit::lost : &Unit::resume);
    taken_back_ = true;
}

// A job left part-done on a unit waits in that unit's list; with the unit gone from the
// configuration nothing can look at its card, so the operator decides.
void UnitPool::place(const Job& j, std::vector<int64_t> Unit::*list) {
    for (auto& u : units_)
        if (u->cfg.name == j.unit) {
            ((*u).*list).push_back(j.id);
            return;
        }
    const std::string why = "restart: its unit " + j.unit + " is no longer configured";
    store_.set_state(j.id, JobState::Held, why);
    note(NoteKind::Held, j.id, j.unit, why);
}

void UnitPool::stop() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (stopping_) return;
        stopping_ = true;  // a card under way is finished first
    }
    cv_.notify_all();
    for (auto& u : units_)
        if (u->thread.joinable()) u->thread.join();
}

void UnitPool::wake() { cv_.notify_all(); }

bool UnitPool::has_unit(const std::string& name) const {
    for (const auto& u : units_)
        if (u->cfg.name == name) return true;
    return false;
}

bool UnitPool::usable(const Unit& u) const {
    return u.probed && u.state.alive && !u.state.empty && !u.resetting && !u.reset_asked;
}

UnitView UnitPool::view(const Unit& u) const {
    std::string why = u.state.why;
    if (u.resetting || u.reset_asked)
        why = "being reset";
    else if (u.state.alive && u.state.empty)
        why = "hopper empty";
    UnitView v;
    v.name = u.cfg.name;
    v.key = u.cfg.key;
    v.alive = u.state.alive;
    v.empty = u.state.empty;
    v.card_inside = u.state.card_inside;
    v.resetting = u.resetting || u.reset_asked;
    v.ready = usable(u);
    v.why = v.ready ? "" : why;
    v.job = u.job;
    v.step = u.step;
    v.percent = u.percent;
    return v;
}

std::vector<UnitView> UnitPool::units() const {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<UnitView> all;
    for (const auto& u : units_) all.push_back(view(*u));
    return all;
}

std::optional<UnitView> UnitPool::unit(const std::string& name) const {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& u : units_)
        if (u->cfg.name == name) return view(*u);
    return std::nullopt;
}

void UnitPool::publish_unit(const Unit& u) { events_.unit_changed(view(u)); }

void UnitPool::note(NoteKind k, int64_t id, const std::string& unit, const std::string& reason, const char* cls) {
    StationNote n;
    n.kind = k;
    n.job = id;
    n.unit = unit;
    n.reason = reason;
    n.reason_class = cls;
    events_.note(n);
}

// The job's record is read back from the store, three times a card: not for nobody.
void UnitPool::publish_job(int64_t id) {
    if (!events_.followed()) return;
    if (auto j = store_.get(id)) events_.job_changed(*j);
}

UnitPool::ResetAnswer UnitPool::reset(const std::string& name) {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& u : units_) {
        if (u->cfg.name != name) continue;
        if (u->job || u->resetting || u->reset_asked) return ResetAnswer::Busy;
        u->reset_asked = true;
        publish_unit(*u);
        cv_.notify_all();
        return ResetAnswer::Started;
    }
    return ResetAnswer::NotFound;
}

void UnitPool::cancel_running(int64_t id) {
    // The job may be claimed and not yet started: the flag then waits for its worker.
    std::lock_guard<std::mutex> lock(mu_);
    auto& flag = cancels_[id];
    if (!flag) flag = std::make_shared<std::atomic<bool>>(false);
    flag->store(true);
}

void UnitPool::probe(Unit& u, std::unique_lock<std::mutex>& lock) {
    lock.unlock();
    UnitState s = u.issuer->status();
    lock.lock();
    const bool changed = !u.probed || s.alive != u.state.alive || s.empty != u.state.empty ||
                         s.card_inside != u.state.card_inside || s.why != u.state.why;
    u.state = s;
    u.probed = true;
    u.next_probe = Clock::now() + probe_interval_;
    if (changed) publish_unit(u);
}

void UnitPool::do_reset(Unit& u, std::unique_lock<std::mutex>& lock) {
    u.reset_asked = false;
    u.resetting = true;
    publish_unit(u);
    lock.unlock();
    std::string why;
    const bool ok = u.issuer->reset(&why);
    lock.lock();
    u.resetting = false;
    events_.unit_reset(u.cfg.name, ok, why);
    probe(u, lock);
    publish_unit(u);
}

void UnitPool::work(Unit& u) {
    std::unique_lock<std::mutex> lock(mu_);
    while (!stopping_) {
        if (u.reset_asked) {
            do_reset(u, lock);
            continue;
        }
        if (Clock::now() >= u.next_probe) {
            probe(u, lock);
            if (!taken_back_) {
                lock.unlock();
                take_back();
                lock.lock();
            }
        }
        // Jobs left part-done on this unit come before new ones: their cards are in it.
        const bool held = u.resume.empty();
        if (u.probed && Clock::now() >= u.take_up_at && (!held || (!u.lost.empty() && u.state.alive && !u.resetting))) {
            auto& list = held ? u.lost : u.resume;
            const int64_t id = list.front();
            list.erase(list.begin());
            take_up(u, id, held, lock);
            continue;
        }
        if (usable(u) && taken_back_ && u.resume.empty() && u.lost.empty()) {
            lock.unlock();
            auto job = store_.claim_next(u.cfg.name);
            lock.lock();
            if (job) {
                take_job(u, std::move(*job), lock);
                continue;
            }
        }
        cv_.wait_until(lock, u.next_probe);
    }
}

// A job this unit left part-done: left running by an earlier run, or held when the unit
// was lost and taken back from the hold here, unless the operator acted on it meanwhile.
// While the store cannot be asked, the job stays first in line and the unit takes
// nothing else: its card is inside, and a new job's feed would put it out.
void UnitPool::take_up(Unit& u, int64_t id, bool held, std::unique_lock<std::mutex>& lock) {
    lock.unlock();
    std::optional<Job> job;
    std::string why, away;
    const bool taken = !held || store_.take_held(id, u.cfg.name);
    bool retry = false;
    if (taken) {
        job = store_.get(id, true, &why);
        retry = !job && why.empty() && !store_.reachable(&away);
        if (!job && !retry) {
            store_.finish(id, JobState::Failed, why, {});
            note(NoteKind::Failed, id, u.cfg.name, why, kFailContent);
        }
    } else {
        const std::optional<Job> now = store_.get(id);
        retry = now ? now->state == JobState::Held && now->hold == HoldCause::UnitLost : !store_.reachable(&away);
    }
    lock.lock();
    if (retry) {
        auto& list = taken ? u.resume : u.lost;  // taken from its hold, it is processing again
        list.insert(list.begin(), id);
        u.take_up_at = Clock::now() + probe_interval_;
        return;
    }
    if (job) take_job(u, std::move(*job), lock);
}

// A job with steps already done (left running by an earlier run, or held after its unit
// was lost and released since) goes by what the card in the unit shows.
void UnitPool::take_job(Unit& u, Job job, std::unique_lock<std::mutex>& lock) {
    Step from = Step::Feed;
    if (!job.steps.empty()) {
        lock.unlock();
        std::string detail;
        const CardFinding f = u.issuer->inspect(job.content, job.card.serial, &detail);
        RestartDecision d = decide_restart(job.steps, f, detail);
        // A unit that cannot tell because it does not answer is lost, not puzzling: the
        // job waits for it again.
        const bool unit_lost =
            d.kind == RestartDecision::Hold && f == CardFinding::Unknown && !u.issuer->status().alive;
        if (unit_lost) d.cause = HoldCause::UnitLost;
        switch (d.kind) {
        case RestartDecision::Complete: store_.finish(job.id, JobState::Completed, "", job.card); break;
        case RestartDecision::Requeue: store_.set_state(job.id, JobState::Pending, ""); break;
        case RestartDecision::Hold: store_.set_state(job.id, JobState::Held, d.reason, d.cause); break;
        case RestartDecision::Resume: from = d.from; break;
        }
        const bool held = d.kind == RestartDecision::Hold;
        note(d.kind == RestartDecision::Complete ? NoteKind::Completed
             : held                              ? NoteKind::Held
                                                 : NoteKind::Resumed,
             job.id, u.cfg.name, d.reason, held ? kFailUnitLost : "");
        lock.lock();
        if (unit_lost) {
            mark_lost(u, job.id);
            u.lost.push_back(job.id);
        }
        if (d.kind != RestartDecision::Resume) {
            publish_job(job.id);
            if (d.kind == RestartDecision::Requeue) cv_.notify_all();
            return;
        }
    }
    run(u, job, from, lock);
}

void UnitPool::run(Unit& u, Job& job, Step from, std::unique_lock<std::mutex>& lock) {
    auto& flag = cancels_[job.id];
    if (!flag) flag = std::make_shared<std::atomic<bool>>(false);
    auto cancel = flag;
    u.job = job.id;
    u.step = from;
    u.percent = 0;
    publish_job(job.id);
    publish_unit(u);
    const std::string unit = u.cfg.name;
    lock.unlock();

    uint32_t serial = job.card.serial;  // the job's card, as its steps name it
    bool recorded = !job.steps.empty();
    bool begun = write_begun(job.steps);
    // The step the store could not take, and whether the job had a step recorded before it.
    std::optional<Step> unrecorded;
    bool recorded_before = recorded;
    const auto done = [&](const StepOutcome& o) {
        if (unrecorded) return;
        recorded_before = recorded;
        recorded = true;
        begun = begun || o.step >= Step::Interim;
        // The card is named in the record once, when the job takes it, not at every step.
        const uint32_t taken = o.serial != serial ? o.serial : 0;
        if (taken != 0) serial = taken;
        if (!store_.record_step(job.id, StepRecord{o.step, o.detail, o.ms, now_ms()}, taken)) {
            // The unit goes no further than the store knows: on a fleet, a job whose
            // first step is not in the database may be handed to another station, and
            // a card touched here meanwhile would be a second one.
            unrecorded = o.step;
            cancel->store(true);
            return;
        }
        events_.step_recorded(job.id, unit, o);
        StationNote n;
        n.kind = NoteKind::StepDone;
        n.job = job.id;
        n.unit = unit;
        n.step = step_name(o.step);
        n.ms = o.ms;
        events_.note(n);
    };
    int last_sent = -1;
    const auto progress = [&](Step s, int percent) {
        std::lock_guard<std::mutex> g(mu_);
        // Within a step the bar only moves forward.
        percent = std::clamp(percent, 0, kFullPercent);
        if (s != u.step)
            last_sent = -1;
        else
            percent = std::max(percent, u.percent);
        u.step = s;
        u.percent = percent;
        if (percent / kProgressGrain == last_sent) return;
        last_sent = percent / kProgressGrain;
        events_.step_progress(job.id, unit, s, percent);
    };
    IssueOutcome out = u.issuer->issue(job.content, from, done, progress, *cancel);
    if (out.end == IssueEnd::Completed && out.card.serial == 0) out.card = job.card;
    // A job cut short keeps its card's name for the next attempt.
    if (out.card.serial == 0) out.card.serial = serial;
    if (out.end == IssueEnd::NoCards && cancel->load()) {
        out.end = IssueEnd::Canceled;
        out.reason = "canceled; " + out.reason;
    }
    // Nothing of the job reached a card before the hopper ran out: it waits in the queue
    // for a unit with cards, as it did before it was taken.
    const bool requeue = out.end == IssueEnd::NoCards && !recorded && !unrecorded;
    // A unit lost before the job's write began holds nothing of it on any card: another
    // unit may take the job on a card of its own. Once the write began only this unit's
    // card may carry it, and the job waits for the unit.
    const bool lost = out.end == IssueEnd::UnitLost && !unrecorded;
    if (unrecorded && !recorded_before)
        store_.start_over(job.id, "on " + unit + ", its " + step_name(*unrecorded) +
                                      " could not be recorded; nothing of it reached a card: any unit may take it");
    else if (unrecorded)
        store_.finish(job.id, JobState::Held,
                      "on " + unit + ", its " + step_name(*unrecorded) +
                          " could not be recorded; the operator decides from the card",
                      out.card, HoldCause::Undecided);
    else if (requeue)
        store_.set_state(job.id, JobState::Pending, "on " + unit + ", " + out.reason + "; waiting for cards");
    else if (lost && !begun)
        store_.start_over(job.id,
                          "on " + unit + ", " + out.reason + "; nothing of it reached a card: any unit may take it");
    else
        store_.finish(job.id, end_state(out.end), out.reason, out.card,
                      lost ? HoldCause::UnitLost : HoldCause::Undecided);
    // A job back in the queue, requeued or started over, has not ended: nothing to note.
    if (!requeue && !(lost && !begun)) {
        StationNote n = end_note(out.end);
        n.job = job.id;
        n.unit = unit;
        n.reason = out.reason;
        if (n.kind != NoteKind::Completed) {
            std::lock_guard<std::mutex> g(mu_);
            n.step = step_name(u.step);  // where it stopped
        }
        events_.note(n);
    }
    lock.lock();
    // A cancel asked for while the job went back to the queue stops its next run.
    if (!(requeue && cancel->load())) cancels_.erase(job.id);
    u.job = 0;
    u.next_probe = Clock::now();  // the hopper may have run out with this card
    if (out.end == IssueEnd::NoCards) {
        // The feed has just found it empty: that holds until the next status round, so
        // the unit does not take the job straight back on a status not yet updated.
        u.state.empty = true;
        u.next_probe += probe_interval_;
    }
    if (lost) {
        mark_lost(u, job.id);
        if (begun)
            u.lost.push_back(job.id);
        else
            cv_.notify_all();  // another unit may take it now
    }
    publish_job(job.id);
    publish_unit(u);
}

// The unit stopped answering during a job: it takes nothing (and its held job is not taken
// up) until a status round finds it alive again, so the status it showed before the loss
// does not hand it a job at once.
void UnitPool::mark_lost(Unit& u, int64_t id) {
    u.state.alive = false;
    u.state.why = "lost during job " + std::to_string(id);
    u.next_probe = Clock::now() + probe_interval_;
}

}  // namespace vornstation
