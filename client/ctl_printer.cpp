// Printer subcommands, printing, and raw requests.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <memory>
#include <sstream>

#include "client/bitmap_load.h"
#include "client/ctl.h"

namespace vornctl {

using vornclient::Client;
using vornclient::Reply;

namespace {

// The step is reported first. The unit status in `r.out` is printed only when the client itself
// raised no error, meaning a reply came back from the daemon. The exit code is always the one from
// report.
int with_status(Ctx& c, const char* step, const Reply& r) {
    int rc = report(c, step, r);
    if (r.result.error == vornclient::ClientError::None) report_status(c, r.out);
    return rc;
}

// Calls a parameterless Client method through a member pointer and uses the subcommand's own name
// as the step label.
int run_simple(Ctx& c, Reply (Client::*call)()) { return with_status(c, c.args.command.c_str(), (c.client->*call)()); }

// Both end mark and mode byte as for a whole image: the window is one complete job.
constexpr uint64_t kWindowParamDefault = 0x3;
// The largest number of --rfidparam bytes cmd_raw accepts; it is checked before the bytes are
// copied into the request.
constexpr size_t kRfidParamSize = 8;

}  // namespace

// "X,Y,W,H" in pixels.
bool parse_window(const std::string& s, vornclient::Window* w) {
    // Each part is limited to 0xFFFF, so the uint16_t casts below never truncate. Exactly four
    // parts are needed: "10,20,300,200" passes, while "10,20,300" and an empty string fail. `w` is
    // written only on success.
    std::vector<uint64_t> v;
    std::stringstream ss(s);
    std::string part;
    while (std::getline(ss, part, ',')) {
        uint64_t n;
        if (!parse_number(part, 0xFFFF, &n)) return false;
        v.push_back(n);
    }
    if (v.size() != 4) return false;
    *w = vornclient::Window{static_cast<uint16_t>(v[0]), static_cast<uint16_t>(v[1]), static_cast<uint16_t>(v[2]),
                            static_cast<uint16_t>(v[3])};
    return true;
}

int cmd_status(Ctx& c) { return run_simple(c, &Client::status); }
int cmd_open(Ctx& c) { return run_simple(c, &Client::open); }
int cmd_close(Ctx& c) { return run_simple(c, &Client::close); }
int cmd_insert(Ctx& c) {
    const Reply r = c.client->wait_insert();
    const int rc = with_status(c, "insert", r);
    // The unit stops the wait the same way for a Ctrl-C and for its own time limit.
    if (r.result.error == vornclient::ClientError::None && r.result.code == RET_STOPPED &&
        !c.client->cancel_requested()) {
        // A Ctrl-C skips this branch and returns the code from with_status instead.
        fail("insert: no card came within the wait");
        return kExitNoCard;
    }
    return rc;
}
int cmd_eject(Ctx& c) { return run_simple(c, &Client::eject_and_close); }
int cmd_clean(Ctx& c) { return run_simple(c, &Client::clean); }
int cmd_maintenance(Ctx& c) { return run_simple(c, &Client::maintenance); }

int cmd_init(Ctx& c) {
    uint64_t param;
    // Defaults to 0; the 32-bit bound makes the cast below lossless.
    if (!opt_number(c.args, "param", 0xFFFFFFFFu, 0, &param)) return kExitUsage;
    return with_status(c, "init", c.client->init(static_cast<uint32_t>(param)));
}

int cmd_feed(Ctx& c) {
    // Without --header this is a plain feed. With it, feed_new is used and the header is shown
    // only when the reply is ok.
    if (!c.args.has("header")) return run_simple(c, &Client::feed);
    Reply r = c.client->feed_new();
    int rc = with_status(c, "feed", r);
    if (r.ok()) report_header(c, r);
    return rc;
}

int cmd_version(Ctx& c) {
    Reply r = c.client->version();
    int rc = with_status(c, "version", r);
    if (!r.ok()) return rc;
    std::string text;
    // The length is bounded by both reslen and the buffer size, so a reslen past the buffer cannot
    // overrun it. Each unprintable byte shows as '.', so the bytes 41 00 42 read "A.B".
    for (size_t i = 0; i < r.out.reslen && i < r.out.resdata.size(); ++i) {
        const unsigned char ch = r.out.resdata[i];
        text += std::isprint(ch) ? static_cast<char>(ch) : '.';
    }
    c.out->str("version", text);
    return rc;
}

int cmd_print(Ctx& c) {
    const Args& a = c.args;
    uint64_t threshold, param;
    // The threshold is limited to 0 to 255. `param` is used only for a windowed print.
    if (!opt_number(a, "threshold", 255, vornclient::kDefaultThreshold, &threshold) ||
        !opt_number(a, "param", 0xFFFFFFFFu, kWindowParamDefault, &param))
        return kExitUsage;
    vornclient::Window w;
    const bool windowed = a.has("window");
    // Options, window and picture are all checked before the session opens, so bad input ends with
    // kExitUsage without touching the unit.
    if (windowed && !parse_window(a.opts.at("window"), &w)) {
        fail("print: --window wants X,Y,W,H in pixels, not '" + a.opts.at("window") + "'");
        return kExitUsage;
    }
    vornclient::GrayImage img;
    std::string why;
    auto bitmap = std::make_unique<vornclient::Bitmap>();
    if (!vornclient::load_picture(a.positional[0], &img, &why) ||
        !vornclient::to_card_bitmap(img, static_cast<int>(threshold), windowed ? &w : nullptr, bitmap.get(), &why)) {
        fail("print: " + why);
        return kExitUsage;
    }
    // The unit takes the whole picture before it finds there is no card to print on.
    Session session(c);
    // A nonzero code from the session check ends the command with that code.
    if (int rc = session.check()) return rc;
    const Reply before = c.client->status();
    if (!before.ok()) return with_status(c, "print", before);
    // The inserted flag is checked before sending, so a missing card never starts a transfer.
    if (!(before.out.statflag & VORN_STAT_INSERTED)) {
        fail("print: no card in the unit; nothing was printed");
        return kExitNoCard;
    }
    Reply r =
        windowed ? c.client->print_window(*bitmap, w, static_cast<uint32_t>(param)) : c.client->print_image(*bitmap);
    // Progress is written whatever the outcome, showing how far a failed print got.
    c.out->num("progress", r.out.progress);
    return with_status(c, "print", r);
}

int cmd_raw(Ctx& c) {
    const Args& a = c.args;
    uint64_t code, param;
    // The code must fit one byte, 0 to 0xff; `param` defaults to 0 and is limited to 32 bits.
    if (!parse_number(a.positional[0], 0xFF, &code)) {
        fail("raw: CODE must be a number from 0 to 0xff, not '" + a.positional[0] + "'");
        return kExitUsage;
    }
    if (!opt_number(a, "param", 0xFFFFFFFFu, 0, &param)) return kExitUsage;
    const vornclient::CommandInfo* ci = vornclient::command_info(static_cast<uint8_t>(code));
    char what[160];
    // snprintf truncates the description to the 160-byte buffer instead of overflowing it.
    std::snprintf(what, sizeof what,
                  "sends command code 0x%02x (%s) to the daemon as it is, without the checks of the named commands",
                  static_cast<unsigned>(code), ci ? ci->text : "not a known command");
    // A nonzero result from confirm, such as a refusal, ends the command before anything is sent.
    if (int rc = confirm(a, what)) return rc;
    vornclient::Request q;
    q.cmd = static_cast<uint8_t>(code);
    q.param = static_cast<uint32_t>(param);
    if (a.has("rfidparam")) {
        std::vector<uint8_t> bytes;
        if (!parse_hex_bytes(a.opts.at("rfidparam"), &bytes) || bytes.size() > kRfidParamSize) {
            fail("raw: --rfidparam wants up to 8 bytes in hex, e.g. 1000 or 01:02:03, not '" + a.opts.at("rfidparam") +
                 "'");
            return kExitUsage;
        }
        // Fewer than 8 bytes fill the start of rfidparam; the rest keep the Request's initial
        // values.
        std::copy(bytes.begin(), bytes.end(), q.rfidparam.begin());
    }
    Reply r = c.client->exec(q);
    int rc = with_status(c, "raw", r);
    // The response data is shown only when a reply came back, bounded like the version text.
    if (r.result.error == vornclient::ClientError::None) {
        c.out->num("reslen", r.out.reslen);
        c.out->bytes("resdata", r.out.resdata.data(), std::min<size_t>(r.out.reslen, r.out.resdata.size()));
    }
    return rc;
}

}  // namespace vornctl
