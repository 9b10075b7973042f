// Who the daemon binary serves over the GUI channel: the signed epp_gui run by root is answered and receives the
// notification of a detection; the same signed program run by another user is refused before it is heard and
// learns nothing, unless that user is the one at the console. Running a program as another user needs root: the
// tests skip themselves without it.

#include "core/testing/eventually.h"
#include "core/utils.h"
#include "testing/daemon_process.h"
#include "testing/enrolled_root.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace zelk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr uid_t kOtherUid = 65534;

// epp_gui started as `uid` (root: as the test runs), its output and errors kept in one file.
class GuiProcess {
public:
    GuiProcess(std::optional<uid_t> uid, std::vector<std::string> args, fs::path out) : out_(std::move(out)) {
        args.insert(args.begin(), ZELK_EPP_GUI_PATH);
        std::vector<char*> argv;
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        const int fd = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        EXPECT_GE(fd, 0);
        pid_ = ::fork();
        if (pid_ == 0) {
            // Only async-signal-safe calls between fork and exec.
            ::dup2(fd, STDOUT_FILENO);
            ::dup2(fd, STDERR_FILENO);
            if (uid && (::setgroups(0, nullptr) != 0 || ::setgid(*uid) != 0 || ::setuid(*uid) != 0)) ::_exit(120);
            ::execve(argv[0], argv.data(), environ);
            ::_exit(121);
        }
        ::close(fd);
    }
    ~GuiProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            wait();
        }
    }
    GuiProcess(const GuiProcess&) = delete;
    GuiProcess& operator=(const GuiProcess&) = delete;

    // The exit status (-1 when it did not exit normally).
    int wait() {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    void stop() { ::kill(pid_, SIGTERM); }
    std::string out() const { return read_file(out_).value_or(""); }

private:
    pid_t pid_ = -1;
    fs::path out_;
};

struct GuiRun {
    int status = -1;
    std::string out;
};

class GuiTrustE2E : public ::testing::Test, protected testing::EnrolledRoot {
protected:
    // Provisioned with the build's GUI anchor, the daemon started and scanning. Skips without root.
    void start_daemon(const std::string& extra_config) {
        if (::geteuid() != 0) GTEST_SKIP() << "running epp_gui as another user needs root";
        ASSERT_NO_FATAL_FAILURE(provision("agent-gui-trust", extra_config));
        const fs::path resources = root.path() / "usr/share/zelk-epp";
        fs::copy_file(ZELK_GUI_ANCHOR, resources / "gui_anchor.pem", fs::copy_options::overwrite_existing);
        // Another user must reach the socket, as under the system's /run.
        fs::permissions(root.path(), fs::perms(0755));
        fs::create_directories(root.path() / "run");
        fs::permissions(root.path() / "run", fs::perms(0755));
        ::setenv("XDG_STATE_HOME", (root.path() / "gui_state").c_str(), 1);
        daemon_ = std::make_unique<testing::DaemonProcess>(daemon_out);
        ASSERT_TRUE(daemon_->started());
        ASSERT_TRUE(wait_for_log("IPC service listening on")) << log();
        ASSERT_TRUE(wait_for_log("Successfully enabled OnAccess")) << log();
    }
    void TearDown() override { ::unsetenv("XDG_STATE_HOME"); }

    GuiRun gui(std::optional<uid_t> uid, const std::vector<std::string>& args) {
        GuiProcess process(uid, args, root.path() / ("gui-" + std::to_string(++runs_) + ".out"));
        GuiRun run;
        run.status = process.wait();
        run.out = process.out();
        return run;
    }
    fs::path out_file(const std::string& name) const { return root.path() / name; }

private:
    std::unique_ptr<testing::DaemonProcess> daemon_;
    int runs_ = 0;
};

TEST_F(GuiTrustE2E, AnotherUsersSignedGuiIsRefusedAndMissesTheNotificationThatRootsGets) {
    ASSERT_NO_FATAL_FAILURE(start_daemon(""));
    if (IsSkipped()) return;

    const auto root_state = gui(std::nullopt, {"state"});
    EXPECT_EQ(root_state.status, 0) << root_state.out;
    EXPECT_NE(root_state.out.find("Enrolment:              CERTIFIED"), std::string::npos) << root_state.out;

    // The same signed program, run by a user who is not at the console.
    const auto other_state = gui(kOtherUid, {"state"});
    EXPECT_EQ(other_state.status, 1) << other_state.out;
    EXPECT_NE(other_state.out.find("No answer from the daemon"), std::string::npos) << other_state.out;
    EXPECT_TRUE(wait_for_log("Refused GUI connection from uid 65534 (pid ")) << log();

    GuiProcess root_watch(std::nullopt, {"watch"}, out_file("root-watch.out"));
    ASSERT_TRUE(testing::eventually([&] { return root_watch.out().find("Watching") != std::string::npos; }, kLimit))
        << root_watch.out();
    // Its watch is refused as it connects; it cannot become the target of the pushes.
    GuiProcess other_watch(kOtherUid, {"watch"}, out_file("other-watch.out"));
    EXPECT_EQ(other_watch.wait(), 1);

    const fs::path file = watch / "secret-report.com";
    ASSERT_TRUE(write_file(file, eicar_content()));
    ASSERT_TRUE(testing::eventually(
        [&] { return root_watch.out().find("Notification: ") != std::string::npos; }, kLimit))
        << root_watch.out() << log();
    root_watch.stop();
    EXPECT_EQ(root_watch.wait(), 0);
    EXPECT_EQ(other_watch.out().find("Notification"), std::string::npos) << other_watch.out();
    EXPECT_EQ(other_watch.out().find("secret-report"), std::string::npos) << other_watch.out();
}

TEST_F(GuiTrustE2E, TheUserAtTheConsoleIsServed) {
    // The daemon's console user is "nobody" (the local test setting for the logged-in user).
    ASSERT_NO_FATAL_FAILURE(start_daemon("[mockers]\nlogged_in_user=nobody\n"));
    if (IsSkipped()) return;

    const auto state = gui(kOtherUid, {"state"});
    EXPECT_EQ(state.status, 0) << state.out;
    EXPECT_NE(state.out.find("Enrolment:              CERTIFIED"), std::string::npos) << state.out;
    EXPECT_TRUE(wait_for_log("(uid 65534)")) << log();
    EXPECT_EQ(log().find("Refused GUI connection"), std::string::npos) << log();
}

}  // namespace
}  // namespace zelk
