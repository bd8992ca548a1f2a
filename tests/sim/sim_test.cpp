// The simulated unit on its pseudo-terminal, driven by a raw host written here:
// frames, acknowledgements, enquiries and replies byte for byte.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "contract/vornshm.h"
#include "link/link_protocol.h"
#include "link/printer_codes.h"
#include "link/reader_codes.h"
#include "link/unit_codes.h"
#include "rfid/ackey.h"
#include "sim/deck.h"
#include "sim/reader.h"
#include "sim/unit.h"
#include "tests/support/child_process.h"
#include "tests/support/test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;
using vornsim::Fault;
using vornsim::FaultKind;

constexpr int kAnswerMs = 400;  // the unit answers at once; this is slack for a loaded machine
constexpr int kSilentMs = 250;  // how long "no answer" is watched for

// A reply frame as the host sees it.
struct Reply {
    bool complete = false;  // STX, length and all bytes arrived
    // True when the check byte matches the XOR of the bytes from the length byte through ETX.
    bool check_ok = false;
    size_t noise = 0;  // bytes before STX
    // The echoed command code and the three status bytes, in frame order after the length byte.
    uint8_t code = 0, rps1 = 0, rps2 = 0, rps3 = 0;
    // The bytes between the last status byte and ETX.
    Bytes data;
};

// Finds the first frame in raw bytes from the unit.
Reply parse_reply(const Bytes& raw) {
    Reply r;
    while (r.noise < raw.size() && raw[r.noise] != vornlink::STX) ++r.noise;
    const size_t at = r.noise;
    // Without STX and a length byte, with a length below 6 (code, three status bytes, ETX, check),
    // or before all announced bytes arrived, the reply stays incomplete.
    if (raw.size() < at + 2) return r;
    const size_t n = raw[at + 1];
    if (n < 6 || raw.size() < at + 2 + n) return r;
    r.complete = true;
    // With STX at index at, the length n counts every later byte, so ETX is at at + n and the
    // check at at + 1 + n. For n = 8 the data are the two bytes at at + 6 and at + 7.
    r.check_ok = raw[at + 1 + n] == vornlink::xor_check(raw.data(), static_cast<int>(at + 1), static_cast<int>(at + n));
    r.code = raw[at + 2];
    r.rps1 = raw[at + 3];
    r.rps2 = raw[at + 4];
    r.rps3 = raw[at + 5];
    r.data.assign(raw.begin() + at + 6, raw.begin() + at + n);
    return r;
}

// The host end of the line, as raw as the daemon's.
class Host {
public:
    // O_NOCTTY keeps the terminal from becoming the test's controlling terminal; O_NONBLOCK keeps
    // reads from waiting, so read_for alone decides how long to wait.
    explicit Host(const std::string& dev) : fd_(open(dev.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK)) {}
    ~Host() {
        if (fd_ >= 0) close(fd_);
    }
    bool ok() const { return fd_ >= 0; }

    // A short write fails the test and ends only this call, since ASSERT returns from the helper.
    void write_bytes(const Bytes& b) { ASSERT_EQ(write(fd_, b.data(), b.size()), static_cast<ssize_t>(b.size())); }

    // What arrives within ms; returns early once `done` says the bytes are enough.
    Bytes read_for(int ms, const std::function<bool(const Bytes&)>& done = nullptr) {
        Bytes out;
        // The deadline is fixed once, so repeated polls never stretch the total wait.
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!(done && done(out))) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
            if (left <= 0) break;
            pollfd p{fd_, POLLIN, 0};
            // A timeout or an interrupted poll just loops back; the deadline check then ends the
            // loop.
            if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
            uint8_t buf[512];
            const ssize_t n = read(fd_, buf, sizeof buf);
            // A failed or empty read adds nothing and the loop polls again.
            if (n > 0) out.insert(out.end(), buf, buf + n);
        }
        return out;
    }

    static Bytes frame(uint8_t cmd, const Bytes& payload) {
        uint8_t out[vornlink::kFrameBufSize];
        const int n = vornlink::build_request(cmd, payload.data(), static_cast<int>(payload.size()), out);
        return Bytes(out, out + n);
    }

    // Sends a request; the unit's first answer byte, or -1 if none came.
    int request(uint8_t cmd, const Bytes& payload = {}, int ms = kAnswerMs) {
        write_bytes(frame(cmd, payload));
        // Returns as soon as any byte is in; bytes after the first may stay unread on the line.
        const Bytes b = read_for(ms, [](const Bytes& got) { return !got.empty(); });
        return b.empty() ? -1 : b[0];
    }

    // ENQ and the raw bytes of the answer (empty if the unit stayed silent).
    Bytes enq_raw(int ms = kAnswerMs) {
        write_bytes({vornlink::ENQ});
        // Done once the bytes from the first STX through the last one its length byte announces
        // have arrived; with no STX yet, at equals the size and reading goes on.
        return read_for(ms, [](const Bytes& got) {
            size_t at = 0;
            while (at < got.size() && got[at] != vornlink::STX) ++at;
            return got.size() >= at + 2 && got.size() >= at + 2 + got[at + 1];
        });
    }
    Reply enq() { return parse_reply(enq_raw()); }

    // Request, ACK, then the reply of the finished command.
    Reply command(uint8_t cmd, const Bytes& payload = {}) {
        // The enquiry is sent even when no ACK came, so a failing test still has a reply to
        // inspect.
        EXPECT_EQ(request(cmd, payload), vornlink::ACK) << "command 0x" << std::hex << int(cmd);
        return enq();
    }

