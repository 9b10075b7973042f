// The daemon binary as a service manager runs it for months: the signals an administrator or the system sends,
// starts it refuses (each with its own exit code, one line on stderr and nothing made), settings files that do not
// take effect, and its console lines carrying their level when the journal is their output.

#include "core/start_refusal.h"
#include "core/testing/eventually.h"
#include "core/testing/temp_root.h"
#include "core/utils.h"
#include "messages/security_messages.h"
#include "storage/sqlite_db.h"
#include "storage/status/server_communicator_status.h"
#include "storage/world_storage.h"
#include "app/testing/daemon_process.h"
#include "app/testing/program_run.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace zelk {
namespace {

namespace fs = std::filesystem;

using testing::kDaemonWaitLimit;

// The last step of the start-up: the last task is added.
const std::string kStarted = std::string("Adding task ") + std::string(kSecurityTaskName);

std::string log_of(const testing::TempRoot& root) {
    return read_file(root.data_dir() / "logs" / "epp.log").value_or("");
}

bool log_has(const testing::TempRoot& root, const std::string& message) {
    return log_of(root).find("] " + message) != std::string::npos;
}

bool wait_for_log(const testing::TempRoot& root, const std::string& message) {
    return testing::eventually([&] { return log_has(root, message); }, kDaemonWaitLimit);
}

// The lines of the log at a level ("E", "W", ...) that contain `text`.
std::size_t count_log_lines(const testing::TempRoot& root, const std::string& level, const std::string& text) {
    std::istringstream in(log_of(root));
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) {
        n += line.find("] [" + level + "] [") != std::string::npos && line.find(text) != std::string::npos ? 1 : 0;
    }
    return n;
}

// The error text of the security status that the daemon stored last, if any.
std::optional<std::string> stored_security_error(const fs::path& database) {
    if (!fs::exists(database)) return std::nullopt;
    SqliteDb db(database);
    DbAtomicUnitStorage<SecurityTaskStatus> unit(kWorldStorageTable, "security_status", db);
    const auto status = unit.get();
    return status ? (*status)->error : std::nullopt;
}

// $JOURNAL_STREAM naming a file, as systemd names the journal's stream; unset again at the end.
class JournalIs {
public:
    explicit JournalIs(const fs::path& file) {
        struct stat st {};
        EXPECT_EQ(::stat(file.c_str(), &st), 0) << file;
        ::setenv("JOURNAL_STREAM", (std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino)).c_str(), 1);
    }
    ~JournalIs() { ::unsetenv("JOURNAL_STREAM"); }
};

