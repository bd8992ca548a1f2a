#include "station/pool/unit_client_issuer.h"

#include <iterator>
#include <optional>

#include "client/card_dump.h"
#include "client/card_issue.h"
#include "client/vornclient.h"
#include "contract/block_fields.h"
#include "contract/card_layout.h"

namespace vornstation {

namespace {

using vornclient::CardDump;
using vornclient::Client;
using vornclient::ClientError;
using vornclient::IssueEvent;
using vornclient::IssueStep;
using vornclient::Reply;

// The pool watches the hopper between jobs; a job that finds it empty gives its unit up
// at once and goes back to the queue rather than holding the unit while it waits.
constexpr int kHopperWaitMs = 0;

std::string words(const Reply& r) {
    std::string s = std::string(r.result.name) + ": " + r.result.text;
    if (!r.result.detail.empty()) s += " (" + r.result.detail + ")";
    return s;
}

// The first card byte where the card differs from the job's content, or -1. Only the
// bytes a write sets count: the application block, its generation and the data area.
int first_difference(const CardDump& want, const CardDump& got) {
    for (size_t b = vornclient::kAppTagOffset; b < vornclient::kCardSize; ++b) {
        if (b >= vornclient::kHeaderTailOffset && b < vornclient::kCardDataStart) continue;
        if (want[b] != got[b]) return static_cast<int>(b);
    }
    return -1;
}

// How each library step shows in the job's steps. `job` is the job step it works on
// (none: it is no step of the job); `names_card` says that a successful run's note is the
// card's class, which the header's record names. The job's header step has no library
// step of its own: the feed (or, on a resumed job, the adoption) reads the header, and
// the step is recorded done when the next one starts.
struct StepLink {
    IssueStep lib;
    std::optional<Step> job;
    bool names_card;
};
constexpr StepLink kStepLinks[] = {
    {IssueStep::Feed, Step::Feed, true},        {IssueStep::Refuse, std::nullopt, false},
    {IssueStep::WaitCard, std::nullopt, false}, {IssueStep::Adopt, std::nullopt, true},
    {IssueStep::Interim, Step::Interim, false}, {IssueStep::Write, Step::Write, false},
    {IssueStep::Retake, Step::Write, false},  // taking the card up again belongs to the write
    {IssueStep::Recover, Step::Write, false},   {IssueStep::Verify, Step::Verify, false},
    {IssueStep::Print, Step::Print, false},     {IssueStep::Eject, Step::Eject, false},
    {IssueStep::Done, std::nullopt, false},
};

constexpr bool links_in_step_order() {
    for (size_t i = 0; i < std::size(kStepLinks); ++i)
        if (static_cast<size_t>(kStepLinks[i].lib) != i) return false;
    return std::size(kStepLinks) == static_cast<size_t>(IssueStep::Done) + 1;
}
static_assert(links_in_step_order(), "one link per library step, in the library's order");

const StepLink& link_of(IssueStep s) { return kStepLinks[static_cast<size_t>(s)]; }

vornclient::IssueRequest request_for(const JobContent& job) {
    vornclient::IssueRequest q;
    q.content.data = vornclient::dump_carddata(job.dump);
    q.content.tag = vornclient::dump_apptag(job.dump);
    q.content.gen = vornclient::dump_appgen(job.dump);
    if (job.picture) q.picture.image = &*job.picture;
    q.policy.allowed = (job.policy.allow_blank ? vornclient::class_bit(vornclient::CardClass::Blank) : 0u) |
                       (job.policy.allow_interim ? vornclient::class_bit(vornclient::CardClass::Interim) : 0u);
    q.policy.verify = job.policy.verify;
    q.policy.max_refused = job.policy.max_refused_cards;
    q.policy.hopper_wait_ms = kHopperWaitMs;
    return q;
}

IssueEnd end_of(const vornclient::IssueResult& r) {
    if (r.ok()) return IssueEnd::Completed;
    if (r.verdict == vornclient::IssueVerdict::Cancelled) return IssueEnd::Canceled;
    // No step ran: the client lock or the daemon could not be had, so the unit is the
    // fault, not the job.
    if (r.unit_lost || r.steps.empty()) return IssueEnd::UnitLost;
    const bool ran_out = r.steps.back().step == IssueStep::WaitCard && r.card == vornclient::CardState::NoCard;
    return ran_out ? IssueEnd::NoCards : IssueEnd::Failed;
}

// Turns the library's step events into the station's step records. A station step is
// recorded done when the library starts the step after it, so the record is written
// before the next unit command; steps the job does not need are recorded with why.
class StepJournal {
public:
    StepJournal(const JobContent& job, Step from, const CardIssuer::StepDone& done,
                const CardIssuer::StepProgress& progress)
        : job_(job), next_(from), done_(done), progress_(progress) {}

