// One connection to the fleet's database, and the small helpers every query of the
// PostgreSQL engine needs: parameters by value, results freed however a call ends, and
// a reconnect when the server went away between two calls.
#ifndef VORN_STATION_PG_CONN_H
#define VORN_STATION_PG_CONN_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct pg_conn;
struct pg_result;

namespace vornstation {

// The values of one query, in order; text or raw bytes (bytea).
class PgParams {
public:
    PgParams& text(const std::string& v);
    PgParams& num(int64_t v) { return text(std::to_string(v)); }
    PgParams& bytes(const void* p, size_t n);  // null when p is null
    size_t size() const { return store_.size(); }
    const char* const* values() const;
    const int* lengths() const { return lengths_.data(); }
    const int* formats() const { return formats_.data(); }

private:
    std::vector<std::string> store_;
    std::vector<bool> is_null_;
    std::vector<int> lengths_, formats_;
    mutable std::vector<const char*> values_;
};

class PgResult {
public:
    explicit PgResult(pg_result* r = nullptr) : r_(r) {}
    ~PgResult();
    PgResult(PgResult&& o) noexcept : r_(o.r_) { o.r_ = nullptr; }
    PgResult& operator=(PgResult&& o) noexcept;
    PgResult(const PgResult&) = delete;
    PgResult& operator=(const PgResult&) = delete;

    bool ok() const;  // the command or query succeeded
    int rows() const;
    int64_t affected() const;  // rows changed by an UPDATE, INSERT or DELETE
    std::string text(int row, int col) const;
    int64_t num(int row, int col) const;
    bool is_null(int row, int col) const;
    std::string bytes(int row, int col) const;  // a bytea column, decoded
    std::string error() const;
    bool unique_violation() const;

private:
    pg_result* r_;
};

class PgConn {
public:
    PgConn() = default;
    ~PgConn();
    PgConn(const PgConn&) = delete;
    PgConn& operator=(const PgConn&) = delete;

    // `conninfo` is a URI or a key=value string without a password; `password` (from a
    // file) is added as a parameter of its own.
    bool open(const std::string& conninfo, const std::string& password, std::string* why);
    // The server was lost: tries once to connect again. False while it is unreachable.
    bool ensure();
    bool connected() const;
    // A connection that only reads asks again once when the server was lost.
    void reads_only() { reads_only_ = true; }
    bool exec(const std::string& sql);
    bool begin();
    // True only when it committed: after an error in the transaction the server answers
    // a COMMIT with a rollback.
    bool commit();
    void rollback();
    PgResult query(const std::string& sql, const PgParams& p = PgParams());
    std::string error() const;
    // Why the last statement that failed did: the connection's own message is gone once
    // a rollback after it succeeded.
    const std::string& last_failure() const { return failure_; }
    pg_conn* raw() const { return c_; }

private:
    std::string conninfo_, password_, failure_;
    pg_conn* c_ = nullptr;
    bool in_txn_ = false;
    bool reads_only_ = false;
};

// A transaction that rolls back unless committed.
class PgTxn {
public:
    explicit PgTxn(PgConn& c) : c_(c) { ok_ = c_.begin(); }
    ~PgTxn() {
        if (ok_ && !done_) c_.rollback();
    }
    bool ok() const { return ok_; }
    bool commit() {
        done_ = c_.commit();
        return done_;
    }

private:
    PgConn& c_;
    bool ok_ = false, done_ = false;
};

}  // namespace vornstation

#endif
