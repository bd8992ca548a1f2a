#include "station/store/pg_schema.h"

namespace vornstation {

namespace {

// Chosen once for this system; every station takes the same lock to migrate.
constexpr int64_t kMigrationLock = 0x766f726e0001;

// Index i holds the step from version i to i + 1. Never edit a step once released: add
// one.
const char* const kMigrations[] = {
    // 1: jobs and their steps. The claim reads only pending jobs in id order; the partial
    // index keeps that read as quick with a million finished jobs as with none.
    "CREATE TABLE jobs("
    " id BIGSERIAL PRIMARY KEY, ikey TEXT UNIQUE, target TEXT NOT NULL,"
    " station TEXT NOT NULL DEFAULT '', unit TEXT NOT NULL DEFAULT '', state TEXT NOT NULL,"
    " reason TEXT NOT NULL DEFAULT '', content BYTEA NOT NULL, content_sum TEXT NOT NULL, picture BYTEA,"
    " picture_sum TEXT NOT NULL DEFAULT '', policy TEXT NOT NULL, card JSONB NOT NULL DEFAULT '{}',"
    " touched BOOLEAN NOT NULL DEFAULT false, created BIGINT NOT NULL, started BIGINT NOT NULL DEFAULT 0,"
    " finished BIGINT NOT NULL DEFAULT 0);"
    "CREATE INDEX jobs_pending ON jobs(id) WHERE state = 'pending';"
    "CREATE INDEX jobs_state ON jobs(state, id);"
    "CREATE TABLE steps("
    " seq BIGSERIAL PRIMARY KEY, job BIGINT NOT NULL REFERENCES jobs(id) ON DELETE CASCADE,"
    " step TEXT NOT NULL, detail TEXT NOT NULL, ms BIGINT NOT NULL, at BIGINT NOT NULL);"
    "CREATE INDEX steps_job ON steps(job, seq);",
    // 2: the stations of the fleet and their heartbeats (the database's clock, so that
    // hosts whose clocks differ agree on who is gone), and the mark of a job held because
    // its station went away with its card.
    "CREATE TABLE stations("
    " name TEXT PRIMARY KEY, host TEXT NOT NULL, pid INTEGER NOT NULL, units TEXT NOT NULL,"
    " started TIMESTAMPTZ NOT NULL, heartbeat TIMESTAMPTZ NOT NULL, lease_ms INTEGER NOT NULL,"
    " gone BOOLEAN NOT NULL DEFAULT false, draining BOOLEAN NOT NULL DEFAULT false);"
    "ALTER TABLE jobs ADD COLUMN gone_hold BOOLEAN NOT NULL DEFAULT false;"
    "CREATE INDEX jobs_station ON jobs(station) WHERE state IN ('processing', 'held');",
    // 3: why a held job waits, which says what takes it up again (empty: undecided, the
    // operator's call); and the ended jobs by state and time, for the day's counts.
    "ALTER TABLE jobs ADD COLUMN hold TEXT NOT NULL DEFAULT '';"
    "CREATE INDEX jobs_finished ON jobs(state, finished);",
    // 4: each station's units as its last heartbeat saw them, for every other station's
    // API and page.
    "ALTER TABLE stations ADD COLUMN unit_state JSONB NOT NULL DEFAULT '[]';",
    // 5: when retention dropped an ended job's card image and picture (0: kept), and the
    // jobs whose images are still kept, so that a sweep never walks the dropped ones.
    "ALTER TABLE jobs ADD COLUMN images_dropped BIGINT NOT NULL DEFAULT 0;"
    "CREATE INDEX jobs_images_kept ON jobs(finished) WHERE images_dropped = 0"
    " AND state IN ('completed', 'failed', 'canceled');",
};
constexpr int kLatest = sizeof kMigrations / sizeof kMigrations[0];

}  // namespace

int schema_version_latest() { return kLatest; }

bool migrate_schema(PgConn& c, std::string* why) {
    PgTxn txn(c);
    auto fail = [&](const std::string& what) {
        *why = "schema: " + what + ": " + c.error();
        return false;
    };
    if (!txn.ok()) return fail("begin");
    // Held to the end of this transaction: a second station waits here, then finds the
    // work done.
    if (!c.query("SELECT pg_advisory_xact_lock($1)", PgParams().num(kMigrationLock)).ok()) return fail("lock");
    // A station's own role may lack the right to create tables: on a database that is up
    // to date it only reads the version.
    PgResult has = c.query("SELECT to_regclass('schema_version') IS NOT NULL");
    if (!has.ok()) return fail("version table");
    if (has.text(0, 0) != "t" && !c.exec("CREATE TABLE schema_version(version INTEGER NOT NULL)"))
        return fail("version table");
    PgResult v = c.query("SELECT coalesce(max(version), 0) FROM schema_version");
    if (!v.ok() || v.rows() != 1) return fail("version");
    const int have = static_cast<int>(v.num(0, 0));
    if (have > kLatest) {
        *why = "schema: the database is at version " + std::to_string(have) + ", newer than this station's " +
               std::to_string(kLatest) + "; upgrade the station";
        return false;
    }
    for (int i = have; i < kLatest; ++i) {
        if (!c.exec(kMigrations[i])) return fail("step to version " + std::to_string(i + 1));
    }
    if (have < kLatest) {
        if (!c.exec("DELETE FROM schema_version") ||
            !c.query("INSERT INTO schema_version VALUES($1)", PgParams().num(kLatest)).ok())
            return fail("version");
    }
    return txn.commit() || fail("commit");
}

}  // namespace vornstation
