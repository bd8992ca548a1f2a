// The units of the station, one worker thread each. A worker takes the oldest pending job
// its unit may run while the unit is alive, has cards and is not being reset; otherwise
// its status says why and the jobs wait. The status of an idle unit is asked for every
// few seconds only, so an idle station costs next to nothing.
#ifndef VORN_STATION_UNIT_POOL_H
#define VORN_STATION_UNIT_POOL_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "station/pool/card_issuer.h"
#include "station/pool/pool_events.h"
#include "station/store/job_store.h"

namespace vornstation {

struct UnitConfig {
    std::string name;
    int key = 0;
    std::string pid_file;
    std::string lock_file;  // empty: the library's default for the key
};

constexpr std::chrono::milliseconds kDefaultProbeInterval{2000};

class UnitPool {
public:
    using IssuerFactory = std::function<std::unique_ptr<CardIssuer>(const UnitConfig&)>;

    UnitPool(JobStore& store, PoolEvents& events, std::vector<UnitConfig> units, IssuerFactory make,
             std::chrono::milliseconds probe_interval = kDefaultProbeInterval);
    ~UnitPool();

    // Applies the restart rule to jobs left running, then starts the workers.
    void start();
    // Waits for the cards under way to be done; a job is never left half-way by a stop.
    void stop();
    // A job became pending: idle workers look again.
    void wake();

    bool has_unit(const std::string& name) const;
    std::vector<UnitView> units() const;
    // Nothing for a name that is no unit of the pool.
    std::optional<UnitView> unit(const std::string& name) const;

    enum class ResetAnswer { Started, NotFound, Busy };
    ResetAnswer reset(const std::string& name);
    // Asks the worker running the job to stop it at the next step boundary.
    void cancel_running(int64_t id);

private:
    struct Unit {
        UnitConfig cfg;
        std::unique_ptr<CardIssuer> issuer;
        UnitState state;
        bool probed = false, resetting = false, reset_asked = false;
        int64_t job = 0;
        Step step = Step::Feed;
        int percent = 0;
        std::vector<int64_t> resume;  // jobs left running on this unit by an earlier run
        std::vector<int64_t> lost;    // jobs held when this unit was lost, taken up once it answers
        std::chrono::steady_clock::time_point next_probe{};
        std::chrono::steady_clock::time_point take_up_at{};  // after the store could not be asked
        std::thread thread;
    };

    void work(Unit& u);
    void probe(Unit& u, std::unique_lock<std::mutex>& lock);
    void do_reset(Unit& u, std::unique_lock<std::mutex>& lock);
    void take_back();
    void place(const Job& j, std::vector<int64_t> Unit::*list);
    void take_up(Unit& u, int64_t id, bool held, std::unique_lock<std::mutex>& lock);
    void take_job(Unit& u, Job job, std::unique_lock<std::mutex>& lock);
    void mark_lost(Unit& u, int64_t id);
    void run(Unit& u, Job& job, Step from, std::unique_lock<std::mutex>& lock);
    bool usable(const Unit& u) const;
    UnitView view(const Unit& u) const;
    void publish_unit(const Unit& u);
    void publish_job(int64_t id);
    void note(NoteKind k, int64_t id, const std::string& unit, const std::string& reason, const char* cls = "");

    JobStore& store_;
    PoolEvents& events_;
    std::chrono::milliseconds probe_interval_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool stopping_ = false;
    bool taken_back_ = false;  // the jobs left part-done are in their units' lists
    std::vector<std::unique_ptr<Unit>> units_;
    std::map<int64_t, std::shared_ptr<std::atomic<bool>>> cancels_;
};

}  // namespace vornstation

#endif