private:
    // Descriptor of the terminal device, negative when the open failed.
    int fd_;
};

class SimLine : public ::testing::Test {
protected:
    // Every test starts with a default unit; tests needing other options call start again.
    void SetUp() override { start(vornsim::UnitOptions()); }
    void start(const vornsim::UnitOptions& o) {
        // The host end is closed before the unit is replaced; a new host then opens the new unit's
        // device.
        host.reset();
        unit.reset(new vornsim::Unit(o));
        // Stops the setup on failure and prints the unit's reason.
        ASSERT_TRUE(unit->start()) << unit->error();
        host.reset(new Host(unit->device()));
        ASSERT_TRUE(host->ok());
    }
    std::unique_ptr<vornsim::Unit> unit;
    std::unique_ptr<Host> host;
};

const Bytes kOne = {unitarg::ON};

// ---------------------------------------------------------------- frames

TEST_F(SimLine, AcceptedFrameIsAcknowledgedRunAndRecorded) {
    const Reply r = host->command(unitcmd::VERSION);
    ASSERT_TRUE(r.complete);
    EXPECT_TRUE(r.check_ok);
    EXPECT_EQ(r.noise, 0u);
    EXPECT_EQ(r.code, unitcmd::VERSION);
    EXPECT_EQ(r.rps2, unitstat::CLASS_OK);
    EXPECT_EQ(r.rps3, unitstat::DETAIL_DONE);
    EXPECT_EQ(std::string(r.data.begin(), r.data.end()), vornsim::UnitOptions().version);

    // Only the ACK is awaited; this command's reply is never enquired.
    EXPECT_EQ(host->request(unitcmd::OPENCLOSE, kOne), vornlink::ACK);
    // The frame log may trail the ACK, so the test waits until two frames are recorded.
    ASSERT_TRUE(unit->wait_for_frames(2, kAnswerMs));
    const auto frames = unit->frames();
    EXPECT_EQ(frames[1].cmd, unitcmd::OPENCLOSE);
    EXPECT_EQ(frames[1].payload, kOne);
    EXPECT_TRUE(frames[1].acked);
    EXPECT_TRUE(frames[1].valid);
    EXPECT_LE(frames[0].t_ms, frames[1].t_ms);
    // Only the enquiry inside command() was made.
    EXPECT_EQ(unit->enq_count(), 1u);
    EXPECT_TRUE(unit->printer().open);
}

TEST_F(SimLine, MalformedFramesAreRefusedOnceAndNotRun) {
    Bytes bad_check = Host::frame(unitcmd::FEED, kOne);
    // Flipping bit 0x40 of the check byte leaves the rest of the frame intact.
    bad_check.back() ^= 0x40;
    // An impossible length byte followed by bytes that look like enquiries: the unit
    // must not answer them as such, only refuse the frame once.
    const Bytes bad_length = {vornlink::STX, 0x04, unitcmd::FEED, vornlink::ENQ, vornlink::ENQ, 0x03};
    Bytes bad_etx = Host::frame(unitcmd::FEED, kOne);
    // The ETX position is overwritten with zero and the check recomputed, so only the missing ETX
    // is wrong.
    bad_etx[bad_etx.size() - 2] = 0x00;
    bad_etx.back() = vornlink::xor_check(bad_etx.data(), 1, static_cast<int>(bad_etx.size()) - 2);
    struct Case {
        const char* legend;
        Bytes bytes;
    };
    const Case cases[] = {{"bad check byte", bad_check}, {"impossible length", bad_length}, {"ETX missing", bad_etx}};
    for (const Case& c : cases) {
        // Clears the frame log so each case sees only its own frame.
        unit->clear_frames();
        host->write_bytes(c.bytes);
        const Bytes answer = host->read_for(kSilentMs);
        // One NAK and nothing else within the silent window: no ACK, and no reply to the ENQ bytes
        // of the bad-length case.
        EXPECT_EQ(answer, Bytes({vornlink::NAK})) << c.legend;
        EXPECT_EQ(unit->enq_count(), 0u) << c.legend;
        ASSERT_EQ(unit->frames().size(), 1u) << c.legend;
        EXPECT_FALSE(unit->frames()[0].valid) << c.legend;
        EXPECT_FALSE(unit->frames()[0].acked) << c.legend;
        // A default unit has ten cards; the count must not drop.
        EXPECT_EQ(unit->printer().hopper, 10) << c.legend << ": the feed must not run";
        // The unit must take the next frame; its reply stays unenquired and its frame is cleared
        // by the next case.
        EXPECT_EQ(host->request(unitcmd::STATUS), vornlink::ACK) << c.legend << ": next frame taken";
    }
}

TEST_F(SimLine, GarbageOnTheLineNeverStopsTheUnit) {
    // A fixed seed sends the same junk on every run.
    std::mt19937 rng(99);
    Bytes junk(4000);
    for (uint8_t& b : junk) b = static_cast<uint8_t>(rng());
    host->write_bytes(junk);
    // A frame left open by the junk is given up after the per-byte window.
    std::this_thread::sleep_for(std::chrono::milliseconds(vornlink::kByteWindowMs + 200));
    // Drains whatever the junk provoked, so the ACK below is the first byte read for the new
    // request.
    host->read_for(50);
    EXPECT_EQ(host->request(unitcmd::STATUS), vornlink::ACK);
    EXPECT_TRUE(host->enq().check_ok);
}

