// A batch of card issues with vornctl against vornsim and the daemon: killed with
// SIGKILL at several moments and run again each time, every holder ends issued exactly
// once, and the deck holds exactly the issued cards' content.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "client/card_dump.h"
#include "sim/card.h"
#include "tests/support/child_process.h"
#include "tests/support/test_support.h"

namespace {

using namespace vorntest;

constexpr int kHolders = 3;
constexpr size_t kRecordBytes = 48;

class IssueBatch : public ::testing::Test {
protected:
    // Order matters: the simulator must create its tty and control file before the daemon opens
    // that tty. The daemon must be brought up before vornctl runs.
    void SetUp() override {
        dir = make_temp_dir("batch");
        key = unique_shm_key(13);
        remove_segment(key);
        ASSERT_TRUE(sim.start({bin_path("sim/vornsim"), "--deck", dir + "/deck", "--link", dir + "/tty", "--cards",
                               "20", "--control", dir + "/control"}));
        // Polls up to 200 times 10 ms, about 2 s, for the simulator's control file.
        for (int i = 0; i < 200 && access((dir + "/control").c_str(), F_OK) != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(access((dir + "/control").c_str(), F_OK), 0) << sim.err();
        ASSERT_TRUE(daemon.start({bin_path("vorndaemon"), "--device", dir + "/tty", "--shm-key", std::to_string(key),
                                  "--pid-file", dir + "/vornd.pid"}));
        ASSERT_TRUE(daemon.wait_for_err("RPS1=", 5000, 2)) << daemon.err();
        write_batch();
    }
    void TearDown() override {
        daemon.kill_now();
        sim.kill_now();
        remove_segment(key);
    }

    // Holders as dumps of a fresh card with a record laid over, so each write is short.
    void write_batch() {
        std::ofstream batch(dir + "/batch.jsonl");
        for (int i = 0; i < kHolders; ++i) {
            vornclient::CardDump d;
            const vornsim::Card fresh = vornsim::Card::blank(0);
            std::memcpy(d.data(), fresh.memory().data(), d.size());
            // Size 9 fits "HLD", five digits and the terminating NUL; i = 2 gives "HLD00002".
            std::snprintf(reinterpret_cast<char*>(d.data() + vornclient::kAppTagOffset), 9, "HLD%05d", i);
            d[vornclient::kAppGenOffset] = 1;
            d[vornclient::kAppGenOffset + 1] = 0;
            for (size_t b = 0; b < kRecordBytes; ++b)
                d[vornclient::kCardDataStart + b] = static_cast<uint8_t>('A' + (i * 7 + b) % 26);
            std::string why;
            const std::string name = "holder" + std::to_string(i) + ".bin";
            ASSERT_TRUE(vornclient::save_dump(dir + "/" + name, d, true, &why)) << why;
            holders.push_back(d);
            // One JSON line per holder, naming its dump by bare file name in the batch's folder.
            batch << "{\"id\": \"h" << i << "\", \"dump\": \"" << name << "\"}\n";
        }
    }

    std::vector<std::string> vornctl_argv() const {
        return {bin_path("client/vornctl"), "--key",      std::to_string(key), "--lock-file",
                dir + "/client.lock",       "--pid-file", dir + "/vornd.pid",  "issue-batch",
                dir + "/batch.jsonl"};
    }

    std::string control(const std::string& line) const { return sim_control(dir + "/control", line); }

    // Cards of the deck folder holding each holder's tag and data.
    std::vector<int> cards_per_holder() const {
        // A deck file counts for a holder only if it has kCardSize bytes and matches on the 10
        // bytes from the tag offset and on every byte from kCardDataStart to the card's end.
        std::vector<int> n(holders.size(), 0);
        for (const std::string& f : list_dir(dir + "/deck")) {
            const std::string card = read_file(dir + "/deck/" + f);
            if (card.size() != vornclient::kCardSize) continue;
            for (size_t i = 0; i < holders.size(); ++i) {
                const auto& h = holders[i];
                n[i] += std::memcmp(card.data() + vornclient::kAppTagOffset, h.data() + vornclient::kAppTagOffset,
                                    10) == 0 &&
                        std::memcmp(card.data() + vornclient::kCardDataStart, h.data() + vornclient::kCardDataStart,
                                    vornclient::kCardSize - vornclient::kCardDataStart) == 0;
            }
        }
        return n;
    }

    // The folder is listed through /bin/ls in a child, one name per output line; the list is empty
    // if ls cannot start.
    static std::vector<std::string> list_dir(const std::string& path) {
        std::vector<std::string> out;
        ChildProcess ls;
        if (!ls.start({"/bin/ls", path})) return out;
        ls.wait_exit(5000);
        std::istringstream in(ls.out());
        for (std::string l; std::getline(in, l);) out.push_back(l);
        return out;
    }

    std::string dir;
    int key = 0;
    ChildProcess sim, daemon;
    std::vector<vornclient::CardDump> holders;
};

TEST_F(IssueBatch, KilledAtSeveralMomentsAndRunAgainIssuesEachHolderOnce) {
    // A card of a class the policy refuses comes first, and the first write is torn.
    ASSERT_EQ(control("next-card issued"), "ok\n");
    ASSERT_EQ(control("tear 10 3"), "ok\n");
    // Four runs, each killed after 2.5, 9, 16 and 4 s, so the kills land at different points of
    // the batch. Each later run must resume from the journal the killed one left.
    for (int kill_after_ms : {2500, 9000, 16000, 4000}) {
        ChildProcess run;
        ASSERT_TRUE(run.start(vornctl_argv()));
        std::this_thread::sleep_for(std::chrono::milliseconds(kill_after_ms));
        run.kill_now();
    }
    ChildProcess last;
    ASSERT_TRUE(last.start(vornctl_argv()));
    // The last run must finish the whole batch, torn write and refused card included, within 280
    // s.
    const int rc = last.wait_exit(280000);
    EXPECT_EQ(rc, 0) << last.err();
    EXPECT_EQ(cards_per_holder(), std::vector<int>(kHolders, 1)) << last.err();
    const std::string journal = read_file(dir + "/batch.jsonl.journal");
    std::map<int, int> issued;
    std::istringstream in(journal);
    // Journal lines read "<line> issued". Counting per line number catches a holder issued twice
    // or not at all: three keys, each with count 1.
    for (std::string l; std::getline(in, l);) {
        int n = 0;
        char what[16] = "";
        // %15s stops at 15 characters, leaving room in what[16] for the NUL.
        if (std::sscanf(l.c_str(), "%d %15s", &n, what) == 2 && std::string(what) == "issued") ++issued[n];
    }
    EXPECT_EQ(issued.size(), static_cast<size_t>(kHolders)) << journal;
    for (const auto& [line, times] : issued) EXPECT_EQ(times, 1) << "line " << line << "\n" << journal;

    // Run once more: everything is done, nothing is fed.
    ChildProcess again;
    ASSERT_TRUE(again.start(vornctl_argv()));
    EXPECT_EQ(again.wait_exit(30000), 0) << again.err();
    EXPECT_NE(again.out().find("done_before: 3"), std::string::npos) << again.out();
    EXPECT_EQ(cards_per_holder(), std::vector<int>(kHolders, 1));
}

TEST_F(IssueBatch, BadLineIsRefusedBeforeAnyCardIsFed) {
    {
        std::ofstream batch(dir + "/batch.jsonl", std::ios::app);
        batch << "{\"id\": \"bad\", \"tag\": \"MUCH TOO LONG\"}\n";
    }
    ChildProcess run;
    ASSERT_TRUE(run.start(vornctl_argv()));
    EXPECT_EQ(run.wait_exit(10000), 2);
    EXPECT_NE(run.err().find("line 4"), std::string::npos) << run.err();
    EXPECT_NE(control("status").find("hopper=20"), std::string::npos);
}

}  // namespace
