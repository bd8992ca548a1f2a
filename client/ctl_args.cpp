/*
 * Parses vornctl's command line in two stages. read_command_line runs getopt_long once over the
 * global options plus every subcommand's options. Globals go into Options and Args, and words
 * become the command name and its positional arguments. The command's own options are only
 * recorded as GivenOpt entries with a kind, because the command may come after them. Once the
 * command is known, take_command_opts checks those entries against that command's table and stores
 * them in Args::opts. The remaining helpers turn option text into numbers or bytes and gate
 * commands that cannot be taken back; every message goes through fail().
 */
#include <getopt.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "client/ctl.h"
#include "contract/number_text.h"

namespace vornctl {
namespace {

const OptSpec* find_opt(const Subcommand& sub, const std::string& name) {
    for (const OptSpec& o : sub.opts)
        if (name == o.name) return &o;
    return nullptr;
}

// Returns the digit's value, or -1 for anything that is not hex; letters are folded to lower case
// first, so 'B' and 'b' both give 11.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

bool parse_number(const std::string& s, uint64_t max, uint64_t* v) {
    unsigned long long n = 0;
    if (!vorn::parse_unsigned(s.c_str(), max, &n)) return false;
    *v = n;
    return true;
}

// Drops spaces and colons, then one leading 0x or 0X, and pairs the rest into bytes: "0x0A:ff"
// gives digits "0Aff" and the bytes {0x0a, 0xff}. An empty string, or one of separators only,
// gives no bytes and true.
bool parse_hex_bytes(const std::string& s, std::vector<uint8_t>* out) {
    std::string digits;
    for (char c : s)
        if (c != ' ' && c != ':') digits += c;
    if (digits.size() >= 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) digits.erase(0, 2);
    // An odd count of digits is refused before out is touched.
    if (digits.size() % 2 != 0) return false;
    out->clear();
    for (size_t i = 0; i < digits.size(); i += 2) {
        int hi = hex_digit(digits[i]), lo = hex_digit(digits[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out->push_back(static_cast<uint8_t>(hi * 16 + lo));
    }
    return true;
}

namespace {

// Values getopt_long returns: 1 for a word that is no option (the '-' in the option
// string asks for them in order), the globals from kGlobalBase, the commands' own
// options from kCommandBase on (their index in the merged list).
constexpr int kWord = 1;
// Globals start at 256, above any character value, so they cannot be mistaken for 'h' or for the
// ':' and '?' that getopt_long returns on errors.
enum Global : int { kGlobalBase = 256, kKey = kGlobalBase, kTimeout, kJson, kLockFile, kPidFile, kHelp, kVersion };
constexpr int kShortHelp = 'h';
// A command option's value minus kCommandBase is its index in the merged list.
constexpr int kCommandBase = 512;
constexpr double kMaxTimeoutSec = 86400;

const option kGlobals[] = {
    {"key", required_argument, nullptr, kKey},
    {"timeout", required_argument, nullptr, kTimeout},
    {"json", no_argument, nullptr, kJson},
    {"lock-file", required_argument, nullptr, kLockFile},
    {"pid-file", required_argument, nullptr, kPidFile},
    {"help", no_argument, nullptr, kHelp},
    {"version", no_argument, nullptr, kVersion},
};

bool take_global(int c, const char* value, vornclient::Options* opt, Args* a) {
    switch (c) {
    case kJson: a->json = true; break;
    case kHelp:
    case kShortHelp: a->help = true; break;
    case kVersion: a->version = true; break;
    case kKey:
        if (!vornclient::parse_key(value, &opt->key)) {
            fail(std::string("--key wants a number, decimal or 0x hex, not '") + value + "'");
            return false;
        }
        break;
    case kTimeout: {
        double sec = 0;
        if (!vorn::parse_seconds(value, kMaxTimeoutSec, &sec)) {
            fail(std::string("--timeout wants seconds above 0, not '") + value + "'");
            return false;
        }
        // Rounds to the nearest millisecond: 2.0006 s gives 2000.6 + 0.5, which is 2001 ms.
        opt->timeout_ms = static_cast<int>(sec * 1000 + 0.5);
        break;
    }
    case kLockFile: opt->lock_path = value; break;
    case kPidFile: opt->pid_file = value; break;
    }
    return true;
}

// The command name is the first word that does not start with '-'; every other word is
// one of its positional arguments.
void take_word(const char* word, Args* a) {
    // A word that begins with '-' only arrives here as a lone "-" or after "--"; it is then
    // positional, even when no command has been named yet.
    if (a->command.empty() && word[0] != '-')
        a->command = word;
    else
        a->positional.push_back(word);
}

// The long option an element names ("--name" or "--name=value").
std::string option_name(const char* element) {
    // "--name=value" and "--name" both give "name", the form the messages use.
    std::string name = element;
    if (name.compare(0, 2, "--") == 0) name.erase(0, 2);
    if (size_t eq = name.find('='); eq != std::string::npos) name.resize(eq);
    return name;
}

}  // namespace

bool read_command_line(int argc, char** argv, const std::vector<Subcommand>& table, vornclient::Options* opt, Args* a,
                       std::vector<GivenOpt>* given) {
    // Every command's options in one list: getopt_long has to know which of them take a
    // value before the command is known (it may come after them). A name means the same
    // in every command that has it.
    std::vector<const OptSpec*> merged;
    std::vector<option> opts(std::begin(kGlobals), std::end(kGlobals));
    for (const Subcommand& sub : table)
        for (const OptSpec& o : sub.opts) {
            bool known = false;
            // Only the first command that has a name decides whether it takes a value, which is
            // why a name must mean the same in every command.
            for (const OptSpec* m : merged) known = known || std::strcmp(m->name, o.name) == 0;
            if (known) continue;
            opts.push_back({o.name, o.value ? required_argument : no_argument, nullptr,
                            kCommandBase + static_cast<int>(merged.size())});
            merged.push_back(&o);
        }
    // getopt_long finds the end of the list by this all-zero entry.
    opts.push_back({nullptr, 0, nullptr, 0});

    opterr = 0;  // the messages are ours: they go through fail(), which --json keeps
    int c;
    // The leading '-' returns each non-option word as kWord in order, the ':' makes a missing
    // value return ':' instead of '?', and 'h' is the only short option.
    while ((c = getopt_long(argc, argv, "-:h", opts.data(), nullptr)) != -1) {
        if (c == kWord) {
            take_word(optarg, a);
        } else if (c >= kCommandBase) {
            // A flag has no optarg, so it is kept with an empty value.
            given->push_back({merged[c - kCommandBase]->name, optarg ? optarg : "", GivenOpt::Taken});
        } else if (c == ':' && optopt >= kCommandBase) {
            given->push_back({merged[optopt - kCommandBase]->name, "", GivenOpt::Missing});
        } else if (c == ':') {
            fail(std::string(argv[optind - 1]) + " needs a value");
            return false;
        } else if (c == '?' && optopt >= kCommandBase) {
            given->push_back({merged[optopt - kCommandBase]->name, "", GivenOpt::Unwanted});
        } else if (c == '?' && optopt >= kGlobalBase) {
            fail("--" + option_name(argv[optind - 1]) + " takes no value");
            return false;
        } else if (c == '?' && optopt != 0) {  // a short option; -h is the only one
            given->push_back({std::string(1, static_cast<char>(optopt)), "", GivenOpt::UnknownShort});
        } else if (c == '?') {
            given->push_back({option_name(argv[optind - 1]), "", GivenOpt::Unknown});
        } else if (!take_global(c, optarg, opt, a)) {
            return false;
        }
    }
    for (int i = optind; i < argc; ++i) take_word(argv[i], a);  // the words after "--"
    return true;
}

bool take_command_opts(const Subcommand& sub, const std::vector<GivenOpt>& given, Args* a) {
    for (const GivenOpt& g : given) {
        // A short letter never matches, and an option that only another command takes is not in
        // this table either, so both are reported as unknown here.
        const OptSpec* o = g.kind == GivenOpt::UnknownShort ? nullptr : find_opt(sub, g.name);
        if (!o) {
            const std::string flag = (g.kind == GivenOpt::UnknownShort ? "-" : "--") + g.name;
            fail(std::string(sub.name) + ": unknown option " + flag + " (see vornctl " + sub.name + " --help)");
            return false;
        }
        if (g.kind == GivenOpt::Missing) {
            fail(std::string(sub.name) + ": --" + g.name + " needs " + o->value);
            return false;
        }
        if (g.kind == GivenOpt::Unwanted) {
            fail(std::string(sub.name) + ": --" + g.name + " takes no value");
            return false;
        }
        // A repeated option keeps its last value.
        a->opts[g.name] = g.value;
    }
    return true;
}

// An absent option takes def; a given one must be a number from 0 to max, so with max 255 the text
// "300" fails with a message.
bool opt_number(const Args& a, const char* name, uint64_t max, uint64_t def, uint64_t* v) {
    auto it = a.opts.find(name);
    if (it == a.opts.end()) {
        *v = def;
        return true;
    }
    if (parse_number(it->second, max, v)) return true;
    fail(a.command + ": --" + name + " wants a number from 0 to " + std::to_string(max) + ", not '" + it->second + "'");
    return false;
}

// --force goes on without asking. With --json, or when stdin or stderr is not a terminal, no
// question is asked and kExitUsage is returned.
int confirm(const Args& a, const std::string& what) {
    if (a.has("force")) return kExitOk;
    if (a.json || !isatty(STDIN_FILENO) || !isatty(STDERR_FILENO)) {
        fail(a.command + ": " + what + "; give --force to go ahead (nothing was sent)");
        return kExitUsage;
    }
    std::fprintf(stderr, "vornctl: %s: %s.\nGo ahead? [y/N] ", a.command.c_str(), what.c_str());
    char answer[16] = {};
    // Only an answer starting with y or Y goes on; end of input or any other answer returns
    // kExitCancelled.
    if (std::fgets(answer, sizeof answer, stdin) && (answer[0] == 'y' || answer[0] == 'Y')) return kExitOk;
    fail(a.command + ": not confirmed; nothing was sent");
    return kExitCancelled;
}

}  // namespace vornctl