TEST(DaemonSignals, HangUpPipeAndUserSignalsAreLoggedAndIgnoredTerminateStopsInOrder) {
    const struct {
        int signal;
        const char* logged;  // null: a stop
    } cases[] = {
        {SIGHUP, "Received signal 1 (SIGHUP), ignored: the daemon has no reload"},
        {SIGPIPE, "Received signal 13 (SIGPIPE), ignored"},
        {SIGUSR1, "Received signal 10 (SIGUSR1), ignored"},
        {SIGUSR2, "Received signal 12 (SIGUSR2), ignored"},
        {SIGTERM, nullptr},
        {SIGINT, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(sigabbrev_np(c.signal));
        testing::TempRoot root;
        testing::DaemonProcess daemon;
        ASSERT_TRUE(daemon.started());
        ASSERT_TRUE(wait_for_log(root, kStarted));

        daemon.send(c.signal);
        if (c.logged != nullptr) {
            ASSERT_TRUE(wait_for_log(root, c.logged)) << log_of(root);
            EXPECT_TRUE(daemon.alive());
            EXPECT_FALSE(log_has(root, "Program finished"));
            // Still the same daemon, which still stops in order when asked.
            const int status = daemon.terminate();
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
        } else {
            const auto status = daemon.wait_for_exit(kDaemonWaitLimit);
            ASSERT_TRUE(status) << "still running";
            EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;
            EXPECT_TRUE(log_has(root, "Received signal " + std::to_string(c.signal) + ", stopping"));
        }
        EXPECT_TRUE(log_has(root, "Program finished")) << log_of(root);
        EXPECT_TRUE(log_has(root, "!!! FINISHING !!! exit code: 0"));
    }
}

// The reason of a refusal's line, without "cannot start: ".
std::string refusal_reason(const std::string& line) {
    const std::string head = "cannot start: ";
    return line.starts_with(head) ? line.substr(head.size()) : line;
}

// A start that no restart mends: its own exit code, one error line on stderr naming the file and the reason, and
// nothing of the environment made (no folders, database, secrets or socket).
TEST(DaemonStartRefusal, EachRefusalEndsWithItsCodeAndOneLineAndMakesNothing) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& data_dir)> make;
        std::vector<std::string> args;
        int code;
        std::string line;  // the reason after "epp_daemon: error: "; `<data>` stands for the data directory
        bool journal = false;
        bool needs_root = false;
    };
    const auto link_to_elsewhere = [](const fs::path& path) {
        const auto target = path.parent_path() / ("elsewhere-" + path.filename().string());
        EXPECT_TRUE(write_file(target, ""));
        fs::create_symlink(target, path);
    };
    const auto enrolled_key = [](const fs::path& data_dir) {
        EXPECT_TRUE(write_file(data_dir / "privkey.pem", "key"));
    };
    const std::vector<Case> cases = {
        {"config.ini is a link", [&](const fs::path& d) { link_to_elsewhere(d / "config.ini"); }, {},
         kExitUntrustedFile, "cannot start: '<data>/config.ini' is a symbolic link; refusing to trust it"},
        {"secrets.ini beside it is a link", [&](const fs::path& d) { link_to_elsewhere(d / "secrets.ini"); }, {},
         kExitUntrustedFile, "cannot start: '<data>/secrets.ini' is a symbolic link; refusing to trust it"},
        {"the environment folder is a link",
         [](const fs::path& d) {
             fs::create_directory(d / "elsewhere");
             fs::create_directory_symlink(d / "elsewhere", d / "prod");
         },
         {}, kExitUntrustedFile, "cannot start: '<data>/prod' is a symbolic link; refusing to trust it"},
        {"a stored unit is a link, reported in the journal",
         [&](const fs::path& d) {
             fs::create_directory(d / "prod");
             link_to_elsewhere(d / "prod" / "cfg.json");
         },
         {}, kExitUntrustedFile, "cannot start: '<data>/prod/cfg.json' is a symbolic link; refusing to trust it",
         true},
        {"secrets.ini owned by another user",
         [](const fs::path& d) {
             EXPECT_TRUE(write_file(d / "secrets.ini", "[secrets]\n"));
             EXPECT_EQ(::chown((d / "secrets.ini").c_str(), 65534, 65534), 0);
         },
         {}, kExitUntrustedFile,
         "cannot start: '<data>/secrets.ini' is owned by uid 65534, not by the daemon's user (uid 0); refusing to "
         "trust it",
         false, true},
        {"secrets.ini lost beside the key pair", enrolled_key, {}, kExitBadConfiguration,
         "cannot start: <data>/secrets.ini is missing while <data>/privkey.pem exist; refusing to generate new "
         "secrets that could not read them"},
        {"secrets.ini lost beside the key pair, reported in the journal", enrolled_key, {}, kExitBadConfiguration,
         "cannot start: <data>/secrets.ini is missing while <data>/privkey.pem exist; refusing to generate new "
         "secrets that could not read them",
         true},
        {"an environment that cannot be a folder",
         [](const fs::path& d) { EXPECT_TRUE(write_file(d / "config.ini", "[general]\nenv=../elsewhere\n")); },
         {}, kExitBadConfiguration, "cannot start: <data>/config.ini: invalid environment name '../elsewhere'"},
        {"an environment longer than a folder's name",
         [](const fs::path& d) {
             EXPECT_TRUE(write_file(d / "config.ini", "[general]\nenv=" + std::string(300, 'e') + "\n"));
         },
         {}, kExitBadConfiguration,
         "cannot start: <data>/config.ini: invalid environment name of 300 bytes: a folder's name holds at most 255"},
        {"an environment named as the data directory's own folder",
         [](const fs::path& d) { EXPECT_TRUE(write_file(d / "config.ini", "[general]\nenv=logs\n")); },
         {}, kExitBadConfiguration,
         "cannot start: <data>/config.ini: invalid environment name 'logs': the data directory's own logs"},
        {"config.ini that cannot be read, reported in the journal once",
         [](const fs::path& d) {
             EXPECT_TRUE(write_file(d / "config.ini", "[general]\nenv=dev\nenv=dev\n"));
             // Enrolled elsewhere than in the environment it would fall back to.
             fs::create_directory(d / "dev");
             SqliteDb db(d / "dev" / "db-non-service.dat");
             create_world_storage_table(db);
             ServerCommunicatorStatus enrolled;
             enrolled.onboarding_state.status = OnboardingStatus::Certified;
             DbAtomicUnitStorage<ServerCommunicatorStatus>(kWorldStorageTable, "server_communication_status", db)
                 .store(enrolled);
         },
         {}, kExitBadConfiguration,
         "cannot start: <data>/config.ini(3): duplicate key name; the daemon would start in the environment 'prod' "
         "as a new, unenrolled device, while the endpoint is enrolled in 'dev'. Mend config.ini, or remove or rename "
         "the folder <data>/dev to leave that enrolment on purpose",
         true},
        {"a bad argument", nullptr, {"--bogus"}, EX_USAGE, "unexpected argument '--bogus'"},
        // Before the log exists: no log line.
        {"a link in place of the log folder",
         [](const fs::path& d) {
             fs::create_directory(d / "elsewhere");
             fs::create_directory_symlink(d / "elsewhere", d / "logs");
         },
         {}, kExitUntrustedFile,
         "cannot set up the data directory or logging: '<data>/logs' is a symbolic link; refusing to trust it"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_root && ::geteuid() != 0) {
            std::cout << "skipped without root: " << c.name << "\n";
            continue;
        }
        testing::TempRoot root;
        const fs::path data_dir = root.data_dir();
        if (c.make) {
            fs::create_directories(data_dir);
            c.make(data_dir);
        }
        const bool secrets_made = fs::exists(fs::symlink_status(data_dir / "secrets.ini"));
        const bool environment_made = fs::exists(fs::symlink_status(data_dir / "prod"));

        const fs::path stderr_file = root.path() / "stderr.txt";
        ASSERT_TRUE(write_file(stderr_file, ""));
        std::optional<JournalIs> journal;
        if (c.journal) journal.emplace(stderr_file);
        // Under systemd both streams are the journal.
        testing::DaemonProcess daemon(stderr_file, testing::DaemonProcess::Stderr::Append, c.args,
                                      c.journal ? testing::DaemonProcess::Stdout::AsStderr
                                                : testing::DaemonProcess::Stdout::Discard);
        journal.reset();
        ASSERT_TRUE(daemon.started());
        const auto status = daemon.wait_for_exit(kDaemonWaitLimit);
        ASSERT_TRUE(status) << "still running";
        ASSERT_TRUE(WIFEXITED(*status)) << "wait status " << *status;
        EXPECT_EQ(WEXITSTATUS(*status), c.code);

        std::string line = c.line;
        for (auto at = line.find("<data>"); at != std::string::npos; at = line.find("<data>")) {
            line.replace(at, 6, data_dir.string());
        }
        const std::string err = read_file(stderr_file).value_or("");
        const std::string prefix = (c.journal ? "<3>" : "") + std::string("epp_daemon: error: ");
        if (line.starts_with("cannot set up")) {
            EXPECT_EQ(err, prefix + line + "\n");
        } else if (c.journal) {
            // The console's lines are there too, each with its level; the fault is one line, at error.
            std::istringstream in(err);
            std::vector<std::string> errors;
            for (std::string got; std::getline(in, got);) {
                if (got.starts_with("<3>") || got.find(refusal_reason(line)) != std::string::npos) {
                    errors.push_back(got);
                }
            }
            EXPECT_EQ(errors, std::vector<std::string>{prefix + line}) << err;
            EXPECT_EQ(count_log_lines(root, "E", "Cannot start: "), 1u) << log_of(root);
        } else if (c.args.empty()) {
            EXPECT_EQ(err, prefix + line + "\n");
            EXPECT_EQ(count_log_lines(root, "E", "Cannot start: "), 1u) << log_of(root);
        } else {
            const std::string expected = prefix + line + "\n";
            // Then the usage.
            EXPECT_TRUE(err.starts_with(expected)) << err;
            EXPECT_NE(err.find("usage: epp_daemon"), std::string::npos) << err;
            EXPECT_FALSE(fs::exists(data_dir));
        }
        // Nothing of the environment, the enrolment check or the GUI channel was made.
        EXPECT_EQ(fs::exists(fs::symlink_status(data_dir / "prod")), environment_made);
        EXPECT_EQ(fs::exists(fs::symlink_status(data_dir / "secrets.ini")), secrets_made);
        for (const auto& path : {data_dir / "support", data_dir / "prod" / "db-non-service.dat", root.path() / "run"}) {
            EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << path;
        }
    }
}

