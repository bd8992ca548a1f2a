/*
 * Drives one unit through the vornclient client to issue a job's card step by step, to say what
 * card the unit holds, to read the unit's state and to reset it. issue locks the client session,
 * then walks the steps from the given one to the last. It reports progress and each finished step
 * through callbacks, and on a failing reply it ends as lost or failed depending on whether the
 * unit stopped answering. inspect reads the status, the header and the full card, then compares
 * the card with the job's dump through first_difference. status reads flags from a read-only view
 * of the daemon's shared command block instead of sending a command, and make_client_issuer is the
 * only way to get an issuer out of this file.
 */
#include "station/unit_client_issuer.h"

#include <chrono>

#include "client/card_dump.h"
#include "client/vornclient.h"

namespace vornstation {

namespace {

using vornclient::CardDump;
using vornclient::Client;
using vornclient::ClientError;
using vornclient::Reply;

constexpr int kReadPages = 15;  // data pages of a full read, as counted in retsub
// The picture transfer reports progress in 256 steps, so with 128 done the print step shows half
// of kFullPercent.
constexpr int kImageSteps = 256;
// Bytes per card block: a difference at byte 77 is reported as block 9.
constexpr int kBlockSize = 8;

// The unit or its daemon stopped answering: what the card holds is not known, so the job
// is held for the card to be looked at rather than failed.
bool unit_lost(const Reply& r) {
    // With no client-side error the reply still counts as lost when the unit gave no answer; any
    // other return code is a failure the unit itself reported.
    if (r.result.error == ClientError::None) return r.result.code == vornclient::kRetNoAnswer;
    switch (r.result.error) {
    case ClientError::NoBlock:
    case ClientError::NotRunning:
    case ClientError::NotAnswering:
    case ClientError::TimedOut: return true;
    default: return false;
    }
}

// One line for a reason or detail: the result's name and text, then its detail in parentheses only
// when there is one.
std::string words(const Reply& r) {
    std::string s = std::string(r.result.name) + ": " + r.result.text;
    if (!r.result.detail.empty()) s += " (" + r.result.detail + ")";
    return s;
}

// Any code other than blank or interim, the unfinished code included, classifies the card as
// issued.
const char* card_class(const Reply& header) {
    return header.result.code == vornclient::kRetBlank     ? "blank"
           : header.result.code == vornclient::kRetInterim ? "interim"
                                                           : "issued";
}

// The first card byte where the card differs from the job's content, or -1. Only the
// bytes a write sets count: the application block, its generation and the data area.
int first_difference(const CardDump& want, const CardDump& got) {
    // Starts at the application tag and skips the header tail up to the data area, so bytes the
    // write does not set never count as a difference.
    for (size_t b = vornclient::kAppTagOffset; b < vornclient::kCardSize; ++b) {
        if (b >= vornclient::kHeaderTailOffset && b < vornclient::kCardDataStart) continue;
        if (want[b] != got[b]) return static_cast<int>(b);
    }
    return -1;
}

// One client per unit: issue, inspect and reset send commands through it, while status uses only
// the block view and the pid file.
class ClientIssuer : public CardIssuer {
public:
    explicit ClientIssuer(const UnitConfig& cfg) : client_(options(cfg)), key_(cfg.key), pid_file_(cfg.pid_file) {}

