// One card issued by the library directly, through the same steps the station runs, for
// the station's overhead figure: prints the wall time of the card in milliseconds.
// Usage: station_bench_issue KEY PID_FILE LOCK_FILE
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "client/holder_content.h"
#include "station/pool/unit_client_issuer.h"

int main(int argc, char** argv) {
    using namespace vornstation;
    if (argc != 4) {
        std::fprintf(stderr, "usage: station_bench_issue KEY PID_FILE LOCK_FILE\n");
        return 2;
    }
    const UnitConfig cfg{"bench", std::atoi(argv[1]), argv[2], argv[3]};
    auto issuer = make_client_issuer(cfg);
    JobContent job;
    vornclient::IssueContent content;
    std::string why;
    if (!vornclient::holder_content({"HLD09999", 1, "NAME=BENCH;"}, &content, &why)) {
        std::fprintf(stderr, "station_bench_issue: %s\n", why.c_str());
        return 1;
    }
    job.dump = vornclient::content_dump(content);
    std::atomic<bool> cancel{false};
    const auto t0 = std::chrono::steady_clock::now();
    const IssueOutcome out = issuer->issue(
        job, Step::Feed, [](const StepOutcome&) {}, [](Step, int) {}, cancel);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    if (out.end != IssueEnd::Completed) {
        std::fprintf(stderr, "station_bench_issue: %s\n", out.reason.c_str());
        return 1;
    }
    std::printf("%lld\n", static_cast<long long>(ms.count()));
    return 0;
}
