// vornctl's pieces: arguments, output, and the subcommand handlers by concern.
#ifndef VORN_CLIENT_CTL_H
#define VORN_CLIENT_CTL_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "client/vornclient.h"

namespace vornctl {

// Exit status of vornctl; documented in vornctl.1 and --help.
enum Exit : int {
    kExitOk = 0,
    kExitResult = 1,      // the daemon ran the command and reported an error
    kExitUsage = 2,       // bad arguments or input file; nothing was sent
    kExitNotRunning = 3,  // no command block, or nobody serves it
    kExitNoAnswer = 4,    // not answering, busy, locked or timed out
    kExitCancelled = 5,   // cancelled (Ctrl-C) or stopped
    kExitRefused = 6,     // the daemon does not support the command
    kExitSystem = 7,      // a system call or file write failed
    kExitNoCard = 8,      // no card in the unit, or none came within the wait
};

// Name and words for each exit status: --help lists them, and --json names the
// failures that are vornctl's own (no daemon result says what went wrong).
struct ExitInfo {
    Exit status;
    const char* name;
    const char* text;
};
const ExitInfo& exit_info(int status);
const ExitInfo* exit_table_begin();
const ExitInfo* exit_table_end();

struct OptSpec {
    const char* name;   // without the leading "--"
    const char* value;  // name of its value, nullptr for a flag
    const char* help;
};

struct Args {
    std::string command;
    std::vector<std::string> positional;
    std::map<std::string, std::string> opts;
    bool json = false;
    bool help = false;
    bool version = false;

    bool has(const char* name) const { return opts.count(name) != 0; }
};

// Collects what a subcommand reports: "key: value" lines on stdout for people,
// one JSON object on stdout with --json. Every object starts with the same fields
// (command, ok, exit, result, name, text, error, message), whatever the outcome.
class Output {
public:
    explicit Output(bool json) : json_(json) {}
    void begin(const std::string& command);
    // The outcome of the step that ended the command (report() records it).
    void outcome(const vornclient::Result& r);
    // Fills ok and exit, names a failure of vornctl's own where no daemon result says
    // it, and writes the object.
    void conclude(int exit_status);
    void num(const std::string& key, uint64_t v);
    void hex(const std::string& key, uint64_t v, int digits);
    void str(const std::string& key, const std::string& v);
    void flag(const std::string& key, bool v);
    void bytes(const std::string& key, const uint8_t* p, size_t n);
    void finish();  // writes the JSON object
    bool json() const { return json_; }

private:
    void add(const std::string& key, const std::string& json_value, const std::string& human);
    void seed();
    std::string value(const std::string& key) const;  // empty when absent

    bool json_;
    std::string command_;
    bool daemon_result_ = false;    // `result` holds the daemon's code, not null
    int result_exit_ = kExitOk;     // the exit status the recorded outcome calls for
    bool result_plain_ok_ = false;  // a daemon result that reads as done, no warning
    std::vector<std::pair<std::string, std::string>> fields_;
};

struct Ctx {
    Args args;
    vornclient::Client* client = nullptr;
    Output* out = nullptr;
};

using Handler = int (*)(Ctx&);

struct Subcommand {
    const char* name;
    const char* usage;  // positional arguments
    const char* summary;
    std::vector<OptSpec> opts;
    Handler run;
};

// ctl_args.cpp
bool parse_number(const std::string& s, uint64_t max, uint64_t* v);
bool parse_hex_bytes(const std::string& s, std::vector<uint8_t>* out);
// A command's own option as the command line gave it; it is checked against the
// command's table once the command is known.
struct GivenOpt {
    enum Kind { Taken, Missing, Unwanted, Unknown, UnknownShort };
    std::string name;  // without the leading "--" (the letter of a short one)
    std::string value;
    Kind kind;  // Missing: no value where one is needed; Unwanted: a value on a flag
};
// Reads the command line with getopt_long: the global options, wherever they stand, into
// opt and a; the command name and its positional arguments into a; the command's own
// options into given. False, with a message on stderr, for a bad global option.
bool read_command_line(int argc, char** argv, const std::vector<Subcommand>& table, vornclient::Options* opt, Args* a,
                       std::vector<GivenOpt>* given);
// Keeps the given options in a->opts; false, with a message on stderr, for the first
// one that sub does not take as given.
bool take_command_opts(const Subcommand& sub, const std::vector<GivenOpt>& given, Args* a);
// Number option with a default; false (message on stderr) when malformed.
bool opt_number(const Args& a, const char* name, uint64_t max, uint64_t def, uint64_t* v);
// For a command that cannot be taken back: says `what` it will do and goes on with
// --force, or when a person on a terminal answers yes. kExitOk to go on; otherwise
// the exit status (nothing was sent).
int confirm(const Args& a, const std::string& what);

// ctl_output.cpp
std::string json_escape(const std::string& s);
int exit_code(const vornclient::Result& r);
// Puts the result of a step into the output and says on stderr what went wrong;
// returns the exit status it calls for. A step that is not `final` adds fields only
// when it failed (the steps after it do not run then).
int report(Ctx& c, const char* step, const vornclient::Reply& r, bool final = true);
void report_status(Ctx& c, const vornclient::Outputs& o);
void report_header(Ctx& c, const vornclient::Reply& r);  // card class and counters
void report_counters(Ctx& c, const vornclient::Outputs& o);
// A progress bar on stderr for commands that show progress (only on a terminal).
vornclient::Client::ProgressFn progress_bar(bool enabled);
void end_progress();                // ends a bar that stopped short (cancel, failure)
void fail(const std::string& msg);  // "vornctl: msg" on stderr; --json keeps it as the message
void warn(const std::string& msg);  // the same, for a note that is no failure

// Holds the client lock over a sequence of commands on one card, so that no other
// client can swap the card or the block contents in between.
class Session {
public:
    explicit Session(Ctx& c) : c_(c) { result_ = c.client->lock_session(); }
    ~Session() {
        if (result_.error == vornclient::ClientError::None) c_.client->unlock_session();
    }
    // Reports a failed lock; kExitOk when the session is held.
    int check() {
        return result_.error == vornclient::ClientError::None ? kExitOk
                                                              : report(c_, "lock", vornclient::Reply{result_, {}});
    }

private:
    Ctx& c_;
    vornclient::Result result_;
};

// ctl_printer.cpp: "X,Y,W,H" in pixels.
bool parse_window(const std::string& s, vornclient::Window* w);

// Handlers by concern.
int cmd_status(Ctx&);
int cmd_version(Ctx&);
int cmd_init(Ctx&);
int cmd_open(Ctx&);
int cmd_close(Ctx&);
int cmd_insert(Ctx&);
int cmd_feed(Ctx&);
int cmd_eject(Ctx&);
int cmd_clean(Ctx&);
int cmd_maintenance(Ctx&);
int cmd_print(Ctx&);
int cmd_raw(Ctx&);
int cmd_header(Ctx&);
int cmd_read(Ctx&);
int cmd_write(Ctx&);
int cmd_interim(Ctx&);
int cmd_void(Ctx&);
int cmd_recover(Ctx&);
int cmd_recover_counter(Ctx&);
int cmd_inherit(Ctx&);
int cmd_count(Ctx&);
int cmd_watch(Ctx&);
int cmd_issue(Ctx&);
int cmd_issue_batch(Ctx&);

}  // namespace vornctl

#endif
