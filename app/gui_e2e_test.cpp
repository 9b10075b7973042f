// The daemon binary and epp_gui over the GUI channel, in a temporary root: state, quarantine list, an enrolment
// by token, and a client without a valid signature refused; then, with the simulated service as the "local"
// environment, a real enrolment by token and a log upload that carries epp_gui's own log.

#include "core/crypto/ssl_utils.h"
#include "core/http/testing/mgmt_sim.h"
#include "core/testing/eventually.h"
#include "core/testing/temp_root.h"
#include "core/utils.h"
#include "core/zip/testing/zip_reader.h"
#include "gui/ipc_service.h"
#include "server/registration_check.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <algorithm>
#include <cstdlib>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace zelk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct GuiRun {
    int status = -1;
    std::string out;
};

pid_t spawn(const std::vector<std::string>& args, const fs::path& out) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, (out.string() + ".err").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (auto& arg : copy) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

class GuiE2E : public ::testing::Test {
protected:
    void SetUp() override {
        // The daemon trusts the build's GUI signing anchor, as the demo installs it.
        const fs::path resources = root.path() / "usr/share/zelk-epp";
        fs::create_directories(resources);
        fs::copy_file(ZELK_GUI_ANCHOR, resources / "gui_anchor.pem");
        use_temporary_gui_state();

        ServerCommunicatorStatus enrolled;
        enrolled.onboarding_state.status = OnboardingStatus::Certified;
        enrolled.agentId = "agent-e2e";
        enrolled.identity = AgentIdentity{4242, "ep-e2e"};
        {
            auto opened = open_server_communication_status(false);
            opened.unit->store(enrolled);
        }

        daemon_ = spawn({ZELK_DAEMON_PATH}, root.path() / "daemon.out");
        ASSERT_GT(daemon_, 0);
        ASSERT_TRUE(wait_for_log("IPC service listening on"));
    }
    void TearDown() override {
        if (daemon_ > 0) {
            ::kill(daemon_, SIGKILL);
            int status = 0;
            ::waitpid(daemon_, &status, 0);
        }
        ::unsetenv("XDG_STATE_HOME");
    }

    // epp_gui keeps its own log in the temporary root, not in the home folder of the user running the tests.
    void use_temporary_gui_state() { ::setenv("XDG_STATE_HOME", (root.path() / "gui_state").c_str(), 1); }

    GuiRun gui(std::vector<std::string> args, const std::string& exe = ZELK_EPP_GUI_PATH) {
        args.insert(args.begin(), exe);
        const fs::path out = root.path() / "gui.out";
        GuiRun run;
        const pid_t pid = spawn(args, out);
        EXPECT_GT(pid, 0);
        int status = 0;
        ::waitpid(pid, &status, 0);
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        run.out = read_file(out).value_or("") + read_file(out.string() + ".err").value_or("");
        return run;
    }

    std::string log() const { return read_file(root.data_dir() / "logs" / "epp.log").value_or(""); }
    // A whole daemon under the sanitizers is slower to reach a state than one component.
    bool wait_for_log(const std::string& text) const {
        return testing::eventually([&] { return log().find(text) != std::string::npos; }, 2 * testing::kWaitLimit);
    }

    testing::TempRoot root;
    pid_t daemon_ = -1;
};

TEST_F(GuiE2E, StateQuarantineEnrolmentAndAnUnsignedClientRefused) {
    auto state = gui({"state"});
    EXPECT_EQ(state.status, 0) << state.out;
    EXPECT_NE(state.out.find("Enrolment:              CERTIFIED"), std::string::npos) << state.out;
    EXPECT_NE(state.out.find("Endpoint / account:     ep-e2e / 4242"), std::string::npos) << state.out;
    EXPECT_NE(state.out.find("Connected to server:    no"), std::string::npos) << state.out;

    auto json = gui({"--json", "state"});
    EXPECT_EQ(json.status, 0) << json.out;
    EXPECT_NE(json.out.find("\"cmd\":\"VPNStateAndStats\""), std::string::npos) << json.out;
    EXPECT_NE(json.out.find("\"endpointId\":\"ep-e2e\""), std::string::npos) << json.out;

    auto quarantine = gui({"quarantine"});
    EXPECT_EQ(quarantine.status, 0) << quarantine.out;
    EXPECT_NE(quarantine.out.find("Quarantine is empty"), std::string::npos) << quarantine.out;
    auto quarantine_json = gui({"--json", "quarantine"});
    EXPECT_NE(quarantine_json.out.find("\"cmd\":\"QuarantineFileList\""), std::string::npos) << quarantine_json.out;

    const std::string token = "e2e-token-5f3a";
    auto enroll = gui({"enroll", token});
    EXPECT_EQ(enroll.status, 0) << enroll.out;
    EXPECT_NE(enroll.out.find("Enrolment request received"), std::string::npos) << enroll.out;
    // The next tick forwards the token to the server communicator, which refuses it: this endpoint is enrolled.
    EXPECT_TRUE(wait_for_log("Got register command when we are already registered"));
    EXPECT_TRUE(wait_for_log("Command from GUI: RegisterAgent, age: "));
    EXPECT_EQ(log().find(token), std::string::npos);

    // The same program without its signature beside it.
    const fs::path unsigned_copy = root.path() / "epp_gui_unsigned";
    fs::copy_file(ZELK_EPP_GUI_PATH, unsigned_copy);
    fs::permissions(unsigned_copy, fs::perms(0755));
    auto refused = gui({"state"}, unsigned_copy.string());
    EXPECT_EQ(refused.status, 1) << refused.out;
    EXPECT_NE(refused.out.find("No answer from the daemon"), std::string::npos) << refused.out;
    EXPECT_TRUE(wait_for_log("Failed validation: code signature of " + unsigned_copy.string()));

    // The daemon still serves the signed program afterwards.
    EXPECT_EQ(gui({"state"}).status, 0);
}

