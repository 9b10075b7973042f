// An enrolled endpoint whose config.ini stops being readable (a duplicate line, a typo): the daemon never turns it
// into a new, unenrolled and unprotected device. Enrolled in another environment than the one it would fall back
// to, it refuses to start until the file is mended; enrolled in that one, it starts and protects, and says what is
// wrong with the file.

#include "core/start_refusal.h"
#include "core/testing/eventually.h"
#include "core/utils.h"
#include "app/testing/daemon_process.h"
#include "app/testing/enrolled_root.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <string>

namespace zelk {
namespace {

namespace fs = std::filesystem;

class BrokenSettingsFileE2E : public ::testing::Test, protected testing::EnrolledRoot {
protected:
    // config.ini with its last line twice: the INI reader refuses the whole file. Answers the line it names.
    int duplicate_last_line(const std::string& good) {
        std::string last = good.substr(good.rfind('\n', good.size() - 2) + 1);
        EXPECT_TRUE(write_file(config(), good + last));
        return static_cast<int>(std::count(good.begin(), good.end(), '\n')) + 1;
    }
    fs::path config() const { return root.data_dir() / "config.ini"; }
    // An EICAR file in the watched folder is taken away by the engine.
    bool quarantines(const std::string& name) {
        const fs::path file = watch / name;
        return write_file(file, eicar_content()) && testing::eventually([&] { return !fs::exists(file); }, kLimit);
    }
    fs::path stderr_file = root.path() / "stderr.txt";
};

TEST_F(BrokenSettingsFileE2E, EnrolledInAnotherEnvironmentIsRefusedUntilTheFileIsMended) {
    ASSERT_NO_FATAL_FAILURE(provision("agent-local", ""));
    // The enrolment lives in "local", which only the settings file names.
    fs::rename(root.data_dir() / "prod", root.data_dir() / "local");
    const std::string good = read_file(config()).value_or("") + "env=local\n";
    const int line = duplicate_last_line(good);

    {
        testing::DaemonProcess daemon(stderr_file, testing::DaemonProcess::Stderr::Truncate);
        ASSERT_TRUE(daemon.started());
        const auto status = daemon.wait_for_exit(kLimit);
        ASSERT_TRUE(status) << "still running";
        ASSERT_TRUE(WIFEXITED(*status)) << "wait status " << *status;
        EXPECT_EQ(WEXITSTATUS(*status), kExitBadConfiguration);
        EXPECT_EQ(read_file(stderr_file).value_or(""),
                  "epp_daemon: error: cannot start: " + config().string() + "(" + std::to_string(line) +
                      "): duplicate key name; the endpoint is enrolled in the environment 'local', and without its "
                      "settings file it would start unenrolled in 'prod'\n");
        // No new device was begun in the environment it would have fallen back to.
        EXPECT_FALSE(fs::exists(fs::symlink_status(root.data_dir() / "prod")));
    }

    ASSERT_TRUE(write_file(config(), good));
    testing::DaemonProcess daemon(stderr_file, testing::DaemonProcess::Stderr::Truncate);
    ASSERT_TRUE(daemon.started());
    ASSERT_TRUE(wait_until_protecting()) << log();
    EXPECT_EQ(count_in_log("Already registered"), 1u) << log();
    EXPECT_TRUE(quarantines("mended.com")) << log();
    EXPECT_EQ(read_file(stderr_file).value_or(""), "");
    EXPECT_FALSE(fs::exists(fs::symlink_status(root.data_dir() / "prod")));
    const int status = daemon.terminate();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
}

TEST_F(BrokenSettingsFileE2E, EnrolledInTheFallbackEnvironmentStartsProtectsAndSaysWhy) {
    ASSERT_NO_FATAL_FAILURE(provision("agent-prod", ""));
    const int line = duplicate_last_line(read_file(config()).value_or(""));

    testing::DaemonProcess daemon(stderr_file, testing::DaemonProcess::Stderr::Truncate);
    ASSERT_TRUE(daemon.started());
    ASSERT_TRUE(wait_until_protecting()) << log();
    EXPECT_EQ(count_in_log("Already registered"), 1u) << log();
    EXPECT_TRUE(quarantines("still-protected.com")) << log();
    EXPECT_EQ(read_file(stderr_file).value_or(""),
              "epp_daemon: error: The settings file cannot be read; the daemon runs without it: " + config().string() +
                  "(" + std::to_string(line) + "): duplicate key name\n");
    EXPECT_TRUE(daemon.alive());
    const int status = daemon.terminate();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
}

}  // namespace
}  // namespace zelk
