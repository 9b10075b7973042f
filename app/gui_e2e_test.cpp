// The daemon binary and epp_gui over the GUI channel, in a temporary root: state, quarantine list, an enrolment
// by token, and a client without a valid signature refused.

#include "core/testing/temp_root.h"
#include "core/utils.h"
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
#include <optional>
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
    }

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
    bool wait_for_log(const std::string& text) const {
        for (auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;) {
            if (log().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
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

}  // namespace
}  // namespace zelk
