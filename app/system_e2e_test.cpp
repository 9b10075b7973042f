// The whole daemon against the simulated management service, with the stand-in engine and short status and
// upload periods: detections stored while the service is down and while the daemon is killed in the middle of an
// upload all reach the service exactly once, and a restarted daemon comes back enrolled, scanning and with its
// quarantine.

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
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace zelk {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kStatusPath = "/api/epp-online/endpoint/sync/UpdateClientStatus";
constexpr const char* kEventsPath = "/api/epp-online/endpoint/events/uploadV2";

// Every "filePath" inside an event, wherever the event's form puts it.
void file_paths_of(const json& value, std::vector<std::string>& out) {
    if (value.is_object()) {
        for (const auto& [key, member] : value.items()) {
            if (key == "filePath" && member.is_string()) {
                out.push_back(member.get<std::string>());
            } else {
                file_paths_of(member, out);
            }
        }
    } else if (value.is_array()) {
        for (const auto& member : value) file_paths_of(member, out);
    }
}

class SystemE2E : public ::testing::Test, protected testing::EnrolledRoot {
protected:
    void SetUp() override {
        // Enrolled, configured and with the engine installed, as the demo leaves a root; a status report and an
        // upload pass every second instead of every 30 and 10 seconds.
        ASSERT_NO_FATAL_FAILURE(provision("agent-system",
                                          "server_communication_status_update_timeout_sec=1\n"
                                          "server_communication_timeout_sec=1\n"));
    }

    // Requests to a path after the first `since` entries of the journal.
    std::vector<json> requests_since(std::size_t since, std::string_view path) const {
        const json all = sim.journal();
        std::vector<json> found;
        for (std::size_t i = since; i < all.size(); ++i) {
            if (all[i].at("path") == path) found.push_back(all[i]);
        }
        return found;
    }
    // Waits until `count` more status reports came after the first `since` entries of the journal.
    bool wait_for_status_reports(std::size_t since, std::size_t count) const {
        return testing::eventually([&] { return requests_since(since, kStatusPath).size() >= count; }, kLimit);
    }
    // How often the service took each file's detection, over every accepted upload.
    std::map<std::string, int> accepted_events() const {
        std::map<std::string, int> seen;
        for (const auto& entry : sim.requests_to(kEventsPath)) {
            if (!entry.contains("events_batch") || !entry.at("events_batch").at("accepted").get<bool>()) continue;
            const json body = json::parse(entry.at("body").get<std::string>());
            for (const auto& event : body.at("events")) {
                std::vector<std::string> paths;
                file_paths_of(event, paths);
                for (const auto& path : std::set<std::string>(paths.begin(), paths.end())) ++seen[path];
            }
        }
        return seen;
    }
    std::vector<std::string> quarantined_paths() const {
        SqliteDb db(root.data_dir() / "prod" / "db-non-service.dat");
        DbAtomicUnitStorage<SecurityTaskStatus> status(kWorldStorageTable, "security_status", db);
        std::vector<std::string> paths;
        if (auto stored = status.get(); stored && (*stored)->quarantined_files) {
            for (const auto& file : *(*stored)->quarantined_files) paths.push_back(file.path);
        }
        return paths;
    }
    fs::path drop_eicar(const std::string& name) {
        const fs::path file = watch / name;
        EXPECT_TRUE(write_file(file, eicar_content()));
        return file;
    }
};

TEST_F(SystemE2E, DetectionsReachTheServiceOnceAcrossAnOutageAndAKillInAnUploadAndTheRestartKeepsTheState) {
    std::vector<fs::path> files;
    std::string serial;
    {
        testing::DaemonProcess daemon(daemon_out);
        ASSERT_TRUE(daemon.started());
        ASSERT_TRUE(wait_for_log("Successfully set configuration profile")) << log();
        ASSERT_TRUE(wait_for_status_reports(0, 1)) << log();
        serial = sim.requests_to(kStatusPath).front().at("client_cert").at("serial");

        // The service goes down: every request fails with 503 for several status periods.
        sim.add_reply(json{{"method", "*"}, {"path_regex", ".*"}, {"status", 503}, {"body", "down"}});
        for (const char* name : {"first.com", "second.com", "third.com"}) files.push_back(drop_eicar(name));
        ASSERT_TRUE(wait_for_log("Malware found", files.size())) << log();
        // The security task hands its detections over every 10 s: the outage lasts 12 refused status reports.
        ASSERT_TRUE(wait_for_status_reports(sim.journal().size(), 12)) << log();
        EXPECT_TRUE(wait_for_log("Skipping sending events because the endpoint is not connected")) << log();
        EXPECT_TRUE(accepted_events().empty());

        // Back, but the next upload hangs; the daemon is killed while it waits for the answer.
        sim.clear_replies();
        sim.add_reply(json{{"method", "POST"},
                           {"path", kEventsPath},
                           {"delay_ms", 60000},
                           {"times", 1},
                           {"json", {{"isSuccessful", true}, {"error", ""}}}});
        const std::size_t hang_start = sim.journal().size();
        ASSERT_TRUE(testing::eventually([&] { return !requests_since(hang_start, kEventsPath).empty(); }, kLimit))
            << log();
        daemon.kill(SIGKILL);
    }
    EXPECT_TRUE(accepted_events().empty());

    const std::size_t restart = sim.journal().size();
    const std::size_t enabled = count_in_log("Successfully enabled OnAccess");
    testing::DaemonProcess restarted(daemon_out);
    ASSERT_TRUE(restarted.started());
    ASSERT_TRUE(testing::eventually([&] { return accepted_events().size() == files.size(); }, kLimit))
        << sim.requests_to(kEventsPath).size() << " uploads\n"
        << log();
    // Some more passes, in which nothing may be sent again.
    ASSERT_TRUE(wait_for_status_reports(sim.journal().size(), 3)) << log();
    std::map<std::string, int> expected;
    for (const auto& file : files) expected[file.string()] = 1;
    EXPECT_EQ(accepted_events(), expected);

    // The restarted daemon is the same endpoint, scans again and still lists its quarantine.
    const auto reports = requests_since(restart, kStatusPath);
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().at("client_cert").at("serial"), serial);
    EXPECT_TRUE(requests_since(restart, "/api/endpoint-registration/registration/start").empty());
    EXPECT_TRUE(wait_for_log("Successfully enabled OnAccess", enabled + 1)) << log();
    EXPECT_TRUE(testing::eventually(
        [&] {
            auto paths = quarantined_paths();
            return std::set<std::string>(paths.begin(), paths.end()) ==
                   std::set<std::string>{files[0].string(), files[1].string(), files[2].string()};
        },
        kLimit))
        << log();
    for (const auto& file : files) EXPECT_FALSE(fs::exists(file)) << file;
}

