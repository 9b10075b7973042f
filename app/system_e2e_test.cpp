// The whole daemon against the simulated management service, with the stand-in engine and short status and
// upload periods: detections stored while the service is down and while the daemon is killed in the middle of an
// upload all reach the service exactly once, and a restarted daemon comes back enrolled, scanning and with its
// quarantine.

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
#include <map>
#include <set>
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

class SystemE2E : public ::testing::Test {
protected:
    void SetUp() override {
        // Enrolled, configured and with the engine installed, as the demo leaves a root: settings, secrets,
        // resources, the client identity issued by the service's CA, the scan configuration, the stand-in engine.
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
        // A status report and an upload pass every second instead of every 30 and 10 seconds.
        const fs::path config = root.data_dir() / "config.ini";
        ASSERT_TRUE(write_file(config, read_file(config).value_or("") +
                                           "server_communication_status_update_timeout_sec=1\n"
                                           "server_communication_timeout_sec=1\n"));

        ServerCommunicatorStatus enrolled;
        enrolled.onboarding_state.status = OnboardingStatus::Certified;
        enrolled.agentId = "agent-system";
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
        EXPECT_TRUE(write_file(file, std::string("X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR") +
                                         "-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*"));
        return file;
    }

    testing::TempRoot root;
    testing::MgmtSim sim;
    fs::path watch = root.path() / "home/user/Downloads";
    fs::path daemon_out = root.path() / "daemon.out";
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

}  // namespace
}  // namespace zelk
