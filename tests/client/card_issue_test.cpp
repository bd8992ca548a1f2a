// Issuing a card in one call against the simulated unit, served by the real daemon:
// the plain job, and each fault an operator meets, scripted into the unit or its deck.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>

#include "client/card_dump.h"
#include "client/card_issue.h"
#include "client/vornclient_issue_c.h"
#include "sim/deck.h"
#include "sim/reader.h"
#include "sim/unit.h"
#include "tests/support/test_support.h"
#include "tests/support/unit_with_daemon.h"

namespace {

using namespace vornclient;
using vornsim::CardKind;

// Data block n is card block 10 + n, so the read-back test sticks card block 30 to spoil data
// block 20.
constexpr int kFirstDataBlock = 10;  // card block of data block 0
// 192 bytes at 8 per block is 24 data blocks. The rest of the content keeps the fresh card's
// bytes.
constexpr size_t kHolderBytes = 192;
constexpr size_t kBlockBytes = 8;  // the holder's record: data blocks 0-23, the rest as fed

// A holder record laid over a fresh card's data, so that a write changes few blocks.
IssueContent holder_content(uint8_t seed) {
    IssueContent c;
    const vornsim::Card fresh = vornsim::Card::blank(0);
    std::memcpy(c.data.data(), fresh.memory().data() + kCardDataStart, c.data.size());
    // Byte i is seed + i * 13 mod 256, so each seed gives content that the other seeds' cards do
    // not hold.
    for (size_t i = 0; i < kHolderBytes; ++i) c.data[i] = static_cast<uint8_t>(seed + i * 13);
    std::memcpy(c.tag.data(), "HLD00042", c.tag.size());
    // The tag's last character is the seed's last digit: seed 7 gives '7', seed 23 gives '3'.
    c.tag[7] = static_cast<uint8_t>('0' + seed % 10);
    c.gen = 0x0001;
    return c;
}

// A header read's class, from its result and the counters: what a job refuses and what
// it writes over rests on it.
TEST(CardClasses, FollowTheHeaderReadAndTheCounters) {
    const struct {
        const char* legend;
        uint8_t code;
        uint16_t a, b, c;
        CardClass cls;
    } cases[] = {
        {"blank", RET_BLANK, 0, 0, 0, CardClass::Blank},
        {"interim", RET_INTERIM, 0, 0, 0, CardClass::Interim},
        {"header not accepted", RET_BADHEADER, 0, 0, 0, CardClass::Inconsistent},
        {"issued: A = B, C even", RET_OK, 0xFFEF, 0xFFEF, 0xFFF0, CardClass::Issued},
        {"void: C odd", RET_VOID, 0xFFEF, 0xFFEF, 0xFFEF, CardClass::Void},
        {"one counter step short of a finished write", RET_UNFINISHED, 0xFFEE, 0xFFEF, 0xFFF0, CardClass::Unfinished},
        {"a reader that failed", RET_RW_1A, 0xFFEF, 0xFFEF, 0xFFF0, CardClass::Unknown},
    };
    // Blank, Interim, Inconsistent and Unknown follow from the result code alone. The counters
    // matter for Issued, Void and Unfinished: A equal to B with C even is Issued, C odd is Void,
    // and A one step behind B is Unfinished.
    for (const auto& c : cases) {
        Reply h;
        h.result.code = c.code;
        h.out.counta = c.a;
        h.out.countb = c.b;
        h.out.countc = c.c;
        EXPECT_EQ(classify(h), c.cls) << c.legend;
    }
}

// A job recovers only a card it tore itself: torn, and the one it fed. The restart rule
// and a resumed job both rest on it.
TEST(CardClasses, TornByTheJobOnlyOnItsOwnCard) {
    const struct {
        const char* legend;
        uint8_t code;
        uint16_t a, b;
        uint32_t serial, job_serial;
        bool torn;
    } cases[] = {
        {"the job's card, its write stopped half-way", RET_UNFINISHED, 0xFFEE, 0xFFEF, 7, 7, true},
        {"the job's card, its write stopped before the header", RET_BADHEADER, 0, 0, 7, 7, true},
        {"another card stopped half-way", RET_UNFINISHED, 0xFFEE, 0xFFEF, 8, 7, false},
        {"a job that fed no card yet", RET_UNFINISHED, 0xFFEE, 0xFFEF, 0, 0, false},
        {"the job's card, whole", RET_OK, 0xFFEF, 0xFFEF, 7, 7, false},
        {"a reader that failed on the job's card", RET_RW_1A, 0xFFEE, 0xFFEF, 7, 7, false},
    };
    // Only a card that is unfinished or has an unreadable header, and whose serial equals the
    // job's nonzero serial, counts as torn by the job. A job serial of 0 matches nothing, even a
    // serial of 0.
    for (const auto& c : cases) {
        Reply h;
        h.result.code = c.code;
        h.out.counta = c.a;
        h.out.countb = c.b;
        // C is held even in every case, so only the code, A, B and the serials vary.
        h.out.countc = 0xFFF0;
        h.out.serialno = c.serial;
        EXPECT_EQ(torn_by_job(h, c.job_serial), c.torn) << c.legend;
    }
}

class IssueAgainstUnit : public vorntest::UnitWithDaemon {
protected:
    // Starts the simulated unit and the daemon, then builds a Client on the same key, lock file
    // and pid file.
    void SetUp() override {
        start_unit_and_daemon("issue", 11);
        // A failed start ends SetUp before a client is built against a daemon that is not running.
        if (HasFatalFailure()) return;
        Options opt;
        opt.key = key;
        opt.lock_path = lock_file();
        opt.pid_file = pid_file();
        client = std::make_unique<Client>(opt);
        image.fill(0);
        // The picture has a single dark pixel at (0,0), the top bit of byte 0.
        image[0] = 0x80;
        req.content = holder_content(7);
        req.picture.image = &image;
        // Short pauses keep retakes and hopper polls quick in tests.
        req.policy.retake_pause_ms = 50;
        req.policy.hopper_poll_ms = 100;
        // An event with finished false marks a step's start, and its notes are kept. Each event is
        // then passed to hook, which tests set to inject a fault at an exact step.
        req.on_step = [this](const IssueEvent& e) {
            if (!e.finished && !e.note.empty()) notes.push_back(e.note);
            if (hook) hook(e);
        };
    }

