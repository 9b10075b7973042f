#include "engine/testing/engine_test_support.h"

#include "core/utils.h"
#include "engine/epsdk_api.h"
#include "engine/epsdk_scan_profile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

namespace zelk::engine_testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

TEST(EPSDKCommands, EnablingSucceedsOnTheThirdAttempt) {
    // Declared before the bed and so destroyed after it: the callback given to the driver must not
    // outlive what it reports to.
    EnableResult enabled;
    EngineBed bed;
    bed.load();
    // The first two calls fail and the third succeeds; -1, as in the next test, fails every call.
    bed.fail_method("SetEnabled", 2);
    bed.driver().enable_on_access(enabled.callback());
    ASSERT_EQ(enabled.wait(), true);
    EXPECT_NE(enabled.thread(), std::this_thread::get_id());
    EXPECT_EQ(bed.call_count("SetEnabled"), 3);
    EXPECT_TRUE(bed.logs().contains("Attempting to enable onAccess. Try #3 out of 12"));
    EXPECT_EQ(bed.logs().count("Failed to enable OnAccess, trying again in 0.01 seconds"), 2u);
    EXPECT_TRUE(bed.logs().contains("Successfully enabled OnAccess"));
    EXPECT_EQ(bed.driver().get_status().status, ModuleStatus::Running);
    EXPECT_EQ(bed.engine_state()["onAccessEnabled"], true);
    EXPECT_EQ(bed.last_batch(),
              "{\"data\":{\"FileScan.OnAccess\":[{\"@name\":\"SetEnabled\",\"input\":{\"status\":true}}]},"
              "\"type\":\"epsdk\"}");
}

TEST(EPSDKCommands, EnablingGivesUpAfterTwelveAttempts) {
    EnableResult enabled;
    EngineBed bed;
    bed.load();
    bed.fail_method("SetEnabled", -1);
    bed.driver().enable_on_access(enabled.callback());
    ASSERT_EQ(enabled.wait(), false);
    EXPECT_EQ(bed.call_count("SetEnabled"), 12);
    // The twelfth failure logs this line too, although no thirteenth attempt follows.
    EXPECT_EQ(bed.logs().count("Failed to enable OnAccess, trying again in 0.01 seconds"), 12u);
    EXPECT_TRUE(bed.logs().contains("Failed to Enable OnAcess after several attempts"));
    EXPECT_FALSE(bed.logs().contains("Attempting to enable onAccess. Try #13 out of 12"));
    EXPECT_EQ(bed.driver().get_status().status, ModuleStatus::Disabled);
}

// A listing (a barrier while on-access is off) submitted while the enabling waits for its next attempt runs
// at once, and the next attempt does not time out behind it.
TEST(EPSDKCommands, EnablingRetryDoesNotBlockBarriers) {
    EnableResult enabled;
    auto options = fast_options();
    // The long wait leaves a window in which the listing can finish before the second attempt; the
    // tests above retry after 0.01 seconds.
    options.enable_retry_wait = std::chrono::milliseconds(400);
    options.command_timeout = std::chrono::seconds(5);
    EngineBed bed(options);
    bed.load();
    bed.fail_method("SetEnabled", 1);
    bed.driver().enable_on_access(enabled.callback());
    // The listing must start only once the first attempt has failed and the retry is pending, or
    // it would not meet the wait under test.
    ASSERT_TRUE(bed.wait_log("Failed to enable OnAccess, trying again in 0.4 seconds"));
    // The security task's thread, in the daemon.
    std::vector<QuarantinedFile> listed{QuarantinedFile{}};
    std::thread([&] { listed = bed.driver().list_quarantined_files(); }).join();
    EXPECT_TRUE(listed.empty());
    EXPECT_TRUE(bed.logs().contains("Fetched 0 quarantined files"));
    EXPECT_EQ(bed.call_count("SetEnabled"), 1);  // the listing went first
    ASSERT_EQ(enabled.wait(), true);
    EXPECT_TRUE(bed.logs().contains("Attempting to enable onAccess. Try #2 out of 12"));
    EXPECT_FALSE(bed.logs().contains_substring("timed out"));
}

