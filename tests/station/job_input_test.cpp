// Every bound of a submitted job at its edge: the last value taken and the first one
// refused, with the reason naming the field. A bound tested only far from its edge lets
// an off-by-one through (a generation of 65536 would wrap to 0 on the card).
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "station/http/job_input.h"

namespace {

using namespace vornstation;

// Holder fields that are valid on their own; each case changes one thing.
JobRequest holder_request() {
    JobRequest r;
    r.tag = "HLD00042";
    r.record = "NAME=ADA";
    r.generation = 1;
    return r;
}

TEST(JobInput, EachBoundTakesItsLastValueAndRefusesTheNext) {
    const struct {
        const char* legend;
        std::function<void(JobRequest&)> set;
        const char* refused_for;  // the field the reason names; nullptr: taken
    } cases[] = {
        {"key of 128 characters", [](JobRequest& r) { r.key = std::string(128, 'k'); }, nullptr},
        {"key of 129 characters", [](JobRequest& r) { r.key = std::string(129, 'k'); }, "key"},
        {"unit name of 64 characters", [](JobRequest& r) { r.unit = std::string(64, 'u'); }, nullptr},
        {"unit name of 65 characters", [](JobRequest& r) { r.unit = std::string(65, 'u'); }, "unit"},
        {"a station's unit", [](JobRequest& r) { r.unit = "desk-1/u2"; }, nullptr},
        {"a station's unit of 64 characters", [](JobRequest& r) { r.unit = "desk-1/" + std::string(64, 'u'); },
         nullptr},
        {"a station's unit of 65 characters", [](JobRequest& r) { r.unit = "desk-1/" + std::string(65, 'u'); }, "unit"},
        {"a station with no unit", [](JobRequest& r) { r.unit = "desk-1/"; }, "unit"},
        {"a unit with no station", [](JobRequest& r) { r.unit = "/u2"; }, "unit"},
        {"two slashes", [](JobRequest& r) { r.unit = "desk-1/u2/x"; }, "unit"},
        {"tag of 1 character", [](JobRequest& r) { r.tag = "H"; }, nullptr},
        {"tag of 8 characters", [](JobRequest& r) { r.tag = "HLD00042"; }, nullptr},
        {"empty tag", [](JobRequest& r) { r.tag = ""; }, "holder.tag"},
        {"tag of 9 characters", [](JobRequest& r) { r.tag = "HLD000042"; }, "holder.tag"},
        {"generation 0", [](JobRequest& r) { r.generation = 0; }, nullptr},
        {"generation 65535", [](JobRequest& r) { r.generation = 65535; }, nullptr},
        {"generation 65536", [](JobRequest& r) { r.generation = 65536; }, "holder: the generation"},
        {"record of 1968 bytes, the whole data area", [](JobRequest& r) { r.record = std::string(1968, 'r'); },
         nullptr},
        {"record of 1969 bytes", [](JobRequest& r) { r.record = std::string(1969, 'r'); }, "holder: the record"},
        {"dump of 2048 bytes",
         [](JobRequest& r) {
             r = JobRequest();
             r.dump = std::string(2048, '\x11');
         },
         nullptr},
        {"dump of 2047 bytes",
         [](JobRequest& r) {
             r = JobRequest();
             r.dump = std::string(2047, '\x11');
         },
         "dump"},
        {"dump of 2049 bytes",
         [](JobRequest& r) {
             r = JobRequest();
             r.dump = std::string(2049, '\x11');
         },
         "dump"},
        {"no refused card allowed", [](JobRequest& r) { r.policy = R"({"max_refused_cards": 0})"; }, nullptr},
        {"20 refused cards", [](JobRequest& r) { r.policy = R"({"max_refused_cards": 20})"; }, nullptr},
        {"-1 refused cards", [](JobRequest& r) { r.policy = R"({"max_refused_cards": -1})"; },
         "policy.max_refused_cards"},
        {"21 refused cards", [](JobRequest& r) { r.policy = R"({"max_refused_cards": 21})"; },
         "policy.max_refused_cards"},
    };
    for (const auto& c : cases) {
        JobRequest r = holder_request();
        c.set(r);
        Job job;
        std::string why;
        const bool taken = job_from_request(r, &job, &why);
        if (c.refused_for == nullptr) {
            EXPECT_TRUE(taken) << c.legend << ": " << why;
        } else {
            EXPECT_FALSE(taken) << c.legend;
            EXPECT_EQ(why.rfind(c.refused_for, 0), 0u) << c.legend << ": " << why;
        }
    }
}

}  // namespace