    // Cards of the deck that hold the job's content.
    int cards_holding(const IssueContent& c) const {
        int n = 0;
        for (uint32_t s : deck->serials()) {
            const auto card = deck->find(s);
            const auto& m = card->memory();
            // Both the data region and the app tag must match. The bool adds 0 or 1 to the count.
            n += std::memcmp(m.data() + kCardDataStart, c.data.data(), c.data.size()) == 0 &&
                 std::memcmp(m.data() + kAppTagOffset, c.tag.data(), c.tag.size()) == 0;
        }
        return n;
    }

    std::vector<IssueStep> steps_of(const IssueResult& r) const {
        std::vector<IssueStep> v;
        for (const StepRecord& s : r.steps) v.push_back(s.step);
        return v;
    }

    std::unique_ptr<Client> client;
    Bitmap image{};
    IssueRequest req;
    std::vector<std::string> notes;
    std::function<void(const IssueEvent&)> hook;
};

TEST_F(IssueAgainstUnit, BlankCardIsMarkedWrittenVerifiedPrintedAndEjected) {
    const IssueResult r = issue_card(*client, req);
    ASSERT_TRUE(r.ok()) << r.reason;
    EXPECT_EQ(r.class_before, CardClass::Blank);
    EXPECT_EQ(r.card, CardState::Ejected);
    // The plain order for a blank card with a picture is six steps, ending in Eject.
    EXPECT_EQ(steps_of(r), (std::vector<IssueStep>{IssueStep::Feed, IssueStep::Interim, IssueStep::Write,
                                                   IssueStep::Verify, IssueStep::Print, IssueStep::Eject}));
    EXPECT_NE(r.serial, 0u);
    // Counter A equal to B means the write was completed and not left unfinished.
    EXPECT_EQ(r.after.counta, r.after.countb);
    EXPECT_EQ(cards_holding(req.content), 1);
    EXPECT_EQ(unit->printer().prints, 1);
}

TEST_F(IssueAgainstUnit, CInterfaceIssuesAndReportsEachStep) {
    setenv("VORN_LOCK_FILE", (dir + "/client.lock").c_str(), 1);
    setenv("VORN_PID_FILE", (dir + "/vornd.pid").c_str(), 1);
    // The lock and pid paths come from the environment variables set above. The second argument is
    // passed as -1.
    vorn_client* c = vorn_open(key, -1);
    ASSERT_NE(c, nullptr);
    vorn_issue_input in;
    vorn_issue_input_init(&in);
    // The input points at the fixture's content buffer. No picture is given, so the print step is
    // left out and five steps are reported.
    in.carddata = req.content.data.data();
    std::memcpy(in.apptag, req.content.tag.data(), sizeof in.apptag);
    in.appgen = req.content.gen;
    vorn_issue_policy pol;
    vorn_issue_policy_init(&pol);
    std::vector<int> finished;
    // A lambda without captures converts to the plain function pointer the C interface takes. Its
    // user pointer is the finished vector.
    auto cb = [](void* user, int step, int done, uint32_t, const char*) {
        if (done) static_cast<std::vector<int>*>(user)->push_back(step);
    };
    vorn_issue_result res;
    // The null-input call must return VORN_ISSUE_BAD_INPUT and report no finished step, since only
    // five finished steps are counted after both calls.
    EXPECT_EQ(vorn_issue(c, nullptr, &pol, cb, &finished, &res), VORN_ISSUE_BAD_INPUT);
    ASSERT_EQ(vorn_issue(c, &in, &pol, cb, &finished, &res), VORN_ISSUED) << res.reason;
    vorn_close(c);
    EXPECT_EQ(res.class_before, VORN_CLASS_BLANK);
    ASSERT_EQ(res.nsteps, 5);  // nothing to print
    std::vector<std::string> names;
    for (int i = 0; i < res.nsteps; ++i) names.push_back(vorn_issue_step_name(res.steps[i].step));
    EXPECT_EQ(names, (std::vector<std::string>{"feed", "interim", "write", "verify", "eject"}));
    EXPECT_EQ(finished.size(), 5u);
    EXPECT_EQ(res.counta, res.countb);
    EXPECT_EQ(res.first_bad_block, -1);
    EXPECT_EQ(cards_holding(req.content), 1);
}

TEST_F(IssueAgainstUnit, PrintFirstPrintsBeforeTheCardIsEncoded) {
    req.policy.print_first = true;
    // An Interim card is queued first, so it is the card fed. With print_first, Print comes right
    // after Feed, ahead of Interim.
    deck->feed_next(CardKind::Interim);
    const IssueResult r = issue_card(*client, req);
    ASSERT_TRUE(r.ok()) << r.reason;
    EXPECT_EQ(r.class_before, CardClass::Interim);
    EXPECT_EQ(steps_of(r), (std::vector<IssueStep>{IssueStep::Feed, IssueStep::Print, IssueStep::Interim,
                                                   IssueStep::Write, IssueStep::Verify, IssueStep::Eject}));
    EXPECT_EQ(cards_holding(req.content), 1);
}

// Cards the policy refuses are ejected untouched and the next one is fed, a bounded
// number of times.
struct RefusedCase {
    const char* name;
    // Card kinds queued ahead of the deck's own cards. The first case shows a blank card comes
    // after them.
    std::vector<CardKind> fed;
    // A bit set of allowed classes, built with class_bit or taken from kDefaultAllowedClasses.
    unsigned allowed;
    int max_refused;
    IssueVerdict verdict;
    int refused;
    CardClass class_before;
};

class RefusedCards : public IssueAgainstUnit, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedCards, AreEjectedAndTheNextCardFed) {
    const RefusedCase& c = GetParam();
    // The policy sees the queued kinds first. Each refused card is ejected before the next one is
    // fed.
    for (CardKind k : c.fed) deck->feed_next(k);
    req.policy.allowed = c.allowed;
    req.policy.max_refused = c.max_refused;
    const IssueResult r = issue_card(*client, req);
    EXPECT_EQ(r.verdict, c.verdict) << r.reason;
    EXPECT_EQ(r.refused, c.refused);
    EXPECT_EQ(r.class_before, c.class_before);
    // A failed job must put the content on no card.
    EXPECT_EQ(cards_holding(req.content), c.verdict == IssueVerdict::Issued ? 1 : 0);
    if (c.verdict != IssueVerdict::Issued) {
        EXPECT_NE(r.reason.find("refused"), std::string::npos) << r.reason;
    }
    // The refused cards keep what they held.
    for (uint32_t s : deck->serials()) {
        const auto card = deck->find(s);
        if (std::memcmp(card->memory().data() + kAppTagOffset, vornsim::kIssuedTag, 8) != 0) continue;
        const uint8_t b = card->memory()[kCardDataStart + 5];
        EXPECT_TRUE(b == vornsim::issued_data_byte(s, 5) || b == vornsim::issued_data_byte(s + 1, 5)) << std::hex << s;
    }
}