// The completion runs on the command queue and may run further commands there, as the security task does.
TEST(EPSDKCommands, CommandsFromTheEnablingCompletion) {
    EnableResult enabled;
    EngineBed bed;
    bed.load();
    OnAccessCfg cfg;
    cfg.cst_cfg.actions_for_infected_local = {"move_to_quarantine"};
    // done is called last, so wait() returns only after both commands have finished; until then
    // the references to cfg and bed are valid because this test is still waiting. A failed
    // enabling skips the commands and reports false.
    bed.driver().enable_on_access([&, done = enabled.callback()](bool ok) {
        bool applied = ok && bed.driver().apply_configuration(cfg);
        if (applied) bed.driver().enable_brightwall_ui(true);
        done(applied);
    });
    ASSERT_EQ(enabled.wait(), true);
    const json state = bed.engine_state();
    EXPECT_EQ(state["currentProfile"], "zelk");
    EXPECT_EQ(state["console"], (json{{"showAlerts", true}, {"showNotifications", true}, {"showTrayIcon", true}}));
    EXPECT_TRUE(bed.logs().contains("Successfully configured UI enabled:true"));
    // A command that queued itself behind the completion and waited for its turn would end in a
    // timeout.
    EXPECT_FALSE(bed.logs().contains_substring("timed out"));
}

TEST(EPSDKCommands, ApplyConfigurationSendsProfileThenCurrentProfileThenExclusions) {
    EngineBed bed;
    bed.load();
    OnAccessCfg cfg;
    cfg.cst_cfg.actions_for_infected_local = {"quarantine", "deny"};
    cfg.cst_cfg.max_archive_depth_level = 300;
    cfg.exclusions_cfg.folders = std::vector<std::string>{"/a"};
    cfg.exclusions_cfg.files = std::vector<std::string>{"/b"};
    cfg.exclusions_cfg.local_extensions = std::vector<std::string>{"tmp"};
    cfg.exclusions_cfg.network_extensions = std::vector<std::string>{"doc"};
    ASSERT_TRUE(bed.driver().apply_configuration(cfg));
    EXPECT_EQ(bed.driver().get_status().status, ModuleStatus::Running);

    const json state = bed.engine_state();
    // The expectation is built with make_scan_profile itself, so it proves delivery of the
    // profile; the literal below pins part of its content.
    EXPECT_EQ(state["profiles"]["zelk"], json(make_scan_profile(cfg.cst_cfg)));
    EXPECT_EQ(state["profiles"]["zelk"]["disableActionsFor"],
              (json{{"infected", {"local"}}, {"suspicious", {"local"}}}));
    EXPECT_EQ(state["currentProfile"], "zelk");
    // Being the last batch, this shows that exclusions go out last. Files are written before
    // folders although the folders were set first, and of the two extension lists only the local
    // one is sent.
    EXPECT_EQ(bed.last_batch(),
              "{\"data\":{\"FileScan.OnAccess\":[{\"@name\":\"SetExclusions\",\"input\":{\"exclusions\":["
              "{\"type\":\"file\",\"value\":\"/b\"},{\"type\":\"folder\",\"value\":\"/a\"},"
              "{\"type\":\"extension\",\"value\":\"tmp\"}]}}]},\"type\":\"epsdk\"}");
    // Each batch text is logged at debug before it is sent.
    EXPECT_TRUE(bed.logs().contains(
        "{\"data\":{\"FileScan.OnAccess\":[{\"@name\":\"SetCurrentProfile\",\"input\":{\"currentProfileName\":"
        "\"zelk\"}}]},\"type\":\"epsdk\"}"));
    // last_batch() holds the latest batch alone, so the earlier ones are looked for in the log.
    EXPECT_TRUE(bed.logs().contains_substring("\"@name\":\"AddProfile\",\"input\":{\"profile\":"
                                              + dump_json(json(make_scan_profile(cfg.cst_cfg)))));
    for (const char* line : {"Successfully added profile", "Successfully set configuration profile",
                             "Successfully set allow (aka exclusion) list"}) {
        EXPECT_TRUE(bed.logs().contains(line)) << line;
    }
}

