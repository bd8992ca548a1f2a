// Small helpers of the station's tests: a job whose content tells it apart, and waiting
// for something another thread does.
#ifndef VORN_STATION_TESTS_STATION_FIXTURE_H
#define VORN_STATION_TESTS_STATION_FIXTURE_H

#include <chrono>
#include <functional>
#include <thread>

#include "station/job/job.h"

namespace vornstation_test {

inline vornstation::Job job_marked(uint8_t mark, const std::string& target = "", const std::string& key = "") {
    vornstation::Job j;
    j.content.dump.fill(0);
    j.content.dump[vornclient::kCardDataStart] = mark;
    j.target = target;
    j.key = key;
    return j;
}

inline bool eventually(const std::function<bool()>& pred, int ms = 5000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pred();
}

}  // namespace vornstation_test

#endif