// Issued and Void are refused before the blank card is issued. A half-written card is refused.
// With only Interim allowed, a blank card is refused. When max_refused is 2, the job fails after
// two refusals, and class_before reports the last Issued card.
INSTANTIATE_TEST_SUITE_P(Policy, RefusedCards,
                         ::testing::Values(RefusedCase{"IssuedThenVoidThenBlank",
                                                       {CardKind::Issued, CardKind::Void},
                                                       kDefaultAllowedClasses,
                                                       3,
                                                       IssueVerdict::Issued,
                                                       2,
                                                       CardClass::Blank},
                                           RefusedCase{"UnfinishedOfUnknownContent",
                                                       {CardKind::HalfWritten},
                                                       kDefaultAllowedClasses,
                                                       3,
                                                       IssueVerdict::Issued,
                                                       1,
                                                       CardClass::Blank},
                                           RefusedCase{"BlankRefusedWhenOnlyInterimAllowed",
                                                       {CardKind::Blank, CardKind::Interim},
                                                       class_bit(CardClass::Interim),
                                                       3,
                                                       IssueVerdict::Issued,
                                                       1,
                                                       CardClass::Interim},
                                           RefusedCase{"TooManyInARowFailTheJob",
                                                       {CardKind::Issued, CardKind::Issued, CardKind::Issued},
                                                       kDefaultAllowedClasses,
                                                       2,
                                                       IssueVerdict::Failed,
                                                       2,
                                                       CardClass::Issued}),
                         [](const ::testing::TestParamInfo<RefusedCase>& i) { return std::string(i.param.name); });

