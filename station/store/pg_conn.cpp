#include "station/store/pg_conn.h"

#include <libpq-fe.h>

#include <cstring>

namespace vornstation {

namespace {

constexpr char kUniqueViolation[] = "23505";
constexpr int kConnectTimeoutSeconds = 5;

}  // namespace

PgParams& PgParams::text(const std::string& v) {
    store_.push_back(v);
    is_null_.push_back(false);
    lengths_.push_back(0);
    formats_.push_back(0);
    return *this;
}

PgParams& PgParams::bytes(const void* p, size_t n) {
    store_.push_back(p ? std::string(static_cast<const char*>(p), n) : std::string());
    is_null_.push_back(p == nullptr);
    lengths_.push_back(static_cast<int>(n));
    formats_.push_back(1);
    return *this;
}

const char* const* PgParams::values() const {
    values_.clear();
    for (size_t i = 0; i < store_.size(); ++i) values_.push_back(is_null_[i] ? nullptr : store_[i].data());
    return values_.data();
}

PgResult::~PgResult() { PQclear(r_); }

PgResult& PgResult::operator=(PgResult&& o) noexcept {
    if (this != &o) {
        PQclear(r_);
        r_ = o.r_;
        o.r_ = nullptr;
    }
    return *this;
}

bool PgResult::ok() const {
    const auto s = r_ ? PQresultStatus(r_) : PGRES_FATAL_ERROR;
    return s == PGRES_COMMAND_OK || s == PGRES_TUPLES_OK;
}
int PgResult::rows() const { return r_ ? PQntuples(r_) : 0; }
int64_t PgResult::affected() const { return r_ ? std::strtoll(PQcmdTuples(r_), nullptr, 10) : 0; }
std::string PgResult::text(int row, int col) const { return PQgetvalue(r_, row, col); }
int64_t PgResult::num(int row, int col) const { return std::strtoll(PQgetvalue(r_, row, col), nullptr, 10); }
bool PgResult::is_null(int row, int col) const { return PQgetisnull(r_, row, col) != 0; }

std::string PgResult::bytes(int row, int col) const {
    if (is_null(row, col)) return {};
    size_t n = 0;
    unsigned char* p = PQunescapeBytea(reinterpret_cast<const unsigned char*>(PQgetvalue(r_, row, col)), &n);
    std::string out = p ? std::string(reinterpret_cast<char*>(p), n) : std::string();
    PQfreemem(p);
    return out;
}

std::string PgResult::error() const { return r_ ? PQresultErrorMessage(r_) : "no result from the server"; }

bool PgResult::unique_violation() const {
    const char* code = r_ ? PQresultErrorField(r_, PG_DIAG_SQLSTATE) : nullptr;
    return code && std::strcmp(code, kUniqueViolation) == 0;
}

PgConn::~PgConn() { PQfinish(c_); }

bool PgConn::open(const std::string& conninfo, const std::string& password, std::string* why) {
    conninfo_ = conninfo;
    password_ = password;
    const std::string timeout = std::to_string(kConnectTimeoutSeconds);
    // expand_dbname: the first dbname is the whole string, URI or key=value, and the
    // entries after it add to it.
    const char* keys[] = {"dbname", "password", "connect_timeout", "application_name", nullptr};
    const char* vals[] = {conninfo_.c_str(), password_.empty() ? nullptr : password_.c_str(), timeout.c_str(),
                          "vornstation", nullptr};
    PQfinish(c_);
    c_ = PQconnectdbParams(keys, vals, 1);
    if (PQstatus(c_) != CONNECTION_OK) {
        *why = error();
        return false;
    }
    return true;
}

bool PgConn::connected() const { return c_ && PQstatus(c_) == CONNECTION_OK; }

bool PgConn::ensure() {
    if (!c_) return false;
    // A server that went away (restarted, failed over) has closed the socket: reading
    // what is pending shows it before a statement is sent into a dead connection, so a
    // statement is never left half-known.
    // The server's farewell and the end of the stream may come in two reads.
    constexpr int kReads = 2;
    for (int i = 0; i < kReads && PQstatus(c_) == CONNECTION_OK; ++i) PQconsumeInput(c_);
    if (PQstatus(c_) == CONNECTION_OK) return true;
    PQreset(c_);
    return PQstatus(c_) == CONNECTION_OK;
}

// Without parameters, so that a script of several statements runs whole.
bool PgConn::exec(const std::string& sql) {
    if (!in_txn_) ensure();
    return PgResult(PQexec(c_, sql.c_str())).ok();
}

bool PgConn::begin() {
    in_txn_ = exec("BEGIN");
    return in_txn_;
}

bool PgConn::commit() {
    PGresult* r = PQexec(c_, "COMMIT");
    const bool committed = PQresultStatus(r) == PGRES_COMMAND_OK && std::strcmp(PQcmdStatus(r), "COMMIT") == 0;
    PQclear(r);
    in_txn_ = false;
    return committed;
}

void PgConn::rollback() {
    exec("ROLLBACK");
    in_txn_ = false;
}

PgResult PgConn::query(const std::string& sql, const PgParams& p) {
    // A lost connection is only taken up again outside a transaction: inside one the
    // work so far is gone, and the caller's transaction must fail whole.
    if (!in_txn_) ensure();
    auto run = [&] {
        return PgResult(PQexecParams(c_, sql.c_str(), static_cast<int>(p.size()), nullptr, p.values(), p.lengths(),
                                     p.formats(), 0));
    };
    PgResult r = run();
    // A read may be asked again on a new connection; a write may not, since whether it
    // was done is not known: the caller keeps it or fails it.
    if (!r.ok() && reads_only_ && !in_txn_ && !connected() && ensure()) r = run();
    if (!r.ok()) failure_ = r.error();
    return r;
}

std::string PgConn::error() const {
    std::string e = c_ ? PQerrorMessage(c_) : "no connection";
    while (!e.empty() && (e.back() == '\n' || e.back() == ' ')) e.pop_back();
    return e;
}

}  // namespace vornstation
