// The soak's fault player: a thread of the test process that keeps hurting the
// simulated unit at random (seeded) moments while the clients work.
#ifndef VORN_SOAK_FAULTS_H
#define VORN_SOAK_FAULTS_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "link/reader_codes.h"
#include "sim/deck.h"
#include "sim/reader.h"
#include "sim/unit.h"

namespace vornsoak {

// Fault sizes: short enough that a unit that went dark is back well before a client's
// pick-up limit.
constexpr int kDarkMinMs = 200, kDarkMaxMs = 1500;
constexpr int kAwayMaxMs = 1500;
constexpr int kTearAfterMaxWrites = 10;
// It comes back after a few reader commands (the write goes on), or after so many that
// the write gives up and must be reported unfinished.
constexpr int kTearBackSoonMax = 20;
constexpr int kTearBackLateMin = 60, kTearBackLateMax = 200;

class FaultPlayer {
public:
    // A fault every gap_ms on average (between half and one and a half of it); 0: none.
    FaultPlayer(vornsim::Unit& unit, vornsim::Reader& reader, vornsim::Deck& deck, uint32_t seed, int gap_ms)
        : unit_(unit), reader_(reader), deck_(deck), rng_(seed), gap_ms_(gap_ms) {}
    ~FaultPlayer() { stop(); }

    void start() {
        if (gap_ms_ > 0) thread_ = std::thread([this] { loop(); });
    }

    // Stops playing and takes every fault back: the unit and the card are whole again.
    void stop() {
        {
            std::lock_guard<std::mutex> lk(mu_);
            stopping_ = true;
        }
        cv_.notify_all();
        if (thread_.joinable()) thread_.join();
        unit_.clear_faults();
        unit_.set_busy(0, 0);
        reader_.clear_scripts();
        reader_.put_back();
    }

    long total() const {
        long n = 0;
        for (const auto& kv : counts_) n += kv.second;
        return n;
    }
    const std::map<std::string, long>& counts() const { return counts_; }  // after stop()

private:
    int between(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

    // Sleeps ms unless stopped; false when stopped.
    bool wait(int ms) {
        std::unique_lock<std::mutex> lk(mu_);
        return !cv_.wait_for(lk, std::chrono::milliseconds(ms), [this] { return stopping_; });
    }

    void loop() {
        while (wait(between(gap_ms_ / 2, gap_ms_ * 3 / 2))) play(between(0, 9));
    }

    void play(int kind) {
        using vornsim::Fault;
        using vornsim::FaultKind;
        switch (kind) {
        case 0: add("silence", {FaultKind::Silence, between(1, 2)}); break;
        case 1: add("refusal", {FaultKind::Refuse, between(1, 2), 0x15}); break;
        case 2:
            add("noise", {FaultKind::Noise, between(1, 3), static_cast<uint8_t>(between(0, 255)), between(1, 40)});
            break;
        case 3: add("bad check", {FaultKind::BadCheck, between(1, 2)}); break;
        case 4: add("short length", {FaultKind::ShortLength, 1, 0, between(0, 3)}); break;
        case 5:
            note("power loss");
            unit_.power_off(between(kDarkMinMs, kDarkMaxMs));
            break;
        case 6: reader_error(); break;
        case 7: card_away(); break;
        case 8: tear(); break;
        default: busy(); break;
        }
    }

    void note(const char* what) { ++counts_[what]; }

    void add(const char* what, const vornsim::Fault& f) {
        note(what);
        unit_.add_fault(f);
    }

    void reader_error() {
        static const uint8_t kAnswers[][2] = {
            {rwans::ERR_1A, 0x20}, {rwans::ERR_1A, 0x10}, {rwans::ERR_1A, 0x40},
            {rwans::ERR_1A, 0x01}, {rwans::ERR_3A, 0},    {rwans::ERR_2A, 0},
            {rwans::ERR_4A, 0x01}, {rwans::ERR_5A, 0x01}, {rwans::ERR_CB, 0},
        };
        const auto& a = kAnswers[between(0, static_cast<int>(std::size(kAnswers)) - 1)];
        vornsim::ReaderScript s;
        s.code = a[0];
        s.detail = a[1];
        s.count = between(1, 2);
        note("reader error");
        reader_.script(s);
    }

    void card_away() {
        note("card away and back");
        reader_.take_card_away();
        wait(between(50, kAwayMaxMs));
        reader_.put_back();
    }

    // The card leaves the antenna in the middle of a block write, and comes back.
    void tear() {
        // One tear at a time: arming the next while the card is still away would leave
        // it away for good.
        if (tear_armed_.load() || deck_.torn()) return;
        note("card torn away during a write");
        tear_armed_ = true;
        vornsim::TearPlan plan;
        plan.after_writes = between(0, kTearAfterMaxWrites);
        plan.torn_bytes = between(0, 8);
        plan.back_after = between(0, 1) ? between(2, kTearBackSoonMax) : between(kTearBackLateMin, kTearBackLateMax);
        plan.on_tear = [this] { tear_armed_ = false; };
        deck_.tear(plan);
    }

    // The unit stays busy after its commands for a while.
    void busy() {
        note("unit busy");
        unit_.set_busy(between(1, 4), between(0, 300));
        wait(between(500, 2000));
        unit_.set_busy(0, 0);
    }

    vornsim::Unit& unit_;
    vornsim::Reader& reader_;
    vornsim::Deck& deck_;
    std::mt19937 rng_;
    int gap_ms_;
    std::map<std::string, long> counts_;
    std::atomic<bool> tear_armed_{false};
    std::mutex mu_;
    std::condition_variable cv_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace vornsoak

#endif