// A card torn away mid-write that comes back is finished: one card holds the content.
TEST_F(IssueAgainstUnit, CardTornMidWriteAndBackIsFinished) {
    hook = [&](const IssueEvent& e) {
        // deck->tears() == 0 lets the tear happen once, at the first Write. When the job writes
        // again after the card returns, no second tear is planned.
        if (e.step == IssueStep::Write && !e.finished && deck->tears() == 0) {
            vornsim::TearPlan plan;
            // The plan takes the card away after 5 writes and brings it back after 3, as the
            // plan's two fields set.
            plan.after_writes = 5;
            plan.back_after = 3;
            deck->tear(plan);
        }
    };
    const IssueResult r = issue_card(*client, req);
    EXPECT_EQ(deck->tears(), 1);
    ASSERT_TRUE(r.ok()) << r.reason;
    EXPECT_EQ(cards_holding(req.content), 1);
}

TEST_F(IssueAgainstUnit, ReadBackThatDiffersFailsWithTheFirstDifferingBlock) {
    constexpr int kStuckDataBlock = 20;
    // Card block 30 is stuck, so its read-back differs. The job must report data block 20, not
    // card block 30, in both the field and the reason.
    deck->stick_block(kFirstDataBlock + kStuckDataBlock);
    const IssueResult r = issue_card(*client, req);
    EXPECT_EQ(r.verdict, IssueVerdict::Failed);
    EXPECT_EQ(r.first_bad_block, kStuckDataBlock) << r.reason;
    EXPECT_NE(r.reason.find("block 20"), std::string::npos) << r.reason;
    // The failed card is left marked unfinished and is not printed.
    EXPECT_EQ(r.card, CardState::Unfinished);
    EXPECT_EQ(unit->printer().prints, 0);
    EXPECT_EQ(r.steps.back().step, IssueStep::Eject);  // the failed card is put out
}

