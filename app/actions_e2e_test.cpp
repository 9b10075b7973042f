// The daemon binary, enrolled against the simulated management service, carrying out endpoint actions: a
// quarantined file restored, a reset of the program, and an action interrupted by SIGKILL.

#include "core/testing/eventually.h"
#include "core/utils.h"
#include "storage/status/security_task_status.h"
#include "storage/world_storage.h"
#include "app/testing/daemon_process.h"
#include "app/testing/enrolled_root.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zelk {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

class ActionsE2E : public ::testing::Test, protected testing::EnrolledRoot {
protected:
    void SetUp() override {
        // Status reports every second, so the service's notifications arrive quickly.
        ASSERT_NO_FATAL_FAILURE(provision("agent-actions", "server_communication_status_update_timeout_sec=1\n"));
    }

    // Waits for a report of the stage; answers that report.
    std::optional<json> wait_for_stage(const std::string& id, const std::string& stage) {
        std::optional<json> found;
        testing::eventually(
            [&] {
                for (const auto& report : sim.action_reports(id)) {
                    if (report.value("stage", "") == stage) {
                        found = report;
                        return true;
                    }
                }
                return false;
            },
            kLimit);
        return found;
    }
    json action(const std::string& id, const std::string& type, json params = json::object()) {
        const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
        return json{{"id", id},     {"createdAt", now - 1000}, {"createdBy", 1}, {"application", "console"},
                    {"type", type}, {"params", std::move(params)}};
    }
    // The service answers the first report of the action only after a minute: the actions task waits for it.
    void hold_first_report(const std::string& id) {
        sim.add_reply(json{{"method", "PATCH"},
                           {"path", "/api/endpoint-registration/actions/" + id},
                           {"delay_ms", 60000},
                           {"times", 1},
                           {"json", {{"isSuccessful", true}, {"error", ""}}}});
    }
    bool wait_for_report_request(const std::string& id) {
        return testing::eventually(
            [&] { return !sim.requests_to("/api/endpoint-registration/actions/" + id).empty(); }, kLimit);
    }
    std::vector<std::string> stages(const std::string& id) {
        std::vector<std::string> out;
        for (const auto& report : sim.action_reports(id)) out.push_back(report.value("stage", ""));
        return out;
    }

    // Once the daemon protects, drops the standard test file into the watched folder and waits until the engine has
    // quarantined it: the quarantine item of that path as the security task stored it.
    std::string quarantine(const fs::path& file) {
        if (!wait_until_protecting() || !write_file(file, eicar_content())) return "";
        if (!testing::eventually([&] { return !fs::exists(file); }, kLimit)) return "";
        std::string item;
        testing::eventually(
            [&] {
                SqliteDb db(root.data_dir() / "prod" / "db-non-service.dat");
                DbAtomicUnitStorage<SecurityTaskStatus> status(kWorldStorageTable, "security_status", db);
                auto stored = status.get();
                if (!stored || !(*stored)->quarantined_files) return false;
                for (const auto& entry : *(*stored)->quarantined_files) {
                    if (entry.path == file.string()) item = entry.id;
                }
                return !item.empty();
            },
            kLimit);
        return item;
    }

    // A restore whose DELIVERED the service has acknowledged, and which has not started when `signal` stops the
    // daemon: the restarted daemon reports no stage twice, and reports DONE once the engine is ready.
    void delivered_once_across_a_restart(int signal) {
        const std::string id = "restore-once";
        const std::string hold = "hold";
        const fs::path file = watch / "delivered-once.com";
        {
            testing::DaemonProcess daemon(daemon_out);
            ASSERT_TRUE(daemon.started());
            const std::string item = quarantine(file);
            ASSERT_FALSE(item.empty()) << log();
            // The report of a second action of the same reply holds the actions task: the restore is stored and
            // acknowledged, and cannot start before the daemon goes.
            hold_first_report(hold);
            auto later = action(hold, "NO_SUCH_ACTION");
            later["createdAt"] = later["createdAt"].get<std::int64_t>() + 500;
            sim.queue_actions(json::array({action(id, "RESTORE_QUARANTINE", {{"quarantineId", item}}), later}));
            ASSERT_TRUE(wait_for_report_request(hold)) << log();
            ASSERT_EQ(stages(id), std::vector<std::string>{"DELIVERED"});
            ASSERT_EQ(count_in_log("Actions infra starting to execute action " + id), 0u);
            daemon.kill(signal);
        }
        EXPECT_FALSE(fs::exists(file));

        testing::DaemonProcess restarted(daemon_out);
        ASSERT_TRUE(restarted.started());
        ASSERT_TRUE(wait_for_stage(id, "DONE")) << sim.actions().dump() << log();
        EXPECT_EQ(stages(id), (std::vector<std::string>{"DELIVERED", "DONE"})) << sim.actions().dump();
        EXPECT_EQ(read_file(file), eicar_content());
    }

