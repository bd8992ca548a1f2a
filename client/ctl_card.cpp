// Card subcommands: header, whole-card reads and writes, and the repair operations.
#include <cstdio>
#include <memory>

#include "client/card_dump.h"
#include "client/ctl.h"

namespace vornctl {

using vornclient::CardDump;
using vornclient::Reply;

namespace {

constexpr size_t kHexRow = 16;
constexpr const char* kCounterNames[] = {"A", "B", "C", "D"};

bool load_dump_arg(Ctx& c, CardDump* d) {
    std::string why;
    if (vornclient::load_dump(c.args.positional[0], d, &why)) return true;
    fail(c.args.command + ": " + why + "; nothing was sent");
    return false;
}

// Header read and full read, the way every whole-card operation starts.
int read_card(Ctx& c, Reply* header, Reply* data) {
    *header = c.client->read_header();
    if (int rc = report(c, "header", *header, false); !header->ok()) return rc;
    *data = c.client->read_all();
    if (int rc = report(c, "read", *data, false); !data->ok()) return rc;
    return kExitOk;
}

void print_hex(const CardDump& d) {
    for (size_t off = 0; off < d.size(); off += kHexRow) {
        std::printf("%04zx:", off);
        for (size_t i = 0; i < kHexRow; ++i) std::printf(" %02x", d[off + i]);
        std::printf("  |");
        for (size_t i = 0; i < kHexRow; ++i) std::putchar(d[off + i] >= 0x20 && d[off + i] < 0x7F ? d[off + i] : '.');
        std::printf("|\n");
    }
}

// A write that failed or was cancelled may have left the card half-written; the
// card is read again so that the report shows it as it now is, with the repair.
void report_card_as_it_is(Ctx& c, const std::string& dump_path) {
    c.client->reset_cancel();
    const Reply h = c.client->read_header();
    const std::string repair = "repair it with: vornctl recover " + dump_path;
    if (!h.ok()) {
        warn("write: the card's header could not be read again (" + std::string(h.result.name) +
             "); if the write was cut short, " + repair);
        return;
    }
    report_header(c, h);
    if (h.out.counta < h.out.countb)
        warn("write: the card is half-written; " + repair);
    else
        warn("write: the card's counters show no unfinished write");
}

// The result and the counters after an operation that changed them.
int finish_counters(Ctx& c, const char* step, const Reply& r) {
    int rc = report(c, step, r);
    if (r.result.error == vornclient::ClientError::None) report_counters(c, r.out);
    return rc;
}

}  // namespace

int cmd_header(Ctx& c) {
    Reply r = c.client->read_header();
    int rc = report(c, "header", r);
    if (r.ok()) report_header(c, r);
    return rc;
}

int cmd_read(Ctx& c) {
    const Args& a = c.args;
    const std::string file = a.positional.empty() ? "" : a.positional[0];
    if (file.empty() && !a.has("hex") && !a.json) {
        fail("read: give a dump FILE, --hex or --json");
        return kExitUsage;
    }
    std::string why;
    if (!file.empty() && !vornclient::dump_target_ok(file, a.has("force"), &why)) {
        fail("read: " + why + "; nothing was read");
        return kExitUsage;
    }
    Session s(c);
    if (int rc = s.check()) return rc;
    Reply header, data;
    if (int rc = read_card(c, &header, &data)) return rc;
    const CardDump dump = vornclient::dump_from_reads(header.out, data.out);
    int rc = report(c, "read", data);
    report_header(c, header);
    if (!file.empty()) {
        if (!vornclient::save_dump(file, dump, a.has("force"), &why)) {
            fail("read: " + why);
            return kExitSystem;
        }
        c.out->str("file", file);
    }
    if (a.json)
        c.out->bytes("data", dump.data(), dump.size());
    else if (a.has("hex"))
        print_hex(dump);
    return rc;
}

int cmd_write(Ctx& c) {
    CardDump dump;
    if (!load_dump_arg(c, &dump)) return kExitUsage;
    const Args& a = c.args;
    vornclient::WriteOptions w;
    w.all_blocks = a.has("all");
    w.step_counter_d = a.has("step-d");
    w.skip_verify = a.has("no-verify");
    w.close_gap = a.has("close-gap");
    Session s(c);
    if (int rc = s.check()) return rc;
    // The full read puts the card's present content in the daemon's image, so that
    // only the blocks that differ from the dump are written.
    Reply header, data;
    if (int rc = read_card(c, &header, &data)) return rc;
    std::optional<uint16_t> gen;
    if (!a.has("keep-gen")) gen = vornclient::dump_appgen(dump);
    Reply r = c.client->write_card(vornclient::dump_carddata(dump), vornclient::dump_apptag(dump), gen, w);
    if (r.ok()) return finish_counters(c, "write", r);
    // The counters a failed write leaves in the block are not the card's.
    const int rc = report(c, "write", r);
    report_card_as_it_is(c, c.args.positional[0]);
    return rc;
}

int cmd_interim(Ctx& c) {
    Reply r = c.client->create_interim();
    int rc = report(c, "interim", r);
    if (r.ok()) report_header(c, r);
    return rc;
}

int cmd_void(Ctx& c) {
    if (int rc = confirm(c.args, "marks the card at the antenna void; it reads as void until recover-counter"))
        return rc;
    Reply r = c.client->void_card();
    int rc = finish_counters(c, "void", r);
    // For this command RET_VOID is the failure (already void, or voiding did not take).
    if (r.result.error == vornclient::ClientError::None && r.result.code == RET_VOID) return kExitResult;
    return rc;
}

int cmd_recover(Ctx& c) {
    CardDump dump;
    const bool from_dump = !c.args.positional.empty();
    if (from_dump && !load_dump_arg(c, &dump)) return kExitUsage;
    Session s(c);
    if (int rc = s.check()) return rc;
    // Without a dump the card's own content is read and written back, so that only
    // the counters and the recovery mark change.
    Reply header, data;
    if (from_dump) {
        header = c.client->read_header();
        if (int rc = report(c, "header", header, false); !header.ok()) return rc;
    } else if (int rc = read_card(c, &header, &data)) {
        return rc;
    }
    const vornclient::CardData content = from_dump ? vornclient::dump_carddata(dump) : data.out.carddata;
    const vornclient::AppTag tag = from_dump ? vornclient::dump_apptag(dump) : header.out.apptag;
    return finish_counters(c, "recover", c.client->recover_card(content, tag));
}

int cmd_recover_counter(Ctx& c) { return finish_counters(c, "recover-counter", c.client->recover_counter()); }

int cmd_inherit(Ctx& c) {
    CardDump dump;
    if (!load_dump_arg(c, &dump)) return kExitUsage;
    Session s(c);
    if (int rc = s.check()) return rc;
    // The header read makes the new card the one the daemon works on.
    Reply header = c.client->read_header();
    if (int rc = report(c, "header", header, false); !header.ok()) return rc;
    Reply r = c.client->inherit_card(vornclient::dump_carddata(dump), vornclient::dump_apptag(dump),
                                     vornclient::dump_appgen(dump));
    return finish_counters(c, "inherit", r);
}

int cmd_count(Ctx& c) {
    uint64_t index;
    if (!parse_number(c.args.positional[0], 3, &index)) {
        fail("count: N must be a counter index from 0 to 3, not '" + c.args.positional[0] + "'");
        return kExitUsage;
    }
    const std::string what = std::string("steps counter ") + kCounterNames[index] +
                             " of the card at the antenna by one; a counter never steps back, and a blank card "
                             "with a stepped counter is unreadable for every later command";
    if (int rc = confirm(c.args, what)) return rc;
    return finish_counters(c, "count", c.client->rfid_count(static_cast<unsigned>(index)));
}

}  // namespace vornctl
