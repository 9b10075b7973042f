/*
 * Exercises the rule that the first resume wins and later ones do nothing, first on
 * SafeContinuation directly and then through the cancellable wait built on it. The direct tests
 * keep the checked continuation and read the outcome from it, which works because the copy given
 * to SafeContinuation shares its state. The cancellation tests pass the safe continuation out of
 * the operation through a promise or a shared pointer, so that the test thread can resume or
 * cancel while another thread waits.
 */
#include "clientshared/safe_continuation.h"

#include "clientshared/testing/facade_log_capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <future>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace zelk::cs {
namespace {

// A type of its own, so that catching it proves the error kept its dynamic type while carried as
// std::exception_ptr.
struct SpecificError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

TEST(SafeContinuation, ConcurrentResumesDeliverExactlyOneValue) {
    constexpr int kProducers = 8;
    for (int round = 0; round < 50; ++round) {
        os::CheckedContinuation<int> checked("race");
        auto safe = std::make_shared<SafeContinuation<int>>(checked);
        // Releases all eight producers together, so that their exchanges on the wrapper pointer
        // are likely to overlap.
        std::barrier start(kProducers);
        std::atomic<int> misuse{0};
        std::vector<std::thread> producers;
        for (int i = 0; i < kProducers; ++i) {
            // i is copied because the loop changes it while the thread runs; the other captures
            // are references, which the joins below keep valid.
            producers.emplace_back([&, i] {
                start.arrive_and_wait();
                try {
                    if (i % 2 == 0) {
                        safe->resumeReturning(i);
                    } else {
                        safe->resumeWith(std::expected<int, std::exception_ptr>(i));
                    }
                } catch (const std::logic_error&) {
                    // Counted here because an exception that leaves a thread function ends the
                    // whole process.
                    misuse.fetch_add(1);
                }
            });
        }
        // Returns at the first resume, when other producers may still be running, so misuse is
        // read only after the joins.
        const int got = checked.get();
        for (auto& t : producers) {
            t.join();
        }
        EXPECT_GE(got, 0);
        EXPECT_LT(got, kProducers);
        EXPECT_EQ(misuse.load(), 0) << "a second resume reached the checked continuation";
        EXPECT_FALSE(safe->armed());
    }
}

TEST(SafeContinuation, ResumeAgainstCancellationTakesEffectOnce) {
    for (int round = 0; round < 50; ++round) {
        std::stop_source stop;
        std::promise<std::shared_ptr<SafeContinuation<int>>> handed;
        auto result = std::async(std::launch::async, [&] {
            return withCancellableCheckedSafeThrowingContinuation<int>(
                stop.get_token(), [&](std::shared_ptr<SafeContinuation<int>> c) { handed.set_value(c); });
        });
        // The slot is filled before the operation runs, so once c arrives here a stop request is
        // certain to find the continuation.
        auto c = handed.get_future().get();
        std::barrier start(2);
        std::thread producer([&] {
            start.arrive_and_wait();
            c->resumeReturning(7);
        });
        start.arrive_and_wait();
        stop.request_stop();
        producer.join();
        // Either side may win the race, so both the value 7 and the cancellation error are
        // accepted.
        try {
            EXPECT_EQ(result.get(), 7);
        } catch (const StringError& e) {
            EXPECT_STREQ(e.what(), "Cancellable task cancelled");
        }
    }
}

TEST(SafeContinuation, FailureOutcomeIsThrownAsGeneralError) {
    os::CheckedContinuation<int> checked("failure");
    SafeContinuation<int> safe(checked);
    // The specific error goes through make_exception_ptr into the general outcome, and get() then
    // throws it as SpecificError again.
    safe.resumeWith(std::expected<int, SpecificError>(std::unexpected(SpecificError("specific"))));
    try {
        checked.get();
        FAIL() << "no error";
    } catch (const SpecificError& e) {
        EXPECT_STREQ(e.what(), "specific");
    }
}

TEST(SafeContinuation, TypedErrorAndLaterResumesIgnored) {
    os::CheckedContinuation<int, SpecificError> checked("typed");
    SafeContinuation<int, SpecificError> safe(checked);
    safe.resumeThrowing(SpecificError("first"));
    safe.resumeReturning(3);
    safe.resumeThrowing(SpecificError("second"));
    // wait() hands back the outcome as an expected, so the typed error can be inspected without a
    // throw.
    auto outcome = checked.wait();
    ASSERT_FALSE(outcome.has_value());
    EXPECT_STREQ(outcome.error().what(), "first");
}

TEST(SafeContinuation, VoidResumeEndsWaitNormally) {
    os::CheckedContinuation<void> checked("void");
    SafeContinuation<void> safe(checked);
    safe.resume();
    safe.resume();
    EXPECT_NO_THROW(checked.get());
}

TEST(SafeContinuation, ReleasingAnArmedContinuationIsLogged) {
    // Must exist before the inner scope ends, because the destructor of safe writes the log entry
    // there.
    testing::FacadeLogCapture capture;
    os::CheckedContinuation<int> checked("leaked");
    { SafeContinuation<int> safe(checked); }
    EXPECT_FALSE(checked.resumed());
    EXPECT_TRUE(capture.contains("SafeContinuation released without resume: leaked is never resumed"));
}

TEST(CancellableContinuation, ResumeBeforeOperationReturnsCompletesAndLaterCancelIsIgnored) {
    std::stop_source stop;
    const int v = withCancellableCheckedSafeThrowingContinuation<int>(
        stop.get_token(), [&](std::shared_ptr<SafeContinuation<int>> c) {
            c->resumeReturning(42);
            // The stop callback runs inside this call on the same thread and locks the slot's
            // mutex, so the wait function must have released that mutex before it calls the
            // operation.
            stop.request_stop();  // after the resume: no effect
        });
    EXPECT_EQ(v, 42);
}

TEST(CancellableContinuation, CancelWhilePendingThrowsAndLaterResumeIsIgnored) {
    std::stop_source stop;
    std::shared_ptr<SafeContinuation<std::string>> kept;
    std::promise<void> started;
    auto result = std::async(std::launch::async, [&] {
        return withCancellableCheckedSafeThrowingContinuation<std::string>(
            stop.get_token(), [&](std::shared_ptr<SafeContinuation<std::string>> c) {
                // Written before set_value, so the test thread can read kept without a race once
                // the future is ready.
                kept = c;
                started.set_value();
            });
    });
    started.get_future().get();
    stop.request_stop();
    try {
        result.get();
        FAIL() << "no cancellation error";
    } catch (const StringError& e) {
        EXPECT_EQ(e.str(), "Cancellable task cancelled");
    }
    kept->resumeReturning("late");  // ignored, no misuse
    EXPECT_FALSE(kept->armed());
}

TEST(CancellableContinuation, AlreadyCancelledTaskWaitsForTheOperation) {
    std::stop_source stop;
    // With a stop already requested, the stop_callback constructor runs the callback at once; the
    // slot is still empty then, so nothing is resumed.
    stop.request_stop();
    std::shared_ptr<SafeContinuation<int>> kept;
    std::promise<void> started;
    auto result = std::async(std::launch::async, [&] {
        return withCancellableCheckedSafeThrowingContinuation<int>(stop.get_token(),
                                                                   [&](std::shared_ptr<SafeContinuation<int>> c) {
                                                                       kept = c;
                                                                       started.set_value();
                                                                   });
    });
    started.get_future().get();
    EXPECT_TRUE(kept->armed()) << "the early cancellation must not resume";
    // Needed to end the wait, since the early request was already spent and will not fire again.
    kept->resumeReturning(5);
    EXPECT_EQ(result.get(), 5);
}

TEST(CancellableContinuation, OperationErrorIsThrown) {
    std::stop_source stop;
    // The operation resumes on the calling thread before the wait begins; the error is stored and
    // thrown by get().
    EXPECT_THROW(withCancellableCheckedSafeThrowingContinuation<int>(
                     stop.get_token(),
                     [](std::shared_ptr<SafeContinuation<int>> c) { c->resumeThrowing(SpecificError("op failed")); }),
                 SpecificError);
}

}  // namespace
}  // namespace zelk::cs