    // A restore that the daemon stored as DELIVERED and has not started when `signal` stops it: the service holds
    // the report of that stage, which the daemon sends right after storing it and before any start. The restarted
    // daemon restores the file, whatever the engine was doing when the action came up.
    void restore_across_a_restart(int signal) {
        const fs::path file = watch / "restored-after-restart.com";
        {
            testing::DaemonProcess daemon(daemon_out);
            ASSERT_TRUE(daemon.started());
            const std::string item = quarantine(file);
            ASSERT_FALSE(item.empty()) << log();

            hold_first_report("restore-2");
            sim.queue_actions(json::array({action("restore-2", "RESTORE_QUARANTINE", {{"quarantineId", item}})}));
            ASSERT_TRUE(wait_for_report_request("restore-2")) << log();
            ASSERT_TRUE(log().find("Actions infra starting to execute action restore-2") == std::string::npos);
            daemon.kill(signal);
        }
        EXPECT_FALSE(fs::exists(file));

        const std::size_t started = count_in_log("Actions infra starting to execute action restore-2");
        testing::DaemonProcess restarted(daemon_out);
        ASSERT_TRUE(restarted.started());
        const auto done = wait_for_stage("restore-2", "DONE");
        ASSERT_TRUE(done) << sim.actions().dump() << log();
        EXPECT_TRUE((*done)["message"].is_null());
        EXPECT_EQ(read_file(file), eicar_content());
        // Only the stages of a restore reach the service: delivered (again after each wait), then done.
        const auto seen = stages("restore-2");
        EXPECT_EQ(seen.back(), "DONE");
        for (const auto& stage : seen) EXPECT_TRUE(stage == "DELIVERED" || stage == "DONE") << stage;
        // The log reaches its file up to a second after the service has the report.
        EXPECT_TRUE(wait_for_log("Actions infra starting to execute action restore-2", started + 1)) << log();
    }
};

TEST_F(ActionsE2E, RestoreQuarantineBringsTheFileBack) {
    testing::DaemonProcess daemon(daemon_out);
    ASSERT_TRUE(daemon.started());
    const fs::path eicar = watch / "eicar.com";
    const std::string content = eicar_content();
    const std::string item = quarantine(eicar);
    ASSERT_FALSE(item.empty()) << log();

    sim.queue_actions(json::array({action("restore-1", "RESTORE_QUARANTINE", {{"quarantineId", item}})}));
    const auto done = wait_for_stage("restore-1", "DONE");
    ASSERT_TRUE(done) << sim.actions().dump() << log();
    EXPECT_TRUE((*done)["message"].is_null());
    EXPECT_EQ(stages("restore-1").front(), "DELIVERED");
    EXPECT_EQ(read_file(eicar), content);
}

TEST_F(ActionsE2E, RestoreStoredAsDeliveredWhenTheDaemonIsKilledEndsDoneAfterTheRestart) {
    restore_across_a_restart(SIGKILL);
}

TEST_F(ActionsE2E, RestoreStoredAsDeliveredWhenTheDaemonIsStoppedEndsDoneAfterTheRestart) {
    restore_across_a_restart(SIGTERM);
}

TEST_F(ActionsE2E, ARestoreDeliveredBeforeAKillIsReportedDeliveredOnceAndDoneAfterTheRestart) {
    delivered_once_across_a_restart(SIGKILL);
}

