#include "engine/testing/engine_test_support.h"

#include "core/paths.h"
#include "engine/epsdk_batch.h"
#include "engine/epsdk_library.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <future>

namespace zelk::engine_testing {
namespace {

namespace fs = std::filesystem;
using Library = EngineBed::Library;

TEST(EPSDKWrapperLoad, LoadsRegistersAndReleasesOnDestruction) {
    EngineBed bed;
    EXPECT_EQ(bed.driver().state(), EPSDKState::Idle);
    EXPECT_EQ(bed.driver().get_status().status, ModuleStatus::Disabled);
    bed.load();
    EXPECT_EQ(bed.driver().state(), EPSDKState::Registered);
    EXPECT_TRUE(bed.logs().contains("Endpoint SDK dylib path expected at " + epsdk_library_path().string() + ": "));
    EXPECT_TRUE(bed.logs().contains("BrightWall SDK appears to be installed - dylib found"));
    EXPECT_TRUE(bed.logs().contains("Successfully regiserted with Endpoint SDK instance"));
    EXPECT_EQ(bed.call_count("GetInstance"), 1);
    EXPECT_EQ(bed.call_count("Register"), 1);

    // The bed outlives its driver, so the engine's call counts can still be read once the
    // destructor has run.
    bed.release_driver();
    EXPECT_EQ(bed.call_count("Unregister"), 1);
    EXPECT_EQ(bed.call_count("ReleaseInstance"), 1);
}

// The row decides how far the load step gets. A missing file uses up every check and so waits 6
// times; a file that is present but unusable fails at the first look, with 0 waits.
TEST(EPSDKWrapperLoad, Failures) {
    struct Case {
        const char* name;
        Library library;
        std::vector<std::string> lines;
        std::string description;
        int waits;
    };
    const std::vector<Case> cases = {
        {"missing file", Library::None, {"BrightWall SDK not found"}, "BrightWall SDK not found", 6},
        {"not a library",
         Library::NotALibrary,
         {"Unable to open EPSDK dylib", "BrightWall SDK initialization appears to have failed"},
         "BrightWall SDK initialization appears to have failed",
         0},
        {"missing symbol",
         Library::MissingEntry,
         {"Unable to find EPSDK EPSDK_ReleaseInstance symbol", "BrightWall SDK initialization appears to have failed"},
         "BrightWall SDK initialization appears to have failed",
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<int> waits{0};
        // A new bed for each row keeps the log lines and the Failed state of one row out of the
        // next.
        EngineBed bed(fast_options(&waits), c.library);
        const auto error = bed.driver().load_and_register();
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->domain, "EPSDKError");
        EXPECT_EQ(error->code, 0);
        EXPECT_EQ(error->localized_description, c.description);
        EXPECT_FALSE(error->failure_reason.has_value());
        EXPECT_EQ(bed.driver().state(), EPSDKState::Failed);
        EXPECT_FALSE(bed.driver().is_registered());
        EXPECT_EQ(waits.load(), c.waits);
        for (const auto& line : c.lines) EXPECT_TRUE(bed.logs().contains(line)) << line;
        EXPECT_FALSE(bed.logs().contains("Successfully regiserted with Endpoint SDK instance"));
        // The text of the batch does not matter: a driver that failed to load is not registered
        // and refuses it, so the 5 seconds are not used up.
        EXPECT_FALSE(bed.driver().run_with_batch("{}", std::chrono::seconds(5)).has_value());
    }
}

// The sleep hook stands in for time passing. Checks 1 to 3 find nothing, the third wait puts the
// file in place and check 4 finds it, so the count stays at 3.
TEST(EPSDKWrapperLoad, LibraryAppearingDuringTheChecksIsLoaded) {
    std::atomic<int> waits{0};
    auto options = fast_options();
    options.sleep = [&waits](std::chrono::milliseconds wait) {
        EXPECT_EQ(wait, std::chrono::milliseconds(5000));
        if (++waits == 3) {
            fs::copy_file(ZELK_EPSDK_STANDIN_PATH, epsdk_library_path());
            // The mode is set explicitly because a library writable by group or others would be
            // refused, whatever mode the copied file brought along.
            fs::permissions(epsdk_library_path(), fs::perms(0755));
        }
    };
    EngineBed bed(options, Library::None);
    EXPECT_FALSE(bed.driver().load_and_register().has_value());
    EXPECT_EQ(waits.load(), 3);
    EXPECT_EQ(bed.driver().state(), EPSDKState::Registered);
}

// Each row starts from a bed that would load and spoils one thing on the path: a folder further
// up, the engine root, the file itself or the folder holding it.
TEST(EPSDKWrapperLoad, RefusesALibraryOthersCouldReplace) {
    struct Case {
        const char* name;
        std::function<void(EngineBed&)> spoil;
    };
    const std::vector<Case> cases = {
        {"group-writable folder",
         [](EngineBed& b) { fs::permissions(b.library_dir().parent_path(), fs::perms(0775)); }},
        {"world-writable engine root", [](EngineBed&) { fs::permissions(get_engine_root(), fs::perms(0757)); }},
        {"group-writable file", [](EngineBed&) { fs::permissions(epsdk_library_path(), fs::perms(0775)); }},
        {"sticky but not root's folder",
         [](EngineBed& b) {
             // Root would own the folder it made, and this row needs a folder of another owner.
             // Without root the folder already belongs to an ordinary user.
             if (::geteuid() == 0) {
                 ASSERT_EQ(::chown(b.library_dir().c_str(), 65534, 65534), 0);
             }
             fs::permissions(b.library_dir(), fs::perms(01777));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EngineBed bed;
        c.spoil(bed);
        const auto error = bed.driver().load_and_register();
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->localized_description, "BrightWall SDK initialization appears to have failed");
        EXPECT_EQ(bed.driver().state(), EPSDKState::Failed);
        EXPECT_TRUE(bed.logs().contains("Unable to open EPSDK dylib"));
        // Either reason will do, since a row can break both rules: the sticky folder is open to
        // everyone and also not root's.
        EXPECT_TRUE(bed.logs().contains_substring("writable by group or others") ||
                    bed.logs().contains_substring("not owned by root"));
    }
}

TEST(EPSDKWrapperLoad, OwnerOtherThanRootOrTheTrustedOneIsRefused) {
    // Only root may give a file away. The file's mode is left alone here, so the owner is the sole
    // ground for the refusal.
    if (::geteuid() != 0) GTEST_SKIP() << "needs to hand the file to another owner";
    EngineBed bed;
    ASSERT_EQ(::chown(epsdk_library_path().c_str(), 65534, 65534), 0);
    ASSERT_TRUE(bed.driver().load_and_register().has_value());
    EXPECT_TRUE(bed.logs().contains_substring("not owned by root"));
}

// How far the load step got decides what the destructor has to undo: nothing when no instance was
// obtained, only the release when registration failed.
TEST(EPSDKWrapperLoad, EngineFailuresCarryTheEngineCode) {
    {
        EngineBed bed;
        bed.preload();
        // The load step makes this call itself, so the failure must be in place before it starts.
        bed.fail_method("GetInstance", 1);
        const auto error = bed.driver().load_and_register();
        ASSERT_TRUE(error.has_value());
        // The code is the one the engine answered, unlike failures found before the engine is
        // called, which carry 0.
        EXPECT_EQ(error->code, EPSDK_E_FAILED);
        EXPECT_EQ(error->localized_description, "EPSDK wrapper encountered an error: EPSDK internal error.");
        EXPECT_EQ(error->failure_reason, "EPSDK internal error.");
        EXPECT_EQ(error->recovery_suggestion, "Did you run as root? If error persists, try restarting your Mac.");
        EXPECT_TRUE(bed.logs().contains("EPSDK_GetInstance failed with error:1"));
        EXPECT_EQ(bed.driver().state(), EPSDKState::Failed);
        bed.release_driver();
        EXPECT_EQ(bed.call_count("Unregister"), 0);
        EXPECT_EQ(bed.call_count("ReleaseInstance"), 0);
    }
    {
        EngineBed bed;
        bed.preload();
        bed.fail_method("Register", 1);
        const auto error = bed.driver().load_and_register();
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->code, EPSDK_E_FAILED);
        EXPECT_TRUE(bed.logs().contains("EPSDK instance Register failed with error: 1"));
        EXPECT_EQ(bed.driver().state(), EPSDKState::Failed);
        EXPECT_FALSE(bed.driver().is_registered());
        bed.release_driver();
        EXPECT_EQ(bed.call_count("Unregister"), 0);
        // The instance was obtained before Register failed, so it still has to be released, though
        // there is no registration to take back.
        EXPECT_EQ(bed.call_count("ReleaseInstance"), 1);
    }
}

// The answer tells whether an error was written. Without a target, or with code 0, nothing is
// written and the answer is false.
TEST(EPSDKWrapperLoad, FillError) {
    std::optional<EPSDKError> e;
    EXPECT_FALSE(fill_error(nullptr, 3));
    EXPECT_FALSE(fill_error(&e, 0));
    EXPECT_FALSE(e.has_value());
    EXPECT_TRUE(fill_error(&e, 3));
    EXPECT_EQ(e->code, 3);
    EXPECT_EQ(e->domain, "EPSDKError");
}

TEST(EPSDKWrapperRun, RefusedBeforeRegistration) {
    EngineBed bed;
    const auto batch = build_batch_text("FileScan.OnAccess", "SetEnabled", {{"status", true}});
    EXPECT_FALSE(bed.driver().run_with_batch(batch, std::chrono::seconds(10), true).has_value());
    EXPECT_TRUE(bed.logs().contains("runWithBatch failed since EPSDK isn't registered"));
    // The refusal comes before any work: no callback stays behind and the command queue has not
    // even started a thread.
    EXPECT_EQ(bed.driver().pending_callbacks(), 0u);
    EXPECT_EQ(bed.driver().queue().thread_count(), 0u);
    EXPECT_EQ(bed.driver().async_run_with_batch(batch, "X"), -1);
    EXPECT_TRUE(bed.logs().contains("asyncRunWithBatch failed since EPSDK isn't registered"));
}

TEST(EPSDKWrapperRun, ReplyDecodedAndExactBatchBytesReachTheEngine) {
    EngineBed bed;
    bed.load();
    // Written out by hand, not built, so that the comparison below shows the text is passed on
    // byte for byte.
    const std::string batch = "{\"data\":{\"FileScan.Quarantine\":[{\"@name\":\"Enum\",\"input\":{\"requestedCount\":0,"
                              "\"startIndex\":0}}]},\"type\":\"epsdk\"}";
    const auto reply = bed.driver().run_with_batch(batch, std::chrono::seconds(10));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(bed.last_batch(), batch);
    EXPECT_TRUE(reply->succeeded());
    EXPECT_EQ(reply->bwNamespace(), "FileScan.Quarantine");
    EXPECT_EQ(reply->methodName(), "Enum");
    ASSERT_TRUE(reply->quarantinedItems().has_value());
    // An empty quarantine is a list without entries, which differs from a reply that has no list.
    EXPECT_TRUE(reply->quarantinedItems()->empty());
    EXPECT_EQ(bed.driver().pending_callbacks(), 0u);
}

TEST(EPSDKWrapperRun, LateReplyIsLoggedAfterTheTimeOut) {
    EngineBed bed;
    bed.load();
    // The caller gives up after 20 ms and its callback is removed; the reply at about 300 ms then
    // finds no entry for its id.
    bed.delay_reply(300);
    const auto batch = build_batch_text("FileScan.OnAccess", "SetEnabled", {{"status", false}});
    // The last argument ignores the on-access status. It is still Disabled here, so without it the
    // batch would be a barrier.
    EXPECT_FALSE(bed.driver().run_with_batch(batch, std::chrono::milliseconds(20), true).has_value());
    EXPECT_TRUE(bed.logs().contains("asyncRunWithBatch timed out sending batch:\n" + batch));
    EXPECT_EQ(bed.driver().pending_callbacks(), 0u);
    ASSERT_TRUE(bed.wait_log_substring("Failed to locate callback with id:"));
    EXPECT_LT(bed.log_index("asyncRunWithBatch timed out"), bed.log_index("Failed to locate callback with id:"));
    // The id is the batch context: an upper-case UUID.
    const auto line = bed.logs().messages()[static_cast<std::size_t>(bed.log_index("Failed to locate callback"))];
    // 36 is the length of a UUID in text form: 32 hex digits and 4 hyphens.
    EXPECT_EQ(line.size(), std::string("Failed to locate callback with id:").size() + 36) << line;
}

TEST(EPSDKWrapperRun, NullResultRefusedRunAndUnsolicitedReply) {
    EngineBed bed;
    bed.load();
    const auto batch = build_batch_text("FileScan.OnAccess", "SetEnabled", {{"status", false}});

    // A null result is still a reply: the wait ends at once with nothing to decode, so neither a
    // time-out nor a refused run is logged.
    bed.override_reply(nullptr);
    EXPECT_FALSE(bed.driver().run_with_batch(batch, std::chrono::seconds(10), true).has_value());
    EXPECT_FALSE(bed.logs().contains_substring("timed out"));
    EXPECT_FALSE(bed.logs().contains_substring("Failed to asyncRunWithBatch"));

    bed.refuse_run(true);
    // A refused run brings no reply, so the driver must end the wait itself and drop the callback;
    // otherwise this would last until the limit.
    EXPECT_FALSE(bed.driver().run_with_batch(batch, kWaitLimit, true).has_value());
    EXPECT_TRUE(bed.logs().contains("Failed to asyncRunWithBatch failed with error:9"));
    EXPECT_FALSE(bed.logs().contains_substring("timed out"));
    EXPECT_EQ(bed.driver().pending_callbacks(), 0u);
    bed.refuse_run(false);

    ASSERT_EQ(bed.inject_unsolicited_reply("{}"), 1);
    EXPECT_TRUE(bed.wait_log(
        "empty onRan batchCtx - not one of our calls - presumably generated by internal BW process"));
    // None of the three cases above may leave the driver unable to run the next batch.
    EXPECT_TRUE(bed.driver().run_with_batch(batch, std::chrono::seconds(10), true).has_value());
}

// While on-access is not running, a batch is a barrier: it waits for the enabling attempt that is on the
// command queue, completion included, before it reaches the engine.
TEST(EPSDKWrapperRun, BarrierWaitsForTheRunningEnablingAttempt) {
    EnableResult enabled;
    std::atomic<long> set_enabled_at_completion{-1};
    EngineBed bed;
    bed.load();
    bed.delay_reply(500);
    bed.driver().enable_on_access([&, done = enabled.callback()](bool ok) {
        // Counted inside the completion: 1 means the disabling batch had not reached the engine
        // while the attempt was finishing.
        set_enabled_at_completion = bed.call_count("SetEnabled");
        done(ok);
    });
    // The status is not Running yet, so this goes in as a barrier behind the attempt, which holds
    // the queue for about 500 ms.
    EXPECT_TRUE(bed.driver().disable_on_access());
    ASSERT_EQ(enabled.wait(), true);
    EXPECT_EQ(set_enabled_at_completion.load(), 1);
    EXPECT_EQ(bed.call_count("SetEnabled"), 2);
    // The order settles the final value: the attempt sets Running first, then the disabling
    // command overwrites it with Disabled.
    EXPECT_EQ(bed.driver().get_status().status, ModuleStatus::Disabled);
    EXPECT_EQ(bed.engine_state()["onAccessEnabled"], false);
}

TEST(EPSDKWrapperRun, BarrierLongerThanTheTimeOutStillReachesTheEngine) {
    EnableResult enabled;
    EngineBed bed;
    bed.load();
    // The attempt holds the queue for about 1000 ms and the caller waits 50 ms. Giving up does not
    // withdraw the queued barrier, so it runs later and its reply finds no callback.
    bed.delay_reply(1000);
    bed.driver().enable_on_access(enabled.callback());
    const auto batch = build_batch_text("FileScan.OnAccess", "SetEnabled", {{"status", false}});
    EXPECT_FALSE(bed.driver().run_with_batch(batch, std::chrono::milliseconds(50)).has_value());
    EXPECT_TRUE(bed.logs().contains("asyncRunWithBatch timed out sending batch:\n" + batch));
    EXPECT_EQ(bed.call_count("SetEnabled"), 1);  // still held back
    ASSERT_EQ(enabled.wait(), true);
    ASSERT_TRUE(bed.wait_log_substring("Failed to locate callback with id:"));
    EXPECT_EQ(bed.call_count("SetEnabled"), 2);
    EXPECT_EQ(bed.last_batch(), batch);
}

// The enabling block may hold the last reference; the driver then ends on a thread of its own command
// queue, which must not try to join itself.
TEST(EPSDKWrapperRun, LastHolderOnTheCommandQueue) {
    EngineBed bed;
    // A driver of its own whose handler tells when the driver's members are gone, which happens after the
    // destructor unregistered and released the instance.
    struct Sentinel {
        std::promise<void> gone;
        ~Sentinel() { gone.set_value(); }
    };
    // The handler's copy must be the only one left after the reset below, so that the promise is
    // fulfilled exactly when the driver's members go.
    auto sentinel = std::make_shared<Sentinel>();
    auto gone = sentinel->gone.get_future();
    os::MainQueue main_queue;
    auto driver = EPSDKWrapper::create("", "", "", [sentinel](const std::string&, const std::string&) {}, main_queue,
                                       fast_options());
    sentinel.reset();
    // The bed's own driver is never loaded here, so the engine calls counted at the end all come
    // from this one.
    ASSERT_FALSE(driver->load_and_register().has_value());
    driver->enable_on_access([](bool) {});
    // From here the enabling block's own reference keeps the driver alive.
    driver.reset();
    // The last holder hands the driver to the main queue, which ends it.
    ASSERT_TRUE(zelk::testing::eventually([&] {
        if (gone.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready) return true;
        // Nothing else runs this main queue, so the test has to run it itself or the driver would
        // never end.
        main_queue.run_one(std::chrono::milliseconds(5));
        return false;
    }));
    EXPECT_EQ(bed.call_count("SetEnabled"), 1);
    EXPECT_EQ(bed.call_count("Unregister"), 1);
    EXPECT_EQ(bed.call_count("ReleaseInstance"), 1);
}

TEST(EPSDKWrapperRun, ProductEventsReachTheHandler) {
    EngineBed bed;
    bed.load();
    // The letter outside ASCII takes two bytes in UTF-8 and must arrive unchanged.
    ASSERT_EQ(bed.inject_event("Product.Test", "{\"a\":\"\u00e9\"}"), 1);
    const auto ev = bed.wait_event("Product.Test");
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->json, "{\"a\":\"\u00e9\"}");
}

}  // namespace
}  // namespace zelk::engine_testing