constexpr const char* kUploadKey = "E2e-Upload-1";
constexpr const char* kStatusPath = "/api/epp-online/endpoint/sync/UpdateClientStatus";

// A daemon that is not enrolled, in the "local" environment whose region lookup is the simulated service.
class GuiE2EWithService : public GuiE2E {
protected:
    void SetUp() override {
        sim.set_state({{"tokens", {"e2e-enrol-token"}}, {"used_tokens", nlohmann::json::array()},
                       {"account_id", 31337}, {"endpoint_id", "ep-e2e-real"}, {"urls", nullptr},
                       {"log_upload_key", kUploadKey}});
        const fs::path resources = root.path() / "usr/share/zelk-epp";
        fs::create_directories(resources);
        fs::copy_file(ZELK_GUI_ANCHOR, resources / "gui_anchor.pem");
        fs::copy_file(sim.ca_path(), resources / "libcurl_ca_certs.pem");
        const fs::path data = root.data_dir();
        fs::create_directories(data);
        fs::permissions(data, fs::perms::owner_all);
        // The status report every second keeps the test short.
        ASSERT_TRUE(write_file(data / "config.ini", "[general]\nenv=local\nlocal_region_lookup_url=" +
                                                        sim.base_url() +
                                                        "\nserver_communication_status_update_timeout_sec=1\n"));
        // The shared upload key is provisioned beside the local secrets, as an installation would.
        ASSERT_TRUE(write_file(data / "secrets.ini", std::string("[secrets]\nkey_passphrase=") +
                                                         std::string(18, 'p') + "\ncore_cfg_key=" +
                                                         std::string(32, 'k') + "\ncore_cfg_iv=" +
                                                         std::string(16, 'v') + "\nlog_upload_key=" + kUploadKey +
                                                         "\n"));
        fs::permissions(data / "config.ini", fs::perms::owner_read | fs::perms::owner_write);
        fs::permissions(data / "secrets.ini", fs::perms::owner_read | fs::perms::owner_write);
        use_temporary_gui_state();

        daemon_ = spawn({ZELK_DAEMON_PATH}, root.path() / "daemon.out");
        ASSERT_GT(daemon_, 0);
        ASSERT_TRUE(wait_for_log("IPC service listening on"));
    }
    // Waits for a status report that carries a client certificate: the daemon is enrolled.
    bool wait_for_certified_report() const {
        return testing::eventually(
            [&] {
                for (const auto& entry : sim.requests_to(kStatusPath)) {
                    if (!entry.at("client_cert").is_null()) return true;
                }
                return false;
            },
            2 * testing::kWaitLimit);
    }
    testing::MgmtSim sim;
};