TEST_F(ActionsE2E, ARestoreDeliveredBeforeAStopIsReportedDeliveredOnceAndDoneAfterTheRestart) {
    delivered_once_across_a_restart(SIGTERM);
}

TEST_F(ActionsE2E, ResetProgramIsReportedDoneAndTheDaemonResets) {
    testing::DaemonProcess daemon(daemon_out);
    ASSERT_TRUE(daemon.started());
    ASSERT_TRUE(wait_for_log("Adding task endpoint_actions")) << log();
    sim.queue_actions(json::array({action("reset-1", "RESET_PROGRAM")}));
    ASSERT_TRUE(wait_for_stage("reset-1", "DONE")) << sim.actions().dump() << log();
    ASSERT_TRUE(wait_for_log("A reset was requested, and scheduler teardown was ok, so we can do a quick warm reset"))
        << log();
    // The next incarnation starts its tasks and finds the acknowledged action finished: it is not started again.
    ASSERT_TRUE(wait_for_log("Adding task endpoint_actions", 2)) << log();
    ASSERT_TRUE(wait_for_log("Action reset-1 reached end state while server is synced.")) << log();
    EXPECT_EQ(stages("reset-1"), (std::vector<std::string>{"DELIVERED", "DONE"}));
    EXPECT_EQ(count_in_log("Actions infra starting to execute action reset-1"), 1u);
}

TEST_F(ActionsE2E, AnActionRunningWhenTheDaemonIsKilledEndsAsErrorAfterTheRestart) {
    {
        testing::DaemonProcess daemon(daemon_out);
        ASSERT_TRUE(daemon.started());
        // No GUI is connected: the upload stays RUNNING while the GUI channel waits for the GUI's logs.
        sim.queue_actions(json::array({action("upload-1", "UPLOAD_LOGS")}));
        ASSERT_TRUE(wait_for_stage("upload-1", "RUNNING")) << sim.actions().dump() << log();
        // The pass that reported RUNNING stored it first.
        ASSERT_TRUE(wait_for_log("Flushing data from running action upload-1")) << log();
        daemon.kill(SIGKILL);
    }
    testing::DaemonProcess restarted(daemon_out);
    ASSERT_TRUE(restarted.started());
    const auto error = wait_for_stage("upload-1", "ERROR");
    ASSERT_TRUE(error) << sim.actions().dump() << log();
    EXPECT_EQ((*error)["message"]["data"]["msg"], "Endpoint restarted while action was running");
    EXPECT_TRUE(wait_for_log("Action upload-1 was detected as running on startup. Marking it as error.")) << log();
}

// A console's bulk request: more new actions than one reply is read for. The service announces them once; the
// daemon fetches the rest by itself, and every action is delivered.
TEST_F(ActionsE2E, ActionsAnnouncedOnceAreAllDeliveredWithoutAnotherNotification) {
    testing::DaemonProcess daemon(daemon_out);
    ASSERT_TRUE(daemon.started());
    ASSERT_TRUE(wait_for_log("Adding task endpoint_actions")) << log();
    sim.announce_actions_once(true);
    constexpr int kActions = 130;
    json actions = json::array();
    for (int i = 0; i < kActions; ++i) {
        auto later = action("bulk-" + std::to_string(i), "FULL_SCAN");
        later["createdAt"] = later["createdAt"].get<std::int64_t>() + 3'600'000;  // due in an hour: they wait
        actions.push_back(later);
    }
    sim.queue_actions(actions);
    const auto delivered = [&] {
        const auto history = sim.actions()["history"];
        int count = 0;
        for (int i = 0; i < kActions; ++i) {
            const auto it = history.find("bulk-" + std::to_string(i));
            if (it != history.end() && !it->empty() && (*it)[0]["body"].value("stage", "") == "DELIVERED") ++count;
        }
        return count;
    };
    EXPECT_TRUE(testing::eventually([&] { return delivered() == kActions; }, 90s))
        << delivered() << " of " << kActions << " delivered\n" << log();
    EXPECT_TRUE(sim.actions()["pending"].empty());
    // The one notification was the only one: two replies left actions that the daemon fetched by itself.
    EXPECT_TRUE(wait_for_log("The actions reply lists more than the device takes now", 2)) << log();
}

}  // namespace
}  // namespace zelk
