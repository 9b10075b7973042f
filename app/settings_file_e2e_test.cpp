// An enrolled endpoint whose config.ini no longer leads to its enrolment (the file deleted, emptied, misspelt or
// unreadable): the daemon never turns it into a new, unenrolled and unprotected device. Enrolled in another
// environment than the one it would use, it refuses to start until the file is mended; enrolled in that one, it
// starts and protects, and says what is wrong with the file; enrolled nowhere, it starts as before.

#include "core/start_refusal.h"
#include "core/testing/eventually.h"
#include "core/utils.h"
#include "storage/sqlite_db.h"
#include "storage/status/server_communicator_status.h"
#include "storage/world_storage.h"
#include "app/testing/daemon_process.h"
#include "app/testing/enrolled_root.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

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
    // The enrolment lives in "local", which only the settings file names.
    void enrol_in_local() {
        ASSERT_NO_FATAL_FAILURE(provision("agent-local", ""));
        fs::rename(root.data_dir() / "prod", root.data_dir() / "local");
    }
    // What the data directory holds, but the lock and the log, which every start makes.
    std::set<std::string> made() const {
        std::set<std::string> names;
        for (const auto& entry : fs::recursive_directory_iterator(root.data_dir())) {
            const std::string name = fs::relative(entry.path(), root.data_dir()).string();
            if (name != "daemon.lock" && !name.starts_with("logs")) names.insert(name);
        }
        return names;
    }
    // The one line of a start refused because `env` holds no enrolment while "local" does.
    std::string refusal(const std::string& reason, const std::string& env) const {
        return "epp_daemon: error: cannot start: " + reason + "; the daemon would start in the environment '" + env +
               "' as a new, unenrolled device, while the endpoint is enrolled in 'local'. Mend config.ini, or "
               "remove or rename the folder " +
               (root.data_dir() / "local").string() + " to leave that enrolment on purpose\n";
    }
    // Starts the daemon and answers its exit code once it ended by itself (-1 when it did not).
    int exit_code_of_start() {
        testing::DaemonProcess daemon(stderr_file, testing::DaemonProcess::Stderr::Truncate);
        if (!daemon.started()) return -1;
        const auto status = daemon.wait_for_exit(kLimit);
        return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
    }
    fs::path stderr_file = root.path() / "stderr.txt";
};

TEST_F(BrokenSettingsFileE2E, EnrolledInAnotherEnvironmentIsRefusedUntilTheFileIsMended) {
    ASSERT_NO_FATAL_FAILURE(enrol_in_local());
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
                  refusal(config().string() + "(" + std::to_string(line) + "): duplicate key name", "prod"));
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

TEST_F(BrokenSettingsFileE2E, EnrolledElsewhereIsRefusedWhateverLostTheEnvironment) {
    ASSERT_NO_FATAL_FAILURE(enrol_in_local());
    const std::string config_path = config().string();
    struct Case {
        const char* name;
        std::optional<std::string> content;  // none: the file deleted
        std::string reason;
        std::string env;  // the environment it would have used
    };
    const std::vector<Case> cases = {
        {"deleted", std::nullopt, config_path + ": missing", "prod"},
        {"empty", "", config_path + ": holds no settings", "prod"},
        {"comments alone", "; env=local\n", config_path + ": holds no settings", "prod"},
        {"section misspelt", "[genral]\nenv=local\n",
         config_path + ": sets no general.env (unknown settings: [genral])", "prod"},
        {"name misspelt, empty", "[general]\nevn=\n",
         config_path + ": sets no general.env (unknown settings: general.evn)", "prod"},
        {"value naming no folder", "[general]\nenv=lcoal\n",
         config_path + ": general.env names the environment 'lcoal'", "lcoal"},
        {"a known environment never enrolled", "[general]\nenv=sta\n",
         config_path + ": general.env names the environment 'sta'", "sta"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.content) {
            ASSERT_TRUE(write_file(config(), *c.content));
        } else {
            fs::remove(config());
        }
        const auto before = made();
        EXPECT_EQ(exit_code_of_start(), kExitBadConfiguration);
        EXPECT_EQ(read_file(stderr_file).value_or(""), refusal(c.reason, c.env));
        // Nothing was begun: no folder for a new device, no secrets, no settings file.
        EXPECT_EQ(made(), before);
    }
}

TEST_F(BrokenSettingsFileE2E, EnrolledInTheFallbackEnvironmentStartsProtectsAndSaysWhy) {
    ASSERT_NO_FATAL_FAILURE(provision("agent-prod", ""));
    // Enrolled in "local" too: the environment it falls back to holds an enrolment, which it keeps using.
    fs::copy(root.data_dir() / "prod", root.data_dir() / "local", fs::copy_options::recursive);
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

TEST_F(BrokenSettingsFileE2E, EnrolledNowhereStartsAsBefore) {
    // A "local" folder whose enrolment never finished, and no settings file: the daemon starts in "prod".
    fs::create_directories(root.data_dir() / "local");
    {
        SqliteDb db(root.data_dir() / "local" / "db-non-service.dat");
        create_world_storage_table(db);
        ServerCommunicatorStatus pending;
        pending.onboarding_state.status = OnboardingStatus::NeedsToken;
        DbAtomicUnitStorage<ServerCommunicatorStatus>(kWorldStorageTable, "server_communication_status", db)
            .store(pending);
    }
    testing::DaemonProcess daemon(stderr_file, testing::DaemonProcess::Stderr::Truncate);
    ASSERT_TRUE(daemon.started());
    ASSERT_TRUE(wait_for_log("IPC service listening on")) << log();
    EXPECT_EQ(count_in_log("Not registered"), 1u) << log();
    EXPECT_TRUE(daemon.alive());
    EXPECT_TRUE(fs::is_directory(root.data_dir() / "prod"));
    const int status = daemon.terminate();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
}

}  // namespace
}  // namespace zelk
