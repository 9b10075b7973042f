// Test controls, the unregister guarantee, restore safety, on-demand scans and broken libraries.
#include "engine/standin/testing/standin_fixture.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

namespace zelk::standin::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Input for a SetEnabled call that the tests below send when they need a batch the engine accepts.
// Which value it sets doesn't matter to them.
const json kDisable = {{"status", false}};

TEST(StandinControls, FailRefuseCountAndLastBatch) {
    Engine e;
    auto fail = e.sym<standin_fail_method_fn>("standin_fail_method");
    auto refuse = e.sym<standin_refuse_run_fn>("standin_refuse_run");
    auto count = e.sym<standin_call_count_fn>("standin_call_count");
    auto last = e.sym<standin_last_batch_fn>("standin_last_batch");
    auto reset = e.sym<standin_reset_fn>("standin_reset");

    // The count is used up one call at a time: with 2, the first two calls answer the error and
    // the third acts again.
    fail("SetEnabled", 2);
    EXPECT_EQ(e.call_error("FileScan.OnAccess", "SetEnabled", kDisable), EPSDK_E_FAILED);
    EXPECT_EQ(e.call_error("FileScan.OnAccess", "SetEnabled", kDisable), EPSDK_E_FAILED);
    EXPECT_EQ(e.call_error("FileScan.OnAccess", "SetEnabled", kDisable), EPSDK_OK);
    // A call answered with the injected error is counted like any other: 2 failed + 1 carried out
    // = 3.
    EXPECT_EQ(count("SetEnabled"), 3);
    // The test calls neither entry point itself. Both counts come from the fixture, which gets and
    // registers its instance when constructed with its defaults.
    EXPECT_EQ(count("Register"), 1);
    EXPECT_EQ(count("GetInstance"), 1);

    // Written out by hand instead of built by batch_text, because the control must give back these
    // very bytes, whatever their key order or spacing.
    const std::string exact = "{\"data\":{\"FileScan.Quarantine\":[{\"@name\":\"Enum\",\"input\":{\"requestedCount\":0,\"startIndex\":0}}]},\"type\":\"epsdk\"}";
    ASSERT_EQ(e.run_raw(exact, "EXACT"), EPSDK_OK);
    // A null buffer of size 0 asks for the length alone; the extra byte makes room for the
    // terminating NUL that the copy writes.
    std::string buf(last(nullptr, 0) + 1, '\0');
    last(buf.data(), buf.size());
    EXPECT_EQ(std::string(buf.c_str()), exact);
    char small[5];
    // Five bytes hold four characters and the NUL. The return value is still the full length,
    // which is how a caller can tell that the text was cut.
    EXPECT_EQ(last(small, sizeof small), exact.size());
    EXPECT_STREQ(small, "{\"da");
    // The reply is awaited before the controls change, so that neither the refusal nor the failing
    // Enum below can touch this batch.
    ASSERT_TRUE(e.recorder().wait_reply("EXACT"));

    refuse(1);
    // A refusal comes from Run itself, so there is no reply to wait for.
    EXPECT_EQ(e.run_raw(exact, "R"), EPSDK_E_REFUSED);
    refuse(0);
    // A negative count does not run out. The same Enum succeeds at the end of the test because
    // reset cleared it.
    fail("Enum", -1);
    EXPECT_EQ(e.call_error("FileScan.Quarantine", "Enum", {{"startIndex", 0}, {"requestedCount", 0}}), EPSDK_E_FAILED);
    reset();
    EXPECT_EQ(count("SetEnabled"), 0);
    EXPECT_EQ(last(nullptr, 0), 0u);
    EXPECT_EQ(e.call_error("FileScan.Quarantine", "Enum", {{"startIndex", 0}, {"requestedCount", 0}}), EPSDK_OK);
}

