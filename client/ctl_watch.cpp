// watch: a live view of the command block, for people and for bug reports.
#include <cstdio>
#include <cstring>
#include <thread>

#include "client/block_ops.h"
#include "client/ctl.h"

namespace vornctl {
namespace {

// The interval is in milliseconds. opt_number enforces the 60000 ms maximum, and the 10 ms minimum
// is checked separately in cmd_watch.
constexpr uint64_t kDefaultIntervalMs = 100;
constexpr uint64_t kMinIntervalMs = 10;
constexpr uint64_t kMaxIntervalMs = 60000;

// A copy of the block's visible fields, used to print only when something changed.
struct Snapshot {
    uint16_t seqno;
    uint8_t ctrl, cmd, ret, retsub, statflag, rps1, rps2, rps3;
    uint16_t progress, blockptr;

    // memcmp compares the raw bytes, padding included, which is why take zeroes the whole struct
    // first.
    bool operator==(const Snapshot& o) const { return std::memcmp(this, &o, sizeof o) == 0; }
};

Snapshot take(VORNSHM* b) {
    Snapshot s;
    std::memset(&s, 0, sizeof s);  // padding too, for the comparison
    // seqno and ctrl are read through the blockops helpers, while the other fields are read
    // directly from the block.
    s.seqno = vornclient::blockops::seqno(b);
    s.ctrl = vornclient::blockops::ctrl(b);
    s.cmd = b->cmd;
    s.ret = b->ret;
    s.retsub = b->retsub;
    s.statflag = b->statflag;
    s.rps1 = b->rps1;
    s.rps2 = b->rps2;
    s.rps3 = b->rps3;
    s.progress = b->progress;
    s.blockptr = b->blockptr;
    return s;
}

void show(Ctx& c, const Snapshot& s) {
    // Text mode prints one line per snapshot. JSON output or --once goes through Output fields
    // instead.
    if (!c.args.json && !c.args.has("once")) {
        const vornclient::CommandInfo* ci = vornclient::command_info(s.cmd);
        std::printf(
            "seqno=%u %s%s%s cmd=0x%02x(%s) ret=0x%02x(%s) retsub=0x%02x rps=%02x/%02x/%02x flags=%s%s%s "
            "progress=%u blockptr=0x%04x\n",
            s.seqno, s.ctrl & VORN_CTRL_BUSY ? "BUSY" : "idle", s.ctrl & VORN_CTRL_HOLD ? ",HOLD" : "",
            s.ctrl & VORN_CTRL_CANCEL ? ",CANCEL" : "", s.cmd, ci ? ci->name : "?", s.ret,
            vornclient::result_info(s.ret).name, s.retsub, s.rps1, s.rps2, s.rps3,
            s.statflag & VORN_STAT_ALIVE ? "alive" : "dead", s.statflag & VORN_STAT_EMPTY ? ",empty" : "",
            s.statflag & VORN_STAT_INSERTED ? ",inserted" : "", s.progress, s.blockptr);
        std::fflush(stdout);
        return;
    }
    // A live view's snapshots are objects of their own, the outcome comes after them;
    // a single snapshot is part of the command's one object.
    Output line(c.args.json);
    // With --once the fields join the command's own output, which is not finished here. Otherwise
    // each snapshot is its own object, finished at once.
    Output& o = c.args.has("once") ? *c.out : line;
    o.num("seqno", s.seqno);
    o.flag("busy", s.ctrl & VORN_CTRL_BUSY);
    o.flag("hold", s.ctrl & VORN_CTRL_HOLD);
    o.flag("cancel", s.ctrl & VORN_CTRL_CANCEL);
    o.hex("cmd", s.cmd, 2);
    o.hex("result", s.ret, 2);
    o.str("name", vornclient::result_info(s.ret).name);
    o.hex("retsub", s.retsub, 2);
    o.hex("rps1", s.rps1, 2);
    o.hex("rps2", s.rps2, 2);
    o.hex("rps3", s.rps3, 2);
    o.hex("statflag", s.statflag, 2);
    o.flag("alive", s.statflag & VORN_STAT_ALIVE);
    o.num("progress", s.progress);
    o.hex("blockptr", s.blockptr, 4);
    if (&o == &line) o.finish();
    std::fflush(stdout);
}

}  // namespace

int cmd_watch(Ctx& c) {
    uint64_t interval;
    if (!opt_number(c.args, "interval", kMaxIntervalMs, kDefaultIntervalMs, &interval)) return kExitUsage;
    if (interval < kMinIntervalMs) {
        fail("watch: --interval below " + std::to_string(kMinIntervalMs) + " ms would only keep a processor busy");
        return kExitUsage;
    }
    vornclient::Result r = c.client->attach();
    // The attach Result is wrapped in a Reply with an empty output so report can describe it.
    if (r.error != vornclient::ClientError::None) return report(c, "watch", vornclient::Reply{r, {}});
    // A block nobody serves still reads "alive": say so instead of showing it.
    if (c.client->daemon_gone()) {
        fail("watch: daemon not running; the block holds what it left behind");
        return kExitNotRunning;
    }
    VORNSHM* b = c.client->block();
    Snapshot last = take(b);
    // The first snapshot is always shown, even when nothing has changed yet.
    show(c, last);
    if (c.args.has("once")) return kExitOk;
    // Runs until Ctrl-C; the SIGINT handler raises the client's cancel flag.
    while (!c.client->cancel_requested()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(interval));
        // The daemon is checked after every sleep, so a vanished daemon ends the watch with
        // kExitNotRunning.
        if (c.client->daemon_gone()) {
            fail("watch: daemon gone");
            return kExitNotRunning;
        }
        Snapshot now = take(b);
        // Only a changed snapshot is shown, but `last` is replaced every time.
        if (!(now == last)) show(c, now);
        last = now;
    }
    return kExitOk;
}

}  // namespace vornctl