TEST_F(GuiE2EWithService, EnrolmentByTokenThenALogUploadWithTheGuisArchive) {
    auto enroll = gui({"enroll", "e2e-enrol-token"});
    ASSERT_EQ(enroll.status, 0) << enroll.out;
    // The daemon enrols for real and reports its status with the certificate it got.
    ASSERT_TRUE(wait_for_certified_report()) << log();
    const auto report = sim.requests_to(kStatusPath).front();
    EXPECT_TRUE(report.at("client_cert").at("subject").get<std::string>().starts_with("CN=ep-e2e-real,"))
        << report.at("client_cert");
    EXPECT_EQ(sim.requests_to("/api/endpoint-registration/registration/done").size(), 1u);
    EXPECT_EQ(log().find("e2e-enrol-token"), std::string::npos);

    auto upload = gui({"upload-logs"});
    ASSERT_EQ(upload.status, 0) << upload.out << log();
    std::smatch found;
    ASSERT_TRUE(std::regex_search(upload.out, found, std::regex("Log upload finished: ([0-9]{9})"))) << upload.out;
    const std::string reference = found[1];

    // The archive on the service: the daemon's bundle, with epp_gui's own zip inside it.
    std::vector<nlohmann::json> uploads;
    for (const auto& entry : sim.journal()) {
        if (entry.at("path").get<std::string>().starts_with("/upload_vpn_logs/v1/")) uploads.push_back(entry);
    }
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_NE(uploads[0].at("path").get<std::string>().find("-31337-ep-e2e-real-"), std::string::npos);
    EXPECT_NE(uploads[0].at("path").get<std::string>().find("-" + reference + "/"), std::string::npos);
    const fs::path bundle = root.path() / "received_bundle.zip";
    ASSERT_TRUE(write_file(bundle, base64_decode(uploads[0].at("body_b64").get<std::string>())));
    const auto entries = testing::read_zip(bundle);
    const auto gui_zip = std::find_if(entries.begin(), entries.end(), [](const testing::ZipEntry& e) {
        return e.name.starts_with("epp_gui_logs_") && e.name.ends_with(".zip");
    });
    ASSERT_NE(gui_zip, entries.end());
    const bool has_daemon_log = std::any_of(entries.begin(), entries.end(),
                                            [](const testing::ZipEntry& e) { return e.name.ends_with("epp.log"); });
    EXPECT_TRUE(has_daemon_log);
    for (const auto& entry : entries) {
        EXPECT_FALSE(entry.name.ends_with("secrets.ini") || entry.name.ends_with("core_cfg") ||
                     entry.name.ends_with("privkey.pem"))
            << entry.name;
    }
    const fs::path inner = root.path() / "received_gui.zip";
    ASSERT_TRUE(write_file(inner, gui_zip->content));
    const auto gui_entries = testing::read_zip(inner);
    ASSERT_EQ(gui_entries.size(), 1u);
    EXPECT_EQ(gui_entries[0].name, "epp_gui/epp_gui.log");
    EXPECT_NE(gui_entries[0].content.find("epp_gui enroll"), std::string::npos) << gui_entries[0].content;
    EXPECT_NE(gui_entries[0].content.find("epp_gui upload-logs"), std::string::npos) << gui_entries[0].content;
    // The GUI's log never holds the enrolment token.
    EXPECT_EQ(gui_entries[0].content.find("e2e-enrol-token"), std::string::npos);
}

TEST_F(GuiE2EWithService, EnrolmentKilledRightAfterTheCertificateWasIssuedIsFinishedByTheRestart) {
    constexpr const char* kStart = "/api/endpoint-registration/registration/start";
    constexpr const char* kDone = "/api/endpoint-registration/registration/done";
    // The service has answered the certificate request and spent the token; it holds the daemon's next request, the
    // confirmation, and the daemon is killed while it waits.
    sim.add_reply(nlohmann::json{{"method", "POST"},
                                 {"path", kDone},
                                 {"delay_ms", 60000},
                                 {"times", 1},
                                 {"json", {{"isSuccessful", true}, {"error", ""}}}});
    auto enroll = gui({"enroll", "e2e-enrol-token"});
    ASSERT_EQ(enroll.status, 0) << enroll.out;
    ASSERT_TRUE(testing::eventually([&] { return !sim.requests_to(kDone).empty(); }, 2 * testing::kWaitLimit))
        << log();
    ::kill(daemon_, SIGKILL);
    int wait_status = 0;
    ::waitpid(daemon_, &wait_status, 0);
    daemon_ = -1;

    ASSERT_EQ(sim.requests_to(kStart).size(), 1u);
    const std::string agent_id =
        nlohmann::json::parse(sim.requests_to(kStart)[0].at("body").get<std::string>()).at("agentID");
    ASSERT_EQ(sim.issued().size(), 1u);
    const std::string serial = sim.issued()[0].at("serial");
    // What the stop left is not taken for an enrolment.
    EXPECT_FALSE(check_registration(false));
    EXPECT_TRUE(fs::exists(root.data_dir() / "local" / "pending_enrolment.json"));

    daemon_ = spawn({ZELK_DAEMON_PATH}, root.path() / "daemon.out");
    ASSERT_GT(daemon_, 0);
    // The restarted daemon reports its status with the certificate of the spent token.
    ASSERT_TRUE(wait_for_certified_report()) << log();
    EXPECT_EQ(sim.requests_to(kStatusPath).front().at("client_cert").at("serial"), serial);
    EXPECT_EQ(sim.requests_to(kStart).size(), 1u);
    EXPECT_EQ(sim.requests_to(kDone).size(), 2u);
    EXPECT_EQ(sim.issued().size(), 1u);
    EXPECT_TRUE(check_registration(false));
    auto opened = open_server_communication_status(false);
    const auto status = opened.unit->get();
    ASSERT_TRUE(status);
    EXPECT_EQ((*status)->agentId, agent_id);
    EXPECT_EQ((*status)->identity, (AgentIdentity{31337, "ep-e2e-real"}));
    EXPECT_FALSE(fs::exists(root.data_dir() / "local" / "pending_enrolment.json"));
    EXPECT_NE(log().find("Finishing the pending enrolment of agent " + agent_id), std::string::npos);
    EXPECT_EQ(log().find("e2e-enrol-token"), std::string::npos);
}

}  // namespace
}  // namespace zelk