    IssueOutcome issue(const JobContent& job, Step from, const StepDone& done, const StepProgress& progress,
                       const std::atomic<bool>& cancel) override;
    CardFinding inspect(const JobContent& job, std::string* detail) override;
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
};

// Whichever read fails, header ends up holding the failing reply, so callers can report it with
// words and treat it as the step's reply.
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

IssueOutcome ClientIssuer::issue(const JobContent& job, Step from, const StepDone& done,
                                 const StepProgress& progress, const std::atomic<bool>& cancel) {
    IssueOutcome out;
    Step step = from;
    // Only the picture transfer and the read-back report how far they are; the reads
    // around a write are a small part of it and are not shown.
    client_.set_progress([&](const vornclient::Progress& p) {
        if (p.cmd == CMD_PRT_IMAGE) progress(step, p.progress * kFullPercent / kImageSteps);
        else if (p.cmd == ATOM_READALL && step == Step::Verify) progress(step, p.retsub * kFullPercent / kReadPages);
    });
    // Taken before any command so another client cannot interleave; Unlock releases it and clears
    // the callback on every return, a failed lock included.
    const auto lock = client_.lock_session();
    struct Unlock {
        Client& c;
        ~Unlock() {
            c.set_progress(nullptr);
            c.unlock_session();
        }
    } unlock{client_};
    // Without the lock nothing is known about the unit, so the job ends as lost rather than
    // failed.
    if (lock.error != ClientError::None) {
        out.end = IssueEnd::UnitLost;
        out.reason = "client lock: " + lock.detail;
        return out;
    }
    // Puts the current step's name in the reason; an empty what falls back to the reply's own
    // words.
    const auto fail = [&](const Reply& r, const std::string& what) {
        out.end = unit_lost(r) ? IssueEnd::UnitLost : IssueEnd::Failed;
        out.reason = std::string(step_name(step)) + ": " + (what.empty() ? words(r) : what);
        return out;
    };
    // refused counts the cards the policy turned away in this call; blank records whether the
    // header found a blank card, which decides the interim step.
    int refused = 0;
    bool blank = false;
    for (int i = static_cast<int>(from); i < kStepCount; ++i) {
        step = static_cast<Step>(i);
        // Checked only between steps, so a command already sent runs to its end.
        if (cancel.load()) {
            // A card taken in leaves the unit; the job ends with it in a known state.
            if (step != Step::Feed) client_.eject_and_close();
            out.end = IssueEnd::Canceled;
            out.reason = std::string("canceled before ") + step_name(step);
            return out;
        }
        progress(step, 0);
        const auto t0 = std::chrono::steady_clock::now();
        std::string detail = "ok";
        Reply r;
        switch (step) {
        case Step::Feed: r = client_.feed(); break;
        case Step::Header: {
            r = client_.read_header();
            if (!r.ok()) break;
            const std::string cls = card_class(r);
            blank = cls == "blank";
            out.card = {r.out.serialno, cls, r.out.counta, r.out.countb, r.out.countc, r.out.countd};
            // Only a blank or an interim card can be allowed here; an issued card is always
            // refused.
            const bool allowed = (blank && job.policy.allow_blank) || (cls == "interim" && job.policy.allow_interim);
            if (!allowed) {
                client_.eject_and_close();
                // With max_refused_cards set to 2, the third refused card ends the job as failed.
                if (++refused > job.policy.max_refused_cards) return fail(r, "a " + cls + " card is refused by the policy");
                // Set to one before Feed so that the loop increment starts again at Feed with the
                // next card.
                i = static_cast<int>(Step::Feed) - 1;  // the next card
                continue;
            }
            detail = cls + " card " + std::to_string(r.out.serialno);
            break;
        }
        case Step::Interim:
            // A card that was already interim skips the create and records that instead.
            if (blank) r = client_.create_interim();
            else detail = "already interim";
            break;
        case Step::Write: {
            CardDump present;
            // The card is read before it is written; a failed read leaves its reply in r and fails
            // the write step.
            if (!read_card(&r, &present)) break;
            r = client_.write_card(vornclient::dump_carddata(job.dump), vornclient::dump_apptag(job.dump),
                                   vornclient::dump_appgen(job.dump), vornclient::WriteOptions{});
            // The counters from the write's reply replace the ones taken from the header.
            if (r.ok()) {
                out.card.counta = r.out.counta;
                out.card.countb = r.out.countb;
                out.card.countc = r.out.countc;
                out.card.countd = r.out.countd;
            }
            break;
        }
        case Step::Verify: {
            if (!job.policy.verify) {
                detail = "not asked for";
                break;
            }
            CardDump back;
            if (!read_card(&r, &back)) break;
            // A difference fails the job naming its block, block 9 for byte 77; whether that
            // counts as unit loss still comes from the reply.
            const int at = first_difference(job.dump, back);
            if (at >= 0) return fail(r, "read-back differs from the job's content in block " + std::to_string(at / kBlockSize));
            detail = "read back the same";
            break;
        }
        case Step::Print:
            if (job.picture) r = client_.print_image(*job.picture);
            else detail = "no picture";
            break;
        case Step::Eject: r = client_.eject_and_close(); break;
        }
        // Any failing reply ends the job here, held as lost when unit_lost says so and failed
        // otherwise.
        if (!r.ok()) return fail(r, "");
        progress(step, kFullPercent);
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
        // done is called only after a step has succeeded, with its detail and the time it took.
        done(StepOutcome{step, detail, ms.count()});
    }
    out.end = IssueEnd::Completed;
    return out;
}

CardFinding ClientIssuer::inspect(const JobContent& job, std::string* detail) {
    // When the status cannot be read the card cannot be judged, so the finding is Unknown with the
    // reply's words.
    Reply st = client_.status();
    if (!st.ok()) {
        *detail = words(st);
        return CardFinding::Unknown;
    }
    if (!(st.out.statflag & VORN_STAT_INSERTED)) return CardFinding::NoCard;
    Reply header;
    CardDump card;
    if (!read_card(&header, &card)) {
        *detail = words(header);
        return CardFinding::Unknown;
    }
    const std::string cls = card_class(header);
    // Blank and interim cards both give Unissued, with no comparison against the job.
    if (cls != "issued") return CardFinding::Unissued;
    // An unfinished card cannot be matched against the job, so it is reported as Unknown along
    // with its serial.
    if (header.result.code == vornclient::kRetUnfinished) {
        *detail = "card " + std::to_string(header.out.serialno) + " is unfinished: a write stopped half-way";
        return CardFinding::Unknown;
    }
    const int at = first_difference(job.dump, card);
    if (at < 0) return CardFinding::HoldsJob;
    *detail = "card " + std::to_string(header.out.serialno) + " differs in block " + std::to_string(at / kBlockSize);
    return CardFinding::HoldsOther;
}

// Read from the block, not asked for: the daemon keeps these flags current with its own
// status queries while idle, so watching a unit sends it nothing and costs no wait.
UnitState ClientIssuer::status() {
    UnitState s;
    std::string why;
    // Attaching fails when there is no command block for the key.
    if (watch_.attach(key_, &why) != ClientError::None) {
        s.why = "no command block: " + why;
        return s;
    }
    // An attach count of one means only this view is attached and the daemon is not; a dead
    // process behind the pid file means the same.
    if (watch_.attach_count() == 1 || !vornclient::pid_file_process_alive(pid_file_)) {
        s.why = "daemon not running";
        return s;
    }
    const uint8_t flags = watch_.block()->statflag;
    s.alive = (flags & VORN_STAT_ALIVE) != 0;
    s.empty = (flags & VORN_STAT_EMPTY) != 0;
    s.card_inside = (flags & VORN_STAT_INSERTED) != 0;
    // Unlike the checks above, this one still reports the empty and inserted flags alongside the
    // reason.
    if (!s.alive) s.why = "unit not answering its daemon";
    return s;
}

bool ClientIssuer::reset(std::string* why) {
    // Runs init, then close; close is skipped after a failed init, and the first failing reply
    // fills why.
    Reply r = client_.init();
    if (r.ok()) r = client_.close();
    if (!r.ok()) *why = words(r);
    return r.ok();
}

}  // namespace

std::unique_ptr<CardIssuer> make_client_issuer(const UnitConfig& cfg) { return std::make_unique<ClientIssuer>(cfg); }

}  // namespace vornstation
