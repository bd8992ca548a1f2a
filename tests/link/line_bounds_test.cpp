// The link layer against a far end that never stops talking: every read loop ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "link/icprcore.h"
#include "tests/support/test_support.h"

namespace {

using Clock = std::chrono::steady_clock;

// A pipe stands in for a serial line that delivers bytes faster than the daemon reads
// them one by one (a pseudo-terminal hands them over in bursts with gaps between).
TEST(LineBounds, FlushEndsWhileTheLineStillBabbles) {
    const std::string dir = vorntest::make_temp_dir("babble");
    const std::string line = dir + "/line";
    ASSERT_EQ(mkfifo(line.c_str(), 0600), 0);
    icprCore link{line.c_str()};
    const int far = open(line.c_str(), O_WRONLY);
    ASSERT_GE(far, 0);
    std::atomic<bool> babbling{true};
    std::thread babbler([&] {
        const std::vector<uint8_t> noise(4096, 0x55);
        const auto end = Clock::now() + std::chrono::seconds(2);
        while (Clock::now() < end) (void)!write(far, noise.data(), noise.size());
        babbling = false;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    link.flushrx();
    const bool ended_while_babbling = babbling.load();

    while (babbling.load()) link.flushrx();  // keeps the babbler's writes going until it stops
    babbler.join();
    close(far);
    unlink(line.c_str());
    rmdir(dir.c_str());
    EXPECT_TRUE(ended_while_babbling) << "the flush ran until the far end fell silent";
}

}  // namespace