TEST(StandinControls, DropDelayAndOverrideReplies) {
    Engine e;
    const std::string batch = batch_text("FileScan.OnAccess", "SetEnabled", kDisable);
    // One drop is armed: the first batch uses it up and the second is answered as usual.
    e.sym<standin_drop_reply_fn>("standin_drop_reply")(1);
    ASSERT_EQ(e.run_raw(batch, "DROPPED"), EPSDK_OK);
    ASSERT_EQ(e.run_raw(batch, "KEPT"), EPSDK_OK);
    ASSERT_TRUE(e.recorder().wait_reply("KEPT"));
    // Replies are answered in order, so the dropped one would have come first.
    EXPECT_EQ(e.recorder().reply_count(), 1u);
    // Both batches ran, so the dropped one lost its reply and not its effect.
    EXPECT_EQ(e.sym<standin_call_count_fn>("standin_call_count")("SetEnabled"), 2);

    e.sym<standin_delay_reply_fn>("standin_delay_reply")(60);
    // The clock starts before Run, so the measured time covers the whole delay. With a lower bound
    // alone, a slow machine cannot fail the test.
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(e.run_raw(batch, "DELAYED"), EPSDK_OK);
    ASSERT_TRUE(e.recorder().wait_reply("DELAYED"));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(60));
    // The delay holds for later replies until it is set back, so it is cleared before the override
    // checks.
    e.sym<standin_delay_reply_fn>("standin_delay_reply")(0);

    auto override_reply = e.sym<standin_override_reply_fn>("standin_override_reply");
    override_reply("{\"response\":{}}");
    ASSERT_EQ(e.run_raw(batch, "O1"), EPSDK_OK);
    auto r1 = e.recorder().wait_reply("O1");
    ASSERT_TRUE(r1);
    EXPECT_EQ(r1->json, std::optional<std::string>("{\"response\":{}}"));
    // NULL is an override of its own and does not mean "no override": the reply arrives without a
    // result text, which the recorder keeps as an empty optional.
    override_reply(nullptr);
    ASSERT_EQ(e.run_raw(batch, "O2"), EPSDK_OK);
    auto r2 = e.recorder().wait_reply("O2");
    ASSERT_TRUE(r2);
    EXPECT_FALSE(r2->json.has_value());
    ASSERT_EQ(e.run_raw(batch, "O3"), EPSDK_OK);  // one-shot: the next reply is real again
    auto r3 = e.recorder().wait_reply("O3");
    ASSERT_TRUE(r3 && r3->json);
    EXPECT_TRUE(json::parse(*r3->json).contains("response"));
}

TEST(StandinControls, InjectedEventsAndUnsolicitedReplies) {
    Engine e;
    // The return value is the number of registered instances that took the event, here the
    // fixture's one.
    EXPECT_EQ(e.sym<standin_inject_event_fn>("standin_inject_event")("Custom.Event", "{\"a\":1}"), 1);
    auto ev = e.recorder().wait_event("Custom.Event");
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->json, "{\"a\":1}");
    // Callbacks arrive on a thread other than the one that called the control, so whatever they
    // share with the test needs a lock or an atomic.
    EXPECT_NE(ev->thread, std::this_thread::get_id());
    EXPECT_EQ(e.sym<standin_inject_unsolicited_reply_fn>("standin_inject_unsolicited_reply")("{}"), 1);
    auto r = e.recorder().wait_unsolicited_reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->json, std::optional<std::string>("{}"));
}

TEST(StandinControls, FailingEntryPoints) {
    // With false the fixture leaves getting and registering the instance to the test, so that both
    // calls can be made to fail here.
    Engine e(json::object(), false);
    auto fail = e.sym<standin_fail_method_fn>("standin_fail_method");
    fail("GetInstance", 1);
    EXPECT_EQ(e.get_instance(), EPSDK_E_FAILED);
    EXPECT_EQ(e.instance(), nullptr);
    // The single failure was spent on the call above, so the same call now succeeds.
    ASSERT_EQ(e.get_instance(), EPSDK_OK);
    fail("Register", 1);
    EXPECT_EQ(e.instance()->Register(e.instance(), e.recorder().notifications(), &e.recorder()), EPSDK_E_FAILED);
    // A failed Register leaves nothing behind; otherwise this second attempt would answer
    // EPSDK_E_ALREADY_REGISTERED.
    EXPECT_EQ(e.instance()->Register(e.instance(), e.recorder().notifications(), &e.recorder()), EPSDK_OK);
}

