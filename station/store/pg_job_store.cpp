#include "station/store/pg_job_store.h"

#include <algorithm>
#include <cstdio>

#include "station/job/job_json.h"
#include "station/store/pg_schema.h"
#include "station/store/retention.h"

namespace vornstation {

namespace {

// Columns read back for a job, in the order row_to_job takes them; the content and
// picture come last and only when asked for.
const char kColumns[] =
    "id, coalesce(ikey, ''), target, station, unit, state, reason, content_sum, picture_sum, policy, card::text,"
    " created, started, finished, hold, images_dropped";
const char kContentColumns[] = ", content, picture";
enum Col {
    cId,
    cKey,
    cTarget,
    cStation,
    cUnit,
    cState,
    cReason,
    cContentSum,
    cPictureSum,
    cPolicy,
    cCard,
    cCreated,
    cStarted,
    cFinished,
    cHold,
    cImagesDropped,
    cContent,
    cPicture,
    cTouched  // the claim's only
};

// A job's target names a station, one unit of a station ("desk-1/u2"), a unit name on
// whichever station has it, or nothing for any.
const char kTargetFits[] = "target IN ('', $1, $1 || '/' || $2, $2)";

Job row_to_job(const PgResult& r, int row, bool content, std::string* why) {
    Job j;
    j.id = r.num(row, cId);
    j.key = r.text(row, cKey);
    j.target = r.text(row, cTarget);
    j.unit = r.text(row, cUnit);
    j.station = r.text(row, cStation);
    state_from_name(r.text(row, cState), &j.state);
    j.reason = r.text(row, cReason);
    j.content_sum = r.text(row, cContentSum);
    j.picture_sum = r.text(row, cPictureSum);
    std::string ignored;
    policy_from_json(nlohmann::json::parse(r.text(row, cPolicy), nullptr, false), &j.content.policy, &ignored);
    j.card = card_from_json(nlohmann::json::parse(r.text(row, cCard), nullptr, false));
    j.created_ms = r.num(row, cCreated);
    j.started_ms = r.num(row, cStarted);
    j.finished_ms = r.num(row, cFinished);
    j.hold = hold_cause_from_name(r.text(row, cHold));
    j.images_dropped_ms = r.num(row, cImagesDropped);
    if (content && j.images_dropped_ms == 0) unseal_content(r.bytes(row, cContent), r.bytes(row, cPicture), &j, why);
    return j;
}

std::string id_array(const std::vector<Job>& jobs) {
    std::string a = "{";
    for (const Job& j : jobs) a += (a.size() > 1 ? "," : "") + std::to_string(j.id);
    return a + "}";
}

}  // namespace

bool PgJobStore::open(const std::string& conninfo, const std::string& password, std::string* why) {
    std::lock_guard<std::mutex> lock(mu_);
    std::lock_guard<std::mutex> rlock(rmu_);
    if (!db_.open(conninfo, password, why) || !migrate_schema(db_, why)) return false;
    rd_.reads_only();
    return rd_.open(conninfo, password, why);
}

void PgJobStore::notify(int64_t id) {
    db_.query("SELECT pg_notify($1, $2)", PgParams().text(kJobChannel).text(std::to_string(id) + " " + station_));
}

// The change and the fleet's notice of it in one statement: one round trip, and the
// notice goes out exactly when the change commits.
bool PgJobStore::write_and_notify(int64_t id, const std::string& sql, const PgParams& p, const std::string& before) {
    PgParams with = p;
    with.text(kJobChannel).text(std::to_string(id) + " " + station_);
    const std::string channel = "$" + std::to_string(p.size() + 1), payload = "$" + std::to_string(p.size() + 2);
    return db_
        .query("WITH " + before + "changed AS (" + sql + " RETURNING id) SELECT pg_notify(" + channel + ", " + payload +
                   ") FROM changed",
               with)
        .ok();
}

bool PgJobStore::add(Job* job, bool* created, std::string* why) {
    std::lock_guard<std::mutex> lock(mu_);
    seal_content(job);
    job->created_ms = now_ms();
    job->state = JobState::Pending;
    const auto& dump = job->content.dump;
    const auto& pic = job->content.picture;
    PgParams p;
    p.text(job->key).text(job->target).text(state_name(JobState::Pending)).bytes(dump.data(), dump.size());
    p.text(job->content_sum).bytes(pic ? pic->data() : nullptr, pic ? pic->size() : 0).text(job->picture_sum);
    p.text(policy_to_json(job->content.policy).dump()).num(job->created_ms);
    // A key seen before: the insert does nothing (waiting for a concurrent one with the
    // same key to commit), and the existing job is read back instead.
    PgResult ins = db_.query(
        "INSERT INTO jobs(ikey, target, state, content, content_sum, picture, picture_sum, policy, created)"
        " VALUES(nullif($1, ''), $2, $3, $4, $5, $6, $7, $8, $9) ON CONFLICT (ikey) DO NOTHING RETURNING id",
        p);
    if (!ins.ok()) {
        *why = ins.error();
        return false;
    }
    if (ins.rows() == 1) {
        job->id = ins.num(0, 0);
        *created = true;
        notify(job->id);
        return true;
    }
    PgResult old = db_.query("SELECT id FROM jobs WHERE ikey = $1", PgParams().text(job->key));
    if (!old.ok() || old.rows() != 1) {
        *why = old.ok() ? "the job of key " + job->key + " went while it was read" : old.error();
        return false;
    }
    job->id = old.num(0, 0);
    *created = false;
    return true;
}

// False when they could not be read: a job shown without its steps would look untouched.
bool PgJobStore::load_steps(PgConn& c, std::vector<Job>* jobs) {
    if (jobs->empty()) return true;
    PgResult r = c.query("SELECT job, step, detail, ms, at FROM steps WHERE job = ANY($1::bigint[]) ORDER BY seq",
                         PgParams().text(id_array(*jobs)));
    for (int i = 0; i < r.rows(); ++i) {
        const int64_t id = r.num(i, 0);
        auto j = std::find_if(jobs->begin(), jobs->end(), [id](const Job& x) { return x.id == id; });
        if (j == jobs->end()) continue;
        StepRecord s;
        step_from_name(r.text(i, 1), &s.step);
        s.detail = r.text(i, 2);
        s.ms = r.num(i, 3);
        s.at_ms = r.num(i, 4);
        j->steps.push_back(s);
    }
    return r.ok();
}

std::optional<Job> PgJobStore::get(int64_t id, bool content, std::string* why) {
    std::lock_guard<std::mutex> lock(rmu_);
    PgResult r =
        rd_.query(std::string("SELECT ") + kColumns + (content ? kContentColumns : "") + " FROM jobs WHERE id = $1",
                  PgParams().num(id));
    if (r.rows() != 1) return std::nullopt;
    std::string bad;
    std::vector<Job> one{row_to_job(r, 0, content, &bad)};
    if (!bad.empty()) {
        if (why) *why = bad;
        return std::nullopt;
    }
    load_steps(rd_, &one);
    return one[0];
}

std::vector<Job> PgJobStore::query(const std::string& where, const PgParams& p, const std::string& order, bool* ok) {
    PgResult r = rd_.query(std::string("SELECT ") + kColumns + " FROM jobs WHERE " + where + " ORDER BY " + order, p);
    std::vector<Job> out;
    std::string ignored;
    for (int i = 0; i < r.rows(); ++i) out.push_back(row_to_job(r, i, false, &ignored));
    const bool steps = load_steps(rd_, &out);
    if (ok) *ok = r.ok() && steps;
    return out;
}

std::vector<Job> PgJobStore::list(const JobFilter& f) {
    std::lock_guard<std::mutex> lock(rmu_);
    std::string where = "true";
    PgParams p;
    auto arg = [&p](const std::string& v) {
        p.text(v);
        return "$" + std::to_string(p.size());
    };
    if (f.state) where += " AND state = " + arg(state_name(*f.state));
    if (!f.unit.empty()) {
        const std::string u = arg(f.unit);
        where += " AND (unit = " + u + " OR target = " + u + " OR station || '/' || unit = " + u + ")";
    }
    if (f.before_id > 0) where += " AND id < " + arg(std::to_string(f.before_id)) + "::bigint";
    return query(where, p, "id DESC LIMIT " + std::to_string(std::max(f.limit, 0)));
}

std::vector<Job> PgJobStore::in_state(JobState st) {
    std::lock_guard<std::mutex> lock(rmu_);
    return query("state = $1", PgParams().text(state_name(st)), "id");
}

JobCounts PgJobStore::count(int64_t since_ms) {
    std::lock_guard<std::mutex> lock(rmu_);
    // Both counts walk an index over the states asked for, never the whole table.
    PgResult r = rd_.query(
        "SELECT state, count(*) FROM jobs WHERE state IN ('pending', 'held', 'processing') GROUP BY state"
        " UNION ALL SELECT state, count(*) FROM jobs WHERE state IN ('completed', 'failed') AND finished >= $1"
        " GROUP BY state",
        PgParams().num(since_ms));
    JobCounts c;
    for (int i = 0; i < r.rows(); ++i) {
        JobState st;
        if (state_from_name(r.text(i, 0), &st)) c.set(st, r.num(i, 1));
    }
    return c;
}

bool PgJobStore::census(StoreCensus* c) {
    std::lock_guard<std::mutex> lock(rmu_);
    *c = StoreCensus{};
    PgResult r = rd_.query("SELECT state, count(*) FROM jobs GROUP BY state");
    if (!r.ok()) return false;
    for (int i = 0; i < r.rows(); ++i) {
        JobState st;
        if (state_from_name(r.text(i, 0), &st)) c->jobs[static_cast<int>(st)] = r.num(i, 1);
    }
    // What the queue's tables take on the server, indexes and large values included: the
    // fleet's share of the database, which its other tables do not grow.
    PgResult size = rd_.query("SELECT pg_total_relation_size('jobs') + pg_total_relation_size('steps')");
    if (!size.ok() || size.rows() != 1) return false;
    c->bytes = size.num(0, 0);
    return true;
}

std::optional<std::vector<Job>> PgJobStore::take_back_unfinished() {
    std::lock_guard<std::mutex> lock(mu_);
    // What the last run kept on this disk goes first: its steps (a card written, printed,
    // ejected) and ends decide what the restart rule is to make of each job.
    if (outbox_.enabled() && !outbox_.empty() && !write_kept()) return std::nullopt;
    PgResult r = db_.query(
        "UPDATE jobs SET state = 'processing', reason = '', gone_hold = false"
        " WHERE station = $1 AND (state = 'processing' OR (state = 'held' AND gone_hold))",
        PgParams().text(station_));
    if (!r.ok()) return std::nullopt;
    std::vector<Job> out;
    {
        std::lock_guard<std::mutex> rlock(rmu_);
        bool ok = false;
        out = query("station = $1 AND (state = 'processing' OR (state = 'held' AND hold = $2))",
                    PgParams().text(station_).text(hold_cause_name(HoldCause::UnitLost)), "id", &ok);
        if (!ok) return std::nullopt;
    }
    for (const Job& j : out) notify(j.id);
    return out;
}

std::string claim_search_sql() {
    return std::string("SELECT id FROM jobs WHERE state = 'pending' AND ") + kTargetFits +
           " AND (NOT touched OR (station = $1 AND unit = $2))" +
           // A draining station still finishes the cards in its units, and takes nothing new.
           " AND ((touched AND station = $1 AND unit = $2) OR"
           " NOT EXISTS (SELECT 1 FROM stations s WHERE s.name = $1 AND s.draining))" +
           " ORDER BY id LIMIT 1 FOR UPDATE SKIP LOCKED";
}

std::optional<Job> PgJobStore::claim_next(const std::string& unit) {
    std::lock_guard<std::mutex> lock(mu_);
    // No new card starts before this station's own records are in the database.
    if (outbox_.enabled() && !outbox_.empty() && !write_kept()) return std::nullopt;
    // One statement: the oldest pending job this unit may run is locked (skipping those
    // another station is taking at this moment), marked as this station's, and the fleet
    // told when that commits. After the job's columns: whether it has steps to read (only
    // a job taken up again on its own unit has), then the notice's.
    const std::string claim =
        "WITH claimed AS (UPDATE jobs SET state = 'processing', station = $1, unit = $2, reason = '', started = $3"
        " WHERE id = (" +
        claim_search_sql() + ") RETURNING " + kColumns + kContentColumns +
        ", touched) SELECT *, pg_notify($4, id || ' ' || $1) FROM claimed";
    for (;;) {
        const int64_t now = now_ms();
        PgResult r = db_.query(claim, PgParams().text(station_).text(unit).num(now).text(kJobChannel));
        if (r.rows() != 1) return std::nullopt;
        std::string bad;
        std::vector<Job> one{row_to_job(r, 0, true, &bad)};
        if (bad.empty()) {
            // Without its steps a job taken up again on this unit would look untouched and
            // its card, still inside, be put out as a stranger's. Left processing here, it
            // is taken back at the station's next start.
            if (r.text(0, cTouched) == "t" && !load_steps(db_, &one)) return std::nullopt;
            return one[0];
        }
        // Damaged content never reaches a card: the job fails with the reason, and the
        // next one is taken.
        if (!write_and_notify(one[0].id, "UPDATE jobs SET state = 'failed', reason = $2, finished = $3 WHERE id = $1",
                              PgParams().num(one[0].id).text(bad).num(now)))
            return std::nullopt;
    }
}

bool PgJobStore::record_step(int64_t id, const StepRecord& r, uint32_t card_serial) {
    std::lock_guard<std::mutex> lock(mu_);
    const nlohmann::json rec = {{"op", "step"}, {"id", id},      {"step", step_name(r.step)}, {"detail", r.detail},
                                {"ms", r.ms},   {"at", r.at_ms}, {"serial", card_serial}};
    // The feed's record tells the fleet that the card is touched. Kept only on this disk,
    // it would leave the job looking untouched to a station clearing up after this one,
    // which would hand it to another unit while this one writes its card: it is written
    // now (after what is kept, so that the order holds), or the job goes no further.
    if (r.step == Step::Feed) return (!outbox_.enabled() || outbox_.empty() || write_kept()) && write_record(rec);
    return write_or_keep(rec);
}

bool PgJobStore::finish(int64_t id, JobState end, const std::string& reason, const CardFacts& card, HoldCause hold) {
    std::lock_guard<std::mutex> lock(mu_);
    return write_or_keep({{"op", "finish"},
                          {"id", id},
                          {"state", state_name(end)},
                          {"reason", reason},
                          {"card", card_to_json(card)},
                          {"at", now_ms()},
                          {"hold", hold_cause_name(hold)}});
}

bool PgJobStore::set_state(int64_t id, JobState st, const std::string& reason, HoldCause hold) {
    std::lock_guard<std::mutex> lock(mu_);
    return write_or_keep(
        {{"op", "state"}, {"id", id}, {"state", state_name(st)}, {"reason", reason}, {"hold", hold_cause_name(hold)}});
}

bool PgJobStore::start_over(int64_t id, const std::string& reason) {
    std::lock_guard<std::mutex> lock(mu_);
    return write_or_keep({{"op", "start_over"}, {"id", id}, {"reason", reason}});
}

// Each record can be written twice (kept, written, and the station stopped before the
// file was emptied) and means the same: a step is one row per job, step and moment.
bool PgJobStore::write_record(const nlohmann::json& rec) {
    const std::string op = rec.value("op", "");
    const int64_t id = rec.value("id", int64_t{0});
    const std::string hold = rec.value("hold", hold_cause_name(HoldCause::Undecided));
    if (op == "finish")
        return write_and_notify(id,
                                "UPDATE jobs SET state = $2, reason = $3, card = $4::jsonb, finished = $5, hold = $6"
                                " WHERE id = $1",
                                PgParams()
                                    .num(id)
                                    .text(rec.value("state", ""))
                                    .text(rec.value("reason", ""))
                                    .text(rec["card"].dump())
                                    .num(rec.value("at", int64_t{0}))
                                    .text(hold));
    if (op == "state")
        return write_and_notify(
            id, "UPDATE jobs SET state = $2, reason = $3, hold = $4 WHERE id = $1",
            PgParams().num(id).text(rec.value("state", "")).text(rec.value("reason", "")).text(hold));
    if (op == "start_over") {
        PgTxn txn(db_);
        if (!txn.ok()) return false;
        // Written a second time after another station took the job up again, it would
        // throw that station's steps away: only a job still running here starts over.
        PgResult mine =
            db_.query("SELECT 1 FROM jobs WHERE id = $1 AND station = $2 AND state = 'processing' FOR UPDATE",
                      PgParams().num(id).text(station_));
        if (!mine.ok()) return false;
        if (mine.rows() == 1 && !start_over_locked(id, rec.value("reason", ""))) return false;
        notify(id);
        return txn.commit();
    }
    return write_step(id, rec);
}

// The step (once, however often it is written) and the job marked as touched, with its
// card's serial once known: from the first step on the card is in this station's unit
// and the job is theirs. One statement, so one round trip and one transaction.
bool PgJobStore::write_step(int64_t id, const nlohmann::json& rec) {
    PgParams p;
    p.num(id).text(rec.value("step", "")).text(rec.value("detail", "")).num(rec.value("ms", int64_t{0}));
    p.num(rec.value("at", int64_t{0})).num(rec.value("serial", int64_t{0}));
    return write_and_notify(id,
                            "UPDATE jobs SET touched = true, card = CASE WHEN $6::bigint = 0 THEN card"
                            " ELSE jsonb_set(card, '{serial}', to_jsonb($6::bigint)) END WHERE id = $1",
                            p,
                            "step AS (INSERT INTO steps(job, step, detail, ms, at) SELECT $1, $2, $3, $4, $5"
                            " WHERE NOT EXISTS (SELECT 1 FROM steps WHERE job = $1 AND step = $2 AND at = $5)), ");
}

bool PgJobStore::take_held(int64_t id, const std::string& unit) {
    std::lock_guard<std::mutex> lock(mu_);
    // The unit is this station's: a unit of the same name on another station has not got
    // the card.
    PgResult r = db_.query(
        "UPDATE jobs SET state = 'processing', reason = '', started = $4 WHERE id = $1"
        " AND station = $2 AND unit = $3 AND state = 'held' AND hold = $5",
        PgParams().num(id).text(station_).text(unit).num(now_ms()).text(hold_cause_name(HoldCause::UnitLost)));
    return r.ok() && r.affected() == 1;
}

bool PgJobStore::start_over_locked(int64_t id, const std::string& reason) {
    // No card holds any of it: the job is no longer bound to a station and unit.
    return db_.query("DELETE FROM steps WHERE job = $1", PgParams().num(id)).ok() &&
           db_.query(
                  "UPDATE jobs SET state = 'pending', reason = $2, station = '', unit = '', card = '{}',"
                  " touched = false, started = 0 WHERE id = $1",
                  PgParams().num(id).text(reason))
               .ok();
}

bool PgJobStore::write_kept() {
    for (const auto& rec : outbox_.read()) {
        if (write_record(rec)) continue;
        if (!db_.connected()) return false;  // still away: all kept, in order, for the next try
        // The database answered and refused it (its job deleted meanwhile, say). Asked
        // once more, since a refusal may pass (a deadlock); refused again, it is set aside
        // with the reason for the operator, or it would hold back every record after it
        // and every claim of this station for good.
        if (write_record(rec)) continue;
        const std::string refusal = db_.last_failure();
        if (!outbox_.set_aside(rec, refusal)) return false;
        std::fprintf(stderr, "vornstation: a kept record of job %lld was refused (%s); set aside in %s\n",
                     static_cast<long long>(rec.value("id", int64_t{0})), refusal.c_str(),
                     outbox_.aside_path().c_str());
    }
    return outbox_.clear();
}

bool PgJobStore::write_or_keep(const nlohmann::json& rec) {
    if (outbox_.enabled() && !outbox_.empty() && !write_kept()) return outbox_.append(rec);
    if (write_record(rec)) return true;
    return outbox_.enabled() && !db_.connected() && outbox_.append(rec);
}

std::string store_away_reason(const std::string& error) {
    return "the fleet's job database is unreachable (" + error + "); the station reconnects by itself";
}

bool PgJobStore::reachable(std::string* why) {
    std::lock_guard<std::mutex> lock(rmu_);
    if (rd_.ensure()) return true;
    *why = store_away_reason(rd_.error());
    return false;
}

int64_t PgJobStore::batch_write(const std::string& sql, const PgParams& p) {
    std::lock_guard<std::mutex> lock(mu_);
    PgResult r = db_.query(sql, p);
    return r.ok() ? r.affected() : -1;
}

// Another station sweeping at the same moment skips the rows this one has locked, and
// the next batch finds them gone.
int64_t PgJobStore::remove_ended(int64_t ended_before_ms, int batch) {
    return batch_write(std::string("DELETE FROM jobs WHERE id IN (SELECT id FROM jobs WHERE ") + kEndedStates +
                           " AND finished < $1 LIMIT $2 FOR UPDATE SKIP LOCKED)",
                       PgParams().num(ended_before_ms).num(batch));
}

int64_t PgJobStore::drop_images(int64_t ended_before_ms, int64_t now, int batch) {
    return batch_write(std::string("UPDATE jobs SET content = ''::bytea, picture = NULL, images_dropped = $1"
                                   " WHERE id IN (SELECT id FROM jobs WHERE images_dropped = 0 AND ") +
                           kEndedStates + " AND finished < $2 LIMIT $3 FOR UPDATE SKIP LOCKED)",
                       PgParams().num(now).num(ended_before_ms).num(batch));
}

ActionResult PgJobStore::apply(int64_t id, JobAction a, const std::string& reason) {
    std::lock_guard<std::mutex> lock(mu_);
    PgTxn txn(db_);
    if (!txn.ok()) return ActionResult::NotAllowed;
    PgResult s = db_.query("SELECT state, hold FROM jobs WHERE id = $1 FOR UPDATE", PgParams().num(id));
    if (s.rows() != 1) return ActionResult::NotFound;
    std::vector<Job> one(1);
    Job& j = one[0];
    j.id = id;
    state_from_name(s.text(0, 0), &j.state);
    j.hold = hold_cause_from_name(s.text(0, 1));
    switch (action_verdict(a, j.state)) {
    case ActionVerdict::NotAllowed: return ActionResult::NotAllowed;
    case ActionVerdict::AskWorker: return ActionResult::AskWorker;
    case ActionVerdict::Apply: break;
    }
    if (j.state == JobState::Held) {
        load_steps(db_, &one);
        if (held_refusal(a, j)) return ActionResult::NotAllowed;
    }
    if (a == JobAction::NewCard) {
        if (!start_over_locked(id, reason)) return ActionResult::NotAllowed;
    } else {
        const JobState to = action_target(a);
        const bool ends = to == JobState::Canceled || to == JobState::Failed;
        const HoldCause hold = a == JobAction::Hold ? HoldCause::Operator : HoldCause::Undecided;
        PgResult u = a == JobAction::Delete
                         ? db_.query("DELETE FROM jobs WHERE id = $1", PgParams().num(id))
                         : db_.query("UPDATE jobs SET state = $2, reason = $3, finished = $4, hold = $5 WHERE id = $1",
                                     PgParams()
                                         .num(id)
                                         .text(state_name(to))
                                         .text(reason)
                                         .num(ends ? now_ms() : 0)
                                         .text(hold_cause_name(hold)));
        if (!u.ok()) return ActionResult::NotAllowed;
    }
    notify(id);
    return txn.commit() ? ActionResult::Done : ActionResult::NotAllowed;
}

}  // namespace vornstation
