/*
 * Tests the runner against the real clock: blocks run by due time and not by order of submission,
 * one that throws leaves the thread alive, and destruction drops what is not due.
 */
#include "engine/delayed_runner.h"
#include "core/testing/eventually.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

namespace zelk {
namespace {

TEST(DelayedRunner, RunsBlocksInDueOrderAndDropsThoseNotDueAtDestruction) {
    // Declared outside the inner scope, so that these outlive the runner and its blocks.
    std::mutex mu;
    std::vector<int> order;
    std::atomic<bool> far_ran{false};
    {
        DelayedRunner runner("test-delayed");
        runner.run_after(std::chrono::hours(1), [&] { far_ran = true; });
        runner.run_after(std::chrono::milliseconds(30), [&] {
            std::lock_guard lk(mu);
            order.push_back(2);
        });
        runner.run_after(std::chrono::milliseconds(0), [&] {
            std::lock_guard lk(mu);
            order.push_back(1);
        });
        testing::eventually([&] {
            std::lock_guard lk(mu);
            return order.size() == 2;
        });
        // A block that throws does not end the thread.
        runner.run_after(std::chrono::milliseconds(0), [] { throw std::runtime_error("boom"); });
        std::atomic<bool> after{false};
        runner.run_after(std::chrono::milliseconds(1), [&] { after = true; });
        EXPECT_TRUE(testing::eventually([&] { return after.load(); }));
    }
    // No lock is needed here, as the destructor has joined the runner's thread.
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_FALSE(far_ran);
}

}  // namespace
}  // namespace zelk