TEST_F(IssueAgainstUnit, EmptyHopperIsWaitedForUntilRefilled) {
    unit->set_hopper(0);
    hook = [&](const IssueEvent& e) {
        // The hopper is refilled when the wait begins, after the job has posted its "hopper empty"
        // note.
        if (e.step == IssueStep::WaitCard && !e.finished) unit->set_hopper(3);
    };
    const IssueResult r = issue_card(*client, req);
    ASSERT_TRUE(r.ok()) << r.reason;
    EXPECT_NE(std::find(notes.begin(), notes.end(), "hopper empty"), notes.end());
    EXPECT_EQ(cards_holding(req.content), 1);
}

TEST_F(IssueAgainstUnit, EmptyHopperWaitIsBoundedAndCancellable) {
    unit->set_hopper(0);
    // With no card and a 300 ms limit, the job fails rather than waiting on.
    req.policy.hopper_wait_ms = 300;
    IssueResult r = issue_card(*client, req);
    EXPECT_EQ(r.verdict, IssueVerdict::Failed);
    EXPECT_NE(r.reason.find("hopper empty"), std::string::npos) << r.reason;

    req.policy.hopper_wait_ms = 60000;
    hook = [&](const IssueEvent& e) {
        // The cancel arrives while the job waits. The flag must be cleared once the job returns,
        // so the next job does not start already cancelled.
        if (e.step == IssueStep::WaitCard && !e.finished) client->request_cancel();
    };
    r = issue_card(*client, req);
    EXPECT_EQ(r.verdict, IssueVerdict::Cancelled) << r.reason;
    EXPECT_FALSE(client->cancel_requested());
}

// A cancel at any step leaves the card whole or marked unfinished, and out of the unit.
struct CancelCase {
    const char* name;
    IssueStep at;
    int after_ms;  // after the step began; 0: before its first command
    // Any of these states is accepted, because the cancel's timing decides whether the write
    // began.
    std::vector<CardState> left;
    bool content_whole;  // the card went out holding the whole content, unissued
};

class CancelAtStep : public IssueAgainstUnit, public ::testing::WithParamInterface<CancelCase> {};

