// Readers of the station's API for its latency figure (bench/station_bench.py): CLIENTS
// threads, each on its own kept-alive connection, read the units and the job list every
// THINK_MS for SECONDS (or the comma-separated PATHS instead, e.g. /metrics). One native
// process, so the figure is the station's and not the time a crowd of interpreters waits
// for the two cores.
// Prints one line: requests, failures, p50, p99 and max latency in milliseconds.
// Usage: station_bench_api_readers HOST PORT CLIENTS SECONDS THINK_MS [PATHS]
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "contract/number_text.h"

namespace {

using Clock = std::chrono::steady_clock;

const char kDefaultPaths[] = "/api/units,/api/jobs?limit=50";

struct Args {
    std::string host;
    unsigned long long port = 0, clients = 0, seconds = 0, think_ms = 0;
    std::vector<std::string> paths;
};

bool parse(int argc, char** argv, Args* a) {
    if (argc != 6 && argc != 7) return false;
    a->host = argv[1];
    std::string list = argc == 7 ? argv[6] : kDefaultPaths;
    for (size_t at = 0; at <= list.size();) {
        const size_t comma = std::min(list.find(',', at), list.size());
        if (comma > at) a->paths.push_back(list.substr(at, comma - at));
        at = comma + 1;
    }
    return vorn::parse_unsigned(argv[2], 65535, &a->port) && vorn::parse_unsigned(argv[3], 1000, &a->clients) &&
           vorn::parse_unsigned(argv[4], 3600, &a->seconds) && vorn::parse_unsigned(argv[5], 60000, &a->think_ms) &&
           a->clients > 0 && !a->paths.empty();
}

// One client's rounds until `stop`; its start is spread over one think time so the
// clients do not all arrive in the same millisecond.
void read_for(const Args& a, unsigned long long index, Clock::time_point stop, std::vector<double>* lat,
              std::atomic<unsigned>* failures) {
    httplib::Client c(a.host, static_cast<int>(a.port));
    c.set_keep_alive(true);
    c.set_read_timeout(30, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(a.think_ms * index / a.clients));
    while (Clock::now() < stop) {
        for (const std::string& path : a.paths) {
            const auto t0 = Clock::now();
            const auto res = c.Get(path.c_str());
            const std::chrono::duration<double, std::milli> dt = Clock::now() - t0;
            if (!res || res->status != 200)
                ++*failures;
            else
                lat->push_back(dt.count());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(a.think_ms));
    }
}

double quantile(const std::vector<double>& sorted, double q) {
    const size_t i = std::min(sorted.size() - 1, static_cast<size_t>(q * static_cast<double>(sorted.size())));
    return sorted[i];
}

}  // namespace

int main(int argc, char** argv) {
    Args a;
    if (!parse(argc, argv, &a)) {
        std::fprintf(stderr, "usage: station_bench_api_readers HOST PORT CLIENTS SECONDS THINK_MS [PATHS]\n");
        return 2;
    }
    const auto stop = Clock::now() + std::chrono::seconds(a.seconds);
    std::vector<std::vector<double>> lat(static_cast<size_t>(a.clients));
    std::atomic<unsigned> failures{0};
    std::vector<std::thread> threads;
    for (unsigned long long i = 0; i < a.clients; ++i)
        threads.emplace_back(read_for, std::cref(a), i, stop, &lat[i], &failures);
    for (auto& t : threads) t.join();
    std::vector<double> all;
    for (const auto& l : lat) all.insert(all.end(), l.begin(), l.end());
    if (all.empty()) {
        std::fprintf(stderr, "station_bench_api_readers: no request answered\n");
        return 1;
    }
    std::sort(all.begin(), all.end());
    std::printf("%zu %u %.2f %.2f %.2f\n", all.size(), failures.load(), quantile(all, 0.5), quantile(all, 0.99),
                all.back());
    return 0;
}
