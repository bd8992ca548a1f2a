// The simulated reader and card, driven directly through the reader's entry point
// (the bytes unit command 0xD1 carries), without a line in between.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "link/reader_codes.h"
#include "rfid/ackey.h"
#include "sim/card.h"
#include "sim/reader.h"

namespace {

using vornsim::Card;
using vornsim::CardState;
using vornsim::Reader;
using vornsim::ReaderScript;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kSerial = 0x12345678;
constexpr uint32_t kKey = 0xC707BB3Fu;  // tag key of kSerial, from tests/unit/ackey_vectors.inc

// Hands the bytes to the reader's entry point and returns its answer. An empty command gets an
// empty answer, as the last AnswersByState case shows.
Bytes send(Reader& r, Bytes cmd) { return r.answer(cmd.data(), cmd.size()); }

// The SELECT code followed by serial and key, each big-endian: select_cmd(0x12345678, k) begins 12
// 34 56 78 and is nine bytes in all.
Bytes select_cmd(uint32_t serial, uint32_t key) {
    Bytes b{rwcmd::SELECT};
    for (uint32_t v : {serial, key})
        for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
    return b;
}

const Bytes kRequest{rwcmd::REQUEST, 0, 0, 0, 0, 0, 0, 0, 0};

// Brings the reader to the state a test starts from.
enum class Start { Off, On, Requested, Selected };
// Each state includes the steps of the ones before it: carrier on, then request, then select with
// the matching key. A failed ASSERT returns from this helper only; the caller goes on, and its own
// expectations then fail.
void bring(Reader& r, Start s) {
    if (s == Start::Off) return;
    send(r, {rwcmd::CARRIER_ON});
    if (s == Start::On) return;
    send(r, kRequest);
    if (s == Start::Requested) return;
    ASSERT_EQ(send(r, select_cmd(kSerial, kKey)), Bytes{rwans::QUIET});
}

// The blank card holds 2048 bytes. The four counters are big-endian pairs from byte 48, each
// 0xFFF0 here; CounterAtZeroIsRefusedAndStays relies on this when it writes counter B at bytes 50
// and 51.
TEST(SimCard, BlankCardLayout) {
    const Card c = Card::blank(kSerial);
    const uint8_t* m = c.memory().data();
    EXPECT_EQ(c.serial(), kSerial);
    EXPECT_EQ(Bytes(m + 16, m + 24), (Bytes{'R', 'Z', 'T', 0x20, 0, 0, 0, 0}));
    EXPECT_EQ(Bytes(m + 48, m + 56), (Bytes{0xFF, 0xF0, 0xFF, 0xF0, 0xFF, 0xF0, 0xFF, 0xF0}));
    EXPECT_EQ(std::string(m + 64, m + 72), "TorvaneK");
    EXPECT_EQ(Bytes(m + 72, m + 80), (Bytes{0xAA, 0x55, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(Bytes(m + 80, m + 128), Bytes(48, 0xFF));
    EXPECT_EQ(Bytes(m + 128, m + 2048), Bytes(1920, 0x00));
    EXPECT_EQ(Bytes(m, m + 16), Bytes(16, 0x00));
    for (int i = 0; i < 4; ++i) EXPECT_EQ(c.counter(i), 0xFFF0);
}

// One command in a given state: its answer.
TEST(SimReader, AnswersByState) {
    // The request answer ends with the card's serial, big-endian.
    Bytes identity{rwans::OK_2B, 0x04, 0x00, 0x08, 0x00, 0x12, 0x34, 0x56, 0x78};
    const struct {
        const char* legend;
        Start start;
        Bytes cmd;
        Bytes answer;
    } cases[] = {
        {"status, carrier off", Start::Off, {rwcmd::STATUS}, {rwans::STATUS, rwdetail::CARRIER}},
        {"status, carrier on", Start::On, {rwcmd::STATUS}, {rwans::STATUS, 0x00}},
        {"request without carrier", Start::Off, kRequest, {rwans::ERR_1A, rwdetail::CARRIER}},
        {"request", Start::On, kRequest, identity},
        {"select before request", Start::On, select_cmd(kSerial, kKey), {rwans::ERR_1A, rwdetail::CARD_LOST}},
        {"select, right key", Start::Requested, select_cmd(kSerial, kKey), {rwans::QUIET}},
        {"select, wrong key", Start::Requested, select_cmd(kSerial, kKey ^ 1), {rwans::ERR_4A, 0x01}},
        {"select, other serial", Start::Requested, select_cmd(kSerial + 1, kKey), {rwans::ERR_1A, rwdetail::CARD_LOST}},
        {"read unselected", Start::Requested, {rwcmd::READ, 0, 0}, {rwans::ERR_1A, rwdetail::CARD_LOST}},
        {"read past the end", Start::Selected, {rwcmd::READ, 0, 241}, {rwans::ERR_5A, 0x01}},
        {"pointer start", Start::Selected, {rwcmd::PTST}, {rwans::POINTER, 0, 0}},
        {"pointer move", Start::Selected, {rwcmd::PTMV, 0x00, 0xFF}, {rwans::POINTER, 0x00, 0xFF}},
        {"pointer move off the card", Start::Selected, {rwcmd::PTMV, 0x01, 0x00}, {rwans::ERR_5A, 0x01}},
        {"write protected block 0", Start::Selected, {rwcmd::WRITE, 1, 2, 3, 4, 5, 6, 7, 8}, {rwans::ERR_5A, 0x03}},
        {"count, bad mask", Start::Selected, {rwcmd::COUNT, 0x00, 0x33}, {rwans::ERR_5A, 0x01}},
        {"count, high byte set", Start::Selected, {rwcmd::COUNT, 0x01, 0xC0}, {rwans::ERR_5A, 0x01}},
        {"halt another serial", Start::Selected, {rwcmd::HALT, 0, 0, 0, 1}, {rwans::ERR_1A, rwdetail::CARD_LOST}},
        {"short write", Start::Selected, {rwcmd::WRITE, 1, 2, 3}, {rwans::ERR_5A, 0x01}},
        {"long status", Start::On, {rwcmd::STATUS, 0}, {rwans::ERR_5A, 0x01}},
        {"unknown command", Start::On, {0x99}, {rwans::ERR_5A, 0x02}},
        {"nothing at all", Start::On, {}, {}},
    };
    // Each case gets a fresh reader and blank card, so no state carries from one case to the next.
    for (const auto& c : cases) {
        Reader r(Card::blank(kSerial));
        bring(r, c.start);
        EXPECT_EQ(send(r, c.cmd), c.answer) << c.legend;
    }
}

TEST(SimReader, ReadsPagesAndWritesAtThePointer) {
    Card card = Card::blank(kSerial);
    // Byte i holds i * 7 truncated to a byte, so a page copied from the wrong place would show.
    for (int i = 0; i < Card::kBytes; ++i) card.memory()[i] = static_cast<uint8_t>(i * 7);
    Reader r(card);
    bring(r, Start::Selected);
    // READ addresses 8-byte blocks and answers 16 of them. Block 240 starts at 240 * 8 = 1920, and
    // its 128 bytes end at 2048, the card's end; block 241 would run past it and is refused.
    const Bytes page = send(r, {rwcmd::READ, 0x00, 240});
    ASSERT_EQ(page.size(), 129u);
    EXPECT_EQ(page[0], rwans::QUIET);
    EXPECT_EQ(Bytes(page.begin() + 1, page.end()), Bytes(card.memory().begin() + 1920, card.memory().end()));

    // WRITE puts 8 bytes at the pointer's block and answers with the pointer moved on by one.
    // Block 20 is bytes 160 to 167, and block 21 is bytes 168 to 175.
    EXPECT_EQ(send(r, {rwcmd::PTMV, 0x00, 20}), (Bytes{rwans::POINTER, 0, 20}));
    EXPECT_EQ(send(r, {rwcmd::WRITE, 1, 2, 3, 4, 5, 6, 7, 8}), (Bytes{rwans::POINTER, 0, 21}));
    EXPECT_EQ(send(r, {rwcmd::WRITE, 9, 9, 9, 9, 9, 9, 9, 9}), (Bytes{rwans::POINTER, 0, 22}));
    const Card after = r.card_copy();
    EXPECT_EQ(Bytes(after.memory().begin() + 160, after.memory().begin() + 176),
              (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 9, 9, 9, 9, 9, 9, 9}));
    // The bytes on either side of the written range are untouched.
    EXPECT_EQ(after.memory()[159], card.memory()[159]);
    EXPECT_EQ(after.memory()[176], card.memory()[176]);
    // Each write counts as one change of the card.
    EXPECT_EQ(after.changes(), 2);

    // The last block can be written; after it the pointer stands off the card.
    send(r, {rwcmd::PTST});
    // Block 0xFF is the last, bytes 2040 to 2047. Writing it moves the pointer to 0x0100, off the
    // card, so the next write is refused and the card keeps the 1s.
    send(r, {rwcmd::PTMV, 0x00, 0xFF});
    EXPECT_EQ(send(r, {rwcmd::WRITE, 1, 1, 1, 1, 1, 1, 1, 1}), (Bytes{rwans::POINTER, 0x01, 0x00}));
    EXPECT_EQ(send(r, {rwcmd::WRITE, 2, 2, 2, 2, 2, 2, 2, 2}), (Bytes{rwans::ERR_5A, 0x01}));
    EXPECT_EQ(r.card_copy().memory()[2047], 1);
}

TEST(SimReader, CountMasksLowerOneCounterEach) {
    const struct {
        uint8_t mask;
        int counter;
    } cases[] = {{rwcount::MASK_A, 0}, {rwcount::MASK_B, 1}, {rwcount::MASK_C, 2}, {rwcount::MASK_D, 3}};
    for (const auto& c : cases) {
        Reader r(Card::blank(kSerial));
        bring(r, Start::Selected);
        // Each mask lowers only its own counter by one, 0xFFF0 to 0xFFEF, and the answer carries
        // the new value big-endian.
        EXPECT_EQ(send(r, {rwcmd::COUNT, 0x00, c.mask}), (Bytes{rwans::VALUE, 0xFF, 0xEF})) << int(c.mask);
        const Card after = r.card_copy();
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(after.counter(i), i == c.counter ? 0xFFEF : 0xFFF0) << int(c.mask) << " counter " << i;
    }
}

TEST(SimReader, CounterAtZeroIsRefusedAndStays) {
    Card card = Card::blank(kSerial);
    card.memory()[50] = 0x00;
    card.memory()[51] = 0x01;  // counter B = 1
    Reader r(card);
    bring(r, Start::Selected);
    // From 1 the count still goes through and answers 0. From 0 it is refused with ERR_5A detail
    // 04, and the counter stays at 0.
    EXPECT_EQ(send(r, {rwcmd::COUNT, 0x00, rwcount::MASK_B}), (Bytes{rwans::VALUE, 0x00, 0x00}));
    EXPECT_EQ(send(r, {rwcmd::COUNT, 0x00, rwcount::MASK_B}), (Bytes{rwans::ERR_5A, 0x04}));
    EXPECT_EQ(r.card_copy().counter(1), 0);
}

TEST(SimReader, CardLeavingTheFieldLosesItsSelection) {
    Reader r(Card::blank(kSerial));
    bring(r, Start::Selected);
    // Taking the card away drops the selection, and putting it back does not restore it; a new
    // request and select are needed.
    r.take_card_away();
    EXPECT_EQ(send(r, {rwcmd::READ, 0, 0}), (Bytes{rwans::ERR_1A, rwdetail::CARD_LOST}));
    EXPECT_EQ(send(r, kRequest), (Bytes{rwans::ERR_1A, rwdetail::CARD_LOST}));
    r.put_back();
    EXPECT_EQ(send(r, {rwcmd::READ, 0, 0}), (Bytes{rwans::ERR_1A, rwdetail::CARD_LOST}))
        << "back at the antenna, but not selected";
    bring(r, Start::Selected);
    EXPECT_EQ(send(r, {rwcmd::READ, 0, 0}).size(), 129u);

    // A condition from outside (the printer's card position) works the same way.
    bool at_antenna = false;
    // The callback replaces the card's own presence, and from here on requests follow at_antenna.
    // at_antenna is captured by reference, so it must outlive the reader's use of the callback.
    r.set_presence([&] { return at_antenna; });
    EXPECT_EQ(send(r, kRequest), (Bytes{rwans::ERR_1A, rwdetail::CARD_LOST}));
    at_antenna = true;
    EXPECT_EQ(send(r, kRequest)[0], rwans::OK_2B);
}

TEST(SimReader, AnotherCardInItsPlace) {
    Reader r(Card::blank(kSerial));
    bring(r, Start::Selected);
    // A different card in the field cancels the selection, and a select for the old serial fails
    // even after a request. The request answer carries the new serial in its last four bytes.
    r.put_card(Card::blank(0xCAFEBABE));
    EXPECT_EQ(send(r, {rwcmd::READ, 0, 0}), (Bytes{rwans::ERR_1A, rwdetail::CARD_LOST}));
    send(r, kRequest);
    EXPECT_EQ(send(r, select_cmd(kSerial, kKey)), (Bytes{rwans::ERR_1A, rwdetail::CARD_LOST}));
    const Bytes id = send(r, kRequest);
    ASSERT_EQ(id.size(), 9u);
    EXPECT_EQ(Bytes(id.begin() + 5, id.end()), (Bytes{0xCA, 0xFE, 0xBA, 0xBE}));
}

TEST(SimReader, HaltedCardAnswersAgainOnlyAfterTheFieldDrops) {
    Reader r(Card::blank(kSerial));
    bring(r, Start::Selected);
    // HALT naming the selected serial silences the card. It ignores requests until RESET drops the
    // carrier and CARRIER_ON raises it again.
    EXPECT_EQ(send(r, {rwcmd::HALT, 0x12, 0x34, 0x56, 0x78}), Bytes{rwans::QUIET});
    EXPECT_EQ(send(r, kRequest), (Bytes{rwans::ERR_1A, rwdetail::CARD_LOST}));
    EXPECT_EQ(send(r, {rwcmd::RESET}), Bytes{rwans::QUIET});
    EXPECT_EQ(send(r, kRequest), (Bytes{rwans::ERR_1A, rwdetail::CARRIER})) << "reset drops the carrier";
    send(r, {rwcmd::CARRIER_ON});
    EXPECT_EQ(send(r, kRequest)[0], rwans::OK_2B);
}

TEST(SimReader, ScriptedAnswers) {
    Reader r(Card::blank(kSerial));
    bring(r, Start::Selected);
    // Scripts stack, and each applies only to its command and for its count, while other commands
    // run normally. Two READs get ERR_2A 05 before that script is used up. The silent STATUS
    // script, with no count set, covers one STATUS only, as the later normal STATUS answer shows.
    ReaderScript two_reads;
    two_reads.code = rwans::ERR_2A;
    two_reads.detail = 0x05;
    two_reads.command = rwcmd::READ;
    two_reads.count = 2;
    r.script(two_reads);
    ReaderScript silent;
    silent.silent = true;
    silent.command = rwcmd::STATUS;
    r.script(silent);
    EXPECT_EQ(send(r, {rwcmd::PTST}), (Bytes{rwans::POINTER, 0, 0})) << "other commands run as usual";
    EXPECT_EQ(send(r, {rwcmd::READ, 0, 0}), (Bytes{rwans::ERR_2A, 0x05}));
    EXPECT_EQ(send(r, {rwcmd::STATUS}), Bytes{});
    EXPECT_EQ(send(r, {rwcmd::READ, 0, 0}), (Bytes{rwans::ERR_2A, 0x05}));
    EXPECT_EQ(send(r, {rwcmd::READ, 0, 0}).size(), 129u) << "the script is used up";
    EXPECT_EQ(send(r, {rwcmd::STATUS}), (Bytes{rwans::STATUS, 0}));

    // Carried out, then answered as scripted: the card is written all the same.
    ReaderScript done_but_3a;
    done_but_3a.code = rwans::ERR_3A;
    done_but_3a.command = rwcmd::WRITE;
    // With perform set, the write is carried out and then answered with the scripted code, and the
    // unset detail answers as 0. Block 30 is byte 240, and the pointer still advances to 31.
    done_but_3a.perform = true;
    r.script(done_but_3a);
    send(r, {rwcmd::PTMV, 0, 30});
    EXPECT_EQ(send(r, {rwcmd::WRITE, 5, 5, 5, 5, 5, 5, 5, 5}), (Bytes{rwans::ERR_3A, 0}));
    EXPECT_EQ(r.card_copy().memory()[240], 5);
    EXPECT_EQ(r.snapshot().pointer, 31);

    // The reader logs every command it got, in order.
    const auto cmds = r.commands();
    ASSERT_FALSE(cmds.empty());
    EXPECT_EQ(cmds.back(), (Bytes{rwcmd::WRITE, 5, 5, 5, 5, 5, 5, 5, 5}));
}

// A seeded probability gives the same pattern for the same seed, and about the share asked.
TEST(SimReader, ProbableAnswersFollowTheSeed) {
    auto pattern = [](uint32_t seed) {
        Reader r(Card::blank(kSerial));
        r.seed(seed);
        ReaderScript s;
        // Count -1 keeps the script active for all 400 sends, and with no command set it still
        // hits STATUS. At probability 0.25 about 100 hits are expected, and the bounds 60 to 140
        // leave room for chance.
        s.code = rwans::ERR_CB;
        s.count = -1;
        s.probability = 0.25;
        r.script(s);
        std::vector<bool> hit;
        for (int i = 0; i < 400; ++i) hit.push_back(send(r, {rwcmd::STATUS})[0] == rwans::ERR_CB);
        return hit;
    };
    const auto a = pattern(7), b = pattern(7), c = pattern(8);
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    const long hits = std::count(a.begin(), a.end(), true);
    EXPECT_GT(hits, 60);
    EXPECT_LT(hits, 140);
}

TEST(SimReader, ChangeHookSeesEveryMemoryChange) {
    Reader r(Card::blank(kSerial));
    std::vector<int> seen;  // changes() of the card handed to the hook
    // The hook gets the card after each memory change. The first write makes 1 and the COUNT makes
    // 2; the READ adds nothing. The second write, at block 9 where the first left the pointer,
    // makes 3.
    r.set_change_hook([&](const Card& c) { seen.push_back(c.changes()); });
    bring(r, Start::Selected);
    send(r, {rwcmd::PTMV, 0, 8});
    send(r, {rwcmd::WRITE, 1, 1, 1, 1, 1, 1, 1, 1});
    send(r, {rwcmd::COUNT, 0, rwcount::MASK_D});
    send(r, {rwcmd::READ, 0, 0});
    send(r, {rwcmd::WRITE, 1, 1, 1, 1, 1, 1, 1, 1});  // block 9
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
}

}  // namespace