TEST_P(CancelAtStep, LeavesTheCardInAKnownStateAndEjected) {
    const CancelCase& c = GetParam();
    std::thread later;
    hook = [&](const IssueEvent& e) {
        // later.joinable() keeps a timed case to one thread even if the step starts again.
        if (e.step != c.at || e.finished || later.joinable()) return;
        if (c.after_ms == 0) {
            client->request_cancel();
            return;
        }
        // The cancel comes from another thread after after_ms, so it lands while the step's
        // commands are running.
        later = std::thread([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(c.after_ms));
            client->request_cancel();
        });
    };
    const IssueResult r = issue_card(*client, req);
    // The thread must be joined before it is destroyed; a joinable std::thread calls
    // std::terminate in its destructor.
    if (later.joinable()) later.join();
    EXPECT_EQ(r.verdict, IssueVerdict::Cancelled) << r.reason;
    EXPECT_NE(std::find(c.left.begin(), c.left.end(), r.card), c.left.end()) << card_state_name(r.card);
    EXPECT_EQ(cards_holding(req.content), c.content_whole ? 1 : 0);
    // On every path the card must have left the antenna and nothing must be printed.
    EXPECT_NE(unit->printer().card, vornsim::CardPosition::AtAntenna);
    EXPECT_EQ(unit->printer().prints, 0);
    // No card of the deck holds part of the content without the unfinished mark.
    for (uint32_t s : deck->serials()) {
        const auto card = deck->find(s);
        const uint8_t* m = card->memory().data();
        // Counters A and B are the first two big-endian 16-bit words at kCountersOffset. A
        // differing from B, such as 0xFFEE and 0xFFEF, marks the card unfinished.
        const bool marked = (m[kCountersOffset] << 8 | m[kCountersOffset + 1]) !=
                            (m[kCountersOffset + 2] << 8 | m[kCountersOffset + 3]);
        // A card is partial when data block 0 matches the content but the whole region does not.
        // Such a card must carry the mark.
        const bool part = std::memcmp(m + kCardDataStart, req.content.data.data(), kBlockBytes) == 0 &&
                          std::memcmp(m + kCardDataStart, req.content.data.data(), req.content.data.size()) != 0;
        if (part) {
            EXPECT_TRUE(marked) << std::hex << s;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Steps, CancelAtStep,
    ::testing::Values(CancelCase{"BeforeFeed", IssueStep::Feed, 0, {CardState::NoCard}, false},
                      CancelCase{"BeforeInterim", IssueStep::Interim, 0, {CardState::Untouched}, false},
                      CancelCase{"BeforeWrite", IssueStep::Write, 0, {CardState::Untouched}, false},
                      CancelCase{
                          "DuringWrite", IssueStep::Write, 6000, {CardState::Untouched, CardState::Unfinished}, false},
                      CancelCase{"BeforeVerify", IssueStep::Verify, 0, {CardState::Written}, true}),
    [](const ::testing::TestParamInfo<CancelCase>& i) { return std::string(i.param.name); });

TEST_F(IssueAgainstUnit, UnitLostMidJobReportsTheStepsDoneAndWhatTheCardHolds) {
    hook = [&](const IssueEvent& e) {
        if (e.step == IssueStep::Verify && !e.finished) {
            vornsim::Fault f;
            // Once the read-back begins, the unit stays silent for the next 1000 replies. With
            // retake_tries at 2, the job gives up as "unit lost".
            f.kind = vornsim::FaultKind::Silence;
            f.count = 1000;
            unit->add_fault(f);
        }
    };
    req.policy.retake_tries = 2;
    const IssueResult r = issue_card(*client, req);
    EXPECT_EQ(r.verdict, IssueVerdict::Failed);
    EXPECT_NE(r.reason.find("unit lost"), std::string::npos) << r.reason;
    EXPECT_EQ(r.card, CardState::Written) << r.reason;
    const auto steps = steps_of(r);
    ASSERT_GE(steps.size(), 3u);
    // Steps 0 to 2 are Feed, Interim and Write. The Write step's own result must be ok, which
    // explains why the card is reported Written.
    EXPECT_EQ(steps[2], IssueStep::Write);
    EXPECT_TRUE(r.steps[2].result.ok());
    // Only after the faults are cleared can the deck be read to confirm that one card holds the
    // content.
    unit->clear_faults();
    EXPECT_EQ(cards_holding(req.content), 1);
}

// The reader refuses the write for good as it begins on the card (the step of counter A).
vornsim::ReaderScript writes_refused(int n) {
    vornsim::ReaderScript s;
    s.code = 0x5A;     // refused for good
    s.command = 0x6D;  // a counter step
    // The first n such commands are refused and later ones pass, which is what lets the retake
    // test finish after two refusals.
    s.count = n;
    return s;
}

// The job's own checks before it writes, when a card comes back, and before it calls a
// card issued: a card that changed places, or one whose counters still show the write as
// unfinished, is never written nor counted as issued.
TEST_F(IssueAgainstUnit, SafetyChecksStopTheJobOnTheWrongCard) {
    const struct {
        const char* legend;
        IssueStep at;  // the act is done as this step begins
        std::function<void(const IssueEvent&)> act;
        const char* reason;
        int holding;  // cards with the job's content after the job
        // The number of counter steps the reader refuses for the case, starting with the first.
        int refused_writes;
    } cases[] = {
        {"another card at the antenna as the write begins", IssueStep::Write,
         [this](const IssueEvent&) {
             // A different blank card takes the antenna as the write begins, so the job finds a
             // card it did not feed.
             const auto other = deck->make(CardKind::Blank);
             reader.put_card(other);
         },
         "another card is at the antenna", 0, 0},
        // A recovery would write the job's content over that card's.
        {"another card, its own write unfinished, comes back after a refused write", IssueStep::Retake,
         [this](const IssueEvent&) {
             const auto other = deck->make(CardKind::Issued);
             // An issued card whose counters are stepped shows an unfinished write of its own.
             // Writing the job's content over it would recover the wrong card.
             other->step_counter(0, nullptr);
             reader.put_card(other);
         },
         "another card came to the antenna", 0, 1},
        {"the card still shows an unfinished write at the read-back", IssueStep::Verify,
         [this](const IssueEvent& e) { deck->find(e.serial)->step_counter(0, nullptr); }, "unfinished write", 1, 0},
        {"the card's generation word is not the job's at the read-back", IssueStep::Verify,
         [this](const IssueEvent& e) { deck->find(e.serial)->memory()[kAppGenOffset] ^= 0x01; },
         "read-back header differs", 1, 0},
    };
    uint8_t seed = 20;  // each case's own content, so the cards holding it are its own
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        req.content = holder_content(seed++);
        bool done = false;
        // done makes the act happen only once per case, even if the step starts again.
        hook = [&](const IssueEvent& e) {
            if (e.step == c.at && !e.finished && !done) {
                done = true;
                c.act(e);
            }
        };
        if (c.refused_writes > 0) reader.script(writes_refused(c.refused_writes));
        const IssueResult r = issue_card(*client, req);
        // Scripts are cleared after each job, so refused writes do not carry over to the next
        // case.
        reader.clear_scripts();
        EXPECT_EQ(r.verdict, IssueVerdict::Failed) << r.reason;
        EXPECT_NE(r.reason.find(c.reason), std::string::npos) << r.reason;
        EXPECT_NE(r.card, CardState::Ejected);
        EXPECT_EQ(cards_holding(req.content), c.holding);
        EXPECT_EQ(unit->printer().prints, 0) << "nothing printed on a card that is not issued";
        // hook captures c and done by reference; it is cleared so no later event runs it once they
        // are out of scope.
        hook = nullptr;
    }
}

