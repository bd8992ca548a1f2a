// The fleet at its size and under faults: three stations with two simulated units each on
// one database. Jobs submitted to random stations are each issued once, on a card of their
// own that holds their content, over all six units. With stations killed with SIGKILL at
// random moments and started again, one killed for good, and the database stopped and
// started again under them, no job is lost, no card is issued twice, and every held job
// says why.
//
// VORN_FLEET_JOBS sets the number of jobs (200 unless set; CI runs fewer), VORN_FLEET_SEED
// the seed of the faults' moments (printed, so that a run can be repeated). Each test ends
// with one line of figures, "fleet figures: ...", which scripts/fleet-soak adds up.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <random>
#include <set>

#include "fleet_rig.h"

namespace {

using namespace vornstation_test;
using nlohmann::json;

constexpr int kStations = 3;
constexpr int kUnits = 2;
constexpr int kDefaultJobs = 200;
constexpr int kSpareCards = 8;      // per deck, for cards a restart sets aside
constexpr int kCardS = 30;          // one card on a loaded machine, with room
constexpr int kSettleSlackS = 300;  // a lease, restarts and a loaded machine
constexpr int kSubmitTriesS = 120;  // a submission waits this long for a station to take it
constexpr int kPollMs = 500;
constexpr int kListLimit = 1000;        // the API's largest page
constexpr int kRestartedKillsPer = 25;  // one kill and restart per this many jobs, and two more
constexpr double kStationDownS[] = {0.5, 8.0};
constexpr double kDatabaseDownS[] = {1.0, 10.0};

int setting(const char* name, int fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::atoi(v) : fallback;
}

// One seed for the whole test program, so that the printed one repeats every test of it.
unsigned run_seed() {
    static const unsigned seed = static_cast<unsigned>(setting(
        "VORN_FLEET_SEED", static_cast<int>(std::chrono::system_clock::now().time_since_epoch().count() % 1000000)));
    return seed;
}

// What a run leaves, as the soak adds it up; `broken` counts invariants that did not hold.
struct Figures {
    int jobs = 0, completed = 0, cards = 0, kills = 0, db_restarts = 0, held_gone = 0, held = 0, failed = 0, broken = 0;
};

void print(const std::string& test, unsigned seed, const Figures& f) {
    std::cout << "fleet figures: test=" << test << " seed=" << seed << " jobs=" << f.jobs
              << " completed=" << f.completed << " cards=" << f.cards << " kills=" << f.kills
              << " db_restarts=" << f.db_restarts << " held_gone=" << f.held_gone << " held_other=" << f.held
              << " failed=" << f.failed << " broken=" << f.broken << std::endl;
}

class FleetFaults : public FleetRig {
protected:
    void SetUp() override {
        jobs = setting("VORN_FLEET_JOBS", kDefaultJobs);
        seed = run_seed();
        std::cout << "fleet seed " << seed << " (VORN_FLEET_SEED=" << seed << " repeats it), " << jobs << " jobs"
                  << std::endl;
        RecordProperty("seed", static_cast<int>(seed));
        rng.seed(seed);
        start_fleet(kStations, kUnits, jobs / kUnits + kSpareCards);
    }
    void TearDown() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        figures.broken = info->result()->total_part_count();  // each failed check
        print(info->name(), seed, figures);
        FleetRig::TearDown();
    }

