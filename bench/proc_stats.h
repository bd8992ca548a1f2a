// What /proc tells of another process: CPU time and resident memory; and the machine's
// load, printed beside every figure taken on a shared machine.
#ifndef VORN_BENCH_PROC_STATS_H
#define VORN_BENCH_PROC_STATS_H

#include <sys/types.h>

namespace vornbench {

struct CpuSample {
    double stat_s = 0;       // utime + stime of /proc/<pid>/stat, in clock ticks' resolution
    double schedstat_s = 0;  // time on CPU of /proc/<pid>/schedstat (ns resolution), 0 if absent
    double wall_s = 0;       // monotonic clock when sampled
    bool ok = false;
};

CpuSample cpu_sample(pid_t pid);

// CPU share between two samples, in percent of one core.
double cpu_percent(const CpuSample& a, const CpuSample& b, bool fine);

struct Memory {
    long rss_kb = -1;  // VmRSS
    long hwm_kb = -1;  // VmHWM
};

Memory memory_of(pid_t pid);

// "load average WHEN: 1 5 15" on stdout.
void print_load(const char* when);

}  // namespace vornbench

#endif