// The status shows real-time protection running as soon as on-access is on. The periodic refresh comes at the
// start, before the engine is even loaded, and then an hour later: only the refresh that enabling asks for can
// explain a running on-access in the stored status, which the GUI shows.
TEST_F(SystemE2E, TheStatusShowsRealTimeProtectionRunningAsSoonAsOnAccessIsOn) {
    const fs::path config = root.data_dir() / "config.ini";
    ASSERT_TRUE(write_file(config, read_file(config).value_or("") + "[mockers]\nsecurity_status_period_sec=3600\n"));
    const auto on_access = [&]() -> std::optional<ModuleStatus> {
        try {
            SqliteDb db(root.data_dir() / "prod" / "db-non-service.dat");
            DbAtomicUnitStorage<SecurityTaskStatus> status(kWorldStorageTable, "security_status", db);
            if (auto stored = status.get()) return (*stored)->onaccess.status;
        } catch (const std::exception&) {
            // The daemon is making its tables; asked again.
        }
        return std::nullopt;
    };
    testing::DaemonProcess daemon(daemon_out);
    ASSERT_TRUE(daemon.started());
    ASSERT_TRUE(testing::eventually([&] { return on_access().has_value(); }, kLimit)) << log();
    ASSERT_TRUE(wait_for_log("Successfully enabled OnAccess")) << log();
    EXPECT_TRUE(testing::eventually([&] { return on_access() == ModuleStatus::Running; }, kLimit))
        << "stored: " << static_cast<int>(on_access().value_or(ModuleStatus::Error)) << "\n"
        << log();
}

}  // namespace
}  // namespace zelk
