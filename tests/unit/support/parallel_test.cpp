#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <vector>

#include "support/parallel.hpp"

namespace {

using varnel::support::parallel::run;

TEST(ParallelRun, EveryPartRunsOnce) {
    std::vector<std::atomic<int>> seen(7);
    run(seen.size(), [&](std::size_t w) { ++seen[w]; });
    for (auto& s : seen) EXPECT_EQ(s.load(), 1);
}

// A part that throws, on the calling thread or on a worker: the others still run to their end
// and the exception reaches the caller instead of ending the program.
TEST(ParallelRun, APartThatThrowsReachesTheCaller) {
    for (std::size_t bad : {std::size_t{0}, std::size_t{1}, std::size_t{4}}) {
        std::vector<std::atomic<int>> seen(5);
        EXPECT_THROW(run(seen.size(),
                         [&](std::size_t w) {
                             ++seen[w];
                             if (w == bad) throw std::runtime_error("part failed");
                         }),
                     std::runtime_error)
            << "part " << bad;
        for (auto& s : seen) EXPECT_EQ(s.load(), 1) << "part " << bad;
    }
}

}  // namespace