    void on_event(const IssueEvent& e) {
        const StepLink& link = link_of(e.step);
        if (link.names_card && e.finished && e.record && e.record->result.ok()) feed_note_ = e.record->note;
        if (!link.job) return;
        const Step s = *link.job;
        // An eject announced with a reason puts out a card that is not issued: no step of
        // the job.
        if (e.step == IssueStep::Eject && !e.finished) unissued_eject_ = !e.note.empty();
        if (e.step == IssueStep::Eject && unissued_eject_) return;
        if (e.finished) {
            if (e.record) last_ms_[static_cast<int>(s)] += e.record->ms;
            progress_(s, kFullPercent);
            return;
        }
        // Starting a step means those before it are done (a retake starts no new one).
        if (s != Step::Feed) record_through(static_cast<Step>(static_cast<int>(s) - 1), e.serial);
        current_ = s;
        progress_(s, 0);
    }
    void finish(uint32_t serial) { record_through(Step::Eject, serial); }
    Step current() const { return current_; }

private:
    void record_through(Step last, uint32_t serial) {
        while (static_cast<int>(next_) <= static_cast<int>(last)) {
            const Step s = next_;
            done_(StepOutcome{s, detail(s, serial), last_ms_[static_cast<int>(s)], serial});
            next_ = static_cast<Step>(static_cast<int>(s) + 1);
        }
    }
    std::string detail(Step s, uint32_t serial) const {
        switch (s) {
        case Step::Header: return feed_note_ + " card " + vornclient::serial_text(serial);
        case Step::Interim: return feed_note_ == "interim" ? "already interim" : "ok";
        case Step::Verify: return job_.policy.verify ? "read back the same" : "not asked for";
        case Step::Print: return job_.picture ? "ok" : "no picture";
        default: return "ok";
        }
    }

    const JobContent& job_;
    Step next_;
    Step current_ = Step::Feed;
    const CardIssuer::StepDone& done_;
    const CardIssuer::StepProgress& progress_;
    int64_t last_ms_[kStepCount] = {};
    std::string feed_note_ = "card";
    bool unissued_eject_ = false;
};

class ClientIssuer : public CardIssuer {
public:
    explicit ClientIssuer(const UnitConfig& cfg) : client_(options(cfg)), key_(cfg.key), pid_file_(cfg.pid_file) {}

    IssueOutcome issue(const JobContent& job, Step from, const StepDone& done, const StepProgress& progress,
                       const std::atomic<bool>& cancel) override;
    CardFinding inspect(const JobContent& job, uint32_t job_serial, std::string* detail) override;
    UnitState status() override;
    bool reset(std::string* why) override;

private:
    static vornclient::Options options(const UnitConfig& cfg) {
        vornclient::Options o;
        o.key = cfg.key;
        o.pid_file = cfg.pid_file;
        o.lock_path = cfg.lock_file;
        return o;
    }
    // Header and full read: the card as it stands.
    bool read_card(Reply* header, CardDump* dump);

