/*
 * Runs one card-issue job as a step machine. run takes the client's session lock and starts at
 * Feed, or at Adopt when resuming. It then passes the current IssueStep through the kSteps table
 * to a handler, which returns the next step. Each handler fills a StepRecord with its Result and a
 * note; run times the record, appends it to the result and reports it through on_step before and
 * after. Handlers end the job through fail, lost or cancelled, which set ended_ and the verdict. A
 * failed job whose card is still inside has it ejected before the lock is released.
 */
#include "client/card_issue.h"

#include <chrono>
#include <cstdio>
#include <thread>

#include "contract/block_fields.h"
#include "contract/card_layout.h"

namespace vornclient {

namespace {

using Clock = std::chrono::steady_clock;

// Counts entries into retake across the whole job: the third entry fails the job.
constexpr int kMaxRewrites = 2;    // writes made again after a card came back
// pause sleeps in slices this long, so a cancel request is noticed within about one slice.
constexpr int kSleepSliceMs = 20;  // a wait looks at the cancel request this often
constexpr char kHopperEmpty[] = "hopper empty";
constexpr int kMsPerSecond = 1000;

uint32_t ms_since(Clock::time_point t0) {
    return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
}

// A cancel shows either as the client's Withdrawn error or as a daemon result whose severity is
// Cancelled.
bool is_cancel(const Result& r) {
    return r.error == ClientError::Withdrawn || (r.error == ClientError::None && r.severity() == Severity::Cancelled);
}

// The unit or the daemon is gone, not just this card: nothing more can be done.
bool is_lost(const Result& r) {
    // Any client error except Withdrawn counts as lost, and so does a daemon RET_NOANSWER.
    // Handlers test is_cancel first, so a cancel is never reported as a lost unit.
    return (r.error != ClientError::None && r.error != ClientError::Withdrawn) ||
           (r.error == ClientError::None && r.code == RET_NOANSWER);
}

std::string describe(const Result& r) {
    return std::string(r.name) + " (" + r.text + (r.detail.empty() ? "" : ": " + r.detail) + ")";
}

// A card matches only when tag, generation and every data byte equal the job's content.
bool same_content(const Outputs& header, const Outputs& data, const IssueContent& c) {
    return header.apptag == c.tag && header.appgen == c.gen && data.carddata == c.data;
}

// Holds the request by reference; issue_card builds the job and runs it within one call, so the
// request outlives it.
class IssueJob {
public:
    IssueJob(Client& c, const IssueRequest& q) : c_(c), q_(q) {}
    IssueResult run();

private:
    using Handler = IssueStep (IssueJob::*)(StepRecord&);
    struct StepRow {
        IssueStep step;
        Handler run;
    };
    // Maps each step to its handler. mismatch has no row and is called directly, and Done has none
    // because the loop stops there.
    static const StepRow kSteps[];

    IssueStep feed(StepRecord& rec);
    IssueStep refuse(StepRecord& rec);
    IssueStep wait_card(StepRecord& rec);
    IssueStep adopt(StepRecord& rec);
    IssueStep interim(StepRecord& rec);
    IssueStep write(StepRecord& rec);
    IssueStep retake(StepRecord& rec);
    IssueStep recover(StepRecord& rec);
    IssueStep verify(StepRecord& rec);
    IssueStep mismatch(StepRecord& rec);
    IssueStep print(StepRecord& rec);
    IssueStep eject(StepRecord& rec);

    // The step after `s` on the path of a job without faults.
    IssueStep after(IssueStep s) const;
    bool has_picture() const { return q_.picture.image != nullptr; }
    IssueStep fail(StepRecord& rec, const std::string& why);
    IssueStep lost(StepRecord& rec, const char* what);
    IssueStep cancelled(const std::string& where);
    // Puts out a card that is not issued, its state kept in the result.
    void eject_unissued(const char* why);
    void eject_failed();
    // The card needs ejecting in every state except NoCard and Ejected, Unknown included.
    bool card_in_unit() const { return r_.card != CardState::NoCard && r_.card != CardState::Ejected; }
    // Sleeps, or returns false at once on a cancel request.
    bool pause(int ms);
    void emit(IssueStep s, bool finished, const StepRecord* rec, const std::string& note);
    // Takes up the card now at the antenna: header and full read; false on a failure
    // (rec says which).
    bool read_card(StepRecord& rec, Reply* header, Reply* data);

