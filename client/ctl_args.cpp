#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "client/ctl.h"
#include "core/number_text.h"

namespace vornctl {
namespace {

const OptSpec* find_opt(const Subcommand& sub, const std::string& name) {
    for (const OptSpec& o : sub.opts)
        if (name == o.name) return &o;
    return nullptr;
}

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

bool parse_hex_bytes(const std::string& s, std::vector<uint8_t>* out) {
    std::string digits;
    for (char c : s)
        if (c != ' ' && c != ':') digits += c;
    if (digits.size() >= 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) digits.erase(0, 2);
    if (digits.size() % 2 != 0) return false;
    out->clear();
    for (size_t i = 0; i < digits.size(); i += 2) {
        int hi = hex_digit(digits[i]), lo = hex_digit(digits[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out->push_back(static_cast<uint8_t>(hi * 16 + lo));
    }
    return true;
}

bool parse_command_args(const Subcommand& sub, const std::vector<std::string>& rest, Args* a) {
    bool options_done = false;
    for (size_t i = 0; i < rest.size(); ++i) {
        const std::string& t = rest[i];
        if (options_done || t.size() < 2 || t.compare(0, 2, "--") != 0) {
            a->positional.push_back(t);
            continue;
        }
        if (t == "--") {
            options_done = true;
            continue;
        }
        std::string name = t.substr(2), value;
        bool inline_value = false;
        if (size_t eq = name.find('='); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
            inline_value = true;
        }
        const OptSpec* o = find_opt(sub, name);
        if (!o) {
            fail(std::string(sub.name) + ": unknown option --" + name + " (see vornctl " + sub.name + " --help)");
            return false;
        }
        if (o->value && !inline_value) {
            if (i + 1 >= rest.size()) {
                fail(std::string(sub.name) + ": --" + name + " needs " + o->value);
                return false;
            }
            value = rest[++i];
        } else if (!o->value && inline_value) {
            fail(std::string(sub.name) + ": --" + name + " takes no value");
            return false;
        }
        a->opts[name] = value;
    }
    return true;
}

bool opt_number(const Args& a, const char* name, uint64_t max, uint64_t def, uint64_t* v) {
    auto it = a.opts.find(name);
    if (it == a.opts.end()) {
        *v = def;
        return true;
    }
    if (parse_number(it->second, max, v)) return true;
    fail(a.command + ": --" + name + " wants a number from 0 to " + std::to_string(max) + ", not '" +
         it->second + "'");
    return false;
}

int confirm(const Args& a, const std::string& what) {
    if (a.has("force")) return kExitOk;
    if (a.json || !isatty(STDIN_FILENO) || !isatty(STDERR_FILENO)) {
        fail(a.command + ": " + what + "; give --force to go ahead (nothing was sent)");
        return kExitUsage;
    }
    std::fprintf(stderr, "vornctl: %s: %s.\nGo ahead? [y/N] ", a.command.c_str(), what.c_str());
    char answer[16] = {};
    if (std::fgets(answer, sizeof answer, stdin) && (answer[0] == 'y' || answer[0] == 'Y')) return kExitOk;
    fail(a.command + ": not confirmed; nothing was sent");
    return kExitCancelled;
}

}  // namespace vornctl