// A write the reader refuses before it begins on the card leaves the card as it was;
// the job takes it up again and writes anew, twice at the most.
TEST_F(IssueAgainstUnit, RefusedWritesAreMadeAgainUpToTheRetakeLimit) {
    const struct {
        int refused;
        IssueVerdict verdict;
        int retakes;
    } cases[] = {{2, IssueVerdict::Issued, 2}, {3, IssueVerdict::Failed, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.refused) + " writes refused");
        reader.script(writes_refused(c.refused));
        // Each case has its own seed, so the cards counted afterwards belong to that case.
        req.content = holder_content(static_cast<uint8_t>(c.refused));
        const IssueResult r = issue_card(*client, req);
        reader.clear_scripts();
        EXPECT_EQ(r.verdict, c.verdict) << r.reason;
        const auto steps = steps_of(r);
        EXPECT_EQ(std::count(steps.begin(), steps.end(), IssueStep::Retake), c.retakes);
        EXPECT_EQ(std::count(steps.begin(), steps.end(), IssueStep::Write),
                  c.refused + (c.verdict == IssueVerdict::Issued));
        EXPECT_EQ(cards_holding(req.content), c.verdict == IssueVerdict::Issued ? 1 : 0);
        if (c.verdict == IssueVerdict::Failed) {
            EXPECT_NE(r.reason.find("2 retakes"), std::string::npos) << r.reason;
        }
    }
}

// A job taken up again after the host stopped, by what the card in the unit shows.
enum class Left {
    NothingFed,
    WrittenInUnit,
    UnfinishedOfThisJob,
    TornBeforeItsHeader,
    UnfinishedUnknown,
    IssuedAndEjected
};

struct ResumeCase {
    const char* name;
    Left left;
    bool journal_knows_serial;
    // What the resumed job is told its journal recorded. journal_knows_serial decides whether the
    // card's serial is passed on.
    bool journal_written, journal_printed;
    std::vector<IssueStep> steps;
};