    Client& c_;
    const IssueRequest& q_;
    IssueResult r_;
    // ended_ is set by fail, cancelled, eject and a finished adopt, and stops the loop even when a
    // step other than Done is returned.
    bool ended_ = false;
    // lost_ keeps run from trying a final eject on a unit that no longer answers.
    bool lost_ = false;
    // printed_ keeps an adopted card that was already printed from being printed twice.
    bool printed_ = false;
    int rewrites_ = 0;
    std::string next_note_;  // why the next step is taken, told when it starts
};

const IssueJob::StepRow IssueJob::kSteps[] = {
    {IssueStep::Feed, &IssueJob::feed},          {IssueStep::Refuse, &IssueJob::refuse},
    {IssueStep::WaitCard, &IssueJob::wait_card}, {IssueStep::Adopt, &IssueJob::adopt},
    {IssueStep::Interim, &IssueJob::interim},    {IssueStep::Write, &IssueJob::write},
    {IssueStep::Retake, &IssueJob::retake},      {IssueStep::Recover, &IssueJob::recover},
    {IssueStep::Verify, &IssueJob::verify},      {IssueStep::Print, &IssueJob::print},
    {IssueStep::Eject, &IssueJob::eject},
};

// Fault-free paths: print_first with a picture gives Feed, Print, Interim, Write, Verify, Eject. A
// picture without print_first gives Feed, Interim, Write, Verify, Print, Eject. No picture drops
// Print. With verify off, Write skips straight to what follows Verify.
IssueStep IssueJob::after(IssueStep s) const {
    const bool first = q_.policy.print_first && has_picture();
    const bool last = !q_.policy.print_first && has_picture();
    switch (s) {
    case IssueStep::Feed: return first ? IssueStep::Print : IssueStep::Interim;
    case IssueStep::Interim: return IssueStep::Write;
    case IssueStep::Write: return q_.policy.verify ? IssueStep::Verify : after(IssueStep::Verify);
    case IssueStep::Verify: return last && !printed_ ? IssueStep::Print : IssueStep::Eject;
    case IssueStep::Print: return first ? IssueStep::Interim : IssueStep::Eject;
    // Every other step, Eject and Refuse among them, is followed by Done.
    default: return IssueStep::Done;
    }
}

// The record points into r_.steps, so a callback must not keep it: the next push_back may move the
// vector's storage.
void IssueJob::emit(IssueStep s, bool finished, const StepRecord* rec, const std::string& note) {
    if (!q_.on_step) return;
    IssueEvent e;
    e.step = s;
    e.finished = finished;
    e.record = rec;
    e.serial = r_.serial;
    e.note = note;
    q_.on_step(e);
}

// Always returns Done and sets ended_, so the loop stops after the current step is recorded.
IssueStep IssueJob::fail(StepRecord& rec, const std::string& why) {
    rec.note = why;
    r_.verdict = IssueVerdict::Failed;
    r_.reason = why;
    ended_ = true;
    return IssueStep::Done;
}

IssueStep IssueJob::lost(StepRecord& rec, const char* what) {
    lost_ = true;
    r_.unit_lost = true;
    return fail(rec, std::string("unit lost during ") + what + ": " + describe(rec.result) + "; the card is " +
                         card_state_name(r_.card));
}

// The cancel request is checked every slice and once more after the full wait; false means
// cancelled.
bool IssueJob::pause(int ms) {
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < end) {
        if (c_.cancel_requested()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(kSleepSliceMs));
    }
    return !c_.cancel_requested();
}

// Clears the pending cancel request before the eject below runs.
IssueStep IssueJob::cancelled(const std::string& where) {
    c_.reset_cancel();
    r_.verdict = IssueVerdict::Cancelled;
    r_.reason = "canceled " + where;
    ended_ = true;
    // The card goes out whole or with the daemon's unfinished-write mark: either way it
    // can be recovered; leaving it in the unit would only block the next job.
    if (card_in_unit()) eject_unissued("ejecting after the cancel");
    return IssueStep::Done;
}

void IssueJob::eject_failed() { eject_unissued("ejecting the card of a failed job"); }

// Records its own Eject step straight into r_.steps, outside run's loop. The eject result is
// stored but not acted on, and r_.card is not changed, so the note gives the card's state before
// the eject.
void IssueJob::eject_unissued(const char* why) {
    StepRecord rec;
    rec.step = IssueStep::Eject;
    emit(IssueStep::Eject, false, nullptr, why);
    const auto t0 = Clock::now();
    const Reply e = c_.eject_and_close();
    rec.result = e.result;
    rec.ms = ms_since(t0);
    rec.note = "card left " + std::string(card_state_name(r_.card));
    r_.steps.push_back(rec);
    emit(IssueStep::Eject, true, &r_.steps.back(), rec.note);
}

IssueStep IssueJob::feed(StepRecord& rec) {
    // With max_refused at 3, the feed after the third refusal fails the job instead of feeding
    // again.
    if (r_.refused >= q_.policy.max_refused)
        return fail(rec, "refused " + std::to_string(r_.refused) + " cards in a row; the last was " +
                             card_class_name(r_.class_before));
    const Reply f = c_.feed_new();
    rec.result = f.result;
    if (is_cancel(f.result)) return cancelled("while feeding");
    if (is_lost(f.result)) return lost(rec, "the feed");
    // The card was fed but its header is unusable; the serial is kept for the result while refuse
    // ejects the card.
    if (f.result.code == RET_BADHEADER) {  // header not accepted: a card no job should use
        r_.serial = f.out.serialno;
        r_.class_before = CardClass::Inconsistent;
        r_.card = CardState::Untouched;
        rec.note = "card header not accepted";
        return IssueStep::Refuse;
    }
    // A failed feed is explained by status: an empty hopper leads to waiting, and a card already
    // inside is ejected through Refuse. A status call that fails itself ends the job.
    if (!f.ok()) {
        const Reply s = c_.status();
        if (s.result.error == ClientError::None && (s.out.statflag & VORN_STAT_EMPTY)) {
            next_note_ = kHopperEmpty;
            return IssueStep::WaitCard;
        }
        if (s.result.error == ClientError::None && (s.out.rps1 & VORN_RPS1_CARD_INSIDE)) {
            // A card is already inside; the feed cannot go on until it is out.
            r_.card = CardState::Untouched;
            rec.note = "a card was already in the unit";
            return IssueStep::Refuse;
        }
        return fail(rec, "feed failed: " + describe(f.result));
    }
    r_.serial = f.out.serialno;
    r_.class_before = classify(f);
    r_.after = f.out;
    r_.card = CardState::Untouched;
    rec.note = card_class_name(r_.class_before);
    // An unfinished card is refused even if policy allows its class, because its content is not
    // this job's and is unknown.
    if (r_.class_before == CardClass::Unfinished) {
        rec.note += ": an unfinished write of unknown content";
        return IssueStep::Refuse;
    }
    if (!(q_.policy.allowed & class_bit(r_.class_before))) {
        rec.note += ": class not allowed";
        return IssueStep::Refuse;
    }
    return after(IssueStep::Feed);
}

// Each refusal counts toward max_refused. The serial goes back to 0, which torn_by_job never
// matches.
IssueStep IssueJob::refuse(StepRecord& rec) {
    ++r_.refused;
    const Reply e = c_.eject_and_close();
    rec.result = e.result;
    if (is_lost(e.result)) return lost(rec, "the eject of a refused card");
    if (!e.ok()) return fail(rec, "a refused card could not be ejected: " + describe(e.result));
    rec.note = std::string(card_class_name(r_.class_before)) + " card ejected";
    r_.card = CardState::NoCard;
    r_.serial = 0;
    return IssueStep::Feed;
}

IssueStep IssueJob::wait_card(StepRecord& rec) {
    // Polls status every hopper_poll_ms until hopper_wait_ms has passed; a 60000 ms wait with 1000
    // ms polls makes about 60 polls.
    const auto deadline = Clock::now() + std::chrono::milliseconds(q_.policy.hopper_wait_ms);
    while (Clock::now() < deadline) {
        if (!pause(q_.policy.hopper_poll_ms)) return cancelled("while waiting for cards");
        const Reply s = c_.status();
        rec.result = s.result;
        if (is_lost(s.result)) return lost(rec, "the wait for cards");
        if (s.result.error == ClientError::None && !(s.out.statflag & VORN_STAT_EMPTY)) {
            rec.note = "cards in the hopper again";
            return IssueStep::Feed;
        }
    }
    // Integer division: a 1500 ms wait is reported as "1 s".
    return fail(rec, "hopper empty for " + std::to_string(q_.policy.hopper_wait_ms / kMsPerSecond) + " s");
}

// rec.result ends up as the last call made. A header failure skips the full read and leaves data
// untouched.
bool IssueJob::read_card(StepRecord& rec, Reply* header, Reply* data) {
    *header = c_.read_header();
    rec.result = header->result;
    if (!header->ok()) return false;
    *data = c_.read_all();
    rec.result = data->result;
    return data->ok();
}

// Resumes a job from q_.resume after a host restart by reading whatever card is at the antenna and
// choosing the step to continue with. q_.resume must be set, which run ensures by entering here
// only then.
IssueStep IssueJob::adopt(StepRecord& rec) {
    const IssueResume& re = *q_.resume;
    Reply h, d;
    const bool have = read_card(rec, &h, &d);
    if (is_lost(rec.result) || is_cancel(rec.result)) {
        if (is_cancel(rec.result)) return cancelled("while taking up the card");
        return lost(rec, "taking up the card");
    }
    if (!have) {
        const Reply s = c_.status();
        // When status itself fails, the card's whereabouts cannot be known, so the unit counts as
        // lost.
        if (s.result.error != ClientError::None) return lost(rec, "taking up the card");
        if (s.out.rps1 & VORN_RPS1_CARD_INSIDE) {
            if (!h.ok() && torn_by_job(h, re.serial)) {
                // This job's own card, its write stopped before the header: the data is
                // new, page 0 still unissued, so the header does not read. The recovery
                // rewrites the whole card from the job's content.
                r_.serial = re.serial;
                r_.class_before = CardClass::Unfinished;
                r_.card = CardState::Unfinished;
                rec.note = "this job's card, its write stopped before the header";
                return IssueStep::Recover;
            }
            if (rec.result.code == RET_BADHEADER) {
                r_.class_before = CardClass::Inconsistent;
                r_.card = CardState::Untouched;
                return IssueStep::Refuse;
            }
            return fail(rec, "the card in the unit cannot be read: " + describe(rec.result));
        }
        // No card is inside. A written card counts as issued if it was printed, needed no print,
        // or was printed before the write.
        if (re.written && (re.printed || !has_picture() || q_.policy.print_first)) {
            // The issued card had gone out when the host stopped.
            r_.serial = re.serial;
            r_.card = CardState::Ejected;
            r_.verdict = IssueVerdict::Issued;
            ended_ = true;
            rec.note = "the card was issued and ejected before the restart";
            return IssueStep::Done;
        }
        if (re.written) return fail(rec, "the written card left the unit before it was printed");
        rec.note = "no card in the unit";
        return IssueStep::Feed;
    }
    r_.serial = h.out.serialno;
    r_.after = h.out;
    const CardClass cls = classify(h);
    r_.class_before = cls;
    // The earlier print counts only for the same card; a different serial means this card is
    // unprinted.
    printed_ = re.printed && re.serial == r_.serial;
    rec.note = card_class_name(cls);
    // Equal counters show no unfinished write, so a card already holding this job's content needs
    // only the print or the eject.
    if (cls != CardClass::Unfinished && h.out.counta == h.out.countb && same_content(h.out, d.out, q_.content)) {
        r_.card = CardState::Verified;
        rec.note = "the card holds this job's content";
        return (has_picture() && !printed_) ? IssueStep::Print : IssueStep::Eject;
    }
    r_.card = CardState::Untouched;
    if (torn_by_job(h, re.serial)) {
        r_.card = CardState::Unfinished;
        return IssueStep::Recover;
    }
    if (cls == CardClass::Unfinished) {
        rec.note += ": an unfinished write of unknown content";
        return IssueStep::Refuse;
    }
    if (!(q_.policy.allowed & class_bit(cls))) return IssueStep::Refuse;
    // With print_first the picture goes on before the card is written, as on the fresh path.
    if (q_.policy.print_first && has_picture() && !printed_) return IssueStep::Print;
    return IssueStep::Interim;
}

IssueStep IssueJob::interim(StepRecord& rec) {
    // Only a blank card is marked interim; interim and issued cards go straight to the next step.
    if (r_.class_before != CardClass::Blank) {
        rec.note = "not needed";
        return after(IssueStep::Interim);
    }
    const Reply i = c_.create_interim();
    rec.result = i.result;
    if (is_cancel(i.result)) return cancelled("while marking the card interim");
    if (is_lost(i.result)) return lost(rec, "the interim mark");
    if (!i.ok()) return fail(rec, "interim mark failed: " + describe(i.result));
    r_.after = i.out;
    return after(IssueStep::Interim);
}

IssueStep IssueJob::write(StepRecord& rec) {
    // The full read puts the card's present content into the daemon's image, so only
    // the blocks that differ are written.
    Reply h, d;
    // A failed read leaves the card's position unknown, so Retake looks for it again rather than
    // failing the job.
    if (!read_card(rec, &h, &d)) {
        if (is_cancel(rec.result)) return cancelled("before the write");
        if (is_lost(rec.result)) return lost(rec, "the read before the write");
        return IssueStep::Retake;
    }
    // The serial check keeps this job's content from being written to a card that replaced its
    // own.
    if (h.out.serialno != r_.serial) return fail(rec, "another card is at the antenna");
    WriteOptions w;
    w.skip_verify = !q_.policy.verify;
    const Reply wr = c_.write_card(q_.content.data, q_.content.tag, q_.content.gen, w);
    rec.result = wr.result;
    // A write stopped by a cancel leaves the card marked unfinished, which the cancel eject
    // reports.
    if (is_cancel(wr.result)) {
        r_.card = CardState::Unfinished;
        return cancelled("during the write");
    }
    if (is_lost(wr.result)) {
        r_.card = CardState::Unknown;
        return lost(rec, "the write");
    }
    // RET_VERIFY means the daemon's own read-back rejected a block; mismatch finds which one and
    // fails the job.
    if (wr.result.code == RET_VERIFY) {
        r_.card = CardState::Unfinished;
        return mismatch(rec);
    }
    if (!wr.ok()) {
        r_.card = CardState::Unfinished;
        rec.note = "write stopped: " + describe(wr.result);
        return IssueStep::Retake;
    }
    r_.after = wr.out;
    r_.card = CardState::Written;
    rec.completed = true;
    return after(IssueStep::Write);
}

// Each entry uses one of kMaxRewrites, then reads the header up to retake_tries times with
// retake_pause_ms between reads.
IssueStep IssueJob::retake(StepRecord& rec) {
    if (rewrites_ >= kMaxRewrites)
        return fail(rec, "the write did not complete after " + std::to_string(kMaxRewrites) + " retakes; the card is " +
                             card_state_name(r_.card));
    ++rewrites_;
    for (int i = 0; i < q_.policy.retake_tries; ++i) {
        if (!pause(q_.policy.retake_pause_ms)) return cancelled("while waiting for the card to come back");
        const Reply h = c_.read_header();
        rec.result = h.result;
        // RET_NOANSWER from the reader here means the card has not come back yet, so only a client
        // error ends the job; other failed reads try again.
        if (is_lost(h.result) && h.result.error != ClientError::None) return lost(rec, "the retake");
        if (!h.ok()) continue;
        if (h.out.serialno != r_.serial) return fail(rec, "another card came to the antenna");
        r_.after = h.out;
        const CardClass cls = classify(h);
        rec.note = std::string("card back: ") + card_class_name(cls);
        // Unfinished goes to recovery, unissued to a new write, and anything else to verify, whose
        // read-back decides.
        if (cls == CardClass::Unfinished) return IssueStep::Recover;
        if (is_unissued(cls)) return IssueStep::Write;
        return IssueStep::Verify;  // the write may have completed: the read-back decides
    }
    return fail(rec,
                "the card went away mid-write and did not come back; it is " + std::string(card_state_name(r_.card)));
}

IssueStep IssueJob::recover(StepRecord& rec) {
    // Recovery writes the job's data and tag; if it fails the card is looked for again through
    // Retake, still limited by kMaxRewrites.
    const Reply r = c_.recover_card(q_.content.data, q_.content.tag);
    rec.result = r.result;
    if (is_cancel(r.result)) return cancelled("during the recovery");
    if (is_lost(r.result)) return lost(rec, "the recovery");
    if (!r.ok()) return IssueStep::Retake;
    r_.after = r.out;
    // The recovery writes its own generation word: the write that follows puts the
    // job's back and completes the card.
    rec.note = "recovered from this job's content";
    return IssueStep::Write;
}

// The daemon gave up on a block that does not take the content; the card stays
// marked unfinished. A data read (the header of such a card does not read) says which.
IssueStep IssueJob::mismatch(StepRecord& rec) {
    // When this read fails, the earlier value of first_bad_block decides which message is given.
    const Reply d = c_.read_all();
    if (d.ok()) r_.first_bad_block = first_differing_block(d.out.carddata, q_.content.data);
    if (r_.first_bad_block < 0) return fail(rec, "the card does not hold what was written: " + describe(rec.result));
    return fail(rec, "read-back differs at data block " + std::to_string(r_.first_bad_block) + "; the card is " +
                         card_state_name(r_.card));
}

IssueStep IssueJob::verify(StepRecord& rec) {
    Reply h, d;
    // Here a read failure fails the job at once; unlike write, it does not retake.
    if (!read_card(rec, &h, &d)) {
        if (is_cancel(rec.result)) return cancelled("during the read-back");
        if (is_lost(rec.result)) return lost(rec, "the read-back");
        return fail(rec, "read-back failed: " + describe(rec.result));
    }
    r_.after = h.out;
    r_.first_bad_block = first_differing_block(d.out.carddata, q_.content.data);
    if (r_.first_bad_block >= 0) return mismatch(rec);
    if (h.out.apptag != q_.content.tag || h.out.appgen != q_.content.gen) return fail(rec, "read-back header differs");
    // A card whose two counters differ still carries the unfinished-write mark even though its
    // data matches.
    if (h.out.counta != h.out.countb) return fail(rec, "the card still reports an unfinished write");
    r_.card = CardState::Verified;
    rec.completed = true;
    return after(IssueStep::Verify);
}

IssueStep IssueJob::print(StepRecord& rec) {
    const IssuePicture& p = q_.picture;
    // A window prints the picture into that part of the card with window_param; without one the
    // whole image is printed.
    const Reply r = p.window ? c_.print_window(*p.image, *p.window, p.window_param) : c_.print_image(*p.image);
    rec.result = r.result;
    if (is_cancel(r.result)) return cancelled("during the print");
    if (is_lost(r.result)) return lost(rec, "the print");
    if (!r.ok()) return fail(rec, "print failed: " + describe(r.result));
    printed_ = true;
    rec.completed = true;
    return after(IssueStep::Print);
}

// Only a successful eject here makes the verdict Issued.
IssueStep IssueJob::eject(StepRecord& rec) {
    const Reply e = c_.eject_and_close();
    rec.result = e.result;
    if (is_lost(e.result)) return lost(rec, "the eject");
    if (!e.ok()) return fail(rec, "eject failed: " + describe(e.result));
    r_.card = CardState::Ejected;
    r_.verdict = IssueVerdict::Issued;
    ended_ = true;
    return IssueStep::Done;
}

IssueResult IssueJob::run() {
    const auto t_job = Clock::now();
    const Result lock = c_.lock_session();
    // A lock failure ends the job before any step or card movement; only a Withdrawn lock sets the
    // verdict to Cancelled.
    if (lock.error != ClientError::None) {
        r_.reason = std::string("client lock: ") + describe(lock);
        if (lock.error == ClientError::Withdrawn) r_.verdict = IssueVerdict::Cancelled;
        return r_;
    }
    IssueStep step = q_.resume ? IssueStep::Adopt : IssueStep::Feed;
    while (!ended_ && step != IssueStep::Done) {
        // A cancel between steps ends the job before the next handler starts and ejects any card
        // inside.
        if (c_.cancel_requested()) {
            cancelled(std::string("before ") + issue_step_name(step));
            break;
        }
        StepRecord rec;
        rec.step = step;
        emit(step, false, nullptr, next_note_);
        next_note_.clear();
        const auto t0 = Clock::now();
        IssueStep next = IssueStep::Done;
        // Looks the step up in kSteps; a step with no row leaves next as Done.
        for (const StepRow& row : kSteps)
            if (row.step == step) next = (this->*row.run)(rec);
        rec.ms = ms_since(t0);
        r_.steps.push_back(rec);
        emit(step, true, &r_.steps.back(), rec.note);
        step = next;
    }
    // Cancelled jobs ejected their card already, and a lost unit is not asked; only other failures
    // eject here, after the loop.
    if (r_.verdict == IssueVerdict::Failed && !lost_ && card_in_unit()) eject_failed();
    c_.unlock_session();
    // A loop that reached Done without any handler ending the job counts as issued.
    if (!ended_) r_.verdict = IssueVerdict::Issued;
    r_.total_ms = ms_since(t_job);
    return r_;
}

}  // namespace

