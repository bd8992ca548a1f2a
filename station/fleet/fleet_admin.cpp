/*
 * Runs the operator's fleet commands against a connected database. run_fleet_command matches the
 * first word against a table of name, argument count and handler, checks the count, and passes
 * only the remaining words to the handler. Each handler writes its report to `out` and returns
 * true, or sets `why` and returns false. Nothing is kept between calls except what the queries
 * leave in the database.
 */
#include "station/fleet/fleet_admin.h"

#include <cstdlib>

#include "station/fleet/fleet_link.h"
#include "station/store/pg_schema.h"

namespace vornstation {

const char kFleetUsage[] =
    "usage: vornstation --fleet COMMAND [ARGS] --config FILE | --store CONNINFO\n"
    "  schema              make the schema, or bring it to this build's version\n"
    "  stations            each station: host, pid, units, seconds since its heartbeat\n"
    "  drain STATION       the station finishes its cards and takes no more jobs\n"
    "  undrain STATION     it takes jobs again\n"
    "  move JOB TARGET     a job that has not reached a card goes to another target\n"
    "                      (a station, station/unit, or any)\n";

namespace {

bool schema(PgConn& db, const std::vector<std::string>&, std::FILE* out, std::string* why) {
    if (!migrate_schema(db, why)) return false;
    std::fprintf(out, "schema at version %d\n", schema_version_latest());
    return true;
}

bool stations(PgConn& db, const std::vector<std::string>&, std::FILE* out, std::string* why) {
    // The state is chosen in SQL in priority order: gone, then silent, then draining, then up. A
    // station is silent when its last heartbeat is older than its own lease_ms. With a 15000 ms
    // lease and a heartbeat 20 s old, it shows silent even while draining. Column 4 is the
    // heartbeat's age in seconds, rounded to a tenth.
    PgResult r = db.query(
        "SELECT name, host, pid, units, round(extract(epoch FROM now() - heartbeat)::numeric, 1), lease_ms,"
        " CASE WHEN gone THEN 'gone' WHEN heartbeat < now() - lease_ms * interval '1 millisecond' THEN 'silent'"
        " WHEN draining THEN 'draining' ELSE 'up' END FROM stations ORDER BY name");
    if (!r.ok()) {
        *why = r.error();
        return false;
    }
    std::fprintf(out, "%-16s %-16s %8s %-10s %10s %8s  %s\n", "station", "host", "pid", "state", "heartbeat", "lease",
                 "units");
    // Columns print in a different order than they are selected: state (column 6) comes before the
    // heartbeat age (column 4), lease_ms is shown in seconds, and units come last.
    for (int i = 0; i < r.rows(); ++i)
        std::fprintf(out, "%-16s %-16s %8s %-10s %9ss %7.1fs  %s\n", r.text(i, 0).c_str(), r.text(i, 1).c_str(),
                     r.text(i, 2).c_str(), r.text(i, 6).c_str(), r.text(i, 4).c_str(), r.num(i, 5) / 1000.0,
                     r.text(i, 3).c_str());
    return true;
}

bool set_draining(PgConn& db, const std::string& station, bool on, std::FILE* out, std::string* why) {
    // The flag is passed as the text "true" or "false", which PostgreSQL casts to the boolean
    // column.
    PgResult r = db.query("UPDATE stations SET draining = $2 WHERE name = $1",
                          PgParams().text(station).text(on ? "true" : "false"));
    // The query succeeds but affects 0 rows when no station has that name; that case gets its own
    // reason rather than the database's error.
    if (!r.ok() || r.affected() != 1) {
        *why = r.ok() ? "no station " + station + " in this fleet" : r.error();
        return false;
    }
    std::fprintf(out, "station %s %s\n", station.c_str(),
                 on ? "drains: it finishes its cards and takes no more" : "takes jobs again");
    return true;
}

bool drain(PgConn& db, const std::vector<std::string>& a, std::FILE* out, std::string* why) {
    return set_draining(db, a[0], true, out, why);
}
bool undrain(PgConn& db, const std::vector<std::string>& a, std::FILE* out, std::string* why) {
    return set_draining(db, a[0], false, out, why);
}

bool move(PgConn& db, const std::vector<std::string>& a, std::FILE* out, std::string* why) {
    char* end = nullptr;
    const long long id = std::strtoll(a[0].c_str(), &end, 10);
    // Accepts only a whole positive decimal number. "12x" fails on *end, and "0" and "-3" fail on
    // id <= 0.
    if (a[0].empty() || *end || id <= 0) {
        *why = "move: JOB is a job's number";
        return false;
    }
    // "any" is stored as an empty target.
    const std::string target = a[1] == "any" ? "" : a[1];
    // When there is no slash, substr(0, npos) takes the whole target. Only the station part before
    // a slash is checked here.
    const auto slash = target.find('/');
    if (!target.empty() && !valid_station_name(target.substr(0, slash))) {
        *why = "move: TARGET is a station, station/unit, or any";
        return false;
    }
    // Only a job no card has been touched for may move: the card of any other is in its
    // unit.
    PgResult r = db.query(
        "WITH m AS (UPDATE jobs SET target = $2 WHERE id = $1 AND state IN ('pending', 'held') AND NOT touched"
        " RETURNING id) SELECT pg_notify($3, id || ' ' || 'operator') FROM m",
        PgParams().num(id).text(target).text(kJobChannel));
    if (!r.ok()) {
        *why = r.error();
        return false;
    }
    if (r.rows() == 1) {
        std::fprintf(out, "job %lld now goes to %s\n", id, a[1].c_str());
        return true;
    }
    // Runs only after nothing moved, to tell the operator why. A boolean comes back as the text
    // "t" or "f".
    PgResult j = db.query("SELECT state, touched, station || '/' || unit FROM jobs WHERE id = $1", PgParams().num(id));
    if (j.rows() != 1)
        *why = "no job " + a[0];
    else if (j.text(0, 1) == "t")
        *why = "job " + a[0] + " has its card in " + j.text(0, 2) + "; it stays there";
    else
        *why = "job " + a[0] + " is " + j.text(0, 0) + "; only a pending or held job moves";
    return false;
}

struct Command {
    const char* name;
    // The number of arguments, not counting the command name.
    size_t args;
    bool (*run)(PgConn&, const std::vector<std::string>&, std::FILE*, std::string*);
};

const Command kCommands[] = {
    {"schema", 0, schema}, {"stations", 0, stations}, {"drain", 1, drain}, {"undrain", 1, undrain}, {"move", 2, move},
};

}  // namespace

bool run_fleet_command(PgConn& db, const std::vector<std::string>& words, std::FILE* out, std::string* why) {
    for (const Command& c : kCommands) {
        if (words.empty() || words[0] != c.name) continue;
        // A matching name with the wrong number of words fails with the usage text, without trying
        // the remaining entries.
        if (words.size() != c.args + 1) {
            *why = std::string(c.name) + ": " + std::to_string(c.args) + " argument(s)\n" + kFleetUsage;
            return false;
        }
        return c.run(db, std::vector<std::string>(words.begin() + 1, words.end()), out, why);
    }
    *why = (words.empty() ? std::string("no command") : "unknown command " + words[0]) + "\n" + kFleetUsage;
    return false;
}

}  // namespace vornstation