// A row makes one method fail once. A failure before the profile is current ends in Error, while
// failed exclusions leave Running, since the profile already applies. The row's command turns its
// outcome into a bool; the console row returns a fixed false and rests on the log line. Forced
// failures carry errorCode 1, but the restore row fails by itself with 6, EPSDK_E_NOT_FOUND.
TEST(EPSDKCommands, FailureTable) {
    struct Case {
        const char* name;
        const char* failing;
        std::function<bool(EPSDKWrapper&)> command;
        bool result;
        std::string line;
        ModuleStatus status_after;  // status starts at Disabled
    };
    const OnAccessCfg cfg;
    const std::vector<Case> cases = {
        {"AddProfile", "AddProfile", [&](EPSDKWrapper& d) { return d.apply_configuration(cfg).has_value(); }, false,
         "Add profile failed", ModuleStatus::Error},
        {"SetCurrentProfile", "SetCurrentProfile", [&](EPSDKWrapper& d) { return d.apply_configuration(cfg).has_value(); }, false,
         "Failed to set configuration profile", ModuleStatus::Error},
        {"exclusions after the profile", "SetExclusions", [&](EPSDKWrapper& d) { return d.apply_configuration(cfg).has_value(); },
         false, "Failed to set allow (aka exclusion) list", ModuleStatus::Running},
        {"disable", "SetEnabled", [](EPSDKWrapper& d) { return d.disable_on_access().has_value(); }, false,
         "Failed to disable OnAccess", ModuleStatus::Disabled},
        {"disable succeeds", "none", [](EPSDKWrapper& d) { return d.disable_on_access().has_value(); }, true,
         "Successfully disabled OnAccess", ModuleStatus::Disabled},
        {"console", "SetConsoleSettings", [](EPSDKWrapper& d) { d.enable_brightwall_ui(false); return false; }, false,
         "Failed to configure UI enabled:false", ModuleStatus::Disabled},
        {"listing", "Enum", [](EPSDKWrapper& d) { return !d.list_quarantined_files().empty(); }, false,
         "FileScan.Quarantine Enum failed with errorCode:1", ModuleStatus::Disabled},
        {"restore unknown id", "none", [](EPSDKWrapper& d) { return d.restore_from_quarantine("Q1", true, true).has_value(); },
         false, "FileScan.Quarantine restore item with id:Q1 failed with errorCode:6", ModuleStatus::Disabled},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh bed per row resets the status to Disabled.
        EngineBed bed;
        bed.load();
        // "none" matches no method, so those rows run undisturbed.
        bed.fail_method(c.failing, 1);
        EXPECT_EQ(c.command(bed.driver()), c.result);
        EXPECT_TRUE(bed.logs().contains(c.line)) << c.line;
        EXPECT_EQ(bed.driver().get_status().status, c.status_after);
    }
}

// A listing that fails is kept as the reason the quarantine cannot be used, until a listing succeeds.
TEST(EPSDKCommands, AFailedListingIsTheQuarantinesFailureUntilOneSucceeds) {
    EngineBed bed;
    bed.load();
    EXPECT_EQ(bed.driver().quarantine_failure(), std::nullopt);
    // Only the next Enum fails. list_newest_quarantined_files does not try again with the whole
    // list after an error: that second Enum would succeed and clear the failure expected below.
    bed.fail_method("Enum", 1);
    EXPECT_TRUE(bed.driver().list_newest_quarantined_files(10).empty());
    EXPECT_EQ(bed.driver().quarantine_failure(), "FileScan.Quarantine Enum failed with errorCode:1");
    EXPECT_EQ(bed.driver().quarantine_total(), std::nullopt) << "a failed listing tells no total";
    (void)bed.driver().list_newest_quarantined_files(10);
    EXPECT_EQ(bed.driver().quarantine_failure(), std::nullopt);
    // A total of 0 is a known count, unlike the missing total after the failure.
    EXPECT_EQ(bed.driver().quarantine_total(), std::size_t{0}) << "the engine's own count";
}

TEST(EPSDKCommands, RestoreBatchAndUnregisteredCommands) {
    {
        EngineBed bed;
        bed.load();
        // The item does not exist and the result is ignored; the text sent is what counts. One
        // flag goes out inverted: two true arguments give overwriteTarget true but
        // keepItemInQuarantine false, and two false ones the reverse.
        bed.driver().restore_from_quarantine("Q1", true, true);
        EXPECT_EQ(bed.last_batch(),
                  "{\"data\":{\"FileScan.Quarantine\":[{\"@name\":\"Restore\",\"input\":{\"itemIds\":[\"Q1\"],"
                  "\"restoreContext\":{\"excludeFromScanning\":[1,2,3],\"keepItemInQuarantine\":false,"
                  "\"overwriteTarget\":true,\"restoreTarget\":0}}}]},\"type\":\"epsdk\"}");
        bed.driver().restore_from_quarantine("Q2", false, false);
        EXPECT_NE(bed.last_batch().find("\"keepItemInQuarantine\":true,\"overwriteTarget\":false"), std::string::npos);
    }
    {
        // Without an engine there is no reply, hence "result is null" in the log in place of an
        // error code, and the commands come back false or empty.
        EngineBed bed;  // never loaded
        EXPECT_FALSE(bed.driver().restore_from_quarantine("Q1", true, true));
        EXPECT_TRUE(bed.logs().contains("FileScan.Quarantine restore item with id:Q1 result is null"));
        EXPECT_TRUE(bed.driver().list_quarantined_files().empty());
        EXPECT_TRUE(bed.logs().contains("FileScan.Quarantine Enum result is null"));
        EXPECT_FALSE(bed.driver().disable_on_access());
        EXPECT_FALSE(bed.driver().update_exclusion_list(Exclusions{}));
    }
}

