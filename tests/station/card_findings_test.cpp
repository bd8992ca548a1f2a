// What the restart rule is told about the card in a unit, as the shipped issuer finds
// it through the real daemon and a simulated unit: no card, the job's card finished or
// cut mid-write (also before its header), an unissued card of this job or another, and
// someone else's card. A wrong finding resumes a job on the wrong card or writes twice.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>

#include "client/vornclient.h"
#include "station/pool/unit_client_issuer.h"
#include "tests/support/unit_with_daemon.h"

namespace {

using namespace vornstation;
using vornsim::CardKind;

class CardFindings : public vorntest::UnitWithDaemon {
protected:
    void SetUp() override {
        start_unit_and_daemon("findings", 17);
        if (HasFatalFailure()) return;
        issuer = make_client_issuer(UnitConfig{"u1", key, pid_file(), lock_file()});
        vornclient::Options opt;
        opt.key = key;
        opt.lock_path = lock_file();
        opt.pid_file = pid_file();
        client = std::make_unique<vornclient::Client>(opt);
    }
    void TearDown() override {
        issuer.reset();
        UnitWithDaemon::TearDown();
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
        {"an unissued card the job was taken on", [&](JobContent*, uint32_t* s) { *s = feed(CardKind::Blank); },
         CardFinding::Unissued},
        {"an unissued card, not the job's", [&](JobContent*, uint32_t* s) { *s = feed(CardKind::Interim) + 1; },
         CardFinding::UnissuedOther},
        {"an issued card with other content",
         [&](JobContent* j, uint32_t*) {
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
