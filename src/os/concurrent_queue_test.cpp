#include "os/concurrent_queue.h"
#include "os/semaphore.h"
#include "os/testing/eventually.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace zelk::os {
namespace {

using namespace std::chrono_literals;
using testing::kWaitLimit;

// Two plain blocks that each wait for the other: they can only finish when they run side by side.
TEST(ConcurrentQueue, PlainBlocksRunSideBySide) {
    ConcurrentQueue q("side-by-side");
    Semaphore a_started, b_started, done;
    q.async([&] {
        a_started.signal();
        if (b_started.wait_for(kWaitLimit)) done.signal();
    });
    q.async([&] {
        b_started.signal();
        if (a_started.wait_for(kWaitLimit)) done.signal();
    });
    EXPECT_TRUE(done.wait_for(kWaitLimit));
    EXPECT_TRUE(done.wait_for(kWaitLimit));
}

// Each block submits the next one and waits for it: a pool of fewer than `depth` threads deadlocks.
TEST(ConcurrentQueue, GrowsWhenEveryThreadIsBlockedOnNestedWork) {
    constexpr int depth = 64;
    ConcurrentQueue q("nested");
    std::atomic<std::size_t> peak_threads{0};
    std::function<void(int, Semaphore&)> step = [&](int level, Semaphore& finished) {
        peak_threads = std::max(peak_threads.load(), q.thread_count());
        if (level < depth) {
            Semaphore inner;
            q.async([&, level] { step(level + 1, inner); });
            if (!inner.wait_for(kWaitLimit)) return;  // the chain broke: do not signal
        }
        finished.signal();
    };
    Semaphore top;
    q.async([&] { step(1, top); });
    ASSERT_TRUE(top.wait_for(kWaitLimit));
    EXPECT_GE(peak_threads.load(), static_cast<std::size_t>(depth));
}

TEST(ConcurrentQueue, BarrierWaitsForEarlierBlocksAndHoldsBackLaterOnes) {
    ConcurrentQueue q("barrier");
    std::mutex mu;
    std::vector<std::string> log;
    auto record = [&](std::string s) {
        std::lock_guard lk(mu);
        log.push_back(std::move(s));
    };
    Semaphore a_started, gate, all_done;
    q.async([&] {
        record("A start");
        a_started.signal();
        gate.wait_for(kWaitLimit);
        record("A end");
    });
    ASSERT_TRUE(a_started.wait_for(kWaitLimit));
    q.async_barrier([&] { record("B"); });
    q.async([&] { record("C"); all_done.signal(); });
    q.async([&] { record("D"); all_done.signal(); });
    {
        std::lock_guard lk(mu);
        EXPECT_EQ(log, (std::vector<std::string>{"A start"}));
    }
    gate.signal();
    ASSERT_TRUE(all_done.wait_for(kWaitLimit));
    ASSERT_TRUE(all_done.wait_for(kWaitLimit));
    std::lock_guard lk(mu);
    ASSERT_EQ(log.size(), 5u);
    EXPECT_EQ(log[0], "A start");
    EXPECT_EQ(log[1], "A end");
    EXPECT_EQ(log[2], "B");
    // C and D run side by side after the barrier, in either order.
    EXPECT_TRUE((log[3] == "C" && log[4] == "D") || (log[3] == "D" && log[4] == "C"));
}

// A random mix of plain and barrier blocks: a barrier runs alone after every earlier block,
// and no block starts before the last barrier submitted ahead of it has finished.
TEST(ConcurrentQueue, RandomMixKeepsSubmissionOrderAroundBarriers) {
    constexpr int count = 400;
    std::mutex mu;
    int finished = 0;
    int in_flight = 0;
    std::vector<bool> done(count, false);
    std::vector<std::string> violations;
    Semaphore all;
    {
        ConcurrentQueue q("mix");
        std::mt19937 rng(1234);
        int last_barrier = -1;
        for (int seq = 0; seq < count; ++seq) {
            const bool barrier = rng() % 5 == 0;
            const int must_follow = last_barrier;
            auto block = [&, seq, barrier, must_follow] {
                {
                    std::lock_guard lk(mu);
                    if (barrier && (finished != seq || in_flight != 0)) {
                        violations.push_back("barrier " + std::to_string(seq) + " started early");
                    }
                    if (must_follow >= 0 && !done[must_follow]) {
                        violations.push_back(std::to_string(seq) + " started before barrier " +
                                             std::to_string(must_follow));
                    }
                    ++in_flight;
                }
                std::this_thread::yield();
                std::lock_guard lk(mu);
                --in_flight;
                ++finished;
                done[seq] = true;
                if (finished == count) all.signal();
            };
            if (barrier) {
                q.async_barrier(block);
                last_barrier = seq;
            } else {
                q.async(block);
            }
        }
        ASSERT_TRUE(all.wait_for(kWaitLimit));
    }
    EXPECT_TRUE(violations.empty()) << violations.front();
}

TEST(ConcurrentQueue, IdleThreadsRetireAndTheQueueStillWorks) {
    ConcurrentQueue q("retiring", 20ms);
    std::string name;
    bool on_queue = false;
    Semaphore ran;
    q.async([&] {
        char buf[32] = {};
        pthread_getname_np(pthread_self(), buf, sizeof buf);
        name = buf;
        on_queue = q.is_current();
        ran.signal();
    });
    ASSERT_TRUE(ran.wait_for(kWaitLimit));
    EXPECT_EQ(name, "retiring");
    EXPECT_TRUE(on_queue);
    EXPECT_FALSE(q.is_current());

    EXPECT_TRUE(testing::eventually([&] { return q.thread_count() == 0; }));

    q.async([&] { ran.signal(); });
    EXPECT_TRUE(ran.wait_for(kWaitLimit));
}

TEST(ConcurrentQueue, DestructionRunsEveryQueuedBlock) {
    std::atomic<int> ran{0};
    {
        ConcurrentQueue q("drain");
        for (int i = 0; i < 100; ++i) {
            if (i % 10 == 0) {
                q.async_barrier([&] { ++ran; });
            } else {
                q.async([&] { ++ran; });
            }
        }
    }
    EXPECT_EQ(ran.load(), 100);
}

// Finished threads are reused rather than multiplied when blocks come one at a time.
TEST(ConcurrentQueue, ReusesAnIdleThread) {
    ConcurrentQueue q("reuse");
    for (int i = 0; i < 50; ++i) {
        Semaphore s;
        q.async([&] { s.signal(); });
        ASSERT_TRUE(s.wait_for(kWaitLimit));
        // The worker marks itself idle just after the block; wait for that before the next round.
        testing::eventually([&] { return q.idle_thread_count() == q.thread_count(); });
    }
    EXPECT_EQ(q.thread_count(), 1u);
}

}  // namespace
}  // namespace zelk::os
