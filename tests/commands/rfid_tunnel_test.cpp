// The reader tunnel: how a reader answer lands in the command block, the bytes each
// client reader command puts on the line, and the request's stored identity.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "tests/commands/rfid_fixture.h"

namespace {

using vorntest::Bytes;
using vorntest::kCardKey;
using vorntest::kCardSerial;
using vorntest::kOtherSerial;
using Tunnel = vorntest::RfidHarness;

// Each row scripts one STATUS answer and a unit status, runs cmd_rfid_stat and checks what lands
// in the block; error codes store the detail in retsub and set rfidvalue to 0x10000, while a
// silent reader or a unit error leaves rfidvalue at 0x55.
TEST_F(Tunnel, ReaderAnswerTable) {
    const struct {
        const char* legend;
        uint8_t rps2, rps3;  // unit status of the reply
        bool silent;         // the reader says nothing
        Bytes answer;
        uint8_t ret, retsub;
        uint32_t rfidvalue;
        uint16_t blockptr;
        const char* log;  // nullptr: no "r/w response" line
        int result;
    } rows[] = {
        {"1A", '0', '0', false, {0x1A, 0x21, 0x03}, RET_RW_1A, 0x21, 0x10000, 0x1234, "r/w response = 1a 21 03\n", -1},
        {"3A", '0', '0', false, {0x3A, 0x22}, RET_RW_3A, 0x22, 0x10000, 0x1234, "r/w response = 3a 22 00\n", -1},
        {"2A", '0', '4', false, {0x2A, 0x23}, RET_RW_2A, 0x23, 0x10000, 0x1234, "r/w response = 2a 23 00\n", -1},
        {"4A", '0', '0', false, {0x4A, 0x24}, RET_RW_4A, 0x24, 0x10000, 0x1234, "r/w response = 4a 24 00\n", -1},
        {"5A", '0', '0', false, {0x5A, 0x25}, RET_RW_5A, 0x25, 0x10000, 0x1234, "r/w response = 5a 25 00\n", -1},
        {"CB", '0', '0', false, {0xCB, 0x26}, RET_RW_CB, 0x26, 0x10000, 0x1234, "r/w response = cb 26 00\n", -1},
        {"4B value, unit result kept",
         '0',
         '4',
         false,
         {0x4B, 0x12, 0x34},
         RET_STATUS_4,
         0,
         0x1234,
         0x1234,
         "r/w response = 4b 12 34\n",
         0},
        {"8B pointer",
         '0',
         '5',
         false,
         {0x8B, 0x01, 0x02},
         RET_STATUS_5,
         0,
         0x10000,
         0x0102,
         "r/w response = 8b 01 02\n",
         0},
        {"8B alone: missing bytes read as 0",
         '0',
         '0',
         false,
         {0x8B},
         RET_OK,
         0,
         0x10000,
         0x0000,
         "r/w response = 8b 00 00\n",
         0},
        {"2B", '0', '0', false, {0x2B, 0x01}, RET_OK, 0, 0x10000, 0x1234, "r/w response = 2b 01 00\n", 0},
        {"0A with detail",
         '0',
         '0',
         false,
         {0x0A, 0x40},
         RET_OK,
         0x40,
         0x10000,
         0x1234,
         "r/w response = 0a 40 00\n",
         0},
        {"0B quiet", '0', '4', false, {0x0B, 0x99, 0x98}, RET_STATUS_4, 0, 0x10000, 0x1234, nullptr, 0},
        {"code outside the table",
         '0',
         '0',
         false,
         {0x7B, 0x01, 0x02},
         RET_OK,
         0,
         0x10000,
         0x1234,
         "r/w response = 7b 01 02\n",
         0},
        {"no reader data", '0', '0', true, {}, RET_NOREADERDATA, 0, 0x55, 0x1234, nullptr, -1},
        {"unit error class: answer not read",
         '3',
         '0',
         false,
         {0x8B, 0x00, 0x07},
         RET_CLASS_3,
         0,
         0x55,
         0x1234,
         nullptr,
         -1},
        {"unit detail 2: answer not read",
         '0',
         '2',
         false,
         {0x4B, 0x00, 0x07},
         RET_DETAIL_2,
         0,
         0x55,
         0x1234,
         nullptr,
         -1},
    };
    for (const auto& row : rows) {
        // Sentinels: a field that still holds one afterwards was not written by the call.
        blk->retsub = 0x77;
        blk->rfidvalue = 0x55;
        blk->blockptr = 0x1234;
        // rps2 and rps3 are the status bytes of the unit's reply; a 3 in rps2 or a 2 in rps3 keeps
        // the reader answer from being read.
        unit->set_status(row.rps2, row.rps3, 1);
        vornsim::ReaderScript s;
        s.command = rwcmd::STATUS;
        s.silent = row.silent;
        if (!row.silent) {
            s.code = row.answer[0];
            s.detail = row.answer.size() > 1 ? row.answer[1] : 0;
            // Answers shorter than two bytes get no extra bytes; min keeps the start from passing
            // the end.
            s.extra.assign(row.answer.begin() + std::min<size_t>(2, row.answer.size()), row.answer.end());
        }
        reader.script(s);
        testing::internal::CaptureStderr();
        const int r = daemon->cmd_rfid_stat();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(r, row.result) << row.legend;
        EXPECT_EQ(blk->ret, row.ret) << row.legend;
        EXPECT_EQ(blk->retsub, row.retsub) << row.legend;
        EXPECT_EQ(blk->rfidvalue, row.rfidvalue) << row.legend;
        EXPECT_EQ(blk->blockptr, row.blockptr) << row.legend;
        // A logged answer appears exactly once, always as three bytes; a row without a log must
        // show no r/w response line at all.
        if (row.log != nullptr)
            EXPECT_EQ(lines(err, row.log), 1) << row.legend << ": " << err;
        else
            EXPECT_EQ(err.find("r/w response"), std::string::npos) << row.legend << ": " << err;
    }
}

// A first good status fills reslen and resdata; a silent unit then makes the next query fail with
// RET_NOANSWER and leave both, and rfidvalue, as they were.
TEST_F(Tunnel, NoReplyKeepsThePreviousAnswer) {
    ASSERT_EQ(daemon->cmd_rfid_stat(), 0);
    const uint8_t reslen = blk->reslen;
    const Bytes resdata(blk->resdata, blk->resdata + VORN_RESDATA_SIZE);
    blk->rfidvalue = 0x55;
    unit->add_fault(vornsim::Fault{vornsim::FaultKind::Silence, 3});
    EXPECT_EQ(daemon->cmd_rfid_stat(), -1);
    EXPECT_EQ(blk->ret, RET_NOANSWER);
    EXPECT_EQ(blk->reslen, reslen);
    EXPECT_EQ(Bytes(blk->resdata, blk->resdata + VORN_RESDATA_SIZE), resdata);
    EXPECT_EQ(blk->rfidvalue, 0x55u);
}

// What each client reader command sends, after the status query every request starts with.
TEST_F(Tunnel, ClientCommandPayloads) {
    // Each row runs one client command with rfidparam as given; client read addresses arrive low
    // byte first and go out high first, 0x10, 0x00 giving 0x00, 0x10, while pointer moves keep the
    // client's order.
    const struct {
        const char* legend;
        uint8_t code;
        Bytes rfidparam;
        Bytes sent;
    } rows[] = {
        {"request", CMD_RFID_REQ, {}, {0x4D, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"select: serial, then tag key",
         CMD_RFID_SEL,
         {},
         {0x2D, 0x12, 0x34, 0x56, 0x78, kCardKey >> 24, (kCardKey >> 16) & 0xFF, (kCardKey >> 8) & 0xFF,
          kCardKey & 0xFF}},
        {"read: client low byte first", CMD_RFID_READ, {0x10, 0x00}, {0x0D, 0x00, 0x10}},
        {"read: both bytes", CMD_RFID_READ, {0x34, 0x12}, {0x0D, 0x12, 0x34}},
        {"write: eight bytes in order", CMD_RFID_WRITE, {1, 2, 3, 4, 5, 6, 7, 8}, {0xCD, 1, 2, 3, 4, 5, 6, 7, 8}},
        {"pointer move: client high byte first", CMD_RFID_PTMV, {0x10, 0x00}, {0x8D, 0x10, 0x00}},
        {"pointer start", CMD_RFID_PTST, {}, {0xED}},
        {"halt: serial", CMD_RFID_HALT, {}, {0xAD, 0x12, 0x34, 0x56, 0x78}},
        {"carrier on", CMD_RFID_CARRIER_ON, {}, {0x28}},
        {"carrier off", CMD_RFID_CARRIER_OFF, {}, {0x38}},
        {"reset", CMD_RFID_RESET, {}, {0xF7}},
        {"status", CMD_RFID_STAT, {}, {0x48}},
    };
    for (const auto& row : rows) {
        // Select and halt take the serial from the block, so it is set before every row.
        blk->serialno = kCardSerial;
        // Cleared so a row with a shorter parameter reads zeros and not the previous row's bytes.
        std::memset(blk->rfidparam, 0, sizeof blk->rfidparam);
        std::copy(row.rfidparam.begin(), row.rfidparam.end(), blk->rfidparam);
        forget();
        EXPECT_EQ(run(row.code), 0) << row.legend;
        // Only RFID frames since forget() count: the status query every request starts with and
        // then the command itself.
        const auto f = frames_of(unitcmd::RFID);
        ASSERT_EQ(f.size(), 2u) << row.legend;
        EXPECT_EQ(f[0].payload, Bytes{rwcmd::STATUS}) << row.legend;
        EXPECT_EQ(f[1].payload, row.sent) << row.legend;
    }
}

// Tunnel with the card always visible, carrying request info, and the carrier already on so
// requests reach it.
class Request : public Tunnel {
protected:
    void SetUp() override {
        Tunnel::SetUp();
        if (HasFatalFailure()) return;
        reader.set_presence(nullptr);  // the card lies at the antenna throughout
        vornsim::Card c = vornsim::Card::blank(kCardSerial);
        c.info1 = 0x44;
        c.info2 = 0x55;
        c.info3 = 0x0102;
        reader.put_card(c);
        ASSERT_EQ(daemon->cmd_rfid_carrier_on(), 0);
    }
    // Sentinel identity; expect_identity_untouched checks that all four fields survive.
    void mark_identity() {
        blk->reqinfo1 = 0xE1;
        blk->reqinfo2 = 0xE2;
        blk->reqinfo3 = 0xE3E3;
        blk->serialno = 0xE4E4E4E4;
    }
    void expect_identity_untouched(const char* legend) {
        EXPECT_EQ(blk->reqinfo1, 0xE1) << legend;
        EXPECT_EQ(blk->reqinfo2, 0xE2) << legend;
        EXPECT_EQ(blk->reqinfo3, 0xE3E3) << legend;
        EXPECT_EQ(blk->serialno, 0xE4E4E4E4u) << legend;
    }
};

// A request stores the info fields and serial, select then succeeds with the key taken from that
// serial, halt silences the card, and a later request fails with 1A and CARD_LOST.
TEST_F(Request, ClientRequestStoresTheIdentityThenSelectAndHaltWork) {
    testing::internal::CaptureStderr();
    run(CMD_RFID_REQ);
    EXPECT_EQ(lines(testing::internal::GetCapturedStderr(), "enter _rfid_req\n"), 1);
    EXPECT_EQ(blk->ret, RET_OK);
    EXPECT_EQ(blk->reqinfo1, 0x44);
    EXPECT_EQ(blk->reqinfo2, 0x55);
    EXPECT_EQ(blk->reqinfo3, 0x0102);
    EXPECT_EQ(blk->serialno, kCardSerial);
    run(CMD_RFID_SEL);
    EXPECT_EQ(blk->ret, RET_OK) << "the reader took the derived key";
    EXPECT_EQ(reader.snapshot().state, vornsim::CardState::Selected);
    run(CMD_RFID_HALT);
    EXPECT_EQ(blk->ret, RET_OK);
    run(CMD_RFID_REQ);
    EXPECT_EQ(blk->ret, RET_RW_1A) << "a halted card does not answer";
    EXPECT_EQ(blk->retsub, rwdetail::CARD_LOST);
}

TEST_F(Request, RequestWithoutStoreKeepsTheIdentity) {
    mark_identity();
    // A card with another serial is put in, so a stored identity would show it.
    reader.put_card(vornsim::Card::blank(kOtherSerial));
    EXPECT_EQ(prim().rfid_req(false), 0);
    expect_identity_untouched("store false");
    // The answer is still recorded: the other serial sits in resdata bytes 5 to 8, high byte
    // first.
    EXPECT_EQ(Bytes(blk->resdata + 5, blk->resdata + 9), (Bytes{0xCA, 0xFE, 0xBA, 0xBE}));
}

// A reader error, an answer too short to hold the serial and a silent reader each fail the request
// and store nothing.
TEST_F(Request, FailedOrShortAnswersStoreNothing) {
    const struct {
        const char* legend;
        bool silent;
        Bytes answer;
        uint8_t ret;
    } rows[] = {
        {"reader error", false, {0x1A, 0x20}, RET_RW_1A},
        {"answer without the serial", false, {0x2B, 0x04, 0x00, 0x08}, RET_NOREADERDATA},
        {"no reader data", true, {}, RET_NOREADERDATA},
    };
    for (const auto& row : rows) {
        mark_identity();
        vornsim::ReaderScript s;
        s.command = rwcmd::REQUEST;
        s.silent = row.silent;
        if (!row.silent) {
            s.code = row.answer[0];
            // Both non-silent rows carry at least two bytes, so index 1 exists.
            s.detail = row.answer[1];
            s.extra.assign(row.answer.begin() + 2, row.answer.end());
        }
        reader.script(s);
        EXPECT_NE(prim().rfid_req(true), 0) << row.legend;
        EXPECT_EQ(blk->ret, row.ret) << row.legend;
        expect_identity_untouched(row.legend);
    }
}

// Carrier off keeps ret and retsub although the reader answered 1A 0x10, still records the
// two-byte reply in reslen and resdata, logs no r/w response line and sends a single RFID frame
// with no status query before it.
TEST_F(Tunnel, CarrierOffLeavesTheResultAlone) {
    blk->ret = 0x42;
    blk->retsub = 0x43;
    script(rwcmd::CARRIER_OFF, 0x1A, 0x10, 1);
    testing::internal::CaptureStderr();
    prim().rfid_carrier_off();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(blk->ret, 0x42);
    EXPECT_EQ(blk->retsub, 0x43);
    EXPECT_EQ(blk->reslen, 2);
    EXPECT_EQ(blk->resdata[0], 0x1A) << "the reply itself is still recorded";
    EXPECT_EQ(err.find("r/w response"), std::string::npos);
    const auto f = frames_of(unitcmd::RFID);
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].payload, Bytes{rwcmd::CARRIER_OFF});
}

}  // namespace
