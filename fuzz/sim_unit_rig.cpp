#include "fuzz/sim_unit_rig.h"

#include <cstdlib>
#include <thread>

#include "fuzz/fuzz_daemon.h"

namespace vornfuzz {

namespace {
// Real microseconds per virtual millisecond: the 100 ms before each reply becomes
// 0.2 ms, an acknowledgement window a few ms, far more than the unit's thread needs
// to answer (with no real time at all the daemon would give up before it could).
constexpr unsigned kDefaultUsPerMs = 2;

unsigned us_per_ms() {
    const char* env = std::getenv("VORN_FUZZ_US_PER_MS");
    return env != nullptr ? static_cast<unsigned>(std::strtoul(env, nullptr, 10)) : kDefaultUsPerMs;
}

// Stops the unit of the previous input while the next one runs.
class Retirer {
public:
    ~Retirer() { wait(); }
    void retire(std::unique_ptr<SimUnitRig::Parts> parts) {
        wait();
        thread_ = std::thread([p = parts.release()] {
            p->unit->stop();
            delete p;
        });
    }

private:
    void wait() {
        if (thread_.joinable()) thread_.join();
    }
    std::thread thread_;
} retirer;
}  // namespace

SimUnitRig::SimUnitRig(Front front) : parts_(new Parts) {
    Parts* p = parts_.get();
    vornsim::UnitOptions opts;
    p->front = std::move(front);
    if (p->front) {
        opts.reader = [p](const uint8_t* cmd, size_t len) { return p->front(p->reader, cmd, len); };
    } else {
        opts.reader = p->reader.hook();
    }
    p->unit.reset(new vornsim::Unit(opts));
    p->reader.set_presence(vornsim::Reader::at_printer_antenna(*p->unit));
    if (!p->unit->start()) fail(p->unit->error().c_str(), 0);
    daemon_ = &daemon_on(p->unit->device());
    set_real_time(us_per_ms());
    // A card inside the printer, as after a feed: the card work starts from there.
    reset_state(*daemon_);
    daemon_->cmd_prt_feed();
    reset_state(*daemon_);
}

SimUnitRig::~SimUnitRig() {
    set_sleep_listener(nullptr);
    retirer.retire(std::move(parts_));
}

}  // namespace vornfuzz