// ---------------------------------------------------------------- status and busy

TEST_F(SimLine, StillWorkingThenDone) {
    // Two polls of work for a command, with no minimum time.
    unit->set_busy(2, 0);
    EXPECT_EQ(host->request(unitcmd::FEED, kOne), vornlink::ACK);
    for (int i = 0; i < 2; ++i) {
        const Reply busy = host->enq();
        EXPECT_EQ(busy.rps2, unitstat::CLASS_OK) << i;
        EXPECT_EQ(busy.rps3, unitstat::DETAIL_WORKING) << i;
        // Card-inside is masked out, so a busy bit must be set for the motion itself.
        EXPECT_NE(busy.rps1 & unitstat::RPS1_BUSY_MASK & ~unitstat::RPS1_CARD_INSIDE, 0) << "moving";
    }
    const Reply done = host->enq();
    EXPECT_EQ(done.rps3, unitstat::DETAIL_DONE);
    EXPECT_NE(done.rps1 & unitstat::RPS1_CARD_INSIDE, 0) << "the fed card is inside";
    // Once the feed is done, card-inside is the only busy bit that may stay set.
    EXPECT_EQ(done.rps1 & unitstat::RPS1_BUSY_MASK & ~unitstat::RPS1_CARD_INSIDE, 0);
}

TEST_F(SimLine, ForcedStatusCoversTheNextRepliesOnly) {
    // Count 2 covers the reply to the command's own enquiry and one more; the third comes from the
    // printer again.
    unit->set_status(unitstat::CLASS_5, unitstat::DETAIL_DONE, 2);
    EXPECT_EQ(host->command(unitcmd::STATUS).rps2, unitstat::CLASS_5);
    EXPECT_EQ(host->enq().rps2, unitstat::CLASS_5);
    EXPECT_EQ(host->enq().rps2, unitstat::CLASS_OK);
    // Without a count the forced status holds for every reply until clear_status.
    unit->set_status(unitstat::CLASS_OK, unitstat::DETAIL_WORKING);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(host->enq().rps3, unitstat::DETAIL_WORKING);
    unit->clear_status();
    EXPECT_EQ(host->enq().rps3, unitstat::DETAIL_DONE);
}

TEST_F(SimLine, InsertWaitsUntilACardIsOffered) {
    std::vector<vornsim::CardPosition> moves;
    std::mutex m;
    // The hook is called from the unit's side, so the list is guarded by a mutex.
    unit->set_position_hook([&](vornsim::CardPosition p) {
        std::lock_guard<std::mutex> lk(m);
        moves.push_back(p);
    });
    const Reply first = host->command(unitcmd::INSERT, {0x32, 0x30, 0x30});
    EXPECT_EQ(first.rps3, unitstat::DETAIL_WORKING);
    EXPECT_EQ(host->enq().rps3, unitstat::DETAIL_WORKING);
    // The card is offered only after two working replies.
    ASSERT_TRUE(unit->offer_card(0));
    Reply r;
    // Up to 20 enquiries 20 ms apart, about 400 ms, for the insert to finish.
    for (int i = 0; i < 20 && r.rps3 != unitstat::DETAIL_DONE; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        r = host->enq();
    }
    EXPECT_EQ(r.rps3, unitstat::DETAIL_DONE);
    EXPECT_NE(r.rps1 & unitstat::RPS1_CARD_INSIDE, 0);
    EXPECT_EQ(unit->card_position(), vornsim::CardPosition::Held);
    // Leaves time for the hook's last call before the list is read.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::lock_guard<std::mutex> lk(m);
    ASSERT_FALSE(moves.empty());
    EXPECT_EQ(moves.back(), vornsim::CardPosition::Held);
}

TEST_F(SimLine, CleaningIsBusyThenIdle) {
    // Three polls of work for CLEAN only, with no minimum time.
    unit->set_busy_for(unitcmd::CLEAN, 3, 0);
    Reply r = host->command(unitcmd::CLEAN);
    int working = 0;
    // The command's own reply is the first working one; the cap of 10 keeps a stuck unit from
    // looping forever.
    for (; r.rps3 == unitstat::DETAIL_WORKING && working < 10; ++working) r = host->enq();
    // Three polls of work give three working replies, the fourth done.
    EXPECT_EQ(working, 3);
    EXPECT_EQ(r.rps3, unitstat::DETAIL_DONE);
    EXPECT_EQ(r.rps1 & unitstat::RPS1_BUSY_MASK, 0);
}

// ---------------------------------------------------------------- faults