class ResumedJob : public IssueAgainstUnit, public ::testing::WithParamInterface<ResumeCase> {
protected:
    // Leaves the unit as a host stopped at that moment would have; the card's serial.
    uint32_t leave(Left left) {
        if (left == Left::NothingFed) return 0;
        // The card is fed through the client directly, outside issue_card, as an earlier job would
        // have left it.
        const Reply f = client->feed_new();
        EXPECT_TRUE(f.ok()) << f.result.name;
        if (left == Left::TornBeforeItsHeader) {
            // Begun on the counters and some data blocks new, page 0 still blank: the
            // header of such a card does not read at all.
            const auto card = deck->find(f.out.serialno);
            card->step_counter(0, nullptr);
            // Byte 9 * 8 = 72 is the start of data block 9. Changing it, with the counter stepped,
            // leaves a card whose header does not read.
            card->memory()[kCardDataStart + 9 * kBlockBytes] ^= 0x5A;
            return f.out.serialno;
        }
        EXPECT_TRUE(client->read_all().ok());
        EXPECT_TRUE(client->write_card(req.content.data, req.content.tag, req.content.gen, WriteOptions()).ok());
        const auto card = deck->find(f.out.serialno);
        if (left == Left::UnfinishedOfThisJob || left == Left::UnfinishedUnknown) {
            // A write that stopped half-way: begun on the counters, one block not yet new.
            card->step_counter(0, nullptr);
            // Byte 9 falls in data block 1. After a full write and a stepped counter, the card
            // matches the content everywhere except that block.
            card->memory()[kCardDataStart + 9] ^= 0x5A;
        }
        if (left == Left::IssuedAndEjected) {
            // The card leaves the unit, so the resumed job finds no card of its own at the
            // antenna.
            EXPECT_TRUE(client->eject_and_close().ok());
        }
        return f.out.serialno;
    }
};

TEST_P(ResumedJob, FinishesFromWhatTheCardShowsAndNeverIssuesTwice) {
    const ResumeCase& c = GetParam();
    const uint32_t serial = leave(c.left);
    // IssueResume takes the serial, or 0 when the journal does not know it, then the written and
    // printed flags.
    req.resume = IssueResume{c.journal_knows_serial ? serial : 0, c.journal_written, c.journal_printed};
    const IssueResult r = issue_card(*client, req);
    ASSERT_TRUE(r.ok()) << r.reason;
    EXPECT_EQ(steps_of(r), c.steps);
    EXPECT_EQ(cards_holding(req.content), 1);
    const int prints = unit->printer().prints;
    // A job whose journal says printed must not print again. Every other resumed job prints once.
    EXPECT_EQ(prints, c.journal_printed ? 0 : 1);
}

using S = IssueStep;
// Every job starts with Adopt. A card already written goes straight to Print and Eject without a
// second write. An unfinished or torn card of this job is recovered and written again. An ejected,
// printed job ends at Adopt.
INSTANTIATE_TEST_SUITE_P(
    Restart, ResumedJob,
    ::testing::Values(
        ResumeCase{"NothingFed",
                   Left::NothingFed,
                   false,
                   false,
                   false,
                   {S::Adopt, S::Feed, S::Interim, S::Write, S::Verify, S::Print, S::Eject}},
        ResumeCase{"WrittenButNotJournaled", Left::WrittenInUnit, true, false, false, {S::Adopt, S::Print, S::Eject}},
        ResumeCase{"UnfinishedOfThisJob",
                   Left::UnfinishedOfThisJob,
                   true,
                   false,
                   false,
                   {S::Adopt, S::Recover, S::Write, S::Verify, S::Print, S::Eject}},
        ResumeCase{"TornBeforeItsHeader",
                   Left::TornBeforeItsHeader,
                   true,
                   false,
                   false,
                   {S::Adopt, S::Recover, S::Write, S::Verify, S::Print, S::Eject}},
        ResumeCase{"IssuedAndEjected", Left::IssuedAndEjected, true, true, true, {S::Adopt}}),
    [](const ::testing::TestParamInfo<ResumeCase>& i) { return std::string(i.param.name); });

// An unfinished card the job cannot tell for its own is not touched: it is ejected
// and the job goes on with the next card.
TEST_F(ResumedJob, UnfinishedCardOfUnknownContentIsRefused) {
    for (Left left : {Left::UnfinishedUnknown, Left::TornBeforeItsHeader}) {
        SCOPED_TRACE(left == Left::UnfinishedUnknown ? "unfinished" : "torn before its header");
        const uint32_t serial = leave(left);
        // auto deduces a value type, so before is a copy of the memory taken before the job runs.
        const auto before = deck->find(serial)->memory();
        // With no journal, the job has no serial to claim the card by. It must eject the card,
        // issue the next one and leave the refused card's memory exactly as it was.
        req.resume = IssueResume{};
        const IssueResult r = issue_card(*client, req);
        ASSERT_TRUE(r.ok()) << r.reason;
        EXPECT_EQ(r.refused, 1);
        EXPECT_NE(r.serial, serial);
        EXPECT_EQ(deck->find(serial)->memory(), before);
    }
}

}  // namespace
