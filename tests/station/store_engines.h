// The store's two engines as the tests see them: each opens a fresh store of its own,
// opens it again as a restarted station would, and can damage a job's stored content
// behind the store's back. The database engine runs on the test program's throwaway
// cluster, with a new database for every store.
#ifndef VORN_STATION_TESTS_STORE_ENGINES_H
#define VORN_STATION_TESTS_STORE_ENGINES_H

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>

#include "contract/card_layout.h"
#include "station/store/pg_job_store.h"
#include "station/store/sqlite_job_store.h"
#include "tests/support/pg_cluster.h"
#include "tests/support/test_support.h"

namespace vornstation_test {

class StoreEngine {
public:
    virtual ~StoreEngine() = default;
    // Prepares an empty place for a store; false with the reason.
    virtual bool prepare(std::string* why) = 0;
    // A store on that place (a second one is a reopen, or a second station).
    virtual std::unique_ptr<vornstation::JobStore> open(std::string* why) = 0;
    // Overwrites the job's stored card content with zeros, keeping its sum.
    virtual bool damage_content(int64_t id) = 0;
    // Opens `store`, one this engine made, again on a fresh place of its own.
    virtual bool open_elsewhere(vornstation::JobStore& store, std::string* why) = 0;
    // Takes the closed store back to before held jobs kept their cause.
    virtual bool forget_hold_causes() = 0;
    // Runs one statement on the store's database behind the store's back.
    virtual bool sql(const std::string& statement) = 0;
    // Dates the job's end back (or forth) to `ms`, as if it had ended then.
    bool end_at(int64_t id, int64_t ms) {
        return sql("UPDATE jobs SET finished = " + std::to_string(ms) + " WHERE id = " + std::to_string(id));
    }
};

class SqliteEngine : public StoreEngine {
public:
    bool prepare(std::string* why) override {
        dir_ = vorntest::make_temp_dir("store");
        if (dir_.empty()) *why = "no temporary folder";
        return !dir_.empty();
    }
    std::unique_ptr<vornstation::JobStore> open(std::string* why) override {
        auto s = std::make_unique<vornstation::SqliteJobStore>();
        if (!s->open(dir_, why)) return nullptr;
        return s;
    }
    bool open_elsewhere(vornstation::JobStore& store, std::string* why) override {
        return static_cast<vornstation::SqliteJobStore&>(store).open(vorntest::make_temp_dir("store-again"), why);
    }
    bool damage_content(int64_t id) override {
        return sql("UPDATE jobs SET content = zeroblob(" + std::to_string(cardlay::kCardBytes) +
                   ") WHERE id = " + std::to_string(id));
    }
    bool forget_hold_causes() override { return sql("ALTER TABLE jobs DROP COLUMN hold"); }
    bool sql(const std::string& statement) override {
        sqlite3* db = nullptr;
        bool ok = sqlite3_open((dir_ + "/" + vornstation::kStoreFile).c_str(), &db) == SQLITE_OK;
        ok = ok && sqlite3_exec(db, statement.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
        sqlite3_close(db);
        return ok;
    }

private:
    std::string dir_;
};

class PgEngine : public StoreEngine {
public:
    explicit PgEngine(std::string station = "desk-1") : station_(std::move(station)) {}
    bool prepare(std::string* why) override {
        static std::atomic<int> n{0};
        cluster_ = vorntest::shared_pg_cluster(why);
        if (!cluster_) return false;
        db_ = "store_" + std::to_string(getpid()) + "_" + std::to_string(n++);
        return cluster_->create_database(db_, why);
    }
    std::unique_ptr<vornstation::JobStore> open(std::string* why) override { return open_as(station_, why); }
    std::unique_ptr<vornstation::PgJobStore> open_as(const std::string& station, std::string* why) {
        auto s = std::make_unique<vornstation::PgJobStore>(station);
        if (!s->open(conninfo(), "", why)) return nullptr;
        return s;
    }
    bool open_elsewhere(vornstation::JobStore& store, std::string* why) override {
        const std::string other = db_ + "_again";
        return cluster_->create_database(other, why) &&
               static_cast<vornstation::PgJobStore&>(store).open(cluster_->conninfo(other), "", why);
    }
    bool damage_content(int64_t id) override {
        return sql("UPDATE jobs SET content = decode(repeat('00', " + std::to_string(cardlay::kCardBytes) +
                   "), 'hex') WHERE id = " + std::to_string(id));
    }
    // The database as it stood at version 2, whose jobs had no hold column (nor a mark of
    // dropped images).
    bool forget_hold_causes() override {
        return sql(
            "DROP INDEX jobs_finished; ALTER TABLE jobs DROP COLUMN images_dropped;"
            " ALTER TABLE jobs DROP COLUMN hold; ALTER TABLE stations DROP COLUMN unit_state;"
            " UPDATE schema_version SET version = 2");
    }
    bool sql(const std::string& statement) override { return sql(statement, nullptr); }
    // As an operator at its console would; `first` gets the first value of its answer.
    bool sql(const std::string& statement, std::string* first) {
        PGconn* c = PQconnectdb(conninfo().c_str());
        PGresult* r = PQexec(c, statement.c_str());
        const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
        if (ok && first) *first = PQntuples(r) > 0 ? PQgetvalue(r, 0, 0) : "";
        PQclear(r);
        PQfinish(c);
        return ok;
    }
    std::string conninfo() const { return cluster_->conninfo(db_); }
    vorntest::PgCluster* cluster() const { return cluster_; }

private:
    std::string station_, db_;
    vorntest::PgCluster* cluster_ = nullptr;
};

// Adds the job as a submission would; its id.
inline int64_t add_job(vornstation::JobStore& s, vornstation::Job j) {
    bool created = false;
    std::string why;
    EXPECT_TRUE(s.add(&j, &created, &why)) << why;
    return j.id;
}

inline std::unique_ptr<StoreEngine> make_engine(const std::string& name) {
    if (name == "postgresql") return std::make_unique<PgEngine>();
    return std::make_unique<SqliteEngine>();
}

}  // namespace vornstation_test

#endif
