// Soak: several client processes send requests through the real vorndaemon binary
// while the simulated unit (in this process) plays random, seeded faults: silence,
// refusals, noise, bad check bytes, short frames, power loss, reader errors, the unit
// busy, the card taken away and put back, the card torn away in the middle of a write.
//
// Checked all along: every request ends within its command's time-out with a result
// code of the daemon's table; a card that a write reported done holds what was
// written; a write that failed either left the card as it was, or as asked, or
// reported unfinished (RET_UNFINISHED) and then recovered to what was asked. At the end, with the
// faults gone: the card's own memory is what the ledger says, the daemon still runs,
// and its resident memory has not grown.
//
// VORN_SOAK_SECONDS (default 60), VORN_SOAK_SEED (default 1), VORN_SOAK_CLIENTS
// (default 3, the first one writes), VORN_SOAK_FAULT_GAP_MS (mean time between faults,
// default 2000; 0: none), VORN_SOAK_TRACE (set: every request on stderr).
// scripts/soak runs it for longer.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "client/vornclient.h"
#include "sim/deck.h"
#include "sim/reader.h"
#include "sim/unit.h"
#include "tests/soak/soak_card.h"
#include "tests/soak/soak_clients.h"
#include "tests/soak/soak_faults.h"
#include "tests/soak/soak_shared.h"
#include "tests/support/child_process.h"
#include "tests/support/test_support.h"

