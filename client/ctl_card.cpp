// Card subcommands: header, whole-card reads and writes, and the repair operations.
#include <sys/stat.h>

#include <cstdio>
#include <memory>

#include "client/card_dump.h"
#include "client/ctl.h"

namespace vornctl {

using vornclient::CardDump;
using vornclient::Reply;

namespace {

constexpr size_t kHexRow = 16;

// Holds the client lock over a sequence of commands on one card, so that no other
// client can swap the card or the block contents in between.
class Session {
public:
    explicit Session(Ctx& c) : c_(c) { result_ = c.client->lock_session(); }
    ~Session() {
        if (result_.error == vornclient::ClientError::None) c_.client->unlock_session();
    }
    // Reports a failed lock; kExitOk when the session is held.
    int check() { return result_.error == vornclient::ClientError::None ? kExitOk : report(c_, "lock", Reply{result_, {}}); }

private:
    Ctx& c_;
    vornclient::Result result_;
};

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
    c.client->set_progress(progress_bar(!c.args.json));
    *data = c.client->read_all();
    end_progress();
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

bool file_exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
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
    if (!file.empty() && !a.has("force") && file_exists(file)) {
        fail("read: " + file + " exists (use --force to replace it); nothing was read");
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
        std::string why;
        if (!vornclient::save_dump(file, dump, a.has("force"), &why)) {
            fail("read: " + why);
            return kExitSystem;
        }
        c.out->str("file", file);
    }
    if (a.json) c.out->bytes("data", dump.data(), dump.size());
    else if (a.has("hex")) print_hex(dump);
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
    return finish_counters(c, "write", r);
}

int cmd_interim(Ctx& c) {
    Reply r = c.client->create_interim();
    int rc = report(c, "interim", r);
    if (r.ok()) report_header(c, r);
    return rc;
}

int cmd_void(Ctx& c) {
    Reply r = c.client->void_card();
    int rc = finish_counters(c, "void", r);
    // For this command 0x91 is the failure (already void, or voiding did not take).
    if (r.result.error == vornclient::ClientError::None && r.result.code == vornclient::kRetVoid) return kExitResult;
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
        fail("count: N must be a counter index from 0 to 3");
        return kExitUsage;
    }
    return finish_counters(c, "count", c.client->rfid_count(static_cast<unsigned>(index)));
}

}  // namespace vornctl
