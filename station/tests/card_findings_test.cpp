// What the restart rule is told about the card in a unit, as the shipped issuer finds
// it through the real daemon and a simulated unit: no card, the job's card finished or
// cut mid-write (also before its header), an unissued card of this job or another, and
// someone else's card. A wrong finding resumes a job on the wrong card or writes twice.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>

#include "client/vornclient.h"
#include "sim/deck.h"
#include "sim/reader.h"
#include "sim/unit.h"
#include "station/unit_client_issuer.h"
#include "tests/support/child_process.h"
#include "tests/support/test_support.h"

namespace {

using namespace vornstation;
using vornsim::CardKind;

class CardFindings : public ::testing::Test {
protected:
    void SetUp() override {
        dir = vorntest::make_temp_dir("findings");
        key = vorntest::unique_shm_key(17);
        vorntest::remove_segment(key);
        deck = std::make_unique<vornsim::Deck>(dir + "/deck");
        vornsim::UnitOptions o;
        o.hopper_cards = 10;
        unit = std::make_unique<vornsim::Unit>(o);
        deck->follow_printer(*unit, reader);
        ASSERT_TRUE(unit->start()) << unit->error();
        ASSERT_TRUE(daemon.start({vorntest::bin_path("vorndaemon"), "--device", unit->device(), "--shm-key",
                                  std::to_string(key), "--pid-file", dir + "/vornd.pid"}));
        ASSERT_TRUE(daemon.wait_for_err("RPS1=", 5000, 2)) << daemon.err();
        const UnitConfig cfg{"u1", key, dir + "/vornd.pid", dir + "/client.lock"};
        issuer = make_client_issuer(cfg);
        vornclient::Options opt;
        opt.key = key;
        opt.lock_path = cfg.lock_file;
        opt.pid_file = cfg.pid_file;
        client = std::make_unique<vornclient::Client>(opt);
    }
    void TearDown() override {
        issuer.reset();
        daemon.kill_now();
        if (unit) unit->stop();
        vorntest::remove_segment(key);
    }

    // Feeds a card of that kind in; its serial.
    uint32_t feed(CardKind kind) {
        deck->feed_next(kind);
        const vornclient::Reply f = client->feed_new();
        EXPECT_TRUE(f.ok()) << f.result.name;
        return f.out.serialno;
    }
    JobContent content_of(uint32_t serial) const {
        JobContent j;
        std::memcpy(j.dump.data(), deck->find(serial)->memory().data(), j.dump.size());
        return j;
    }

    std::string dir;
    int key = 0;
    std::unique_ptr<vornsim::Deck> deck;
    vornsim::Reader reader;
    std::unique_ptr<vornsim::Unit> unit;
    vorntest::ChildProcess daemon;
    std::unique_ptr<CardIssuer> issuer;
    std::unique_ptr<vornclient::Client> client;
};

TEST_F(CardFindings, FollowWhatTheCardInTheUnitShows) {
    constexpr int kDataByte = vornclient::kCardDataStart + 9 * 8;  // in data block 9
    const struct {
        const char* legend;
        // Leaves the unit as the case needs; the job's content and its card's serial.
        std::function<void(JobContent*, uint32_t*)> leave;
        CardFinding finding;
    } cases[] = {
        {"no card in the unit", [](JobContent*, uint32_t*) {}, CardFinding::NoCard},
        {"the job's card, finished",
         [&](JobContent* j, uint32_t* s) {
             *s = feed(CardKind::Issued);
             *j = content_of(*s);
         },
         CardFinding::HoldsJob},
        {"the job's card, its counters apart",
         [&](JobContent* j, uint32_t* s) {
             *s = feed(CardKind::Issued);
             *j = content_of(*s);
             deck->find(*s)->step_counter(0, nullptr);
         },
         CardFinding::JobCardUnfinished},
        {"the job's card, cut before its header",
         [&](JobContent* j, uint32_t* s) {
             *s = feed(CardKind::Blank);
             *j = content_of(*s);
             const auto card = deck->find(*s);
             card->step_counter(0, nullptr);
             card->memory()[kDataByte] ^= 0x5A;
         },
         CardFinding::JobCardUnfinished},
        {"an unissued card the job was taken on",
         [&](JobContent*, uint32_t* s) { *s = feed(CardKind::Blank); }, CardFinding::Unissued},
        {"an unissued card, not the job's",
         [&](JobContent*, uint32_t* s) { *s = feed(CardKind::Interim) + 1; }, CardFinding::UnissuedOther},
        {"an issued card with other content",
         [&](JobContent* j, uint32_t* s) {
             const uint32_t serial = feed(CardKind::Issued);
             *j = content_of(serial);
             j->dump[kDataByte] ^= 0x5A;
         },
         CardFinding::HoldsOther},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        JobContent job;
        uint32_t serial = 0;
        c.leave(&job, &serial);
        std::string detail;
        EXPECT_EQ(issuer->inspect(job, serial, &detail), c.finding) << detail;
        if (unit->printer().card != vornsim::CardPosition::None) {
            EXPECT_TRUE(client->eject_and_close().ok());
        }
    }
}

}  // namespace
