// Serial queue, main queue, semaphore, group and thread names.
#include "os/dispatch_common.h"
#include "os/group.h"
#include "os/main_queue.h"
#include "os/semaphore.h"
#include "os/serial_queue.h"
#include "os/concurrent_queue.h"

#include "os/testing/eventually.h"
#include "os/testing/log_capture.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace zelk::os {
namespace {

using namespace std::chrono_literals;
using testing::kWaitLimit;

// The platform layer logs through the "main" logger.
constexpr const char* kMainLogger = "main";

// Asks the system for the name instead of trusting what was passed in. The buffer must hold at
// least 16 bytes, 15 for the name and one for the terminator, or the call fails.
std::string current_thread_name() {
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    return buf;
}

TEST(ThreadName, CutsToFifteenBytesOnACharacterBoundary) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"short", "short"},
        {"exactly15bytes!", "exactly15bytes!"},
        {"com.zelknetworks.ep-commands", "com.zelknetwork"},
        // "é" is two bytes at offsets 14-15: cutting at 15 would split it.
        {"abcdefghijklmn\xc3\xa9xyz", "abcdefghijklmn"},
    };
    // In the last case byte 15 is 0xa9, a continuation byte, so the cut steps back to 14, where
    // 0xc3 starts the character, and the 14 letters before it remain.
    for (const auto& c : cases) {
        EXPECT_EQ(thread_name_for(c.in), c.out) << c.in;
    }
    std::string seen;
    // A thread of its own takes the new name, so the test runner's thread keeps its own. The join
    // makes it correct to read seen afterwards.
    std::thread t([&] {
        set_current_thread_name("a-rather-long-thread-name");
        seen = current_thread_name();
    });
    t.join();
    EXPECT_EQ(seen, "a-rather-long-t");
}

TEST(SerialQueue, RunsBlocksInOrderOneAtATimeOnANamedThread) {
    std::vector<int> order;
    std::atomic<int> in_flight{0};
    std::atomic<bool> overlapped{false};
    std::string name;
    {
        // The worker writes order and name without a lock. They are read only after this scope,
        // when the queue's destructor has finished with the blocks.
        SerialQueue q("com.zelknetworks.ep-install");
        for (int i = 0; i < 500; ++i) {
            q.async([&, i] {
                // fetch_add answers the count before the addition, so anything but 0 means another
                // block was still between its two counter steps.
                if (in_flight.fetch_add(1) != 0) overlapped = true;
                order.push_back(i);
                if (i == 0) name = current_thread_name();
                in_flight.fetch_sub(1);
            });
        }
        // Destruction runs whatever is still queued.
    }
    ASSERT_EQ(order.size(), 500u);
    for (int i = 0; i < 500; ++i) EXPECT_EQ(order[i], i);
    EXPECT_FALSE(overlapped);
    EXPECT_EQ(name, "com.zelknetwork");
}

TEST(SerialQueue, SyncWaitsForTheBlockAndRefusesItsOwnThread) {
    SerialQueue q("serial");
    int value = 0;
    q.sync([&] { value = 42; });
    EXPECT_EQ(value, 42);

    bool threw = false;
    bool current = false;
    q.sync([&] {
        current = q.is_current();
        try {
            // Waiting for its own thread would never end, so the queue has to throw instead. The
            // exception is caught inside the block, which lets the outer sync finish normally and
            // the flags be checked.
            q.sync([] {});
        } catch (const std::logic_error&) {
            threw = true;
        }
    });
    EXPECT_TRUE(current);
    EXPECT_TRUE(threw);
    EXPECT_FALSE(q.is_current());
}

TEST(SerialQueue, AThrowingBlockIsLoggedAndTheQueueGoesOn) {
    testing::LogCapture capture({kMainLogger});
    SerialQueue q("thrower");
    q.async([] { throw std::runtime_error("boom"); });
    int after = 0;
    // This block is queued behind the throwing one, so it runs only if the worker survived. When
    // sync returns, the earlier failure has also been logged.
    q.sync([&] { after = 1; });
    EXPECT_EQ(after, 1);
    EXPECT_TRUE(capture.contains("Uncaught exception in block on queue thrower: boom"));
}

TEST(Semaphore, CountsSignalsAndTimesOut) {
    // Starting at 2, the semaphore lets two waits through at once and makes the third time out.
    Semaphore s(2);
    EXPECT_TRUE(s.wait_for(0ms));
    EXPECT_TRUE(s.wait_for(0ms));
    EXPECT_FALSE(s.wait_for(0ms));
    EXPECT_FALSE(s.wait_for(20ms));

    std::thread t([&] { s.signal(); });
    // Succeeds whether the signal comes before or after the wait begins, because a signal with no
    // waiter is kept in the count.
    EXPECT_TRUE(s.wait_for(kWaitLimit));
    t.join();
    EXPECT_FALSE(s.wait_for(0ms));  // the signal was taken once only
}

