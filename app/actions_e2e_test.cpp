// The daemon binary, enrolled against the simulated management service, carrying out endpoint actions: a
// quarantined file restored, a reset of the program, and an action interrupted by SIGKILL.

#include "core/crypto/testing/test_pki.h"
#include "core/http/testing/mgmt_sim.h"
#include "testing/daemon_process.h"
#include "core/testing/eventually.h"
#include "core/testing/temp_root.h"
#include "core/utils.h"
#include "server/registration_check.h"
#include "storage/service_urls.h"
#include "storage/status/security_task_status.h"
#include "storage/world_storage.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace zelk {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// A whole daemon under the sanitizers, with an engine, is slow to reach a state.
constexpr auto kLimit = std::chrono::milliseconds(120000);

class ActionsE2E : public ::testing::Test {
protected:
    void SetUp() override {
        // Settings, secrets, resources, the client identity issued by the service's CA, the scan configuration and
        // the stand-in engine with its watched folder, as enrolment and installation leave them.
        const std::string ca = (sim.pki().dir() / "ca").string();
        const std::string helper = (testing::source_dir() / "tools/demo/demo_helper.py").string();
        fs::create_directories(watch);
        ASSERT_EQ(testing::run_process({testing::python3_path(), helper, "provision", "--root", root.path().string(),
                                        "--sim-ca", ca, "--vendor-ca", ca, "--sim-url", sim.base_url(), "--watch",
                                        watch.string()}),
                  0);
        ASSERT_EQ(testing::run_process({testing::python3_path(), helper, "stage-engine", "--standin",
                                        ZELK_EPSDK_STANDIN_PATH, "--watch", watch.string(), "--quarantine",
                                        (root.path() / "quarantine").string(), "--out",
                                        (root.path() / "var/lib/ZelkEndpointProtection").string()}),
                  0);
        // Status reports every second, so the service's notifications arrive quickly.
        const fs::path config = root.data_dir() / "config.ini";
        ASSERT_TRUE(write_file(config, read_file(config).value_or("") +
                                           "server_communication_status_update_timeout_sec=1\n"));

        ServerCommunicatorStatus enrolled;
        enrolled.onboarding_state.status = OnboardingStatus::Certified;
        enrolled.agentId = "agent-actions";
        auto opened = open_server_communication_status(false);
        opened.unit->store(enrolled);
        const std::string base = sim.base_url();
        DbAtomicUnitStorage<EppServiceUrls>(kWorldStorageTable, "service_urls", *opened.db)
            .store(EppServiceUrls{base, base, base, base, base, base, ""});
    }

    std::string log() const { return read_file(root.data_dir() / "logs" / "epp.log").value_or(""); }
    std::size_t count_in_log(const std::string& text) const {
        const std::string all = log();
        std::size_t n = 0;
        for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
        return n;
    }
    bool wait_for_log(const std::string& text, std::size_t times = 1) const {
        return testing::eventually([&] { return count_in_log(text) >= times; }, kLimit);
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
    std::vector<std::string> stages(const std::string& id) {
        std::vector<std::string> out;
        for (const auto& report : sim.action_reports(id)) out.push_back(report.value("stage", ""));
        return out;
    }

    testing::TempRoot root;
    testing::MgmtSim sim;
    fs::path watch = root.path() / "home/user/Downloads";
    fs::path daemon_out = root.path() / "daemon.out";
};

TEST_F(ActionsE2E, RestoreQuarantineBringsTheFileBack) {
    testing::DaemonProcess daemon(daemon_out);
    ASSERT_TRUE(daemon.started());
    ASSERT_TRUE(wait_for_log("Successfully enabled OnAccess")) << log();
    ASSERT_TRUE(wait_for_log("Successfully set configuration profile")) << log();

    const fs::path eicar = watch / "eicar.com";
    const std::string content = std::string("X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR") + "-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
    ASSERT_TRUE(write_file(eicar, content));
    ASSERT_TRUE(testing::eventually([&] { return !fs::exists(eicar); }, kLimit)) << log();

    // The quarantine item as the security task stored it.
    std::string item;
    ASSERT_TRUE(testing::eventually(
        [&] {
            SqliteDb db(root.data_dir() / "prod" / "db-non-service.dat");
            DbAtomicUnitStorage<SecurityTaskStatus> status(kWorldStorageTable, "security_status", db);
            auto stored = status.get();
            if (!stored || !(*stored)->quarantined_files) return false;
            for (const auto& file : *(*stored)->quarantined_files) {
                if (file.path == eicar.string()) item = file.id;
            }
            return !item.empty();
        },
        kLimit))
        << log();

    sim.queue_actions(json::array({action("restore-1", "RESTORE_QUARANTINE", {{"quarantineId", item}})}));
    const auto done = wait_for_stage("restore-1", "DONE");
    ASSERT_TRUE(done) << sim.actions().dump() << log();
    EXPECT_TRUE((*done)["message"].is_null());
    EXPECT_EQ(stages("restore-1").front(), "DELIVERED");
    EXPECT_EQ(read_file(eicar), content);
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

}  // namespace
}  // namespace zelk