// The name arrays are indexed by enum value, so their order must match the enums' declaration
// order.
const char* card_class_name(CardClass c) {
    static const char* const kNames[] = {"unknown", "blank", "interim", "issued", "void", "unfinished", "inconsistent"};
    return kNames[static_cast<size_t>(c)];
}

const char* issue_step_name(IssueStep s) {
    static const char* const kNames[] = {"feed",   "refuse",  "wait-card", "adopt", "interim", "write",
                                         "retake", "recover", "verify",    "print", "eject",   "done"};
    return kNames[static_cast<size_t>(s)];
}

const char* issue_verdict_name(IssueVerdict v) {
    static const char* const kNames[] = {"issued", "failed", "canceled"};
    return kNames[static_cast<size_t>(v)];
}

// Eight lower-case hex digits, zero-padded: 0x1a2b becomes "00001a2b".
std::string serial_text(uint32_t serial) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08x", serial);
    return buf;
}

const char* card_state_name(CardState s) {
    static const char* const kNames[] = {"no card",  "untouched", "unfinished", "written",
                                         "verified", "ejected",   "unknown"};
    return kNames[static_cast<size_t>(s)];
}

// Blank, interim and bad-header replies are classed by their code alone. Any other reply must be
// ok; counters 5 and 6 give Unfinished, while 6, 6 with countc 3 give Void.
CardClass classify(const Reply& header) {
    if (header.result.error != ClientError::None) return CardClass::Unknown;
    const Outputs& o = header.out;
    switch (header.result.code) {
    case RET_BLANK: return CardClass::Blank;
    case RET_INTERIM: return CardClass::Interim;
    case RET_BADHEADER: return CardClass::Inconsistent;
    default: break;
    }
    if (!header.ok()) return CardClass::Unknown;
    if (o.counta < o.countb) return CardClass::Unfinished;
    if (o.countc & 1) return CardClass::Void;
    return CardClass::Issued;
}

bool is_unissued(CardClass c) { return c == CardClass::Blank || c == CardClass::Interim; }

// A job serial of 0 means no card has been identified yet and never matches.
bool torn_by_job(const Reply& header, uint32_t job_serial) {
    if (job_serial == 0 || header.out.serialno != job_serial) return false;
    const CardClass c = classify(header);
    return c == CardClass::Unfinished || c == CardClass::Inconsistent;
}

// Byte i lies in data block i / kBlockBytes, so the first differing byte names the block; equal
// data gives -1.
int first_differing_block(const CardData& a, const CardData& b) {
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i]) return static_cast<int>(i / cardlay::kBlockBytes);
    return -1;
}

IssueResult issue_card(Client& client, const IssueRequest& req) { return IssueJob(client, req).run(); }

}  // namespace vornclient