TEST_F(SimLine, ScriptedFaults) {
    // Each case adds a one-shot fault, sends either a FEED frame or a bare ENQ, and hands whatever
    // arrives within the silent window to its check.
    enum class Act { Frame, Enq };
    struct Case {
        const char* legend;
        Fault fault;
        Act act;
        std::function<void(const Bytes&)> check;
    };
    auto silent = [](const Bytes& got) { EXPECT_TRUE(got.empty()); };
    // Fault values in order, as used here and below: kind, count, a byte (the refusal or noise
    // byte), a number (noise bytes, or the length byte for ShortLength), and a delay in ms.
    const Case cases[] = {
        {"silence on a frame", {FaultKind::Silence, 1}, Act::Frame, silent},
        {"silence on an enquiry", {FaultKind::Silence, 1}, Act::Enq, silent},
        {"refusal byte",
         {FaultKind::Refuse, 1, 0x15},
         Act::Frame,
         [](const Bytes& got) { EXPECT_EQ(got, Bytes({0x15})); }},
        {"other refusal byte",
         {FaultKind::Refuse, 1, 0x00},
         Act::Frame,
         [](const Bytes& got) { EXPECT_EQ(got, Bytes({0x00})); }},
        {"noise before STX",
         {FaultKind::Noise, 1, 0xFF, 3},
         Act::Enq,
         [](const Bytes& got) {
             const Reply r = parse_reply(got);
             EXPECT_EQ(r.noise, 3u);
             EXPECT_TRUE(r.check_ok);
         }},
        {"bad check byte",
         {FaultKind::BadCheck, 1},
         Act::Enq,
         [](const Bytes& got) {
             const Reply r = parse_reply(got);
             ASSERT_TRUE(r.complete);
             EXPECT_FALSE(r.check_ok);
             EXPECT_EQ(got[got.size() - 2], vornlink::ETX) << "only the check byte is wrong";
         }},
        {"short length byte",
         {FaultKind::ShortLength, 1, 0, 1},
         Act::Enq,
         [](const Bytes& got) {
             // Length byte 1 gives STX, 0x01 and the check of that one byte.
             EXPECT_EQ(got, Bytes({vornlink::STX, 0x01, 0x01}));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        // Clears the log so frames() holds only this case's frame.
        unit->clear_frames();
        unit->add_fault(c.fault);
        Bytes got;
        if (c.act == Act::Frame) {
            host->write_bytes(Host::frame(unitcmd::FEED, kOne));
            got = host->read_for(kSilentMs);
            // The refused frame is still recorded, valid but not acknowledged.
            ASSERT_EQ(unit->frames().size(), 1u);
            EXPECT_FALSE(unit->frames()[0].acked);
            EXPECT_TRUE(unit->frames()[0].valid);
            // No feed ran in this case or any earlier one, so the hopper keeps its ten cards.
            EXPECT_EQ(unit->printer().hopper, 10) << "a refused frame is not run";
        } else {
            host->write_bytes({vornlink::ENQ});
            got = host->read_for(kSilentMs);
        }
        c.check(got);
        // The fault is used up: the next exchange is clean.
        EXPECT_EQ(host->request(unitcmd::STATUS), vornlink::ACK);
        EXPECT_TRUE(host->enq().check_ok);
    }
}

// Faults of timing: the unit holds its input after an ACK, answers an enquiry late, or
// answers it twice. Each leaves whole, good replies on the line, one per enquiry it
// saw, plus the copy; none is lost and none is damaged.
TEST_F(SimLine, StallLateAndDuplicatedRepliesKeepEveryReplyWhole) {
    // Long enough that its first half, 200 ms, can be watched for silence.
    constexpr int kDelayMs = 400;
    struct Case {
        const char* legend;
        Fault fault;
        int enqs;        // enquiries the host sends during the delay
        size_t replies;  // whole replies that arrive in the end
        bool held;       // nothing arrives while the delay runs
    };
    const Case cases[] = {
        {"stall after the ACK", {FaultKind::Stall, 1, 0, 0, kDelayMs}, 2, 2, true},
        {"late reply", {FaultKind::Late, 1, 0, 0, kDelayMs}, 2, 2, true},
        {"duplicated reply", {FaultKind::Duplicate, 1}, 1, 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        unit->add_fault(c.fault);
        // Whatever the fault, the ACK itself comes at once.
        ASSERT_EQ(host->request(unitcmd::STATUS), vornlink::ACK) << "the ACK is never held";
        // Enquiries go out while the delay runs, without waiting for answers.
        for (int i = 0; i < c.enqs; ++i) host->write_bytes({vornlink::ENQ});
        if (c.held) {
            // In held cases nothing may arrive during the first half of the delay.
            EXPECT_TRUE(host->read_for(kDelayMs / 2).empty());
        }
        const Bytes got = host->read_for(kDelayMs + kAnswerMs);
        const Reply first = parse_reply(got);
        ASSERT_TRUE(first.complete);
        EXPECT_TRUE(first.check_ok);
        // The replies are of equal length, so the total must split evenly into c.replies parts.
        const size_t one = got.size() / c.replies;
        ASSERT_EQ(got.size(), one * c.replies);
        for (size_t i = 1; i < c.replies; ++i) {
            // Each later reply is parsed from its own offset and must match the first one's detail
            // byte.
            const Reply next = parse_reply(Bytes(got.begin() + static_cast<long>(i * one), got.end()));
            EXPECT_TRUE(next.check_ok) << i;
            EXPECT_EQ(next.rps3, first.rps3) << i;
        }
        // Used up: the next exchange is plain.
        EXPECT_EQ(host->request(unitcmd::STATUS), vornlink::ACK);
        // A plain enquiry now brings exactly one reply of the same length.
        EXPECT_EQ(host->enq_raw().size(), one);
    }
}

TEST_F(SimLine, SilenceCountsEveryTransmission) {
    // Count 3 silences three transmissions in a row; each request waits kSilentMs for nothing.
    unit->add_fault({FaultKind::Silence, 3});
    for (int i = 0; i < 3; ++i) EXPECT_EQ(host->request(unitcmd::STATUS, {}, kSilentMs), -1) << i;
    EXPECT_EQ(host->request(unitcmd::STATUS), vornlink::ACK);
}

TEST_F(SimLine, PowerLossDarkensTheUnitThenResetsItsWork) {
    // Feed, open and config are all acknowledged; their replies are never enquired.
    ASSERT_EQ(host->request(unitcmd::FEED, kOne), vornlink::ACK);
    ASSERT_EQ(host->request(unitcmd::OPENCLOSE, kOne), vornlink::ACK);
    ASSERT_EQ(host->request(unitcmd::CONFIG, {0x3C, 0x30, 0x30, 0x30, 0x30, 0x30}), vornlink::ACK);
    // The last value, 600, is how long the unit stays dark.
    unit->add_fault({FaultKind::PowerLoss, 1, 0, 0, 600});
    EXPECT_EQ(host->request(unitcmd::STATUS, {}, kSilentMs), -1);
    EXPECT_TRUE(host->enq_raw(kSilentMs).empty()) << "dark";
    // 250 ms for the request, 250 ms for the enquiry and 400 ms here exceed the 600 ms of
    // darkness.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    const Reply r = host->command(unitcmd::STATUS);
    EXPECT_TRUE(r.check_ok);
    // After the loss the open state and configuration are reset, while the card stays where the
    // feed left it.
    const vornsim::PrinterSnapshot s = unit->printer();
    EXPECT_FALSE(s.open);
    EXPECT_TRUE(s.config.empty());
    EXPECT_EQ(s.card, vornsim::CardPosition::Printing) << "the card stays where it was";

    // A control-side power_off darkens the unit the same way.
    unit->power_off(300);
    EXPECT_TRUE(host->enq_raw(kSilentMs / 2).empty());

    // Powered on before its time: it answers at once, its work reset as after any loss.
    unit->power_off(60000);
    EXPECT_EQ(host->request(unitcmd::STATUS, {}, kSilentMs), -1);
    unit->power_on();
    EXPECT_TRUE(host->command(unitcmd::STATUS).check_ok);
}

// The unit as vornsim wires it: a deck card at the antenna of its reader.
class SimReaderLine : public SimLine {
protected:
    // Links the deck to the unit and its reader once the base fixture has started the unit.
    void SetUp() override {
        SimLine::SetUp();
        deck.follow_printer(*unit, reader);
    }
    // The deck and the reader must outlive the unit's calls into them.
    void TearDown() override { unit->stop(); }

    // Tunnels a reader command through the unit and returns only the reply data.
    Bytes rfid(const Bytes& cmd) { return host->command(unitcmd::RFID, cmd).data; }
    // Feeds a new card to the antenna and selects it, the pointer moved to `block`.
    void select_at(int block) {
        ASSERT_EQ(host->command(unitcmd::FEED, kOne).rps2, unitstat::CLASS_OK);
        ASSERT_EQ(host->command(unitcmd::ADJUST, kOne).rps2, unitstat::CLASS_OK);
        // The select key is derived from the serial of the card now at the antenna.
        const uint32_t serial = reader.card_copy().serial();
        uint32_t key = 0;
        ACKEY_CreateIcKey(serial, ACKEY_PROJECT, ACKEY_PERMUTATION, &key);
        Bytes select{rwcmd::SELECT};
        // Serial, then key, each as four bytes, most significant first.
        for (uint32_t v : {serial, key})
            for (int s = 24; s >= 0; s -= 8) select.push_back(static_cast<uint8_t>(v >> s));
        rfid({rwcmd::CARRIER_ON});
        // Only the first answer byte is checked.
        ASSERT_EQ(rfid({rwcmd::REQUEST, 0, 0, 0, 0, 0, 0, 0, 0}).at(0), rwans::OK_2B);
        ASSERT_EQ(rfid(select), Bytes({rwans::QUIET}));
        // A fresh selection starts with the pointer at 0, 0; PTMV moves it to the block and
        // reports the new place.
        ASSERT_EQ(rfid({rwcmd::PTST}), Bytes({rwans::POINTER, 0, 0}));
        ASSERT_EQ(rfid({rwcmd::PTMV, 0, static_cast<uint8_t>(block)}),
                  Bytes({rwans::POINTER, 0, static_cast<uint8_t>(block)}));
    }

    // Deck and reader are members of this class, so they are destroyed before the base's unit;
    // TearDown stops the unit first to end its calls into them.
    vornsim::Deck deck;
    vornsim::Reader reader;
};

// A write is carried out, then the unit loses its power before the host has the
// answer; the host, knowing nothing, sends the same write again. The reader inside
// went down with the unit: the field is off, the card unselected, and the repeated
// write is refused instead of landing one block further on.
TEST_F(SimReaderLine, PowerLossTakesTheReaderDownWithTheUnit) {
    constexpr int kDarkMs = 300;
    constexpr int kBlock = 9;
    const struct {
        const char* legend;
        std::function<void(vornsim::Unit&, Host&)> lose_power;
    } cases[] = {
        {"power fault on the enquiry for the answer",
         [](vornsim::Unit& u, Host& h) {
             u.add_fault({FaultKind::PowerLoss, 1, 0, 0, kDarkMs});
             EXPECT_TRUE(h.enq_raw(kSilentMs).empty()) << "dark";
         }},
        {"power-off from the control channel", [](vornsim::Unit& u, Host&) { u.power_off(kDarkMs); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        // Each case starts from a new card at the antenna, selected with the pointer at block 9.
        select_at(kBlock);
        const Bytes write{rwcmd::WRITE, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
        // The write is acknowledged but its reply never enquired, so the host has no outcome.
        ASSERT_EQ(host->request(unitcmd::RFID, write), vornlink::ACK);
        c.lose_power(*unit, *host);
        // Twice the dark time, so power is back before the repeat.
        std::this_thread::sleep_for(std::chrono::milliseconds(2 * kDarkMs));

        // The repeat fails with the carrier detail because the field went off with the power.
        EXPECT_EQ(rfid(write), Bytes({rwans::ERR_1A, rwdetail::CARRIER})) << "the repeated write";
        const vornsim::ReaderSnapshot s = reader.snapshot();
        EXPECT_FALSE(s.carrier);
        EXPECT_EQ(s.state, vornsim::CardState::Idle);
        EXPECT_EQ(s.pointer, 0);
        const vornsim::Card card = reader.card_copy();
        const uint8_t* m = card.memory().data();
        // Byte offset of block 9 in the card's memory.
        constexpr int at = kBlock * vornsim::Card::kBlockBytes;
        EXPECT_EQ(Bytes(m + at, m + at + 8), Bytes(write.begin() + 1, write.end())) << "the first write stays";
        // The eight bytes after the written ones still hold 0xFF, so the repeat did not land
        // further on.
        EXPECT_EQ(Bytes(m + at + 8, m + at + 16), Bytes(8, 0xFF)) << "the block after it is untouched";
        // Ejecting empties the printer so the next case's feed can take a card.
        ASSERT_EQ(host->command(unitcmd::EJECT).rps2, unitstat::CLASS_OK);
    }
}

// ---------------------------------------------------------------- image chunks

Bytes chunk(uint8_t end, int k, int count, const uint8_t* data, size_t m) {
    Bytes c;
    c.reserve(unitimg::HEADER_SIZE + m);
    for (uint8_t b : {end, unitimg::MODE_0, uint8_t(0x01), uint8_t(0x90), uint8_t(0x02), uint8_t(0x2C), uint8_t(0),
                      uint8_t(0), uint8_t(0), uint8_t(0), uint8_t(k), uint8_t(count)})
        c.push_back(b);
    for (size_t i = 0; i < m; ++i) c.push_back(data[i]);
    return c;
}

TEST_F(SimLine, FullImageIsPrintedKeptAndWritten) {
    vornsim::UnitOptions o;
    // A fresh folder, so only files written by this test are present.
    o.out_dir = vorntest::make_temp_dir("simprint");
    // Pictures of an earlier run in the same folder stay as they are.
    const std::vector<std::string> earlier = {o.out_dir + "/print-0001.png", o.out_dir + "/print-0001.pbm",
                                              o.out_dir + "/print-0002.png", o.out_dir + "/print-0002.pbm"};
    // Each earlier file holds "earlier", so any change to it shows.
    for (const std::string& e : earlier) std::ofstream(e) << "earlier";
    // Restarts the unit with the output folder set.
    start(o);
    Bytes img(VORN_IMAGE_SIZE);
    for (size_t i = 0; i < img.size(); ++i) img[i] = static_cast<uint8_t>(i % 251);
    ASSERT_EQ(host->command(unitcmd::FEED, kOne).rps2, unitstat::CLASS_OK);
    // Chunks for the whole image, rounded up; all carry CHUNK_DATA bytes except perhaps the last.
    const int count = (VORN_IMAGE_SIZE + unitimg::CHUNK_DATA - 1) / unitimg::CHUNK_DATA;
    for (int k = 0; k < count; ++k) {
        const size_t off = static_cast<size_t>(k) * unitimg::CHUNK_DATA;
        const size_t m = std::min<size_t>(unitimg::CHUNK_DATA, img.size() - off);
        const uint8_t end = k == count - 1 ? unitimg::END_LAST : unitimg::END_MORE;
        // Each chunk waits only for its ACK; the reply is read once after the last.
        ASSERT_EQ(host->request(unitcmd::IMAGE, chunk(end, k + 1, count, &img[off], m)), vornlink::ACK) << k;
    }
    const Reply r = host->enq();
    EXPECT_EQ(r.rps2, unitstat::CLASS_OK);
    const vornsim::PrintedImage p = unit->last_print();
    // The first print of this unit, whatever files the folder holds.
    EXPECT_EQ(p.number, 1);
    EXPECT_EQ(p.bitmap, img);
    ASSERT_FALSE(p.path.empty());
    std::ifstream f(p.path, std::ios::binary);
    char head[4] = {};
    f.read(head, 4);
    const std::string h(head, 4);
    // The file must start with a PNG signature or the binary PBM header.
    EXPECT_TRUE(h == "\x89PNG" || h.rfind("P4\n", 0) == 0) << p.path;
    // Names 0001 and 0002 are taken, so the file is numbered 0003 although the print is number 1.
    EXPECT_NE(p.path.find("print-0003."), std::string::npos) << p.path;
    for (const std::string& e : earlier) {
        EXPECT_EQ(vorntest::read_file(e), "earlier") << e;
        std::remove(e.c_str());
    }
    std::remove(p.path.c_str());
    rmdir(o.out_dir.c_str());
}

TEST_F(SimLine, BrokenTransferReportsAnErrorAndPrintsNothing) {
    ASSERT_EQ(host->command(unitcmd::FEED, kOne).rps2, unitstat::CLASS_OK);
    const Bytes data(unitimg::CHUNK_DATA, 0x55);
    // Chunk 1, then chunk 3 of 118: chunk 2 is missing.
    ASSERT_EQ(host->request(unitcmd::IMAGE, chunk(unitimg::END_MORE, 1, 118, data.data(), data.size())), vornlink::ACK);
    ASSERT_EQ(host->request(unitcmd::IMAGE, chunk(unitimg::END_MORE, 3, 118, data.data(), data.size())), vornlink::ACK);
    // The gap shows as class B on the next reply.
    EXPECT_EQ(host->enq().rps2, unitstat::CLASS_B);
    EXPECT_EQ(unit->printer().image_errors, 1);
    // Number 0: nothing was printed.
    EXPECT_EQ(unit->last_print().number, 0);
}

// ---------------------------------------------------------------- reader tunnel

TEST_F(SimLine, DefaultReaderAnswersStatusAndQuietSuccess) {
    // Without a reader hook the unit answers STATUS with status 0 and RESET with a quiet success.
    EXPECT_EQ(host->command(unitcmd::RFID, {rwcmd::STATUS}).data, Bytes({rwans::STATUS, 0x00}));
    EXPECT_EQ(host->command(unitcmd::RFID, {rwcmd::RESET}).data, Bytes({rwans::QUIET}));
    // An empty tunnel payload carries no reader command and is refused with class A.
    EXPECT_EQ(host->command(unitcmd::RFID, {}).rps2, unitstat::CLASS_A) << "no reader command";
}

TEST_F(SimLine, ReaderHookGetsTheTunnelDataAndMayCallTheUnit) {
    Bytes seen;
    vornsim::CardPosition pos = vornsim::CardPosition::None;
    // The hook gets the tunnelled bytes; its return value becomes the reply data.
    unit->set_reader([&](const uint8_t* d, size_t n) {
        seen.assign(d, d + n);
        pos = unit->card_position();  // no lock of the unit is held here
        return Bytes({rwans::VALUE, 0x12, 0x34});
    });
    host->command(unitcmd::FEED, kOne);
    // The card is fed and brought to the antenna before the reader is asked.
    host->command(unitcmd::ADJUST, kOne);
    const Reply r = host->command(unitcmd::RFID, {rwcmd::READ, 0x00, 0x10});
    EXPECT_EQ(r.code, unitcmd::RFID);
    EXPECT_EQ(r.data, Bytes({rwans::VALUE, 0x12, 0x34}));
    EXPECT_EQ(seen, Bytes({rwcmd::READ, 0x00, 0x10}));
    EXPECT_EQ(pos, vornsim::CardPosition::AtAntenna);
    // Clearing the hook brings back the built-in reader answers.
    unit->set_reader(nullptr);
    EXPECT_EQ(host->command(unitcmd::RFID, {rwcmd::RESET}).data, Bytes({rwans::QUIET}));
}

// ---------------------------------------------------------------- line pacing

// Only lower bounds: pacing must hold bytes back to the wire rate; how fast the
// machine is otherwise is a matter for the benchmarks.
TEST_F(SimLine, PacedLineTakesWireTimeBothWays) {
    vornsim::UnitOptions o;
    o.pace_line = true;
    // Every tunnelled command returns 200 bytes, so the reply frame is 208 bytes.
    o.reader = [](const uint8_t*, size_t) { return Bytes(200, 0x0B); };
    start(o);
    using Clock = std::chrono::steady_clock;
    const auto ms_since = [](Clock::time_point t) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
    };
    const Bytes big(vornlink::kMaxPayload, 0x0B);
    auto t = Clock::now();
    ASSERT_EQ(host->request(unitcmd::RFID, big, 2000), vornlink::ACK);
    // At 3840 bytes per second, 256 bytes take 256 * 1000 / 3840 = 66 ms in integer arithmetic;
    // one ms less allows for rounding in the measurement.
    EXPECT_GE(ms_since(t), 256 * 1000 / 3840 - 1) << "256 bytes in";
    t = Clock::now();
    const Reply r = parse_reply(host->enq_raw(2000));
    // 208 bytes: 208000 / 3840 = 54 ms, less one.
    EXPECT_GE(ms_since(t), 208 * 1000 / 3840 - 1) << "208 bytes out";
    EXPECT_TRUE(r.check_ok);
    EXPECT_EQ(r.data.size(), 200u);
}

// ---------------------------------------------------------------- the program

TEST(Vornsim, ServesALinkAndAControlSocketAndStopsOnSigterm) {
    const std::string bin = vorntest::bin_path("sim/vornsim");
    // The test stops when the program has not been built.
    ASSERT_TRUE(vorntest::program_built(bin));
    const std::string dir = vorntest::make_temp_dir("vornsim");
    const std::string link = dir + "/tty", ctl = dir + "/ctl";
    vorntest::ChildProcess sim;
    // A link path, a control socket path and three cards.
    ASSERT_TRUE(sim.start({bin, "--link", link, "--control", ctl, "--cards", "3"}));
    // Waits for the first full line on standard output.
    ASSERT_TRUE(sim.wait_for_out("\n", 3000)) << sim.err();
    const std::string line = sim.out().substr(0, sim.out().find('\n'));
    ASSERT_EQ(line.rfind("device: /dev/pts/", 0), 0u) << line;

    char target[256] = {};
    ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
    // substr(8) drops "device: "; the link must point at the printed terminal.
    EXPECT_EQ(line.substr(8), target);
    {
        Host host(link);
        ASSERT_TRUE(host.ok());
        // Feeds one card, so the status below shows it inside and two left.
        EXPECT_EQ(host.request(unitcmd::FEED, kOne), vornlink::ACK);
    }
    const int s = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, ctl.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Two lines on one connection: one good, one with a bad argument.
    const std::string cmds = "status\nhopper x\n";
    ASSERT_EQ(write(s, cmds.data(), cmds.size()), static_cast<ssize_t>(cmds.size()));
    std::string answer;
    pollfd q{s, POLLIN, 0};
    char buf[512];
    // Reads until two answer lines arrive or 2 s pass without data.
    while (std::count(answer.begin(), answer.end(), '\n') < 2 && poll(&q, 1, 2000) > 0) {
        const ssize_t n = read(s, buf, sizeof buf);
        if (n <= 0) break;
        answer.append(buf, static_cast<size_t>(n));
    }
    close(s);
    // Three cards minus the fed one.
    EXPECT_NE(answer.find("card=printing hopper=2"), std::string::npos) << answer;
    EXPECT_NE(answer.find("\nerror: "), std::string::npos) << answer;

    // SIGTERM must end the program with exit 0 and remove both the link and the socket.
    kill(sim.pid(), SIGTERM);
    EXPECT_EQ(sim.wait_exit(5000), 0);
    struct stat st;
    EXPECT_NE(lstat(link.c_str(), &st), 0) << "link removed";
    EXPECT_NE(lstat(ctl.c_str(), &st), 0) << "socket removed";
    rmdir(dir.c_str());
}

}  // namespace

namespace {

// Starts the program on a deck folder holding 0 or 2 card files and checks the counts it reports
// on standard error.
TEST(Vornsim, StartLineCountsTheCardsItReallyHas) {
    const std::string bin = vorntest::bin_path("sim/vornsim");
    ASSERT_TRUE(vorntest::program_built(bin));
    struct Row {
        const char* legend;
        int card_files;
        const char* says;
    } rows[] = {
        // The empty deck gets a new blank card for the antenna.
        {"empty deck", 0, "1 card in the deck, 4 blank cards in the hopper"},
        {"two cards kept from before", 2, "2 cards in the deck, 4 blank cards in the hopper"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.legend);
        const std::string dir = vorntest::make_temp_dir("vornsimdeck");
        for (int i = 1; i <= row.card_files; ++i) {
            char name[64];
            // Names follow the same card-<eight hex digits>.bin pattern as the card file checked
            // further below.
            std::snprintf(name, sizeof name, "/card-5a3c%04x.bin", i);
            // 2048 bytes of 0xFF per card file.
            std::ofstream(dir + name, std::ios::binary) << std::string(2048, '\xFF');
        }
        vorntest::ChildProcess sim;
        ASSERT_TRUE(sim.start({bin, "--deck", dir, "--cards", "4"}));
        EXPECT_TRUE(sim.wait_for_err(row.says, 3000)) << sim.err();
        sim.kill_now();
        (void)!std::system(("rm -rf '" + dir + "'").c_str());
    }
}

// Two simulated units at once hand out different serials; --serial-base sets the
// first one, and a base that is no serial is refused before anything starts.
TEST(Vornsim, EachProcessHandsOutSerialsOfItsOwn) {
    const std::string bin = vorntest::bin_path("sim/vornsim");
    ASSERT_TRUE(vorntest::program_built(bin));
    // Starts the program with one card and any extra arguments, reads the first serial it
    // announces on standard error, then kills it.
    auto first_serial = [&](std::vector<std::string> extra) {
        vorntest::ChildProcess sim;
        std::vector<std::string> argv = {bin, "--cards", "1"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        EXPECT_TRUE(sim.start(argv));
        EXPECT_TRUE(sim.wait_for_err("new cards from serial ", 3000)) << sim.err();
        const std::string err = sim.err();
        sim.kill_now();
        const size_t at = err.find("new cards from serial ");
        // 22 is the length of the marker text; the serial is the 8 characters after it, or empty
        // when none was announced.
        return at == std::string::npos ? std::string() : err.substr(at + 22, 8);
    };
    const std::string a = first_serial({}), b = first_serial({});
    EXPECT_FALSE(a.empty());
    // Two runs without a base must hand out different serials.
    EXPECT_NE(a, b);
    // A hexadecimal base comes back as its eight hex digits.
    EXPECT_EQ(first_serial({"--serial-base", "0x10000001"}), "10000001");

    const std::string dir = vorntest::make_temp_dir("vornsimbase");
    {
        vorntest::ChildProcess sim;
        // 268435457 is 0x10000001 in decimal, so the first card must carry the same serial as the
        // hex base above.
        ASSERT_TRUE(sim.start({bin, "--deck", dir, "--serial-base", "268435457"}));
        EXPECT_TRUE(sim.wait_for_err("in the deck", 3000)) << sim.err();
        sim.kill_now();
    }
    std::ifstream card(dir + "/card-10000001.bin", std::ios::binary);
    EXPECT_TRUE(card.good()) << "the antenna's first card has the base serial";
    (void)!std::system(("rm -rf '" + dir + "'").c_str());

    // Zero, a value beyond 32 bits, a negative number and a non-number.
    for (const char* bad : {"0", "0x100000000", "-1", "12ab"}) {
        vorntest::ChildProcess sim;
        ASSERT_TRUE(sim.start({bin, "--serial-base", bad}));
        // Each is refused with exit status 2.
        EXPECT_EQ(sim.wait_exit(3000), 2) << bad;
        EXPECT_NE(sim.err().find("bad serial base"), std::string::npos) << bad << ": " << sim.err();
    }
}

}  // namespace