namespace {

using namespace vornsoak;
using Clock = std::chrono::steady_clock;

// The longest a client may wait for one request (card writes), plus room to end.
constexpr auto kClientEndLimit = std::chrono::seconds(330);
constexpr auto kDaemonUpLimit = std::chrono::seconds(30);
// Pages of code run for the first time late in the run may still come in; a leak of
// even a few bytes a request shows above this.
constexpr long kRssSlackKb = 256;
// A fault every 2 s on average: most card operations meet one or two.
constexpr long kFaultGapMs = 2000;

long env_long(const char* name, long fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? std::strtol(v, nullptr, 10) : fallback;
}

long rss_kb(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

struct SoakRun {
    Shared* sh = nullptr;
    std::string dir;
    vornclient::Options opt;
};

pid_t fork_client(SoakRun& run, int index, uint32_t seed) {
    const pid_t pid = fork();
    if (pid != 0) return pid;
    // The child: wait for the start, play its part, leave without the test's exit path.
    const auto limit = Clock::now() + kDaemonUpLimit * 2;
    while (run.sh->go.load() == 0 && run.sh->stop.load() == 0 && Clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (run.sh->go.load() == 1) {
        SoakClient c(*run.sh, run.opt, seed, "client " + std::to_string(index));
        if (index == 0)
            c.run_writer();
        else
            c.run_other();
    }
    _exit(0);
}

// Waits for every client; one that does not end in time is a failure and is killed.
void reap(SoakRun& run, std::vector<pid_t>& pids) {
    const auto limit = Clock::now() + kClientEndLimit;
    for (pid_t pid : pids) {
        int status = 0;
        while (waitpid(pid, &status, WNOHANG) == 0) {
            if (Clock::now() > limit) {
                run.sh->fail("a client process did not end %ld s after the stop",
                             static_cast<long>(kClientEndLimit.count()));
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    pids.clear();
}

// However the test ends (after the daemon and the unit, declared later, are gone): the
// clients are told to stop and are waited for; the segment and the run's folder go.
struct Cleanup {
    SoakRun& run;
    std::vector<pid_t>& pids;
    ~Cleanup() {
        run.sh->stop = 1;
        reap(run, pids);
        vorntest::remove_segment(run.opt.key);
        std::remove(run.opt.lock_path.c_str());
        std::remove(run.opt.pid_file.c_str());
        rmdir(run.dir.c_str());
    }
};

// With the faults gone: the writer's last word, then the card's own memory.
void final_check(SoakRun& run, vornsim::Reader& reader) {
    SoakClient c(*run.sh, run.opt, 0, "final check");
    auto runner = [&c](const char* what, const std::function<vornclient::Reply()>& call) { return c.run(what, call); };
    for (int round = 0; round < 3; ++round)
        if (settle(*run.sh, c.client(), read_card(c.client(), runner), runner, "final check")) break;
    const Ledger& l = run.sh->ledger;
    if (l.state != CardState::Stable) {
        run.sh->fail("final check: the card could not be read and settled without faults");
        return;
    }
    const vornsim::Card card = reader.card_copy();
    const uint8_t* mem = card.memory().data();
    constexpr size_t kDataAt = 80, kTagAt = 64;
    if (!std::equal(l.content.begin(), l.content.end(), mem + kDataAt))
        run.sh->fail("final check: the card's memory does not hold the last content written");
    if (l.issued && !std::equal(l.tag.begin(), l.tag.end(), mem + kTagAt))
        run.sh->fail("final check: the card's application block is not the last tag written");
}

void print_figures(const Shared& sh, const FaultPlayer& faults, long seconds, long seed, long rss0, long rss1) {
    std::printf("soak: %ld s, seed %ld\n", seconds, seed);
    std::printf("soak: requests %ld, faults %ld, failures %ld\n", sh.requests.load(), faults.total(),
                sh.failures.load());
    std::printf(
        "soak: card writes done %ld, failed %ld; unfinished reported %ld, recovered %ld; "
        "card checks %ld\n",
        sh.writes_done.load(), sh.writes_failed.load(), sh.unfinished_seen.load(), sh.recoveries.load(),
        sh.checks.load());
    std::printf("soak: longest request %ld ms; daemon resident memory %ld kB -> %ld kB\n", sh.max_latency_ms.load(),
                rss0, rss1);
    for (const auto& kv : faults.counts()) std::printf("soak:   fault %-30s %ld\n", kv.first.c_str(), kv.second);
    const int lines = std::min(sh.lines.load(), kMaxFailureLines);
    for (int i = 0; i < lines; ++i) std::printf("soak: FAILURE %s\n", sh.failure[i]);
    std::fflush(stdout);
}

TEST(Soak, ClientsAndFaultsAgainstTheDaemon) {
    const long seconds = env_long("VORN_SOAK_SECONDS", 60);
    const long seed = env_long("VORN_SOAK_SEED", 1);
    const int clients = static_cast<int>(env_long("VORN_SOAK_CLIENTS", 3));
    const long fault_gap_ms = env_long("VORN_SOAK_FAULT_GAP_MS", kFaultGapMs);
    ASSERT_GE(clients, 1);

    SoakRun run;
    run.sh = make_shared_record();
    ASSERT_NE(run.sh, nullptr);
    run.dir = vorntest::make_temp_dir("soak");
    ASSERT_FALSE(run.dir.empty());
    run.opt.key = vorntest::unique_shm_key(3);
    run.opt.lock_path = run.dir + "/client.lock";
    run.opt.pid_file = run.dir + "/vornd.pid";
    vorntest::remove_segment(run.opt.key);

    // The card, and the ledger's first word on it, before any thread or process starts.
    vornsim::Deck deck;
    vornsim::Reader reader;
    const auto card = deck.make(vornsim::CardKind::Blank);
    ASSERT_TRUE(deck.put_at_antenna(reader, card->serial()));
    Ledger& l = run.sh->ledger;
    std::copy(card->memory().begin() + 80, card->memory().end(), l.content.begin());
    std::copy(card->memory().begin() + 64, card->memory().begin() + 72, l.tag.begin());
    l.state = CardState::Stable;

    std::vector<pid_t> pids;
    Cleanup cleanup{run, pids};
    for (int i = 0; i < clients; ++i) pids.push_back(fork_client(run, i, static_cast<uint32_t>(seed * 7919 + i)));

    vornsim::UnitOptions uo;
    uo.hopper_cards = 100;
    uo.reader = deck.hook(reader);
    vornsim::Unit unit(uo);
    reader.set_presence(vornsim::Reader::at_printer_antenna(unit));
    unit.set_power_hook([&reader] { reader.power_lost(); });  // as vornsim wires it
    ASSERT_TRUE(unit.start()) << unit.error();
    vorntest::ChildProcess daemon;
    ASSERT_TRUE(daemon.start({vorntest::bin_path("vorndaemon"), "--device", unit.device(), "--shm-key",
                              std::to_string(run.opt.key), "--pid-file", run.opt.pid_file}));

    // Up and serving, with a card in the printer for the card work.
    SoakClient setup(*run.sh, run.opt, 0, "setup");
    const auto up_limit = Clock::now() + kDaemonUpLimit;
    while (!setup.client().status().ok() && Clock::now() < up_limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const vornclient::Reply fed = setup.client().feed();
    ASSERT_TRUE(fed.ok()) << "the daemon did not come up and take a card: " << daemon.err();

    FaultPlayer faults(unit, reader, deck, static_cast<uint32_t>(seed), static_cast<int>(fault_gap_ms));
    faults.start();
    run.sh->go = 1;
    std::this_thread::sleep_for(std::chrono::seconds(seconds / 3));
    const long rss0 = rss_kb(daemon.pid());
    std::this_thread::sleep_for(std::chrono::seconds(seconds - seconds / 3));
    run.sh->stop = 1;
    reap(run, pids);
    faults.stop();

    final_check(run, reader);
    const long rss1 = rss_kb(daemon.pid());  // none once the daemon has ended
    if (rss1 < 0) run.sh->fail("the daemon ended: %s", daemon.err().c_str());
    if (rss1 > rss0 + kRssSlackKb) run.sh->fail("the daemon's resident memory grew from %ld kB to %ld kB", rss0, rss1);
    print_figures(*run.sh, faults, seconds, seed, rss0, rss1);
    EXPECT_EQ(run.sh->failures.load(), 0) << "see the soak: FAILURE lines above";

    daemon.kill_now();
    unit.stop();
}

}  // namespace