    double uniform(const double (&range)[2]) { return std::uniform_real_distribution<>(range[0], range[1])(rng); }
    static void sleep_s(double s) {
        std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(s * 1000)));
    }
    Desk* random_up_desk() {
        std::vector<Desk*> up;
        for (auto& d : desks)
            if (d->up) up.push_back(d.get());
        return up.empty() ? nullptr : up[std::uniform_int_distribution<size_t>(0, up.size() - 1)(rng)];
    }

    // Submits job n's record to random stations until one takes it; the same key each
    // time, so a submission taken but not answered is not a second job.
    void submit_job(int n) {
        const std::string record = "FLEET;JOB=" + std::to_string(n) + ";";
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(kSubmitTriesS);
        while (std::chrono::steady_clock::now() < end) {
            Desk* d = random_up_desk();
            if (const auto id = d ? try_submit(*d, record, "fleet-" + std::to_string(n)) : std::nullopt) {
                records[*id] = record;
                ++figures.jobs;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
        }
        ADD_FAILURE() << "no station took job " << n;
    }

    // All jobs of the fleet by id, as a station answers for them; empty while it cannot.
    std::map<int64_t, json> all_jobs() {
        std::map<int64_t, json> out;
        Desk* d = random_up_desk();
        if (!d) return out;
        auto r = d->client->Get(("/api/jobs?limit=" + std::to_string(kListLimit)).c_str());
        if (!r || r->status != 200) return out;
        const json body = json::parse(r->body, nullptr, false);
        if (!body.is_object() || !body.contains("jobs")) return out;
        for (const auto& j : body["jobs"]) out[j["id"].get<int64_t>()] = j;
        return out;
    }
    // Waits until no job is pending or under way; the jobs then.
    std::map<int64_t, json> settled(int live_units) {
        const auto end = std::chrono::steady_clock::now() +
                         std::chrono::seconds(jobs * kCardS / std::max(live_units, 1) + kSettleSlackS);
        std::map<int64_t, json> all;
        while (std::chrono::steady_clock::now() < end) {
            all = all_jobs();
            if (all.size() >= records.size() && std::none_of(all.begin(), all.end(), [](const auto& j) {
                    return j.second["state"] == "pending" || j.second["state"] == "processing";
                }))
                return all;
            std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
        }
        ADD_FAILURE() << "the fleet did not settle";
        return all;
    }

    // Checks every submitted job against the cards in the decks and adds up the figures:
    // none lost, none on two cards, a completed job on one card of its own, at its unit,
    // that holds its record; a held or failed job with its reason, and one held for the
    // station `gone` naming it and the unit with its card. Returns completed jobs per unit.
    std::map<std::string, int> check(const std::map<int64_t, json>& all, const std::string& gone) {
        const auto cards = cards_by_record();
        std::map<std::string, int> per_unit;
        std::set<uint32_t> serials;
        for (const auto& [id, record] : records) {
            const auto it = all.find(id);
            const auto on = cards.find(record);
            const std::vector<DeckCard> found = on == cards.end() ? std::vector<DeckCard>{} : on->second;
            figures.cards += static_cast<int>(found.size());
            if (it == all.end()) {
                ADD_FAILURE() << "job " << id << " (" << record << ") is lost";
                continue;
            }
            const json& j = it->second;
            const std::string state = j.value("state", ""), reason = j.value("reason", "");
            const std::string where = j.value("station", "") + "/" + j.value("unit", "");
            EXPECT_LE(found.size(), 1u) << "job " << id << " is on two cards: " << j.dump();
            if (state == "completed") {
                ++figures.completed;
                ++per_unit[where];
                const uint32_t serial = j["card"].value("serial", 0u);
                EXPECT_TRUE(serials.insert(serial).second) << "serial " << serial << " issued twice: " << j.dump();
                EXPECT_EQ(found.size(), 1u) << "completed job " << id << " has no card of its own: " << j.dump();
                if (found.size() != 1) continue;
                EXPECT_EQ(found[0].serial, serial) << "job " << id << " names another card than its own";
                EXPECT_EQ(found[0].where, where) << "job " << id;
            } else if (state == "held" && j.value("station", "") == gone &&
                       reason.rfind("station " + gone + " is gone", 0) == 0) {
                ++figures.held_gone;
                EXPECT_EQ(reason, "station " + gone + " is gone; its card is in unit " + j.value("unit", ""));
            } else if (state == "held" || state == "failed") {
                // A job its station had held already (its card gone from the unit, say) keeps
                // that reason when the station goes: the card is not known to be in the unit.
                ++(state == "held" ? figures.held : figures.failed);
                std::cout << state << " job " << id << " at " << where << ": " << reason << std::endl;
                EXPECT_FALSE(reason.empty()) << "job " << id << " is " << state << " without a reason: " << j.dump();
            } else {
                ADD_FAILURE() << "job " << id << " is left " << state << ": " << j.dump();
            }
        }
        return per_unit;
    }

    int jobs = 0;
    unsigned seed = 0;
    std::mt19937 rng;
    std::map<int64_t, std::string> records;  // the job's record, by its id
    Figures figures;
};

TEST_F(FleetFaults, JobsSubmittedToRandomStationsAreIssuedOnceEachOverAllUnits) {
    for (int n = 0; n < jobs; ++n) submit_job(n);
    const auto per_unit = check(settled(kStations * kUnits), "");
    EXPECT_EQ(figures.completed, jobs);
    EXPECT_EQ(per_unit.size(), static_cast<size_t>(kStations * kUnits)) << "not every unit issued a card";
}

// Faults at random moments while the jobs come in: stations killed and started again, one
// killed for good, the database stopped and started again.
TEST_F(FleetFaults, KilledStationsAndARestartedDatabaseLoseNoJobAndIssueNoCardTwice) {
    enum class Fault { Restart, Gone, Database };
    std::vector<Fault> plan(static_cast<size_t>(jobs / kRestartedKillsPer + 2), Fault::Restart);
    plan.push_back(Fault::Gone);
    plan.push_back(Fault::Database);
    std::shuffle(plan.begin(), plan.end(), rng);
    // The faults spread over about the time the cards take; the jobs come in between them.
    const double run_s = static_cast<double>(jobs) * kCardS / (kStations * kUnits) / 2;
    const double gap_s = run_s / static_cast<double>(plan.size() + 1);
    std::string gone, why;
    int next = 0;
    for (size_t i = 0; i < plan.size(); ++i) {
        for (const int upto = jobs * static_cast<int>(i + 1) / static_cast<int>(plan.size() + 1); next < upto; ++next)
            submit_job(next);
        sleep_s(std::uniform_real_distribution<>(0, 2 * gap_s)(rng));
        if (plan[i] == Fault::Database) {
            ASSERT_TRUE(db.cluster()->stop_server(&why)) << why;
            sleep_s(uniform(kDatabaseDownS));
            ASSERT_TRUE(db.cluster()->start_server(&why)) << why;
            ++figures.db_restarts;
            continue;
        }
        Desk* d = random_up_desk();  // never the one gone: it is down
        ASSERT_TRUE(d);
        kill_station(*d);
        ++figures.kills;
        std::cout << "killed " << d->name << (plan[i] == Fault::Gone ? " for good" : "") << std::endl;
        if (plan[i] == Fault::Gone) {
            gone = d->name;
            continue;
        }
        sleep_s(uniform(kStationDownS));
        start_station(*d);
        if (HasFatalFailure()) return;
    }
    for (; next < jobs; ++next) submit_job(next);
    check(settled((kStations - 1) * kUnits), gone);
    EXPECT_EQ(figures.jobs, jobs);
    EXPECT_EQ(figures.completed + figures.held_gone + figures.held + figures.failed, jobs);
}

}  // namespace