// Unregister waits for a callback in progress, and nothing is delivered to a record once
// Unregister has returned.
TEST(StandinControls, NoCallbackAfterUnregisterReturned) {
    Engine e(json::object(), false);
    ASSERT_EQ(e.get_instance(), EPSDK_OK);
    EPSDK_Instance* inst = e.instance();

    // Context of the callbacks. The mutex guards the three plain flags; the two atomics are used
    // before the lock is taken. A callback that starts after Unregister returned finds
    // `unregistered` set and counts itself in `late`.
    struct Blocking {
        std::mutex mu;
        std::condition_variable cv;
        bool entered = false, release = false, finished = false;
        std::atomic<bool> unregistered{false};
        std::atomic<int> late{0};
    } b;
    EPSDK_Notifications notes{};
    // The callbacks are plain C function pointers, so the lambdas capture nothing and reach the
    // test's data through the context pointer.
    notes.OnProductEvent = [](void* c, const char*, const char*) {
        auto* x = static_cast<Blocking*>(c);
        if (x->unregistered) ++x->late;
        std::unique_lock lk(x->mu);
        x->entered = true;
        x->cv.notify_all();
        // Holds the engine's callback open until the test releases it. The wait is bounded, so
        // that a failed assertion elsewhere does not hang the run.
        x->cv.wait_for(lk, kWaitLimit, [&] { return x->release; });
        x->finished = true;
    };
    notes.OnRan = [](void* c, const char*, int, const char*) {
        auto* x = static_cast<Blocking*>(c);
        if (x->unregistered) ++x->late;
    };
    ASSERT_EQ(inst->Register(inst, &notes, &b), EPSDK_OK);
    ASSERT_EQ(e.sym<standin_inject_event_fn>("standin_inject_event")("Blocking.Event", "{}"), 1);
    {
        std::unique_lock lk(b.mu);
        // From here on a callback is known to be in progress, which is the situation Unregister
        // has to cope with.
        ASSERT_TRUE(b.cv.wait_for(lk, kWaitLimit, [&] { return b.entered; }));
    }
    // A delayed reply is still pending when Unregister is called.
    e.sym<standin_delay_reply_fn>("standin_delay_reply")(30);
    ASSERT_EQ(e.run_raw(batch_text("FileScan.OnAccess", "SetEnabled", kDisable), "PENDING"), EPSDK_OK);

    bool finished_when_returned = false;
    // Unregister blocks until the callback ends, and it is this test thread that lets it end, so
    // the call needs a thread of its own.
    std::thread unregistering([&] {
        inst->Unregister(inst, nullptr);
        b.unregistered = true;
        std::lock_guard lk(b.mu);
        // Read right after Unregister returned: true means that it waited for the callback to
        // finish.
        finished_when_returned = b.finished;
    });
    auto count = e.sym<standin_call_count_fn>("standin_call_count");
    // The callback is released after the Unregister call has been counted. Released earlier, it
    // could end before Unregister began, and the wait would go untested.
    zelk::testing::eventually([&] { return count("Unregister") != 0; });
    {
        std::lock_guard lk(b.mu);
        b.release = true;
    }
    b.cv.notify_all();
    unregistering.join();
    EXPECT_TRUE(finished_when_returned);
    EXPECT_EQ(e.sym<standin_inject_event_fn>("standin_inject_event")("After.Event", "{}"), 0);
    // The text is no valid batch either, so this answer shows that the registration is checked
    // before the batch.
    EXPECT_EQ(inst->Run(inst, "{}", "X"), EPSDK_E_NOT_REGISTERED);

    // Replies go out in order: once a later batch is answered to a new registration, the pending
    // one has been handled too, and it did not reach the old record.
    e.sym<standin_delay_reply_fn>("standin_delay_reply")(0);
    ASSERT_EQ(inst->Register(inst, e.recorder().notifications(), &e.recorder()), EPSDK_OK);
    ASSERT_EQ(e.run_raw(batch_text("FileScan.OnAccess", "SetEnabled", kDisable), "AFTER"), EPSDK_OK);
    ASSERT_TRUE(e.recorder().wait_reply("AFTER"));
    EXPECT_EQ(b.late.load(), 0);
}

// Input of a Restore call for one item. The item is kept in quarantine, so the test can try to
// restore the same id several times.
json restore_input(const std::string& id, bool overwrite) {
    return {{"itemIds", {id}},
            {"restoreContext",
             {{"excludeFromScanning", {1, 2, 3}},
              {"keepItemInQuarantine", true},
              {"overwriteTarget", overwrite},
              {"restoreTarget", 0}}}};
}