TEST(Group, WaitsForEveryEnterToBeLeft) {
    Group g;
    EXPECT_TRUE(g.wait_for(0ms));  // empty group
    g.enter();
    g.enter();
    EXPECT_FALSE(g.wait_for(20ms));
    // One of the two enters is still open after this, so the next wait must time out.
    g.leave();
    EXPECT_FALSE(g.wait_for(0ms));
    std::thread t([&] { g.leave(); });
    EXPECT_TRUE(g.wait_for(kWaitLimit));
    t.join();
    // The count is back at 0, so another leave has no enter to match.
    EXPECT_THROW(g.leave(), std::logic_error);
}

TEST(Group, AsyncLeavesAfterTheBlockEvenWhenItThrows) {
    testing::LogCapture capture({kMainLogger});
    // Atomic because a concurrent queue may run several of these blocks at the same time.
    std::atomic<int> ran{0};
    {
        ConcurrentQueue q("grouped");
        Group g;
        for (int i = 0; i < 20; ++i) {
            g.async(q, [&, i] {
                ++ran;
                // Throws for i = 0, 5, 10 and 15, hence the four log lines expected below. The
                // counter is raised first, so it still reaches 20.
                if (i % 5 == 0) throw std::runtime_error("failing block");
            });
        }
        ASSERT_TRUE(g.wait_for(kWaitLimit));
        EXPECT_EQ(ran.load(), 20);
    }  // the failures are logged after the group was left; the queue's end waits for that
    EXPECT_EQ(capture.count("Uncaught exception in block on queue grouped: failing block"), 4u);
}

TEST(Group, UnmatchedLeaveWhileABlockRunsDoesNotEndTheProcess) {
    SerialQueue q("unmatched");
    Group g;
    Semaphore started;
    Semaphore release;
    // The block counts as one entry in the group until it ends. It reports that it has started and
    // then holds, so the extra leave below surely falls while it is running.
    g.async(q, [&] {
        started.signal();
        release.wait_for(kWaitLimit);
    });
    ASSERT_TRUE(started.wait_for(kWaitLimit));
    g.leave();  // the caller's misuse empties the count while the block still runs
    release.signal();
    Semaphore done;
    // Runs on the same worker after the first block, so its signal shows that the worker got past
    // the end of that block.
    q.async([&] { done.signal(); });
    EXPECT_TRUE(done.wait_for(kWaitLimit));  // the block's own leave found nothing to release and did not throw
    EXPECT_TRUE(g.wait_for(0ms));
}

TEST(MainQueue, RunUntilIdleRunsNestedSubmissionsInOrder) {
    MainQueue mq;
    std::vector<int> order;
    mq.async([&] {
        order.push_back(1);
        mq.async([&] { order.push_back(3); });
    });
    mq.async([&] {
        order.push_back(2);
        EXPECT_TRUE(mq.is_current());
    });
    // The nested block joins the end of the queue, behind the one that pushes 2, and it is
    // included in the count of three.
    EXPECT_EQ(mq.run_until_idle(), 3u);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    EXPECT_FALSE(mq.is_current());
    EXPECT_FALSE(mq.run_one());
}

TEST(MainQueue, RunOneWaitsForABlockFromAnotherThread) {
    MainQueue mq;
    std::atomic<bool> ran{false};
    std::thread t([&] { mq.async([&] { ran = true; }); });
    EXPECT_TRUE(mq.run_one(std::chrono::duration_cast<std::chrono::milliseconds>(kWaitLimit)));
    EXPECT_TRUE(ran);
    t.join();
}

TEST(MainQueue, RunDrainsUntilStop) {
    MainQueue mq;
    std::vector<int> order;
    // Blocks submitted from a worker while run() is draining on "the main thread" (here: a helper thread).
    std::thread main_thread([&] { mq.run(); });
    SerialQueue worker("worker");
    for (int i = 0; i < 50; ++i) {
        // The worker hands over one block at a time, so the main queue receives 0 to 49 in that
        // order.
        worker.async([&, i] { mq.async([&, i] { order.push_back(i); }); });
    }
    // Queued behind the 50 hand-overs, so the block that stops the queue is the 51st. This sync
    // returns once that block has been submitted, not when it has run; the join below waits for
    // that.
    worker.sync([&] {
        mq.async([&] {
            order.push_back(-1);
            mq.stop();
            mq.async([&] { order.push_back(-2); });  // queued after stop: never run by run()
        });
    });
    main_thread.join();
    // The 50 numbers and the -1 make 51. A 52nd entry would mean that run() went on after the
    // stop.
    ASSERT_EQ(order.size(), 51u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
    EXPECT_EQ(order.back(), -1);
    EXPECT_TRUE(mq.stopped());
    mq.run();  // already stopped: returns at once
    EXPECT_EQ(order.size(), 51u);
}

}  // namespace
}  // namespace zelk::os
