// The simulated unit's pieces without a line: frame parsing, reply frames, image
// chunk reassembly, the printer model, fault scripts and control lines.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "contract/vornshm.h"
#include "link/link_protocol.h"
#include "link/printer_codes.h"
#include "link/unit_codes.h"
#include "sim/control.h"
#include "sim/fault_script.h"
#include "sim/frame_parser.h"
#include "sim/image_assembler.h"
#include "sim/printer.h"
#include "sim/reply.h"

namespace {

using Bytes = std::vector<uint8_t>;
using vornsim::FrameParser;

// Builds a request frame with the library's own builder into a buffer of the largest frame size
// and keeps only the n bytes it wrote, so the cases start from frames exactly as the host code
// would send them.
Bytes request(uint8_t cmd, const Bytes& payload) {
    uint8_t out[vornlink::kFrameBufSize];
    const int n = vornlink::build_request(cmd, payload.data(), static_cast<int>(payload.size()), out);
    return Bytes(out, out + n);
}

// ---------------------------------------------------------------- frame parser

struct ParseCase {
    const char* legend;
    Bytes input;
    // Counts of each parser event over every byte of the input, not just the last byte.
    int enqs, noise, frames;  // events seen
    // Read from p.frame() once all bytes are pushed; lost_sync marks a frame given up at its
    // length byte.
    bool valid, lost_sync;    // of the last frame
    uint8_t cmd;
    Bytes payload;
};

// Each case feeds a fresh parser byte by byte, then compares the event counts and the last frame
// it reported. The hand-written frames show the layout: STX, a length byte counting every byte
// after itself, the command, three status places, the payload, ETX, then the XOR of the bytes from
// the length byte through ETX. For the empty payload, 0x06 ^ 0xF0 ^ 0 ^ 0 ^ 0 ^ 0x03 = 0xF5.
TEST(FrameParser, Table) {
    Bytes bad_check = request(0xF0, {});
    // Flipping the lowest bit of the check byte leaves every other byte right, so only the check
    // can fail.
    bad_check.back() ^= 0x01;
    Bytes bad_etx = {0x02, 0x06, 0xF0, 0, 0, 0, 0x04, 0};
    // 0x04 sits where ETX belongs and the check is recomputed over indices 1 to 6, so the check
    // passes and only the ETX position is wrong.
    bad_etx.back() = vornlink::xor_check(bad_etx.data(), 1, 6);
    Bytes places = {0x02, 0x06, 0xF0, 0, 1, 0, 0x03, 0};
    // A one in the first status place, again with a matching check byte, so the nonzero place
    // alone must make the frame invalid.
    places.back() = vornlink::xor_check(places.data(), 1, 6);
    Bytes noisy = {0xFF, 0x00, 0x41};
    const Bytes version = request(0xF0, {});
    // Three bytes that are neither STX nor ENQ come before a good frame; each must count as one
    // Noise event.
    noisy.insert(noisy.end(), version.begin(), version.end());
    // The payload is made of 0x05, the byte the enquiry case counts as ENQ, so this also shows
    // such bytes inside the largest frame are data.
    const Bytes largest(vornlink::kMaxPayload, 0x05);

    const ParseCase cases[] = {
        {"empty payload", {0x02, 0x06, 0xF0, 0, 0, 0, 0x03, 0xF5}, 0, 0, 1, true, false, 0xF0, {}},
        {"one-byte payload", {0x02, 0x07, 0xD0, 0, 0, 0, 0x31, 0x03, 0xE5}, 0, 0, 1, true, false, 0xD0, {0x31}},
        {"ENQ and ETX inside a payload are data",
         request(0xD1, {0x05, 0x03, 0x02}),
         0,
         0,
         1,
         true,
         false,
         0xD1,
         {0x05, 0x03, 0x02}},
        {"largest payload", request(0x7B, largest), 0, 0, 1, true, false, 0x7B, largest},
        {"bad check", bad_check, 0, 0, 1, false, false, 0xF0, {}},
        {"ETX position wrong, check right", bad_etx, 0, 0, 1, false, false, 0xF0, {}},
        {"status places not zero", places, 0, 0, 1, false, false, 0xF0, {}},
        {"length below the smallest frame", {0x02, 0x05}, 0, 0, 1, false, true, 0, {}},
        {"length beyond the largest frame", {0x02, 0xFF}, 0, 0, 1, false, true, 0, {}},
        {"noise, then a frame", noisy, 0, 3, 1, true, false, 0xF0, {}},
        {"enquiries between frames",
         {0x05, 0x02, 0x06, 0xF0, 0, 0, 0, 0x03, 0xF5, 0x05},
         2,
         0,
         1,
         true,
         false,
         0xF0,
         {}},
    };
    for (const ParseCase& c : cases) {
        FrameParser p;
        int enqs = 0, noise = 0, frames = 0;
        for (uint8_t b : c.input) {
            // Time 0 for every byte keeps the stall check out of these cases.
            switch (p.push(b, 0)) {
            case FrameParser::Event::Enq: ++enqs; break;
            case FrameParser::Event::Noise: ++noise; break;
            case FrameParser::Event::Frame: ++frames; break;
            case FrameParser::Event::None: break;
            }
        }
        EXPECT_EQ(enqs, c.enqs) << c.legend;
        EXPECT_EQ(noise, c.noise) << c.legend;
        // An assertion, so the frame fields below are never read when the parser reported a
        // different number of frames.
        ASSERT_EQ(frames, c.frames) << c.legend;
        EXPECT_EQ(p.frame().valid, c.valid) << c.legend;
        EXPECT_EQ(p.frame().lost_sync, c.lost_sync) << c.legend;
        // Command and payload are compared only for valid frames.
        if (c.valid) {
            EXPECT_EQ(p.frame().cmd, c.cmd) << c.legend;
            EXPECT_EQ(p.frame().payload, c.payload) << c.legend;
        }
        // Every case, lost sync included, must end with the parser outside a frame, waiting for a
        // new STX.
        EXPECT_FALSE(p.in_frame()) << c.legend;
    }
}

TEST(FrameParser, StalledFrameIsGivenUpAfterTheByteWindow) {
    FrameParser p;
    const Bytes f = request(0xB0, {0x31});
    // Only STX, length, command and the first status place arrive, all at 1000 ms, leaving the
    // frame open.
    for (size_t i = 0; i < 4; ++i) p.push(f[i], 1000);
    // Exactly one window after the last byte the frame is still kept; at 1001 + window it is given
    // up, so only a gap strictly longer than the window ends a frame.
    EXPECT_FALSE(p.give_up_stalled(1000 + vornlink::kByteWindowMs, vornlink::kByteWindowMs));
    EXPECT_TRUE(p.give_up_stalled(1001 + vornlink::kByteWindowMs, vornlink::kByteWindowMs));
    // The abandoned frame is reported invalid but keeps the command byte it had already read.
    EXPECT_FALSE(p.frame().valid);
    EXPECT_EQ(p.frame().cmd, 0xB0);
    // The next frame parses from its STX, untouched by the stalled one.
    FrameParser::Event last = FrameParser::Event::None;
    // The new frame arrives at 3000 ms; the last event of its bytes must be Frame.
    for (uint8_t b : request(0x20, {})) last = p.push(b, 3000);
    EXPECT_EQ(last, FrameParser::Event::Frame);
    EXPECT_TRUE(p.frame().valid);
    EXPECT_EQ(p.frame().cmd, 0x20);
}

// ---------------------------------------------------------------- reply frames

TEST(Reply, ShapesAndDamage) {
    // Status fields of a version reply carrying two data bytes.
    vornsim::ReplyStatus st;
    st.code = 0xF0;
    st.rps1 = 0x20;
    st.rps2 = '0';
    st.rps3 = '0';
    st.data = {'V', '1'};
    const Bytes good = vornsim::build_reply(st);
    // Ten bytes: STX, length 8, code, three status bytes, two data bytes, ETX, check.
    ASSERT_EQ(good.size(), 10u);
    EXPECT_EQ(good[0], vornlink::STX);
    EXPECT_EQ(good[1], 8);
    EXPECT_EQ(Bytes(good.begin() + 2, good.begin() + 8), Bytes({0xF0, 0x20, '0', '0', 'V', '1'}));
    EXPECT_EQ(good[8], vornlink::ETX);
    // The check covers indices 1 to 8, from the length byte through ETX.
    EXPECT_EQ(good[9], vornlink::xor_check(good.data(), 1, 8));

    struct Case {
        const char* legend;
        vornsim::ReplyDamage damage;
        Bytes expected;
    };
    // Default-constructed damage values; each case sets one kind of damage.
    vornsim::ReplyDamage noise, check, short1, short0;
    noise.noise = 2;
    noise.noise_byte = 0xFF;
    check.bad_check = true;
    // short_length replaces the length byte itself: with 1 the frame becomes STX, 0x01 and the
    // check of that lone byte, which is 0x01; with 0 the frame ends after the length byte.
    short1.short_length = 1;
    short0.short_length = 0;
    Bytes noisy = {0xFF, 0xFF};
    noisy.insert(noisy.end(), good.begin(), good.end());
    Bytes bad = good;
    // The damaged check is the bitwise inverse of the right one, so the two always differ.
    bad.back() = static_cast<uint8_t>(~bad.back());
    const Case cases[] = {
        {"noise before STX", noise, noisy},
        {"check byte inverted", check, bad},
        {"length byte 1: its own check only", short1, {0x02, 0x01, 0x01}},
        {"length byte 0: nothing after it", short0, {0x02, 0x00}},
    };
    // Each damaged frame is compared whole with the expected bytes.
    for (const Case& c : cases) EXPECT_EQ(vornsim::build_reply(st, c.damage), c.expected) << c.legend;
}

TEST(Reply, DataBeyondTheFrameBufferIsCut) {
    vornsim::ReplyStatus st;
    // 400 data bytes are more than one frame buffer can hold.
    st.data.assign(400, 0x11);
    const Bytes f = vornsim::build_reply(st);
    EXPECT_EQ(f.size(), static_cast<size_t>(vornlink::kFrameBufSize));
    // The frame is cut to the buffer size, its length byte counting every byte after itself, and
    // the check is computed over the cut frame, so the cut reply is still well formed.
    EXPECT_EQ(f[1], vornlink::kFrameBufSize - 2);
    EXPECT_EQ(f.back(), vornlink::xor_check(f.data(), 1, static_cast<int>(f.size()) - 2));
}

// ---------------------------------------------------------------- image chunks

struct Window {
    // Pixel units: x0 and w must be multiples of 8 so that the window covers whole bytes of a row.
    int x0, y, w, h;  // w a multiple of 8, x0 aligned
};

// The chunks a host sends for a window of `image`, as the daemon cuts them.
std::vector<Bytes> chunks_for(const Bytes& image, Window win, uint8_t end_last, uint8_t mode) {
    // b is the window's bytes per row and total its byte count.
    const int b = win.w / 8;
    const int total = b * win.h;
    // Chunks needed, rounded up. For the 400-pixel band of 20 rows below: b = 50, total = 1000,
    // count = 5, four of 236 data bytes and one of 56.
    const int count = (total + unitimg::CHUNK_DATA - 1) / unitimg::CHUNK_DATA;
    std::vector<Bytes> out;
    for (int k = 0; k < count; ++k) {
        // The twelve header bytes: end mark, mode, then width, height, left and top as big-endian
        // 16-bit values, then the 1-based chunk number and the chunk count. Only the last chunk
        // carries end_last; every earlier one says END_MORE.
        Bytes c = {static_cast<uint8_t>(k == count - 1 ? end_last : unitimg::END_MORE),
                   mode,
                   static_cast<uint8_t>(win.w >> 8),
                   static_cast<uint8_t>(win.w),
                   static_cast<uint8_t>(win.h >> 8),
                   static_cast<uint8_t>(win.h),
                   static_cast<uint8_t>(win.x0 >> 8),
                   static_cast<uint8_t>(win.x0),
                   static_cast<uint8_t>(win.y >> 8),
                   static_cast<uint8_t>(win.y),
                   static_cast<uint8_t>(k + 1),
                   static_cast<uint8_t>(count)};
        // Data index i of the window maps to row win.y + i / b and byte column win.x0 / 8 + i % b
        // of the full image, so chunks carry the window row by row.
        for (int i = k * unitimg::CHUNK_DATA; i < total && i < (k + 1) * unitimg::CHUNK_DATA; ++i)
            c.push_back(image[(win.y + i / b) * VORN_IMAGE_STRIDE + win.x0 / 8 + i % b]);
        out.push_back(c);
    }
    return out;
}

// Bytes differ with their position, so a byte landing in the wrong place shows up in the
// comparisons.
Bytes pattern_image() {
    Bytes img(VORN_IMAGE_SIZE);
    for (size_t i = 0; i < img.size(); ++i) img[i] = static_cast<uint8_t>(i * 7 + i / 50);
    return img;
}

using Result = vornsim::ImageAssembler::Result;

// Returns the answer to the last chunk only; an empty list gives Error.
Result feed_all(vornsim::ImageAssembler& a, const std::vector<Bytes>& chunks) {
    Result r = Result::Error;
    for (const Bytes& c : chunks) r = a.add(c.data(), c.size());
    return r;
}

TEST(ImageAssembler, FullImageInChunksPrintsItExactly) {
    const Bytes img = pattern_image();
    const auto chunks =
        chunks_for(img, {0, 0, VORN_IMAGE_WIDTH, VORN_IMAGE_HEIGHT}, unitimg::END_LAST, unitimg::MODE_0);
    // 118 chunks: 117 full ones of 236 data bytes and a last one of 188.
    ASSERT_EQ(chunks.size(), 118u);
    EXPECT_EQ(chunks.back().size(), 12u + 188u);
    vornsim::ImageAssembler a;
    // Every chunk before the one marked last is only stored.
    for (size_t i = 0; i + 1 < chunks.size(); ++i)
        ASSERT_EQ(a.add(chunks[i].data(), chunks[i].size()), Result::Stored) << "chunk " << i + 1;
    EXPECT_EQ(a.add(chunks.back().data(), chunks.back().size()), Result::Print);
    // take_picture hands over the assembled picture and, as the next check demands, leaves a blank
    // canvas behind.
    EXPECT_EQ(a.take_picture(), img);
    EXPECT_EQ(a.canvas(), Bytes(VORN_IMAGE_SIZE, 0)) << "a printed canvas starts blank";
    EXPECT_EQ(a.errors(), 0);
}

TEST(ImageAssembler, WindowsLandInPlaceAndModesReplaceOrOverlay) {
    const Bytes img = pattern_image();
    vornsim::ImageAssembler a;
    // 400 x 20 rows: four chunks of 236 and one of 56, placed without printing.
    const Window band = {0, 100, VORN_IMAGE_WIDTH, 20};
    // END_MORE on the last chunk places the band without printing, which is what Placed reports.
    auto chunks = chunks_for(img, band, unitimg::END_MORE, unitimg::MODE_0);
    ASSERT_EQ(chunks.size(), 5u);
    EXPECT_EQ(chunks.back().size(), 12u + 56u);
    EXPECT_EQ(feed_all(a, chunks), Result::Placed);
    // Every canvas byte is checked: rows 100 to 119 carry the image, every other row stays zero.
    for (int y = 0; y < VORN_IMAGE_HEIGHT; ++y)
        for (int x = 0; x < VORN_IMAGE_STRIDE; ++x) {
            const size_t at = y * VORN_IMAGE_STRIDE + x;
            ASSERT_EQ(a.canvas()[at], (y >= 100 && y < 120) ? img[at] : 0) << y << "," << x;
        }

    // A small window at the right edge, laid over a filled canvas, then replaced.
    Bytes ones(VORN_IMAGE_SIZE, 0x0F);
    // x0 = 384 and w = 16 cover byte columns 48 and 49; y = 550 and h = 6 cover rows 550 to 555.
    const Window edge = {384, 550, 16, 6};
    EXPECT_EQ(
        feed_all(a, chunks_for(ones, {0, 0, VORN_IMAGE_WIDTH, VORN_IMAGE_HEIGHT}, unitimg::END_MORE, unitimg::MODE_0)),
        Result::Placed);
    Bytes high(VORN_IMAGE_SIZE, 0xF0);
    // MODE_1 combines the window with the canvas: 0x0F | 0xF0 = 0xFF at row 555, column 49.
    EXPECT_EQ(feed_all(a, chunks_for(high, edge, unitimg::END_MORE, unitimg::MODE_1)), Result::Placed);
    EXPECT_EQ(a.canvas()[555 * VORN_IMAGE_STRIDE + 49], 0xFF) << "overlay ORs";
    EXPECT_EQ(a.canvas()[549 * VORN_IMAGE_STRIDE + 49], 0x0F) << "row above the window untouched";
    EXPECT_EQ(a.canvas()[555 * VORN_IMAGE_STRIDE + 47], 0x0F) << "byte left of the window untouched";
    // The same window in MODE_0 with the print mark replaces those bytes and prints.
    EXPECT_EQ(feed_all(a, chunks_for(high, edge, unitimg::END_LAST, unitimg::MODE_0)), Result::Print);
    const Bytes pic = a.take_picture();
    EXPECT_EQ(pic[555 * VORN_IMAGE_STRIDE + 49], 0xF0) << "replace mode overwrites";
    // A print takes the whole canvas, so bytes outside the last window keep the earlier 0x0F fill.
    EXPECT_EQ(pic[0], 0x0F);
}

TEST(ImageAssembler, InconsistentChunksAreCountedAndLeaveTheCanvasAlone) {
    const Bytes img = pattern_image();
    // x0 = 8 and w = 392 give 49 bytes per row, 490 in all: chunks of 236, 236 and 18.
    const Window win = {8, 10, 400 - 8, 10};  // 490 bytes: 3 chunks
    const auto good = chunks_for(img, win, unitimg::END_LAST, unitimg::MODE_0);
    ASSERT_EQ(good.size(), 3u);

    struct Case {
        const char* legend;
        std::vector<Bytes> chunks;
    };
    // A copy of the good chunks with one byte set to v, so each case breaks exactly one field.
    auto with = [&](size_t idx, size_t off, uint8_t v) {
        auto c = good;
        c[idx][off] = v;
        return c;
    };
    auto cut = good;
    cut[1].pop_back();
    auto skipped = good;
    skipped.erase(skipped.begin() + 1);
    auto early = good;
    // The first chunk claims to end a three-chunk transfer.
    early[0][unitimg::OFF_END] = unitimg::END_LAST;
    // Left 9 is not a multiple of 8; left 16 with width 392 ends at pixel 408, past the 400-pixel
    // row; a top high byte of 3 moves the window 768 rows further down; the last case stops one
    // byte short of the twelve-byte header.
    const Case cases[] = {
        {"count does not fit the window", with(0, unitimg::OFF_COUNT, 4)},
        {"window height changes mid-transfer", with(1, unitimg::OFF_HEIGHT + 1, 11)},
        {"mode changes mid-transfer", with(2, unitimg::OFF_MODE, unitimg::MODE_1)},
        {"chunk missing", skipped},
        {"chunk one byte short", cut},
        {"print mark on the first chunk", early},
        {"left edge not on a byte", with(0, unitimg::OFF_LEFT + 1, 9)},
        {"window runs past the right edge", with(0, unitimg::OFF_LEFT + 1, 16)},
        {"window runs past the bottom", with(0, unitimg::OFF_TOP, 3)},
        {"unknown end mark", with(0, unitimg::OFF_END, 0x32)},
        {"zero width", with(0, unitimg::OFF_WIDTH + 1, 0)},
        {"header only, cut short", {Bytes(good[0].begin(), good[0].begin() + 11)}},
    };
    for (const Case& c : cases) {
        // A fresh assembler per case, so errors and canvas contents come from this case alone.
        vornsim::ImageAssembler a;
        Result last = Result::Stored;
        bool saw_error = false;
        for (const Bytes& ch : c.chunks) {
            last = a.add(ch.data(), ch.size());
            // The error may come at any chunk, not only the last, so any Error seen is enough.
            saw_error = saw_error || last == Result::Error;
        }
        EXPECT_TRUE(saw_error) << c.legend;
        EXPECT_NE(last, Result::Print) << c.legend;
        EXPECT_GE(a.errors(), 1) << c.legend;
        // Chunks accepted before the fault must leave no trace on the canvas.
        EXPECT_EQ(a.canvas(), Bytes(VORN_IMAGE_SIZE, 0)) << c.legend;
        // A fresh transfer after the broken one goes through.
        EXPECT_EQ(feed_all(a, good), Result::Print) << c.legend;
    }
}

TEST(ImageAssembler, ArbitraryBytesNeverBreakIt) {
    // A fixed seed makes the 5000 random chunks the same on every run.
    std::mt19937 rng(1234);
    vornsim::ImageAssembler a;
    for (int i = 0; i < 5000; ++i) {
        // Lengths from 0 to 259, spanning both the header size and a full chunk.
        Bytes c(rng() % 260);
        for (uint8_t& b : c) b = static_cast<uint8_t>(rng());
        if (c.size() > 11 && (i % 3) == 0) c[unitimg::OFF_NUMBER] = 1;  // reach the window checks
        a.add(c.data(), c.size());
    }
    // Only the canvas size is checked; the point is that add returns on any input.
    EXPECT_EQ(a.canvas().size(), static_cast<size_t>(VORN_IMAGE_SIZE));
}

// ---------------------------------------------------------------- printer model

struct PrinterCase {
    const char* legend;
    std::vector<std::pair<uint8_t, Bytes>> before;  // commands that set the scene
    uint8_t cmd;
    Bytes payload;
    uint8_t rps2;
    // Cards in the hopper when the case starts; five unless a case gives another number.
    int hopper = 5;
};

// Each case builds a fresh printer, runs the scene-setting commands without polling, runs the
// command under test and reads the class byte of the first reply. The reply code must echo the
// command, even for an unknown code.
TEST(Printer, CommandOutcomes) {
    using namespace unitcmd;
    const Bytes one = {unitarg::ON}, zero = {unitarg::OFF};
    const PrinterCase cases[] = {
        {"feed takes a card", {}, FEED, one, '0'},
        {"feed from an empty hopper", {}, FEED, one, '3', 0},
        {"feed with a card inside", {{FEED, one}}, FEED, one, '5'},
        {"eject with no card", {}, EJECT, {}, '3'},
        {"eject a fed card", {{FEED, one}}, EJECT, {}, '0'},
        {"adjust '1' brings the card to the antenna", {{FEED, one}}, ADJUST, one, '0'},
        {"adjust '0' with the card still at the head", {{FEED, one}}, ADJUST, zero, '5'},
        {"adjust '0' with the card at the antenna", {{FEED, one}, {ADJUST, one}}, ADJUST, zero, '0'},
        {"adjust with no card", {}, ADJUST, one, '3'},
        {"clean with a card inside", {{FEED, one}}, CLEAN, {}, '5'},
        {"insert with a card inside", {{FEED, one}}, INSERT, {0x32, 0x30, 0x30}, '5'},
        {"open with a stray argument", {}, OPENCLOSE, {'x'}, 'a'},
        {"status with a payload", {}, STATUS, {0x00}, 'a'},
        {"configuration of 5 bytes", {}, CONFIG, {1, 2, 3, 4, 5}, 'a'},
        {"image chunk without a full header", {}, IMAGE, Bytes(11, 0x31), 'b'},
        {"unknown command code", {}, 0x99, {}, 'a'},
        {"version", {}, VERSION, {}, '0'},
    };
    for (const PrinterCase& c : cases) {
        vornsim::Printer p(c.hopper, "V1");
        // Scene-setting commands run at time 0 and their replies are never polled; only the last
        // command's outcome is read.
        for (const auto& b : c.before) p.execute(b.first, b.second.data(), b.second.size(), 0);
        p.execute(c.cmd, c.payload.data(), c.payload.size(), 0);
        const vornsim::ReplyStatus st = p.poll(0);
        EXPECT_EQ(st.rps2, c.rps2) << c.legend;
        EXPECT_EQ(st.code, c.cmd) << c.legend;
    }
}

TEST(Printer, Rps1FollowsHopperCardAndWork) {
    vornsim::Printer p(1, "V1");
    // The work of a command lasts one poll, with no minimum time.
    p.set_busy(vornsim::BusySpec{1, 0});
    // One card in the hopper and none fed: the empty-clear bit is set.
    EXPECT_EQ(p.poll(0).rps1, unitstat::RPS1_EMPTY_CLEAR);
    const uint8_t one = unitarg::ON;
    p.execute(unitcmd::FEED, &one, 1, 0);
    const vornsim::ReplyStatus moving = p.poll(0);
    EXPECT_EQ(moving.rps3, unitstat::DETAIL_WORKING);
    EXPECT_EQ(moving.rps1 & unitstat::RPS1_EMPTY_CLEAR, 0) << "last card taken: empty";
    EXPECT_NE(moving.rps1 & unitstat::RPS1_CARD_INSIDE, 0);
    // While the feed runs, a busy bit other than card-inside must be set.
    EXPECT_NE(moving.rps1 & unitstat::RPS1_BUSY_MASK & ~unitstat::RPS1_CARD_INSIDE, 0) << "working";
    const vornsim::ReplyStatus done = p.poll(0);
    EXPECT_EQ(done.rps3, unitstat::DETAIL_DONE);
    // Once done, card-inside is the only busy bit that may remain.
    EXPECT_EQ(done.rps1 & unitstat::RPS1_BUSY_MASK, done.rps1 & unitstat::RPS1_CARD_INSIDE);
    p.execute(unitcmd::EJECT, nullptr, 0, 0);
    // This poll is discarded; the idle state is read from the next one.
    p.poll(0);
    EXPECT_EQ(p.poll(0).rps1 & unitstat::RPS1_BUSY_MASK, 0) << "idle once the card is out";
}

TEST(Printer, BusyLastsForPollsAndTime) {
    vornsim::Printer p(3, "V1");
    // The clean must outlast both two polls and 500 ms from its start at 1000 ms.
    p.set_busy_for(unitcmd::CLEAN, vornsim::BusySpec{2, 500});
    p.execute(unitcmd::CLEAN, nullptr, 0, 1000);
    EXPECT_EQ(p.poll(1000).rps3, unitstat::DETAIL_WORKING);
    EXPECT_EQ(p.poll(1100).rps3, unitstat::DETAIL_WORKING);
    // At 1200 ms both polls are spent but only 200 of the 500 ms have passed, so the clean still
    // works.
    EXPECT_EQ(p.poll(1200).rps3, unitstat::DETAIL_WORKING) << "polls used up, time not";
    // At 1500 ms, 500 ms after the start, the clean finishes.
    const vornsim::ReplyStatus done = p.poll(1500);
    EXPECT_EQ(done.rps3, unitstat::DETAIL_DONE);
    EXPECT_EQ(done.rps1 & unitstat::RPS1_BUSY_MASK, 0);
}

TEST(Printer, InsertWaitsForAnOfferedCardAndCancelStopsIt) {
    const Bytes args = {0x32, 0x30, 0x30};
    vornsim::Printer p(3, "V1");
    p.execute(unitcmd::INSERT, args.data(), args.size(), 0);
    // Nothing has been offered yet, so the insert keeps working.
    EXPECT_EQ(p.poll(10).rps3, unitstat::DETAIL_WORKING);
    EXPECT_TRUE(p.offer(200));
    EXPECT_FALSE(p.offer(300)) << "one card at a time";
    // A poll at 150 ms, before the card offered at 200 ms, still sees the insert working; the card
    // is taken once a poll reaches the offer's time.
    EXPECT_EQ(p.poll(150).rps3, unitstat::DETAIL_WORKING);
    const vornsim::ReplyStatus taken = p.poll(200);
    EXPECT_EQ(taken.rps3, unitstat::DETAIL_DONE);
    EXPECT_EQ(p.card(), vornsim::CardPosition::Held);
    EXPECT_NE(taken.rps1 & unitstat::RPS1_CARD_INSIDE, 0);

    vornsim::Printer q(3, "V1");
    q.execute(unitcmd::INSERT, args.data(), args.size(), 0);
    // Cancel at 50 ms ends the insert before any card is offered.
    q.execute(unitcmd::CANCEL, nullptr, 0, 50);
    EXPECT_EQ(q.poll(60).rps3, unitstat::DETAIL_DONE);
    // The offer is still accepted, but with no insert waiting, tick at 80 ms leaves the card at
    // the slot.
    EXPECT_TRUE(q.offer(70));
    q.tick(80);
    EXPECT_EQ(q.card(), vornsim::CardPosition::AtSlot) << "a cancelled insert takes nothing";
}

// One card in the hopper and none fed: a full image is refused with class 3 and nothing can be
// taken; after a feed the same chunks print the exact bitmap.
TEST(Printer, PrintNeedsACard) {
    const Bytes img(VORN_IMAGE_SIZE, 0x81);
    const auto chunks =
        chunks_for(img, {0, 0, VORN_IMAGE_WIDTH, VORN_IMAGE_HEIGHT}, unitimg::END_LAST, unitimg::MODE_0);
    vornsim::Printer p(1, "V1");
    for (const Bytes& c : chunks) p.execute(unitcmd::IMAGE, c.data(), c.size(), 0);
    Bytes out;
    EXPECT_EQ(p.poll(0).rps2, unitstat::CLASS_3);
    EXPECT_FALSE(p.take_print(&out));
    const uint8_t one = unitarg::ON;
    p.execute(unitcmd::FEED, &one, 1, 0);
    for (const Bytes& c : chunks) p.execute(unitcmd::IMAGE, c.data(), c.size(), 0);
    EXPECT_EQ(p.poll(0).rps2, unitstat::CLASS_OK);
    ASSERT_TRUE(p.take_print(&out));
    EXPECT_EQ(out, img);
}

// ---------------------------------------------------------------- faults as data

TEST(FaultScript, RequestFaultsInOrderAndReplyDamageTogether) {
    // Faults queue in the order added; request faults and reply damage are taken by separate
    // calls. For Noise the fourth value is the number of noise bytes, as the damage read back
    // shows.
    vornsim::FaultScript s;
    vornsim::Fault silence{vornsim::FaultKind::Silence, 1};
    vornsim::Fault refuse{vornsim::FaultKind::Refuse, 2, 0x15};
    vornsim::Fault check{vornsim::FaultKind::BadCheck, 1};
    vornsim::Fault noise{vornsim::FaultKind::Noise, 2, 0xAA, 3};
    for (const auto& f : {silence, refuse, check, noise}) s.add(f);
    s.add(vornsim::Fault{vornsim::FaultKind::Silence, 0});  // a zero count is no fault

    vornsim::Fault hit;
    // The first frame takes the silence, whose single count is then used up.
    ASSERT_TRUE(s.take_for_request(false, &hit));
    EXPECT_EQ(hit.kind, vornsim::FaultKind::Silence);
    // The flag marks an enquiry; the refusal next in line is kept for a frame.
    ASSERT_TRUE(s.take_for_request(true, &hit) == false) << "refusal does not hit an enquiry";
    ASSERT_TRUE(s.take_for_request(false, &hit));
    // Refuse was added with count 2, so one remains.
    EXPECT_EQ(hit.kind, vornsim::FaultKind::Refuse);

    // Bad check and noise are both reply damage and come together in one call.
    vornsim::ReplyDamage d = s.take_reply_damage();
    EXPECT_TRUE(d.bad_check);
    EXPECT_EQ(d.noise, 3);
    EXPECT_EQ(d.noise_byte, 0xAA);
    // The bad check had count 1 and is spent; the noise had count 2 and still applies.
    d = s.take_reply_damage();
    EXPECT_FALSE(d.bad_check) << "used up";
    EXPECT_EQ(d.noise, 3);
    ASSERT_TRUE(s.take_for_request(false, &hit));
    EXPECT_EQ(hit.kind, vornsim::FaultKind::Refuse);
    // Every counted fault is spent; the zero-count silence does not keep the script from being
    // empty.
    EXPECT_TRUE(s.empty());
}

// ---------------------------------------------------------------- control lines

TEST(Control, LinesScriptTheUnitAndBadLinesChangeNothing) {
    // Four cards at the start, so the final count of 2 can only come from the "hopper 2" line.
    vornsim::UnitOptions o;
    o.hopper_cards = 4;
    vornsim::Unit unit(o);
    struct Case {
        const char* line;
        bool ok;
    };
    // Lines run in order on one unit, so each meets the state left by those before it: "offer 100"
    // fails right after "offer" and passes after "remove". Negative or trailing characters, a
    // refuse byte above 255, a zero fault count, missing or surplus arguments and unknown words
    // are errors.
    const Case cases[] = {
        {"hopper 2", true},
        {"hopper -1", false},
        {"hopper 2x", false},
        {"offer", true},
        {"offer 100", false},
        {"remove", true},
        {"offer 100", true},
        {"fault silence 3", true},
        {"fault refuse 1 0x15", true},
        {"fault refuse 1 256", false},
        {"fault thunder", false},
        {"fault noise 0", false},
        {"set-status 5 0 1", true},
        {"set-status 0x60 0", true},
        {"set-status 5", false},
        {"clear-status", true},
        {"busy 3 100", true},
        {"busy", false},
        {"power-off x", false},
        {"", false},
        {"fly away", false},
        {"stall 1500", true},
        {"stall", false},
        {"stall -5", false},
        {"fault stall 1 200", true},
        {"fault late", true},
        {"fault duplicate 2", true},
        {"fault late 1 x", false},
        {"clear-faults", true},
        {"power-on", true},
        {"power-on 5", false},
    };
    for (const Case& c : cases) {
        const std::string answer = vornsim::run_control_line(unit, c.line);
        // An accepted line answers exactly "ok".
        EXPECT_EQ(answer == "ok", c.ok) << c.line << " -> " << answer;
        if (!c.ok) {
            // A rejected line answers with a message starting "error: ".
            EXPECT_EQ(answer.rfind("error: ", 0), 0u) << c.line;
        }
    }
    // Of the hopper lines only "hopper 2" took effect; the rejected ones changed nothing.
    EXPECT_EQ(unit.printer().hopper, 2);
    const std::string status = vornsim::run_control_line(unit, "status");
    EXPECT_NE(status.find("hopper=2"), std::string::npos) << status;
}

}  // namespace
