/*
 * Keeps jobs and their step records in one SQLite file through two connections: db_ takes every
 * write under mu_, and the read-only rd_ serves get, list, count and census under rmu_. open must
 * succeed before any other call; it builds the schema, adds columns older files lack, then opens
 * the reader. Writes of more than one statement run inside a Txn, so an early return rolls them
 * back. Rows come back through row_to_job in kColumns order, and load_steps adds their step
 * history; stored content is checked against its sums only when asked for.
 */
#include "station/store/sqlite_job_store.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "station/job/job_json.h"
#include "station/store/retention.h"

namespace vornstation {

namespace {

// The steps' cascade on a job's delete works only because open turns foreign_keys on for the
// writing connection. ikey is UNIQUE, but add stores an empty key as NULL, and SQLite lets any
// number of NULLs share a UNIQUE column, so keyless jobs never collide.
const char kSchema[] =
    "CREATE TABLE IF NOT EXISTS jobs("
    " id INTEGER PRIMARY KEY AUTOINCREMENT, ikey TEXT UNIQUE, target TEXT NOT NULL,"
    " unit TEXT NOT NULL DEFAULT '', state TEXT NOT NULL, reason TEXT NOT NULL DEFAULT '',"
    " content BLOB NOT NULL, content_sum TEXT NOT NULL, picture BLOB,"
    " picture_sum TEXT NOT NULL DEFAULT '', policy TEXT NOT NULL, card TEXT NOT NULL DEFAULT '{}',"
    " created INTEGER NOT NULL, started INTEGER NOT NULL DEFAULT 0,"
    " finished INTEGER NOT NULL DEFAULT 0, hold TEXT NOT NULL DEFAULT '',"
    " images_dropped INTEGER NOT NULL DEFAULT 0);"
    "CREATE INDEX IF NOT EXISTS jobs_state ON jobs(state, id);"
    "CREATE INDEX IF NOT EXISTS jobs_finished ON jobs(state, finished);"
    "CREATE TABLE IF NOT EXISTS steps("
    " job INTEGER NOT NULL REFERENCES jobs(id) ON DELETE CASCADE, step TEXT NOT NULL,"
    " detail TEXT NOT NULL, ms INTEGER NOT NULL, at INTEGER NOT NULL);"
    "CREATE INDEX IF NOT EXISTS steps_job ON steps(job);";

// Columns a store from before them gets added, with what they read as in its old jobs:
// held jobs undecided (the operator's call, as they were), images all kept.
const struct {
    // open probes for this column with a SELECT and runs add only when that statement fails to
    // prepare.
    const char* name;
    const char* add;
} kLaterColumns[] = {
    {"hold", "ALTER TABLE jobs ADD COLUMN hold TEXT NOT NULL DEFAULT ''"},
    {"images_dropped", "ALTER TABLE jobs ADD COLUMN images_dropped INTEGER NOT NULL DEFAULT 0"},
};

// The ended jobs whose images retention has yet to drop, oldest first: the sweep walks
// these alone, however many dropped ones the store keeps.
const std::string kImagesKeptIndex =
    std::string("CREATE INDEX IF NOT EXISTS jobs_images_kept ON jobs(finished) WHERE images_dropped = 0 AND ") +
    kEndedStates;

// Columns read back for a job, in the order row_to_job takes them; the content and
// picture come last and only when asked for.
const char kColumns[] =
    "id, ifnull(ikey,''), target, unit, state, reason, content_sum, picture_sum, policy, card,"
    " created, started, finished, hold, images_dropped";
// Appended after kColumns, so content and picture read as columns 15 and 16, cContent and
// cPicture.
const char kContentColumns[] = ", content, picture";
// Indexes into kColumns followed by kContentColumns; a column added to one must be added here at
// the same place, or every later field is read from its neighbour.
enum Col {
    cId,
    cKey,
    cTarget,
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
    cPicture
};

// Each connection's page cache, in KiB (negative: a size, not a page count). A small
// store fits in it whole; a store of a hundred thousand kept jobs fills it and no more,
// so the station's memory does not follow the number of jobs kept. The file's pages
// stay in the kernel's cache either way.
const char kCacheSize[] = "PRAGMA cache_size = -512";

// One prepared statement, finalised however the call ends.
class Stmt {
public:
    // A failed prepare leaves s_ null: ok() is then false and step() returns SQLITE_ERROR, so
    // run() reports the failure where the statement is used.
    Stmt(sqlite3* db, const std::string& sql) { sqlite3_prepare_v2(db, sql.c_str(), -1, &s_, nullptr); }
    ~Stmt() { sqlite3_finalize(s_); }
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;
    bool ok() const { return s_ != nullptr; }
    Stmt& text(int i, const std::string& v) {
        // SQLITE_TRANSIENT has SQLite copy the bytes, so a temporary such as a state_name result
        // may be bound and destroyed before step.
        sqlite3_bind_text(s_, i, v.c_str(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Stmt& num(int i, int64_t v) {
        sqlite3_bind_int64(s_, i, v);
        return *this;
    }
    Stmt& blob(int i, const void* p, size_t n) {
        // No pointer binds SQL NULL, which is how a job without a picture is stored.
        if (p)
            sqlite3_bind_blob(s_, i, p, static_cast<int>(n), SQLITE_TRANSIENT);
        else
            sqlite3_bind_null(s_, i);
        return *this;
    }
    int step() { return s_ ? sqlite3_step(s_) : SQLITE_ERROR; }
    bool run() { return step() == SQLITE_DONE; }
    sqlite3_stmt* get() const { return s_; }
    std::string col_text(int i) const {
        const auto* p = sqlite3_column_text(s_, i);
        // A NULL column reads as the empty string.
        return p ? reinterpret_cast<const char*>(p) : "";
    }
    int64_t col_num(int i) const { return sqlite3_column_int64(s_, i); }

private:
    sqlite3_stmt* s_ = nullptr;
};

// A transaction that rolls back unless committed.
class Txn {
public:
    explicit Txn(sqlite3* db) : db_(db) {
        // IMMEDIATE takes the write lock at once, waiting out the busy timeout, so a read followed
        // by a write, as in apply, sees no other writer in between; when BEGIN fails ok_ stays
        // false and the destructor rolls nothing back.
        ok_ = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    ~Txn() {
        if (ok_ && !done_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    bool ok() const { return ok_; }
    bool commit() {
        // Only a committed transaction sets done_; a failed COMMIT is left to the destructor's
        // ROLLBACK.
        done_ = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
        return done_;
    }

private:
    sqlite3* db_;
    bool ok_ = false, done_ = false;
};

std::string blob_of(const Stmt& s, int i) {
    const void* p = sqlite3_column_blob(s.get(), i);
    // SQLite gives no pointer for a NULL or zero-length blob, so a missing picture and content
    // emptied by drop_images both read as an empty string.
    return p ? std::string(static_cast<const char*>(p), sqlite3_column_bytes(s.get(), i)) : std::string();
}

}  // namespace

SqliteJobStore::~SqliteJobStore() { close_connections(); }

void SqliteJobStore::close_connections() {
    // Both handles are nulled, so a later call, from a second open and then the destructor, closes
    // nothing twice.
    if (rd_) sqlite3_close(rd_);
    if (db_) sqlite3_close(db_);
    rd_ = db_ = nullptr;
}

bool SqliteJobStore::exec(const char* sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

// The order is: folder, old connections closed, writer opened and set up, schema, missing columns,
// the images index, then the reader. Any failure returns false with why naming the store path.
bool SqliteJobStore::open(const std::string& dir, std::string* why) {
    std::lock_guard<std::mutex> lock(mu_);
    if (mkdir(dir.c_str(), 0750) != 0 && errno != EEXIST) {
        *why = "state folder " + dir + ": " + std::strerror(errno);
        return false;
    }
    // Opened again (another folder, or the same after a fault): the connections of the
    // first open would otherwise stay open and leak with their caches.
    close_connections();
    const std::string path = dir + "/" + kStoreFile;
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
        *why = "job store " + path + ": " + (db_ ? sqlite3_errmsg(db_) : "cannot open");
        return false;
    }
    constexpr int kBusyWaitMs = 5000;
    sqlite3_busy_timeout(db_, kBusyWaitMs);
    // WAL lets the reader run beside writes; synchronous=FULL syncs each commit; foreign_keys is
    // set per connection and must be on here for a job's delete to take its steps.
    if (!exec("PRAGMA journal_mode=WAL") || !exec("PRAGMA synchronous=FULL") || !exec(kCacheSize) ||
        !exec("PRAGMA foreign_keys=ON") || !exec(kSchema)) {
        *why = "job store " + path + ": " + sqlite3_errmsg(db_);
        return false;
    }
    for (const auto& col : kLaterColumns) {
        // A column the table lacks makes the probe fail to prepare, and only then is it added; a
        // present column skips the ALTER, so opening an up-to-date file changes nothing.
        if (!Stmt(db_, std::string("SELECT ") + col.name + " FROM jobs LIMIT 0").ok() && !exec(col.add)) {
            *why = "job store " + path + ": " + sqlite3_errmsg(db_);
            return false;
        }
    }
    // Built after the columns are added, since the index's condition names images_dropped.
    if (!exec(kImagesKeptIndex.c_str())) {
        *why = "job store " + path + ": " + sqlite3_errmsg(db_);
        return false;
    }
    // Readers have a connection of their own: in WAL mode they never wait for a write
    // and its sync, so the API stays quick while the units' steps are committed.
    if (sqlite3_open_v2(path.c_str(), &rd_, SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX, nullptr) != SQLITE_OK) {
        *why = "job store " + path + ": " + (rd_ ? sqlite3_errmsg(rd_) : "cannot open for reading");
        return false;
    }
    sqlite3_busy_timeout(rd_, kBusyWaitMs);
    if (sqlite3_exec(rd_, kCacheSize, nullptr, nullptr, nullptr) != SQLITE_OK) {
        *why = "job store " + path + ": " + sqlite3_errmsg(rd_);
        return false;
    }
    return true;
}

// Runs in one write transaction. A job whose non-empty key already exists is not added again; only
// its id is filled in. Otherwise the job is sealed, stamped Pending with the current time and
// inserted, and its sums, state, created time and id are written into the caller's job.
bool SqliteJobStore::add(Job* job, bool* created, std::string* why) {
    std::lock_guard<std::mutex> lock(mu_);
    Txn txn(db_);
    if (!job->key.empty()) {
        Stmt s(db_, "SELECT id FROM jobs WHERE ikey = ?");
        s.text(1, job->key);
        if (s.step() == SQLITE_ROW) {
            const int64_t id = s.col_num(0);
            *created = false;
            job->id = id;
            // The transaction is left uncommitted; the Txn's destructor rolls it back, having
            // written nothing.
            return true;  // the caller reads the existing job back
        }
    }
    seal_content(job);
    const auto& dump = job->content.dump;
    const auto& pic = job->content.picture;
    job->created_ms = now_ms();
    job->state = JobState::Pending;
    // nullif turns an empty key into NULL, so it takes no part in the UNIQUE check.
    Stmt ins(db_,
             "INSERT INTO jobs(ikey, target, state, content, content_sum, picture, picture_sum, policy, created)"
             " VALUES(nullif(?, ''), ?, ?, ?, ?, ?, ?, ?, ?)");
    ins.text(1, job->key).text(2, job->target).text(3, state_name(JobState::Pending));
    ins.blob(4, dump.data(), dump.size()).text(5, job->content_sum);
    ins.blob(6, pic ? pic->data() : nullptr, pic ? pic->size() : 0).text(7, job->picture_sum);
    ins.text(8, policy_to_json(job->content.policy).dump()).num(9, job->created_ms);
    if (!ins.run() || !txn.commit()) {
        *why = sqlite3_errmsg(db_);
        return false;
    }
    // Read while mu_ is still held, so no other insert on db_ can change the last rowid first.
    job->id = sqlite3_last_insert_rowid(db_);
    *created = true;
    return true;
}

// stmt must point to a Stmt stepped onto a row of kColumns, followed by the content columns when
// content is true. Policy and card JSON are parsed without exceptions: unreadable JSON is handed
// on as a discarded value, and policy errors are ignored.
Job SqliteJobStore::row_to_job(void* stmt, bool content, std::string* why) {
    const Stmt& s = *static_cast<const Stmt*>(stmt);
    Job j;
    j.id = s.col_num(cId);
    j.key = s.col_text(cKey);
    j.target = s.col_text(cTarget);
    j.unit = s.col_text(cUnit);
    state_from_name(s.col_text(cState), &j.state);
    j.reason = s.col_text(cReason);
    j.content_sum = s.col_text(cContentSum);
    j.picture_sum = s.col_text(cPictureSum);
    std::string ignored;
    policy_from_json(nlohmann::json::parse(s.col_text(cPolicy), nullptr, false), &j.content.policy, &ignored);
    j.card = card_from_json(nlohmann::json::parse(s.col_text(cCard), nullptr, false));
    j.created_ms = s.col_num(cCreated);
    j.started_ms = s.col_num(cStarted);
    j.finished_ms = s.col_num(cFinished);
    j.hold = hold_cause_from_name(s.col_text(cHold));
    j.images_dropped_ms = s.col_num(cImagesDropped);
    // A job whose images were dropped has no content to check, so its sums are never compared
    // against the emptied columns.
    if (!content || j.images_dropped_ms != 0) return j;
    // On a mismatch why gets the reason and the job's content stays as constructed; callers treat
    // a non-empty why as damage.
    unseal_content(blob_of(s, cContent), blob_of(s, cPicture), &j, why);
    return j;
}

// Steps come back in insertion (rowid) order. db is the connection whose mutex the caller holds:
// rd_ for reads, db_ inside write calls.
void SqliteJobStore::load_steps(sqlite3* db, Job* job) {
    Stmt s(db, "SELECT step, detail, ms, at FROM steps WHERE job = ? ORDER BY rowid");
    s.num(1, job->id);
    while (s.step() == SQLITE_ROW) {
        StepRecord r;
        step_from_name(s.col_text(0), &r.step);
        r.detail = s.col_text(1);
        r.ms = s.col_num(2);
        r.at_ms = s.col_num(3);
        job->steps.push_back(r);
    }
}

// Returns nullopt both when no job has the id and when its content fails its sums; only the latter
// fills why, and only when why is given.
std::optional<Job> SqliteJobStore::get(int64_t id, bool content, std::string* why) {
    std::lock_guard<std::mutex> lock(rmu_);
    Stmt s(rd_, std::string("SELECT ") + kColumns + (content ? kContentColumns : "") + " FROM jobs WHERE id = ?");
    s.num(1, id);
    if (s.step() != SQLITE_ROW) return std::nullopt;
    std::string bad;
    Job j = row_to_job(&s, content, &bad);
    if (!bad.empty()) {
        if (why) *why = bad;
        return std::nullopt;
    }
    load_steps(rd_, &j);
    return j;
}

// The caller holds rmu_. where is spliced in as SQL; its ? marks take args as text in order, and
// the limit is bound last, -1 meaning no limit. Content is never read here, and each job's steps
// are loaded with one query per job once all rows are read.
std::vector<Job> SqliteJobStore::query(const std::string& where, const std::vector<std::string>& args, int limit) {
    std::vector<Job> out;
    Stmt s(rd_, std::string("SELECT ") + kColumns + " FROM jobs WHERE " + where + " ORDER BY id DESC LIMIT ?");
    int i = 1;
    for (const auto& a : args) s.text(i++, a);
    s.num(i, limit);
    std::string ignored;
    while (s.step() == SQLITE_ROW) out.push_back(row_to_job(&s, false, &ignored));
    for (auto& j : out) load_steps(rd_, &j);
    return out;
}

std::vector<Job> SqliteJobStore::list(const JobFilter& f) {
    std::lock_guard<std::mutex> lock(rmu_);
    // Starting from the always-true 1 lets each filter be appended with AND.
    std::string where = "1";
    std::vector<std::string> args;
    if (f.state) {
        where += " AND state = ?";
        args.push_back(state_name(*f.state));
    }
    // A unit matches jobs that ran on it or were aimed at it, so its name is bound twice.
    if (!f.unit.empty()) {
        where += " AND (unit = ? OR target = ?)";
        args.push_back(f.unit);
        args.push_back(f.unit);
    }
    if (f.before_id > 0) {
        where += " AND id < ?";
        // Bound as text, but the id column's integer affinity makes SQLite compare it as a number.
        // With before_id 120 and limit 50, the page holds the newest 50 jobs below id 120.
        args.push_back(std::to_string(f.before_id));
    }
    return query(where, args, f.limit);
}

std::vector<Job> SqliteJobStore::in_state(JobState st) {
    std::lock_guard<std::mutex> lock(rmu_);
    constexpr int kAll = -1;  // SQLite: no limit
    auto v = query("state = ?", {state_name(st)}, kAll);
    // query returns newest first; reversed, callers get the jobs oldest first.
    std::reverse(v.begin(), v.end());
    return v;
}

// Open states are counted over the whole store, ended ones only when finished at or after
// since_ms. A state with no jobs yields no row and stays as JobCounts starts it; names
// state_from_name rejects are skipped.
JobCounts SqliteJobStore::count(int64_t since_ms) {
    std::lock_guard<std::mutex> lock(rmu_);
    // Both counts walk an index over the states asked for, never the whole table.
    Stmt s(rd_,
           "SELECT state, count(*) FROM jobs WHERE state IN ('pending', 'held', 'processing') GROUP BY state"
           " UNION ALL SELECT state, count(*) FROM jobs WHERE state IN ('completed', 'failed') AND finished >= ?"
           " GROUP BY state");
    s.num(1, since_ms);
    JobCounts c;
    while (s.step() == SQLITE_ROW) {
        JobState st;
        if (state_from_name(s.col_text(0), &st)) c.set(st, s.col_num(1));
    }
    return c;
}

bool SqliteJobStore::census(StoreCensus* c) {
    std::lock_guard<std::mutex> lock(rmu_);
    if (!rd_) return false;
    *c = StoreCensus{};
    Stmt s(rd_, "SELECT state, COUNT(*) FROM jobs GROUP BY state");
    int rc;
    while ((rc = s.step()) == SQLITE_ROW) {
        JobState st;
        if (state_from_name(s.col_text(0), &st)) c->jobs[static_cast<int>(st)] = s.col_num(1);
    }
    // Any rc but SQLITE_DONE means the walk stopped on an error, so partial counts are not
    // reported as a success.
    if (rc != SQLITE_DONE) return false;
    // The pages the file holds, free ones included: what it takes on disk.
    Stmt pages(rd_, "SELECT page_count * page_size FROM pragma_page_count(), pragma_page_size()");
    if (pages.step() != SQLITE_ROW) return false;
    // For example, 1000 pages of 4096 bytes give 4096000.
    c->bytes = pages.col_num(0);
    return true;
}

// One station owns this file: what it left part-done is all there is.
std::optional<std::vector<Job>> SqliteJobStore::take_back_unfinished() {
    // Processing jobs come first, then those held because their unit was lost, each group oldest
    // first; jobs an operator held stay where they are. This store always returns a list, never
    // nullopt.
    std::vector<Job> out = in_state(JobState::Processing);
    for (Job& j : in_state(JobState::Held))
        if (j.hold == HoldCause::UnitLost) out.push_back(std::move(j));
    return out;
}

// Each pass takes the oldest pending job this unit may run, in one write transaction. If its
// stored content fails its sums, the job is marked Failed with that reason and a finish time,
// committed, and the loop looks again; being no longer pending, it is not picked twice. Otherwise
// it becomes Processing on this unit, with a fresh start time and a cleared reason and finish
// time.
std::optional<Job> SqliteJobStore::claim_next(const std::string& unit) {
    std::lock_guard<std::mutex> lock(mu_);
    for (;;) {
        Txn txn(db_);
        if (!txn.ok()) return std::nullopt;
        // A job with steps done has its card in the unit it ran on (released after that
        // unit was lost, say): only that unit may take it, or a second card would get it.
        Stmt s(db_, std::string("SELECT ") + kColumns + kContentColumns +
                        " FROM jobs WHERE state = 'pending' AND (target = '' OR target = ?)"
                        " AND (unit = ? OR NOT EXISTS (SELECT 1 FROM steps WHERE steps.job = jobs.id))"
                        " ORDER BY id LIMIT 1");
        s.text(1, unit).text(2, unit);
        // With no eligible job the transaction rolls back, having written nothing.
        if (s.step() != SQLITE_ROW) return std::nullopt;
        std::string bad;
        Job j = row_to_job(&s, true, &bad);
        Stmt up(db_, "UPDATE jobs SET state = ?, unit = ?, reason = ?, started = ?, finished = ? WHERE id = ?");
        const int64_t now = now_ms();
        up.text(1, state_name(bad.empty() ? JobState::Processing : JobState::Failed)).text(2, unit).text(3, bad);
        up.num(4, now).num(5, bad.empty() ? 0 : now).num(6, j.id);
        if (!up.run() || !txn.commit()) return std::nullopt;
        if (!bad.empty()) continue;
        j.state = JobState::Processing;
        j.unit = unit;
        j.started_ms = now;
        // Loaded on db_, since rmu_ is not held here.
        load_steps(db_, &j);
        return j;
    }
}

// The step and the card's serial go in one transaction, so neither is kept without the other; a
// serial of 0 leaves the card as it was. json_set writes the serial into the card's JSON under the
// key serial.
bool SqliteJobStore::record_step(int64_t id, const StepRecord& r, uint32_t card_serial) {
    std::lock_guard<std::mutex> lock(mu_);
    Txn txn(db_);
    if (!txn.ok()) return false;
    Stmt s(db_, "INSERT INTO steps(job, step, detail, ms, at) VALUES(?, ?, ?, ?, ?)");
    s.num(1, id).text(2, step_name(r.step)).text(3, r.detail).num(4, r.ms).num(5, r.at_ms);
    if (!s.run()) return false;
    if (card_serial != 0) {
        Stmt c(db_, "UPDATE jobs SET card = json_set(card, '$.serial', ?) WHERE id = ?");
        c.num(1, card_serial).num(2, id);
        if (!c.run()) return false;
    }
    return txn.commit();
}

bool SqliteJobStore::finish(int64_t id, JobState end, const std::string& reason, const CardFacts& card,
                            HoldCause hold) {
    std::lock_guard<std::mutex> lock(mu_);
    // One UPDATE in autocommit, so no Txn is needed; the finish time is now, and the card is
    // stored as JSON.
    Stmt s(db_, "UPDATE jobs SET state = ?, reason = ?, card = ?, finished = ?, hold = ? WHERE id = ?");
    s.text(1, state_name(end)).text(2, reason).text(3, card_to_json(card).dump()).num(4, now_ms());
    s.text(5, hold_cause_name(hold)).num(6, id);
    return s.run();
}

bool SqliteJobStore::set_state(int64_t id, JobState st, const std::string& reason, HoldCause hold) {
    std::lock_guard<std::mutex> lock(mu_);
    // Changes state, reason and hold only; the timestamps stay as they were.
    Stmt s(db_, "UPDATE jobs SET state = ?, reason = ?, hold = ? WHERE id = ?");
    s.text(1, state_name(st)).text(2, reason).text(3, hold_cause_name(hold)).num(4, id);
    return s.run();
}

// Succeeds only when exactly one row changed, that is, when the job is still held for a lost unit
// and bound to this unit; otherwise nothing is written. The start time is renewed and the reason
// cleared, while the hold column keeps its value.
bool SqliteJobStore::take_held(int64_t id, const std::string& unit) {
    std::lock_guard<std::mutex> lock(mu_);
    Stmt s(db_,
           "UPDATE jobs SET state = 'processing', reason = '', started = ? WHERE id = ? AND unit = ?"
           " AND state = 'held' AND hold = ?");
    s.num(1, now_ms()).num(2, id).text(3, unit).text(4, hold_cause_name(HoldCause::UnitLost));
    return s.run() && sqlite3_changes(db_) == 1;
}

// start_over_locked needs mu_ held and a transaction open, so the step deletion and the reset
// commit together.
bool SqliteJobStore::start_over(int64_t id, const std::string& reason) {
    std::lock_guard<std::mutex> lock(mu_);
    Txn txn(db_);
    return txn.ok() && start_over_locked(id, reason) && txn.commit();
}

// With its steps gone and its unit emptied, claim_next lets any unit whose target fits take the
// job, with a new card.
bool SqliteJobStore::start_over_locked(int64_t id, const std::string& reason) {
    Stmt d(db_, "DELETE FROM steps WHERE job = ?");
    d.num(1, id);
    Stmt u(db_, "UPDATE jobs SET state = 'pending', reason = ?, unit = '', card = '{}', started = 0 WHERE id = ?");
    u.text(1, reason).num(2, id);
    return d.run() && u.run();
}

int64_t SqliteJobStore::batch_write(const std::string& sql, std::initializer_list<int64_t> args) {
    std::lock_guard<std::mutex> lock(mu_);
    Stmt s(db_, sql);
    int i = 1;
    for (int64_t v : args) s.num(i++, v);
    // A failed prepare shows up here too, since step then returns SQLITE_ERROR.
    return s.run() ? sqlite3_changes(db_) : -1;
}

// Deletes at most batch ended jobs finished before the cutoff and returns how many went.
int64_t SqliteJobStore::remove_ended(int64_t ended_before_ms, int batch) {
    // The steps go with their job (the foreign key cascades).
    return batch_write(std::string("DELETE FROM jobs WHERE id IN (SELECT id FROM jobs WHERE ") + kEndedStates +
                           " AND finished < ? LIMIT ?)",
                       {ended_before_ms, batch});
}

// Named, since without statistics the planner takes the index by state and end, which
// walks every job whose images are already gone.
int64_t SqliteJobStore::drop_images(int64_t ended_before_ms, int64_t now, int batch) {
    // content is a NOT NULL column, so it becomes an empty blob rather than NULL. images_dropped
    // holds the time of the drop, which row_to_job reads as images_dropped_ms before it skips the
    // content. The subquery repeats the partial index's condition so the named index can be used.
    // Numbers bind in order: now, cutoff, batch.
    return batch_write(std::string("UPDATE jobs SET content = x'', picture = NULL, images_dropped = ? WHERE id IN"
                                   " (SELECT id FROM jobs INDEXED BY jobs_images_kept WHERE images_dropped = 0 AND ") +
                           kEndedStates + " AND finished < ? LIMIT ?)",
                       {now, ended_before_ms, batch});
}

// State and hold are read inside the write transaction, so they cannot change before the action is
// written, and any early return rolls it back. action_verdict decides whether the store may act,
// and a held job is also checked by held_refusal against its steps. The job is then deleted, reset
// for a new card, or moved to action_target's state.
ActionResult SqliteJobStore::apply(int64_t id, JobAction a, const std::string& reason) {
    std::lock_guard<std::mutex> lock(mu_);
    Txn txn(db_);
    Stmt s(db_, "SELECT state, hold FROM jobs WHERE id = ?");
    s.num(1, id);
    if (s.step() != SQLITE_ROW) return ActionResult::NotFound;
    Job j;
    j.id = id;
    state_from_name(s.col_text(0), &j.state);
    j.hold = hold_cause_from_name(s.col_text(1));
    const JobState st = j.state;
    switch (action_verdict(a, st)) {
    case ActionVerdict::NotAllowed: return ActionResult::NotAllowed;
    case ActionVerdict::AskWorker: return ActionResult::AskWorker;
    case ActionVerdict::Apply: break;
    }
    if (st == JobState::Held) {
        load_steps(db_, &j);
        if (held_refusal(a, j)) return ActionResult::NotAllowed;
    }
    if (a == JobAction::Delete) {
        // Its steps go with it through the cascade.
        Stmt d(db_, "DELETE FROM jobs WHERE id = ?");
        d.num(1, id);
        if (!d.run()) return ActionResult::NotAllowed;
    } else if (a == JobAction::NewCard) {
        if (!start_over_locked(id, reason)) return ActionResult::NotAllowed;
    } else {
        Stmt u(db_, "UPDATE jobs SET state = ?, reason = ?, finished = ?, hold = ? WHERE id = ?");
        const JobState to = action_target(a);
        // Only an end state gets a finish time; any other target clears it to 0.
        const bool ends = to == JobState::Canceled || to == JobState::Failed;
        u.text(1, state_name(to)).text(2, reason).num(3, ends ? now_ms() : 0);
        // Only the Hold action marks the hold as the operator's; every other action records
        // Undecided.
        u.text(4, hold_cause_name(a == JobAction::Hold ? HoldCause::Operator : HoldCause::Undecided)).num(5, id);
        if (!u.run()) return ActionResult::NotAllowed;
    }
    return txn.commit() ? ActionResult::Done : ActionResult::NotAllowed;
}

}  // namespace vornstation
