// vornctl: drives vorndaemon from the command line through libvornclient.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "buildinfo.h"
#include "client/ctl.h"

namespace vornctl {
namespace {

// Set only while a command handler runs, so the SIGINT handler has a client to cancel; null before
// and after.
vornclient::Client* g_client = nullptr;
// Counts Ctrl-C presses; sig_atomic_t is the type a handler may write.
volatile sig_atomic_t g_interrupts = 0;

// Fixed texts, so the handler writes them without building strings.
const char kCancelNote[] = "\nvornctl: cancelling, waiting for the daemon to stop (Ctrl-C again to quit at once)\n";
const char kWatchStopNote[] = "\nvornctl: watch stopped\n";
const char kQuitNote[] =
    "\nvornctl: quitting at once; the daemon may still be running the command (vornctl watch shows it)\n";
// Chosen in install_sigint before the handler is installed.
const char* g_cancel_note = kCancelNote;

// Uses write(2) rather than stdio because the SIGINT handler calls it; a short or failed write is
// ignored.
void say(const char* text) {
    ssize_t n = write(STDERR_FILENO, text, std::strlen(text));
    (void)n;
}

// First Ctrl-C: ask the daemon to stop the command (or withdraw it). A second one
// ends vornctl at once; the client lock goes with the process.
void on_sigint(int) {
    // First press makes the count 1 and asks for a cancel; the second makes it 2 and quits through
    // _exit, which skips destructors and exit handlers.
    if (++g_interrupts > 1) {
        say(kQuitNote);
        _exit(kExitCancelled);
    }
    if (g_client) g_client->request_cancel();
    say(g_cancel_note);
}

// sa_flags stays 0, so SA_RESTART is not set and the handler remains installed for the second
// press.
void install_sigint(bool watching) {
    g_cancel_note = watching ? kWatchStopNote : kCancelNote;
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_sigint;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
}

// Shared by subcommands that write a file.
const OptSpec kForce = {"force", nullptr, "replace an existing FILE"};
const std::vector<OptSpec> kIssuePolicyOpts = {
    {"allow", "CLASSES", "card classes that may be used (default blank,interim; also issued, void)"},
    {"no-verify", nullptr, "do not verify or read the card back"},
    {"print-first", nullptr, "print before the card is encoded"},
    {"max-refused", "N", "refused cards before a job fails (default 3)"},
    {"hopper-wait", "SEC", "how long an empty hopper is waited for (default 60)"}};
// Issue-specific options first, then the policy options, so issue takes both while issue-batch
// takes only the policy ones.
const std::vector<OptSpec> kIssueOpts = [] {
    std::vector<OptSpec> v = {{"tag", "TEXT", "application tag, up to 8 characters"},
                              {"tag-hex", "HEX", "application tag as hex"},
                              {"gen", "N", "generation word"},
                              {"generation", "N", "the same as --gen"},
                              {"record", "TEXT", "data blocks from this text"},
                              {"data", "FILE", "data blocks from FILE"},
                              {"data-hex", "HEX", "data blocks as hex"},
                              {"picture", "IMAGE", "print a PNG or PBM picture"},
                              {"window", "X,Y,W,H", "print only this window"},
                              {"threshold", "T", "gray values below T print (default 128)"}};
    v.insert(v.end(), kIssuePolicyOpts.begin(), kIssuePolicyOpts.end());
    return v;
}();
// Same option name as kForce, with the confirmation meaning instead.
const OptSpec kConfirmed = {"force", nullptr, "do it without asking"};

// Built once on first use; the entry order is the order of the usage text. Each entry gives name,
// positional usage, summary, options and handler.
const std::vector<Subcommand>& subcommands() {
    static const std::vector<Subcommand> table = {
        {"status", "", "printer status query (0x11)", {}, cmd_status},
        {"version", "", "unit version query (0x1E)", {}, cmd_version},
        {"init",
         "",
         "initialise the printer (0x10)",
         {{"param", "N", "parameter bits (bit 0: the unit is initialised with '1' instead of '0')"}},
         cmd_init},
        {"open", "", "open the unit (0x1A)", {}, cmd_open},
        {"close", "", "close the unit (0x1B)", {}, cmd_close},
        {"insert", "", "wait up to 35 s for a card and hold it (0x80); Ctrl-C stops the wait", {}, cmd_insert},
        {"feed",
         "",
         "feed a card (0x19)",
         {{"header", nullptr, "feed a new card and read its header (0x8C)"}},
         cmd_feed},
        {"eject", "", "eject the card and close (0x8A)", {}, cmd_eject},
        {"clean", "", "cleaning command (0x18)", {}, cmd_clean},
        {"maintenance", "", "cleaning sequence (0x8B); Ctrl-C stops it", {}, cmd_maintenance},
        {"header", "", "read and classify the card header (0x82)", {}, cmd_header},
        {"read",
         "[FILE]",
         "read the whole card (0x82, 0x83) into a 2048-byte dump FILE",
         {{"hex", nullptr, "print the dump as hex on standard output"}, kForce},
         cmd_read},
        {"write",
         "DUMP",
         "write a 2048-byte dump to the card (0x82, 0x83, 0x85, verified)",
         {{"all", nullptr, "write every data block, not only those that differ"},
          {"step-d", nullptr, "step counter D before the write"},
          {"no-verify", nullptr, "do not read the data blocks back"},
          {"close-gap", nullptr, "close any gap between counters A and B afterwards"},
          {"keep-gen", nullptr, "keep the card's generation word instead of the dump's"}},
         cmd_write},
        {"interim", "", "mark a blank card as interim (0x8D)", {}, cmd_interim},
        {"void", "", "void the card (0x87); asks first", {kConfirmed}, cmd_void},
        {"recover",
         "[DUMP]",
         "recover an interrupted write (0x86); without DUMP the card's own content is rewritten",
         {},
         cmd_recover},
        {"recover-counter", "", "bring counters A and B back in step, un-void (0x88)", {}, cmd_recover_counter},
        {"inherit", "DUMP", "carry a predecessor's dump over to this card (0x82, 0x89)", {}, cmd_inherit},
        {"count", "N", "step card counter N (0-3) and report the counters (0x47); asks first", {kConfirmed}, cmd_count},
        {"print",
         "IMAGE",
         "print a PNG or PBM picture, 400x556 or the window's size (0x15, 0x16)",
         {{"window", "X,Y,W,H", "print only this window; IMAGE is W x H"},
          {"threshold", "T", "gray values below T print (default 128)"},
          {"param", "N", "window print bits: 1 mode byte '0', 2 last chunk ends the job (default 3)"}},
         cmd_print},
        {"issue", "[DUMP]", "issue one card: feed, classify, interim, write, read back, print, eject", kIssueOpts,
         cmd_issue},
        {"issue-batch", "FILE", "issue one card per JSON line of FILE; run again to resume (journal FILE.journal)",
         kIssuePolicyOpts, cmd_issue_batch},
        {"watch",
         "",
         "show the command block live (seqno, busy, flags, status, last result)",
         {{"once", nullptr, "print one snapshot and exit"}, {"interval", "MS", "poll period (default 100)"}},
         cmd_watch},
        {"raw",
         "CODE",
         "send any command code and show the raw result; asks first",
         {{"param", "N", "value of param"}, {"rfidparam", "HEX", "up to 8 bytes of rfidparam"}, kConfirmed},
         cmd_raw},
    };
    return table;
}

// Derived from the usage text: "" needs none, "[FILE]" needs none, "DUMP" needs one.
size_t required_positionals(const Subcommand& s) { return (s.usage[0] != '\0' && s.usage[0] != '[') ? 1 : 0; }

// Any usage text allows one positional, so "[FILE]" permits zero or one.
size_t max_positionals(const Subcommand& s) { return s.usage[0] != '\0' ? 1 : 0; }

// The exit status list comes from the shared exit table, so it matches the codes the handlers
// return.
void usage_main(FILE* f) {
    std::fprintf(f,
                 "usage: vornctl [--key KEY] [--timeout SEC] [--json] [--lock-file PATH] [--pid-file PATH]\n"
                 "               COMMAND [ARGS] [OPTIONS]\n\ncommands:\n");
    for (const Subcommand& s : subcommands()) std::fprintf(f, "  %-16s %-7s %s\n", s.name, s.usage, s.summary);
    std::fprintf(f,
                 "\noptions:\n"
                 "  --key KEY         command block key, decimal or 0x hex (default VORN_SHM_KEY or 1330)\n"
                 "  --timeout SEC     give up after SEC seconds (default: per command)\n"
                 "  --json            one JSON object on standard output (watch: one per line)\n"
                 "  --lock-file PATH  client lock file (default VORN_LOCK_FILE or /tmp/vornd.client.KEY.lock)\n"
                 "  --pid-file PATH   daemon pid file (default VORN_PID_FILE or /tmp/vornd.pid)\n"
                 "  --help            this text; vornctl COMMAND --help for a command\n"
                 "  --version         show the version\n"
                 "\nexit status:\n");
    for (const ExitInfo* e = exit_table_begin(); e != exit_table_end(); ++e)
        std::fprintf(f, "  %d  %s\n", e->status, e->text);
}

// Each option prints with its value name, as in "--window X,Y,W,H".
void usage_command(const Subcommand& s) {
    std::printf("usage: vornctl %s %s%s\n  %s\n", s.name, s.usage, s.opts.empty() ? "" : " [OPTIONS]", s.summary);
    for (const OptSpec& o : s.opts) {
        std::string flag = std::string("--") + o.name + (o.value ? std::string(" ") + o.value : "");
        std::printf("  %-18s %s\n", flag.c_str(), o.help);
    }
}

// Linear search over the table; nullptr for an unknown name, which prepare reports.
const Subcommand* find_subcommand(const std::string& name) {
    for (const Subcommand& s : subcommands())
        if (name == s.name) return &s;
    return nullptr;
}

// Everything up to the handler: arguments, the key, the command. Returns kExitOk to
// go on, or the exit status of a usage error (said on stderr already).
int prepare(int argc, char** argv, vornclient::Options* opt, Args* a, const Subcommand** sub) {
    std::vector<GivenOpt> given;
    if (!read_command_line(argc, argv, subcommands(), opt, a, &given)) return kExitUsage;
    // --version is answered before an environment error, so it works even with a bad environment
    // key.
    if (a->version) return kExitOk;
    // An environment problem is reported only once a command is to run; the note points at --key
    // as the way around it.
    if (!opt->env_error.empty()) {
        fail(opt->env_error + " (or give --key)");
        return kExitUsage;
    }
    // "vornctl --help" alone is fine and shows the main usage; no command without --help is a
    // usage error.
    if (a->command.empty()) {
        if (a->help) return kExitOk;
        fail("no command given (see vornctl --help)");
        return kExitUsage;
    }
    *sub = find_subcommand(a->command);
    if (!*sub) {
        fail("unknown command '" + a->command + "' (see vornctl --help)");
        return kExitUsage;
    }
    // Help is decided before the command's options and positionals are checked, so "vornctl
    // COMMAND --help" works with missing arguments.
    if (a->help) return kExitOk;
    if (!take_command_opts(**sub, given, a)) return kExitUsage;
    // Example: "write" with no DUMP gets 0 < 1 and fails; "read a b" gets 2 > 1 and fails.
    if (a->positional.size() < required_positionals(**sub) || a->positional.size() > max_positionals(**sub)) {
        fail(std::string("usage: vornctl ") + (*sub)->name + " " + (*sub)->usage);
        return kExitUsage;
    }
    return kExitOk;
}

// On a terminal, a wait for another client's lock says after a second who holds it.
void notice_lock_holder(vornclient::Client& client, bool json) {
    // Silent under --json or when stderr is not a terminal; a pid of 0 or less names no holder.
    if (json || !isatty(STDERR_FILENO)) return;
    client.set_lock_notice([](int pid) {
        if (pid > 0)
            warn("waiting for another client (pid " + std::to_string(pid) + ") to finish with the unit");
        else
            warn("waiting for another client to finish with the unit");
    });
}

// Parsing and usage come first; a client is built only for a command that passed preparation.
int run(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    vornclient::Options opt = vornclient::Options::from_environment();
    Args a;
    // --json is found by a raw scan before parsing, so even a usage error is reported as JSON.
    a.json = std::find(args.begin(), args.end(), "--json") != args.end();
    Output out(a.json);
    const Subcommand* sub = nullptr;
    const int prepared = prepare(argc, argv, &opt, &a, &sub);
    // Output is opened on every path, so each path below ends with a conclude or a plain return.
    out.begin(a.command);
    if (a.version && prepared == kExitOk) {
        std::printf("vornctl %s\n", VORN_VERSION);
        return kExitOk;
    }
    if (a.help && prepared == kExitOk) {
        if (sub)
            usage_command(*sub);
        else
            usage_main(stdout);
        return kExitOk;
    }
    if (prepared != kExitOk) {
        // The main usage goes to stderr only when no command was named and output is plain text.
        if (a.command.empty() && !a.json) usage_main(stderr);
        out.conclude(prepared);
        return prepared;
    }

    vornclient::Client client(opt);
    Ctx c{a, &client, &out};
    client.set_progress(progress_bar(!a.json));
    notice_lock_holder(client, a.json);
    // Set before the handler is installed, so an early Ctrl-C already reaches this client.
    g_client = &client;
    // Under watch, the first Ctrl-C prints the watch note instead of the cancel note.
    install_sigint(sub->run == cmd_watch);
    int rc = sub->run(c);
    // The progress display is ended before the final output is written.
    end_progress();
    out.conclude(rc);
    // Cleared before the client goes out of scope; the handler stays installed, and a later Ctrl-C
    // only prints its note.
    g_client = nullptr;
    return rc;
}

}  // namespace
}  // namespace vornctl

// The exit status is the handler's or usage code from run.
int main(int argc, char** argv) { return vornctl::run(argc, argv); }
