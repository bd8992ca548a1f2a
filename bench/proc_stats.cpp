/*
 * Reads another process's CPU time and memory from its /proc files, and the machine's load
 * average. Every reader goes through slurp, so a process that has gone yields empty text and the
 * results keep their defaults: ok false, zero times, -1 kilobytes. Callers take two cpu_sample
 * results and pass them to cpu_percent.
 */
#include "bench/proc_stats.h"

#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace vornbench {

namespace {

double now_s() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// utime and stime are fields 14 and 15; the command name (field 2) may hold spaces, so
// count from the closing parenthesis.
bool stat_cpu(pid_t pid, double* seconds) {
    const std::string s = slurp("/proc/" + std::to_string(pid) + "/stat");
    // The last ')' closes the command name. substr(close + 2) skips it and the space after it, so
    // the stream starts at field 3, which is where the loop starts counting.
    const size_t close = s.rfind(')');
    if (close == std::string::npos) return false;
    std::istringstream in(s.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && in >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    // Fails when the line ended before field 15. Otherwise ticks become seconds: for example,
    // utime 250 plus stime 50 at 100 ticks a second gives 3.0 s.
    if (!in) return false;
    *seconds = static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
    return true;
}

long status_kb(const std::string& status, const char* key) {
    const size_t at = status.find(key);
    if (at == std::string::npos) return -1;
    return std::strtol(status.c_str() + at + std::strlen(key), nullptr, 10);
}

}  // namespace

CpuSample cpu_sample(pid_t pid) {
    CpuSample c;
    c.wall_s = now_s();
    c.ok = stat_cpu(pid, &c.stat_s);
    unsigned long long oncpu_ns = 0;
    std::istringstream sched(slurp("/proc/" + std::to_string(pid) + "/schedstat"));
    if (sched >> oncpu_ns) c.schedstat_s = oncpu_ns / 1e9;
    return c;
}

double cpu_percent(const CpuSample& a, const CpuSample& b, bool fine) {
    const double wall = b.wall_s - a.wall_s;
    if (wall <= 0) return 0;
    const double cpu = fine ? b.schedstat_s - a.schedstat_s : b.stat_s - a.stat_s;
    // Example: stat_s 3.0 then 4.5 over 3 s of wall time gives 50. A process running on several
    // cores can pass 100.
    return 100.0 * cpu / wall;
}

Memory memory_of(pid_t pid) {
    const std::string s = slurp("/proc/" + std::to_string(pid) + "/status");
    Memory m;
    m.rss_kb = status_kb(s, "VmRSS:");
    m.hwm_kb = status_kb(s, "VmHWM:");
    return m;
}

void print_load(const char* when) {
    double load[3] = {0, 0, 0};
    if (getloadavg(load, 3) == 3) std::printf("load average %s: %.2f %.2f %.2f\n", when, load[0], load[1], load[2]);
}

}  // namespace vornbench
