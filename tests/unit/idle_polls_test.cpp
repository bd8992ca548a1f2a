// The service loop's idle count: the status query is due on exactly the 2001st idle poll
// in a row, and the count starts again after each query.
#include <gtest/gtest.h>

#include <vector>

#include "core/idle_polls.h"
#include "tests/support/fixed_numbers.h"

namespace {

using vorntest::fixed::kIdlePollsToStatusQuery;

TEST(IdlePolls, StatusQueryOnTheFixedPollAndEverySoManyAfter) {
    vorn::IdlePolls idle;
    std::vector<int> due;
    const int polls = 3 * kIdlePollsToStatusQuery + 5;
    for (int n = 1; n <= polls; ++n)
        if (idle.poll()) due.push_back(n);
    EXPECT_EQ(due,
              (std::vector<int>{kIdlePollsToStatusQuery, 2 * kIdlePollsToStatusQuery, 3 * kIdlePollsToStatusQuery}));
}

}  // namespace