// Where the data lives is the operator's choice: a link at or above the data directory (a disk mounted elsewhere)
// is followed, once, at start. Inside it nothing is reached through a link: one in place of any of the daemon's
// files or folders stops the start with 77 and one line naming it, whichever layout it sits in.
TEST(DaemonDataLayout, LinksAboveTheDataDirectoryAreFollowedLinksInsideItRefused) {
    struct Case {
        const char* name;
        // Makes the layout under the root; answers where the data directory really is.
        std::function<fs::path(const fs::path& root, const fs::path& data_dir)> layout;
        // Relative to the real data directory: replaced by a link to a file or folder beside it. Empty: none.
        std::string link;
        bool folder = false;
    };
    const auto plain = [](const fs::path&, const fs::path& d) {
        fs::create_directories(d);
        return d;
    };
    const auto var_lib_linked = [](const fs::path& root, const fs::path&) {
        fs::create_directories(root / "disk/lib");
        fs::create_directories(root / "var");
        fs::create_directory_symlink(root / "disk/lib", root / "var/lib");
        return root / "disk/lib/ZelkNetworks/EndpointProtection";
    };
    const auto company_linked = [](const fs::path& root, const fs::path&) {
        fs::create_directories(root / "disk/zelk");
        fs::create_directories(root / "var/lib");
        fs::create_directory_symlink(root / "disk/zelk", root / "var/lib/ZelkNetworks");
        return root / "disk/zelk/EndpointProtection";
    };
    const auto data_dir_linked = [](const fs::path& root, const fs::path& d) {
        fs::create_directories(root / "disk/epp");
        fs::create_directories(d.parent_path());
        fs::create_directory_symlink(root / "disk/epp", d);
        return root / "disk/epp";
    };
    std::vector<Case> cases = {
        {"/var/lib is a link", var_lib_linked, ""},
        {"the maker's folder is a link", company_linked, ""},
        {"the data directory is a link", data_dir_linked, ""},
        {"/var/lib is a link and so is privkey.pem inside", var_lib_linked, "privkey.pem"},
        {"the data directory is a link and so is the database inside", data_dir_linked, "prod/db-non-service.dat"},
        {"the environment folder is a link", plain, "prod", true},
        {"the support folder is a link", plain, "support", true},
        {"the log folder is a link", plain, "logs", true},
    };
    for (const char* file :
         {"config.ini", "secrets.ini", "privkey.pem", "pubkey.pem", "daemon.lock", "logs/epp.log", "prod/certificate.txt",
          "prod/pending_enrolment.json", "prod/core_cfg", "prod/cfg.json", "prod/dus", "prod/db-non-service.dat",
          "prod/db-non-service.dat-wal", "prod/db-non-service.dat-shm", "prod/unjournaled_events.reserve"}) {
        cases.push_back({file, plain, file});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempRoot root;
        const fs::path real = c.layout(root.path(), root.data_dir());
        fs::path link;
        if (!c.link.empty()) {
            link = real / c.link;
            fs::create_directories(link.parent_path());
            const fs::path target = link.parent_path() / ("elsewhere-" + link.filename().string());
            if (c.folder) {
                fs::create_directory(target);
                fs::create_directory_symlink(target, link);
            } else {
                ASSERT_TRUE(write_file(target, ""));
                fs::create_symlink(target, link);
            }
        }
        const fs::path stderr_file = root.path() / "stderr.txt";
        testing::DaemonProcess daemon(stderr_file, testing::DaemonProcess::Stderr::Truncate);
        ASSERT_TRUE(daemon.started());
        const fs::path log = real / "logs" / "epp.log";
        if (c.link.empty()) {
            ASSERT_TRUE(testing::eventually(
                [&] { return read_file(log).value_or("").find("] " + kStarted) != std::string::npos; },
                kDaemonWaitLimit))
                << read_file(log).value_or("(no log at " + log.string() + ")") << read_file(stderr_file).value_or("");
            EXPECT_TRUE(daemon.alive());
            EXPECT_EQ(read_file(stderr_file).value_or(""), "");
            // Everything made where the data really is, reached by its real path.
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(real / "prod" / "db-non-service.dat")));
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(real / "secrets.ini")));
            EXPECT_NE(read_file(log).value_or("").find("data_dir: " + fs::canonical(real).string() + "\n"),
                      std::string::npos);
            const int status = daemon.terminate();
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
            continue;
        }
        const auto status = daemon.wait_for_exit(kDaemonWaitLimit);
        ASSERT_TRUE(status) << "still running";
        ASSERT_TRUE(WIFEXITED(*status)) << "wait status " << *status;
        EXPECT_EQ(WEXITSTATUS(*status), kExitUntrustedFile);
        const std::string err = read_file(stderr_file).value_or("");
        EXPECT_TRUE(err.starts_with("epp_daemon: error: ")) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        EXPECT_NE(err.find((fs::canonical(link.parent_path()) / link.filename()).string()), std::string::npos)
            << "not named: " << link << "\n" << err;
        // Nothing was written through the link.
        if (!c.folder) {
            EXPECT_EQ(read_file(link.parent_path() / ("elsewhere-" + link.filename().string())).value_or("?"), "");
        }
    }
}