// Restore never follows a link on the way to the original path, and keeps an existing file
// unless overwriting was asked.
TEST(StandinQuarantine, RestoreRefusesLinksAndRespectsOverwrite) {
    Engine e;
    e.apply_profile(7, 7);
    fs::create_directories(e.watched() / "dir");
    const fs::path victim = e.watched() / "dir" / "v.bin";
    // An on-demand scan quarantines without on-access, and reports in one on-demand event.
    std::ofstream(victim) << eicar();
    std::ofstream(e.watched() / "clean.txt") << "clean";
    // One detection: clean.txt lies in the same folder and is scanned, but is not counted.
    EXPECT_EQ(e.sym<standin_run_on_demand_scan_fn>("standin_run_on_demand_scan")(e.watched().c_str()), 1);
    auto ev = e.recorder().wait_event("FileScan.OnDemand.Malware");
    ASSERT_TRUE(ev);
    const json od = json::parse(ev->json);
    EXPECT_TRUE(od["taskid"].is_string());
    EXPECT_EQ(od["polid"], "zelk");
    ASSERT_EQ(od["items"].size(), 1u);
    EXPECT_EQ(od["items"][0]["path"], victim.string());
    EXPECT_EQ(od["items"][0]["takenaction"], json::array({7}));
    const std::string id = od["items"][0]["quarid"];
    ASSERT_FALSE(fs::exists(victim));

    // The folder on the way becomes a link to somewhere else.
    const fs::path elsewhere = e.root() / "elsewhere";
    fs::create_directories(elsewhere);
    // Renaming keeps the real folder, so that it can be put back for the second half of the test.
    fs::rename(e.watched() / "dir", e.root() / "moved");
    fs::create_directory_symlink(elsewhere, e.watched() / "dir");
    // Overwriting is allowed here, so the refusal cannot come from an existing file; it is the
    // link on the way that stops the restore.
    EXPECT_NE(e.call_error("FileScan.Quarantine", "Restore", restore_input(id, true)), EPSDK_OK);
    EXPECT_TRUE(fs::is_empty(elsewhere));

    // Back to a real folder holding a file of the same name.
    fs::remove(e.watched() / "dir");
    fs::rename(e.root() / "moved", e.watched() / "dir");
    std::ofstream(victim) << "newer";
    // The path is a real one again, and now it is the newer file that blocks, because overwriting
    // was not asked for.
    EXPECT_EQ(e.call_error("FileScan.Quarantine", "Restore", restore_input(id, false)), EPSDK_E_EXISTS);
    // A link in the file's place is replaced, not followed.
    fs::remove(victim);
    const fs::path outside = e.root() / "outside.txt";
    std::ofstream(outside) << "outside";
    fs::create_symlink(outside, victim);
    EXPECT_EQ(e.call_error("FileScan.Quarantine", "Restore", restore_input(id, true)), EPSDK_OK);
    EXPECT_FALSE(fs::is_symlink(victim));
    std::ifstream in(outside);
    std::string content((std::istreambuf_iterator<char>(in)), {});
    // Had the restore written through the link, this file would now hold the quarantined bytes.
    EXPECT_EQ(content, "outside");
    // keepItemInQuarantine true leaves the entry.
    auto reply = e.call("FileScan.Quarantine", "Enum", {{"startIndex", 0}, {"requestedCount", 0}});
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["response"]["data"]["FileScan.Quarantine"][0]["output"]["items"].size(), 1u);
}

TEST(StandinBrokenLibraries, MissingEntryPointAndNotALibrary) {
    void* h = dlopen(ZELK_EPSDK_MISSING_ENTRY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(h, nullptr) << dlerror();
    // This library loads and has the first entry point but lacks the second, so a successful
    // dlopen alone does not prove a library usable.
    EXPECT_NE(dlsym(h, EPSDK_GET_INSTANCE_SYMBOL), nullptr);
    EXPECT_EQ(dlsym(h, EPSDK_RELEASE_INSTANCE_SYMBOL), nullptr);
    dlclose(h);
    EXPECT_EQ(dlopen(ZELK_EPSDK_NOT_A_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL), nullptr);
}

}  // namespace
}  // namespace zelk::standin::testing
