// The soak's client processes, each a loop of requests through libvornclient until the
// run's stop switch. Every request is counted and its outcome checked: the daemon
// finished it within the command's time-out, and left a result code of its table.
//
//   writer: reads the whole card, judges it against the ledger (recovering a write
//           that was left unfinished), then writes a few changed blocks (and now and
//           then a new tag), and records what it asked for;
//   others: printer and reader commands, header reads, and whole-card reads compared
//           with the ledger.
#ifndef VORN_SOAK_CLIENTS_H
#define VORN_SOAK_CLIENTS_H

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <thread>

#include "client/vornclient.h"
#include "tests/soak/soak_card.h"
#include "tests/soak/soak_shared.h"

namespace vornsoak {

constexpr int kPauseMaxMs = 150;  // between a client's requests
// The writer leaves the block to the others this long after each of its sessions.
constexpr int kWriterPauseMinMs = 300, kWriterPauseMaxMs = 1000;
constexpr int kMaxChangedBlocks = 8;
constexpr int kDataBlocks = VORN_CARDDATA_SIZE / 8;

class SoakClient {
public:
    SoakClient(Shared& sh, vornclient::Options opt, uint32_t seed, std::string name)
        : sh_(sh), c_(std::move(opt)), rng_(seed), name_(std::move(name)) {}

    void run_writer() {
        while (!sh_.stop.load()) {
            writer_round();
            writer_pause();
        }
    }

    void run_other() {
        while (!sh_.stop.load()) {
            other_round();
            pause();
        }
    }

    // One request: counted, timed and checked. Public for the final check.
    vornclient::Reply run(const char* what, const std::function<vornclient::Reply()>& call) {
        const auto t0 = std::chrono::steady_clock::now();
        vornclient::Reply r = call();
        const long ms = static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());
        sh_.requests.fetch_add(1);
        sh_.note_latency(ms);
        if (std::getenv("VORN_SOAK_TRACE") != nullptr)
            std::fprintf(stderr, "%s: %s %ld ms -> 0x%02x %s\n", name_.c_str(), what, ms, r.result.code,
                         vornclient::client_error_info(r.result.error).name);
        judge(what, r, ms);
        return r;
    }

    vornclient::Client& client() { return c_; }

private:
    void judge(const char* what, const vornclient::Reply& r, long ms) {
        using vornclient::ClientError;
        // Another client held the lock for a long card operation: not the daemon's doing.
        if (r.result.error == ClientError::Locked) return;
        // The unit went dark under the command, and the client said so: the fault
        // player's doing, reported as it must be.
        if (r.result.error == ClientError::UnitLost) return;
        if (r.result.error != ClientError::None)
            sh_.fail("%s: %s after %ld ms: %s %s", name_.c_str(), what, ms,
                     vornclient::client_error_info(r.result.error).name, r.result.detail.c_str());
        else if (!vornclient::result_known(r.result.code))
            sh_.fail("%s: %s left result code 0x%02x, which the daemon never sets", name_.c_str(), what, r.result.code);
    }

    auto runner() {
        return [this](const char* what, const std::function<vornclient::Reply()>& call) { return run(what, call); };
    }

    // Read and judge in one session, write in the next: the others get their turn
    // in between (they only read, so the card stays as judged).
    void writer_round() {
        bool stable = false;
        in_session([&] { stable = settle(sh_, c_, read_card(c_, runner()), runner(), name_.c_str()); });
        writer_pause();
        if (stable && !sh_.stop.load()) in_session([&] { write_changes(); });
    }

    // Runs f holding the client lock; a lock kept by another client's long card work
    // for the whole time-out skips f (the other client is judged on that work).
    template <typename F>
    void in_session(F f) {
        if (c_.lock_session().error != vornclient::ClientError::None) return;
        f();
        c_.unlock_session();
    }

    void write_changes() {
        Ledger& l = sh_.ledger;
        l.intended = l.content;
        l.intended_tag = l.tag;
        std::uniform_int_distribution<int> blocks(1, kMaxChangedBlocks), block(0, kDataBlocks - 1), byte(0, 255);
        for (int n = blocks(rng_); n > 0; --n) {
            const int b = block(rng_);
            for (int i = 0; i < 8; ++i) l.intended[static_cast<size_t>(b * 8 + i)] = static_cast<uint8_t>(byte(rng_));
        }
        if (!l.issued || rng_() % 4 == 0)
            for (uint8_t& t : l.intended_tag) t = static_cast<uint8_t>('A' + rng_() % 26);
        vornclient::WriteOptions w;
        w.all_blocks = rng_() % 4 == 0;
        w.close_gap = true;
        l.state = CardState::Failed;  // until the daemon says otherwise
        const vornclient::Reply r =
            run("write", [&] { return c_.write_card(l.intended, l.intended_tag, std::nullopt, w); });
        l.issued = true;
        if (r.result.error == vornclient::ClientError::None && r.result.code == RET_OK) {
            l.state = CardState::Done;
            sh_.writes_done.fetch_add(1);
        } else {
            sh_.writes_failed.fetch_add(1);
        }
    }

    void other_round() {
        using vornclient::Client;
        using Call = vornclient::Reply (Client::*)();
        static const struct {
            const char* what;
            Call call;
        } kSingles[] = {
            {"status", &Client::status},
            {"version", &Client::version},
            {"reader status", &Client::rfid_status},
            {"card request", &Client::rfid_request},
            {"carrier on", &Client::rfid_carrier_on},
            {"reader reset", &Client::rfid_reset},
            {"no-op", &Client::noop},
            {"printer adjust", &Client::adjust},
            {"read header", &Client::read_header},
        };
        // Each request in a session of its own, so that its time-out starts once it
        // has the block, not while the writer still works.
        const size_t pick = rng_() % (std::size(kSingles) + 2);
        if (pick < std::size(kSingles))
            in_session([&] { run(kSingles[pick].what, [&] { return (c_.*kSingles[pick].call)(); }); });
        else
            in_session([&] { compare_read(sh_, read_card(c_, runner()), name_.c_str()); });
    }

    void pause() { std::this_thread::sleep_for(std::chrono::milliseconds(rng_() % kPauseMaxMs)); }

    void writer_pause() {
        const int ms = std::uniform_int_distribution<int>(kWriterPauseMinMs, kWriterPauseMaxMs)(rng_);
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }

    Shared& sh_;
    vornclient::Client c_;
    std::mt19937 rng_;
    std::string name_;
};

}  // namespace vornsoak

#endif