// A settings file that is there but does not take effect: the start goes on without it (or in the environment
// it names), and says so at error on stderr, in the log and in the security status until a start reads it.
TEST(DaemonSettingsProblems, AnUnusableSettingsFileIsShownAndTheStartGoesOn) {
    const struct {
        const char* name;
        std::function<void(const fs::path& config)> make;
        std::string problem;  // the stderr line's text; `<config>` stands for config.ini's path
        const char* env_folder;
        bool journal = false;  // stdout and stderr both the journal, as under systemd
    } cases[] = {
        {"syntax error", [](const fs::path& p) { EXPECT_TRUE(write_file(p, "[general\nenv=dev\n")); },
         "The settings file cannot be read; the daemon runs without it: <config>(1): unmatched '['", "prod"},
        {"duplicate name",
         [](const fs::path& p) { EXPECT_TRUE(write_file(p, "[general]\nenv=dev\nenv=local\n")); },
         "The settings file cannot be read; the daemon runs without it: <config>(3): duplicate key name", "prod"},
        {"duplicate name, said in the journal once",
         [](const fs::path& p) { EXPECT_TRUE(write_file(p, "[general]\nenv=dev\nenv=local\n")); },
         "The settings file cannot be read; the daemon runs without it: <config>(3): duplicate key name", "prod",
         true},
        {"a folder in its place", [](const fs::path& p) { fs::create_directory(p); },
         "The settings file cannot be read; the daemon runs without it: '<config>' is a folder, not a regular file", "prod"},
        {"a comment after the environment is part of the value",
         [](const fs::path& p) { EXPECT_TRUE(write_file(p, "[general]\nenv=local ; comment\n")); },
         "<config> names the environment 'local ; comment', which is none of prod, sta, ci, dev, test, local",
         "local ; comment"},
        {"the fallback entry is no environment",
         [](const fs::path& p) { EXPECT_TRUE(write_file(p, "[general]\nenv=default\n")); },
         "<config> names the environment 'default', which is none of prod, sta, ci, dev, test, local", "default"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempRoot root;
        const fs::path config = root.data_dir() / "config.ini";
        fs::create_directories(root.data_dir());
        c.make(config);
        std::string problem = c.problem;
        problem.replace(problem.find("<config>"), 8, config.string());

        const fs::path stderr_file = root.path() / "stderr.txt";
        ASSERT_TRUE(write_file(stderr_file, ""));
        std::optional<JournalIs> journal;
        if (c.journal) journal.emplace(stderr_file);
        testing::DaemonProcess daemon(stderr_file, testing::DaemonProcess::Stderr::Truncate, {},
                                      c.journal ? testing::DaemonProcess::Stdout::AsStderr
                                                : testing::DaemonProcess::Stdout::Discard);
        journal.reset();
        ASSERT_TRUE(daemon.started());
        ASSERT_TRUE(wait_for_log(root, kStarted)) << log_of(root);
        EXPECT_TRUE(daemon.alive());
        EXPECT_TRUE(fs::is_directory(root.data_dir() / c.env_folder));
        if (c.journal) {
            // Among the console's lines (other errors of an unenrolled start too), the one fault once, at error.
            std::istringstream in(read_file(stderr_file).value_or(""));
            std::vector<std::string> lines;
            for (std::string line; std::getline(in, line);) {
                if (line.find("duplicate key name") != std::string::npos) lines.push_back(line);
            }
            EXPECT_EQ(lines, std::vector<std::string>{"<3>epp_daemon: error: " + problem});
        } else {
            EXPECT_EQ(read_file(stderr_file).value_or(""), "epp_daemon: error: " + problem + "\n");
        }
        EXPECT_EQ(count_log_lines(root, "E", problem), 1u) << log_of(root);
        // The security status carries it: the GUI shows its error text in the state.
        EXPECT_TRUE(testing::eventually(
            [&] {
                const auto error = stored_security_error(root.data_dir() / c.env_folder / "db-non-service.dat");
                return error && error->find(problem) != std::string::npos;
            },
            kDaemonWaitLimit))
            << stored_security_error(root.data_dir() / c.env_folder / "db-non-service.dat").value_or("(none)");
        const int status = daemon.terminate();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
    }
}

}  // namespace
}  // namespace zelk