TEST(EPSDKCommands, QuarantineListingFromReplies) {
    struct Case {
        const char* name;
        json output;
        std::vector<QuarantinedFile> expected;
    };
    auto item = [](const char* id, json time) {
        return json{{"itemId", id}, {"filePath", std::string("/f/") + id}, {"quarantinedTime", time}, {"threatName", "T"}};
    };
    // Times become whole seconds: 12.9 gives 12, and -5.5 is clamped to 0 instead of turning into
    // -5.
    const std::vector<Case> cases = {
        {"no items member", json::object(), {}},
        {"fraction dropped, negative is 0",
         {{"items", {item("A", 12.9), item("B", -5.5), item("C", 1700000000)}}},
         {{"A", "/f/A", 12, "T", std::nullopt}, {"B", "/f/B", 0, "T", std::nullopt},
          {"C", "/f/C", 1700000000, "T", std::nullopt}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EngineBed bed;
        bed.load();
        const json reply = {{"response", {{"data", {{"FileScan.Quarantine",
                                                      {{{"@name", "Enum"}, {"error", 0}, {"output", c.output}}}}}}}}};
        bed.override_reply(reply.dump().c_str());
        EXPECT_EQ(bed.driver().list_quarantined_files(), c.expected);
        EXPECT_TRUE(bed.logs().contains("Fetched " + std::to_string(c.expected.size()) + " quarantined files"));
    }
}

// Loads the engine and turns on-access scanning on with the given infected actions.
void scan_on_access(EngineBed& bed, std::vector<std::string> actions) {
    EnableResult enabled;
    bed.load();
    bed.driver().enable_on_access(enabled.callback());
    // A failed ASSERT leaves only this helper, not the test that called it; callers therefore wrap
    // the call in ASSERT_NO_FATAL_FAILURE.
    ASSERT_EQ(enabled.wait(), true);
    OnAccessCfg cfg;
    cfg.cst_cfg.actions_for_infected_local = std::move(actions);
    ASSERT_TRUE(bed.driver().apply_configuration(cfg));
}

TEST(EPSDKCommands, TestFileIsQuarantinedReportedAndRestored) {
    EngineBed bed;
    ASSERT_NO_FATAL_FAILURE(scan_on_access(bed, {"move_to_quarantine", "delete"}));

    const fs::path victim = bed.watched() / "eicar.com";
    // EICAR is the harmless standard text that malware scanners detect by agreement.
    ASSERT_TRUE(write_file(victim, eicar()));
    const auto event = bed.wait_event("FileScan.OnAccess.Malware");
    ASSERT_TRUE(event.has_value());
    const json detail = json::parse(event->json);
    EXPECT_EQ(detail["path"], victim.string());
    EXPECT_EQ(detail["threatname"], "EICAR-Test-File");
    // The event comes after the file was moved, so no wait is needed here.
    EXPECT_FALSE(fs::exists(victim));

    const auto files = bed.driver().list_quarantined_files();
    ASSERT_EQ(files.size(), 1u);
    // The event's quarid is the id that the listing reports and that a restore takes.
    EXPECT_EQ(files[0].id, detail["quarid"]);
    EXPECT_EQ(files[0].path, victim.string());
    EXPECT_EQ(files[0].threatname, "EICAR-Test-File");
    // A floor in September 2020, enough to show that a real clock time in seconds was stored.
    EXPECT_GT(files[0].timestamp, 1600000000u);
    EXPECT_FALSE(files[0].sha256.has_value());

    ASSERT_TRUE(bed.driver().restore_from_quarantine(files[0].id, true, true));
    EXPECT_TRUE(bed.logs().contains("FileScan.Quarantine restore item with id:" + files[0].id + " succeeded"));
    EXPECT_EQ(read_file(victim), eicar());
    // The item leaves the quarantine, as these flags send keepItemInQuarantine false.
    EXPECT_TRUE(bed.driver().list_quarantined_files().empty());
}

// A restore the engine refuses with a reason fails with that reason in its own text, logged once.
TEST(EPSDKCommands, ARefusedRestoreCarriesTheEnginesReason) {
    EngineBed bed;
    // An item file without its record: taken back with its original path unknown, so never restored.
    const std::string id(32, 'c');
    // The directory is filled before load(), so the item is already there when the engine starts.
    fs::create_directories(bed.quarantine_dir());
    fs::permissions(bed.quarantine_dir(), fs::perms::owner_all);
    ASSERT_TRUE(write_file(bed.quarantine_dir() / id, eicar()));
    bed.load();
    ASSERT_EQ(bed.driver().list_quarantined_files().size(), 1u);

    const auto restored = bed.driver().restore_from_quarantine(id, true, true);
    ASSERT_FALSE(restored.has_value());
    const std::string expected = "FileScan.Quarantine restore item with id:" + id + " failed with errorCode:" +
                                 std::to_string(EPSDK_E_NOT_SUPPORTED) + ": the original name of item " + id +
                                 " is not known exactly: it is not restored under another";
    // The message joins the error number 10 and the engine's reason after a colon; the same text
    // is the one logged.
    EXPECT_EQ(restored.error().message, expected);
    EXPECT_TRUE(bed.logs().contains(expected));
    EXPECT_FALSE(bed.logs().contains("refused")) << "no second line";
    EXPECT_TRUE(fs::exists(bed.quarantine_dir() / id));
}

// The status asks for a page of the newest entries. The stand-in lists newest first and answers just the
// page; a page in another order, or one that cannot tell, falls back to the whole list.
TEST(EPSDKCommands, NewestQuarantinePage) {
    EngineBed bed;
    ASSERT_NO_FATAL_FAILURE(scan_on_access(bed, {"move_to_quarantine"}));
    for (int i = 0; i < 3; ++i) {
        const fs::path file = bed.watched() / ("eicar-" + std::to_string(i));
        ASSERT_TRUE(write_file(file, eicar()));
        // Waiting for one file to vanish before writing the next keeps the quarantine times in
        // order, so eicar-2 is the newest.
        ASSERT_TRUE(zelk::testing::eventually([&] { return !fs::exists(file); }));
    }
    const auto all = bed.driver().list_quarantined_files();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(fs::path(all[0].path).filename(), "eicar-2");

    long enums = bed.call_count("Enum");
    EXPECT_EQ(bed.driver().list_newest_quarantined_files(2), (std::vector<QuarantinedFile>{all[0], all[1]}));
    EXPECT_EQ(bed.call_count("Enum"), enums + 1);
    EXPECT_NE(bed.last_batch().find("\"requestedCount\":2,\"startIndex\":0"), std::string::npos);

    auto item = [](const char* id, double time) {
        return json{{"itemId", id}, {"filePath", std::string("/f/") + id}, {"quarantinedTime", time}, {"threatName", "T"}};
    };
    struct Case {
        const char* name;
        json items;
        std::vector<QuarantinedFile> expected;  // empty: the whole list
    };
    // Order is judged on the unrounded times: 30.5 before 30.2 is accepted though both become 30.
    // Two entries at 20 cannot tell the order, and 20 before 30 is the wrong one, so both need the
    // whole list. A page of one entry or none is taken as it is.
    const std::vector<Case> cases = {
        {"newest first", {item("B", 30.5), item("A", 30.2)},
         {{"B", "/f/B", 30, "T", std::nullopt}, {"A", "/f/A", 30, "T", std::nullopt}}},
        {"fewer than asked", {item("A", 5)}, {{"A", "/f/A", 5, "T", std::nullopt}}},
        {"nothing", json::array(), {}},
        {"oldest first", {item("A", 20), item("B", 30)}, {}},
        {"one time only", {item("A", 20), item("B", 20)}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const json reply = {{"response", {{"data", {{"FileScan.Quarantine",
                                                      {{{"@name", "Enum"}, {"error", 0}, {"output", {{"items", c.items}}}}}}}}}}};
        bed.override_reply(reply.dump().c_str());
        enums = bed.call_count("Enum");
        const auto listed = bed.driver().list_newest_quarantined_files(2);
        // An empty expected list is ambiguous: with two items it stands for a fallback, with none
        // for an empty page.
        const bool whole = c.items.size() == 2 && c.expected.empty();
        EXPECT_EQ(listed, whole ? all : c.expected);
        EXPECT_EQ(bed.call_count("Enum"), enums + (whole ? 2 : 1));
        if (whole) {
            // A requestedCount of 0 asks for the whole list.
            EXPECT_NE(bed.last_batch().find("\"requestedCount\":0,"), std::string::npos);
        }
    }
}

}  // namespace
}  // namespace zelk::engine_testing