    Client client_;
    vornclient::BlockSegment watch_;  // read-only view for the status
    int key_;
    std::string pid_file_;
    uint32_t inspected_serial_ = 0;  // card the last inspection found, for a resumed job
};

bool ClientIssuer::read_card(Reply* header, CardDump* dump) {
    *header = client_.read_header();
    if (!header->ok()) return false;
    Reply data = client_.read_all();
    if (!data.ok()) {
        *header = data;
        return false;
    }
    *dump = vornclient::dump_from_reads(header->out, data.out);
    return true;
}

IssueOutcome ClientIssuer::issue(const JobContent& job, Step from, const StepDone& done, const StepProgress& progress,
                                 const std::atomic<bool>& cancel) {
    StepJournal journal(job, from, done, progress);
    vornclient::IssueRequest q = request_for(job);
    if (from != Step::Feed) {
        // The restart rule found this job's card in the unit: the library takes it up.
        vornclient::IssueResume resume;
        resume.serial = inspected_serial_;
        resume.written = from > Step::Verify;
        resume.printed = from > Step::Print;
        q.resume = resume;
    }
    const auto watch_cancel = [&] {
        if (cancel.load()) client_.request_cancel();
    };
    // The journal's record of a step may stop the job (the store could not take it): the
    // cancel is looked at after it, before the library sends the next command.
    q.on_step = [&](const IssueEvent& e) {
        journal.on_event(e);
        watch_cancel();
    };
    // Only the picture transfer and the read-back report how far they are; the reads
    // around a write are a small part of it and are not shown.
    client_.set_progress([&](const vornclient::Progress& p) {
        watch_cancel();
        const Step step = journal.current();
        if (p.cmd == CMD_PRT_IMAGE)
            progress(step, p.progress * kFullPercent / VORN_IMAGE_PROGRESS_FULL);
        else if (p.cmd == ATOM_READALL && step == Step::Verify)
            progress(step, p.retsub * kFullPercent / cardlay::kDataPages);
    });
    client_.reset_cancel();
    watch_cancel();
    const vornclient::IssueResult r = vornclient::issue_card(client_, q);
    client_.set_progress(nullptr);
    client_.reset_cancel();
    if (r.ok()) journal.finish(r.serial);

    IssueOutcome out;
    out.end = end_of(r);
    out.reason = out.end == IssueEnd::NoCards ? kHopperRanOut : r.reason;
    out.card = {r.serial,       vornclient::card_class_name(r.class_before),
                r.after.counta, r.after.countb,
                r.after.countc, r.after.countd};
    return out;
}

CardFinding ClientIssuer::inspect(const JobContent& job, uint32_t job_serial, std::string* detail) {
    inspected_serial_ = 0;
    Reply st = client_.status();
    if (!st.ok()) {
        *detail = words(st);
        return CardFinding::Unknown;
    }
    if (!(st.out.statflag & VORN_STAT_INSERTED)) return CardFinding::NoCard;
    Reply header;
    CardDump card;
    const bool read = read_card(&header, &card);
    const uint32_t serial = header.out.serialno;
    if (vornclient::torn_by_job(header, job_serial)) {
        inspected_serial_ = serial;
        return CardFinding::JobCardUnfinished;
    }
    if (!read) {
        *detail = words(header);
        return CardFinding::Unknown;
    }
    inspected_serial_ = serial;
    const vornclient::CardClass cls = vornclient::classify(header);
    if (vornclient::is_unissued(cls))
        return job_serial != 0 && serial != job_serial ? CardFinding::UnissuedOther : CardFinding::Unissued;
    if (cls == vornclient::CardClass::Unfinished) {
        *detail = "card " + vornclient::serial_text(serial) +
                  " is unfinished: a write stopped half-way, not on this job's card";
        return CardFinding::Unknown;
    }
    const int at = first_difference(job.dump, card);
    if (at < 0) return CardFinding::HoldsJob;
    *detail = "card " + vornclient::serial_text(header.out.serialno) + " differs in block " +
              std::to_string(at / cardlay::kBlockBytes);
    return CardFinding::HoldsOther;
}
// Read from the block, not asked for: the daemon keeps these flags current with its own
// status queries while idle, so watching a unit sends it nothing and costs no wait.
UnitState ClientIssuer::status() {
    UnitState s;
    std::string why;
    if (watch_.attach(key_, &why) != ClientError::None) {
        s.why = "no command block: " + why;
        return s;
    }
    if (watch_.attach_count() == 1 || !vornclient::pid_file_process_alive(pid_file_)) {
        s.why = "daemon not running";
        return s;
    }
    const uint8_t flags = watch_.block()->statflag;
    s.alive = (flags & VORN_STAT_ALIVE) != 0;
    s.empty = (flags & VORN_STAT_EMPTY) != 0;
    s.card_inside = (flags & VORN_STAT_INSERTED) != 0;
    if (!s.alive) s.why = "unit not answering its daemon";
    return s;
}

bool ClientIssuer::reset(std::string* why) {
    Reply r = client_.init();
    if (r.ok()) r = client_.close();
    if (!r.ok()) *why = words(r);
    return r.ok();
}

}  // namespace

std::unique_ptr<CardIssuer> make_client_issuer(const UnitConfig& cfg) { return std::make_unique<ClientIssuer>(cfg); }

}  // namespace vornstation
