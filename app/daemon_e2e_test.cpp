// Starts the daemon binary in a temporary root, reads its log, ends it with SIGTERM (an orderly stop) or SIGKILL and
// checks that what it stored survives into the next run.

#include "messages/endpoint_actions_messages.h"
#include "core/data_files.h"
#include "core/settings/secrets.h"
#include "core/start_refusal.h"
#include "core/testing/temp_root.h"
#include "core/utils.h"
#include "messages/security_messages.h"
#include "messages/gui_communicator_messages.h"
#include "messages/server_communicator_messages.h"
#include "messages/telemetry_messages.h"
#include "server/registration_check.h"
#include "server/service_urls_table.h"
#include "storage/sqlite_statement.h"
#include "storage/world_storage.h"
#include "app/testing/daemon_process.h"
#include "app/testing/program_run.h"
#include "core/testing/eventually.h"
#include "core/version.h"
#include "gui/ipc_service.h"
#include "os/unix_socket.h"

#include <gtest/gtest.h>

#include <functional>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace zelk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testing::kDaemonWaitLimit;

// The tasks the daemon builds today, in the order it adds them.
// "prod" has a telemetry address, so the telemetry task comes first.
const std::vector<std::string> kExpectedTasks = {std::string(kTelemetryTaskName),
                                                std::string(kGuiCommunicatorTaskName),
                                                std::string(kServerCommunicatorTaskName),
                                                std::string(kSecurityTaskName),
                                                std::string(kEndpointActionsTaskName)};

// The last settings lookup of the start-up before the tasks are built.
constexpr const char* kLastStartupSetting = "'mockers.anti_tamper_bypass_uninstall_seed' = ";

class DaemonE2E : public ::testing::Test {
protected:
    testing::TempRoot root;
    fs::path data_dir = root.data_dir();

    std::vector<std::string> log_lines() const {
        std::vector<std::string> lines;
        auto text = read_file(data_dir / "logs" / "epp.log");
        if (!text) {
            return lines;
        }
        std::istringstream in(*text);
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        return lines;
    }

    // Index of the first line at or after `from` whose message starts with `message`.
    std::optional<std::size_t> find(const std::vector<std::string>& lines, const std::string& message,
                                    std::size_t from = 0) const {
        for (std::size_t i = from; i < lines.size(); ++i) {
            if (lines[i].find("] " + message) != std::string::npos) {
                return i;
            }
        }
        return std::nullopt;
    }

    std::size_t count(const std::string& message) const {
        std::size_t n = 0;
        for (const auto& line : log_lines()) {
            n += line.find("] " + message) != std::string::npos ? 1 : 0;
        }
        return n;
    }

    // Bounded poll for the n-th occurrence of a message.
    bool wait_for(const std::string& message, std::size_t occurrences = 1) const {
        return testing::eventually([&] { return count(message) >= occurrences; }, kDaemonWaitLimit);
    }

    // Runs a daemon that must end by itself with exit code `code`; what it wrote to stderr.
    std::string stderr_of_start_ending_with(int code) const {
        const auto stderr_file = root.path() / "stderr.txt";
        testing::DaemonProcess daemon(stderr_file, testing::DaemonProcess::Stderr::Truncate);
        if (!daemon.started()) {
            ADD_FAILURE() << "the daemon did not start";
            return {};
        }
        const auto status = daemon.wait_for_exit(kDaemonWaitLimit);
        EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == code)
            << (status ? "wait status " + std::to_string(*status) : std::string("still running"));
        return read_file(stderr_file).value_or("");
    }

    // Runs the daemon until its start-up is complete, checks the log of run number `run`, then ends it with
    // `signal`: SIGTERM stops it in order (exit code 0), SIGKILL ends it where it is.
    void run_once(std::size_t run, const char* registration_line, int signal) {
        testing::DaemonProcess daemon;
        ASSERT_TRUE(daemon.started());
        ASSERT_TRUE(wait_for(kLastStartupSetting, run));
        for (const auto& task : kExpectedTasks) {
            ASSERT_TRUE(wait_for("Adding task " + task, run)) << task;
        }
        EXPECT_TRUE(daemon.alive());

        const auto lines = log_lines();
        // The banner of this run, in order.
        std::optional<std::size_t> start;
        for (std::size_t i = 0; i < run; ++i) {
            start = find(lines, "!!! STARTING !!! ", start ? *start + 1 : 0);
            ASSERT_TRUE(start);
        }
        auto version = find(lines, "Agent version: v", *start);
        auto built = find(lines, "Compilation datetime: ", *start);
        auto dir = find(lines, "data_dir: " + data_dir.string(), *start);
        auto registered = find(lines, registration_line, *start);
        auto program = find(lines, "Starting program (not as a service)", *start);
        auto env = find(lines, "configured env is: prod", *start);
        ASSERT_TRUE(version && built && dir && registered && program && env);
        EXPECT_EQ(*version, *start + 1);
        EXPECT_EQ(*built, *start + 2);
        EXPECT_EQ(*dir, *start + 3);
        EXPECT_LT(*dir, *registered);
        EXPECT_LT(*registered, *program);
        EXPECT_LT(*program, *env);
        EXPECT_EQ(count("Adding task "), kExpectedTasks.size() * run);
        EXPECT_EQ(count("Failed to init program"), 0u);
        EXPECT_TRUE(fs::is_regular_file(data_dir / "prod" / "db-non-service.dat"));
        // Created under umask 077.
        for (const auto& path : {data_dir, data_dir / "prod", data_dir / "support", data_dir / "logs",
                                 data_dir / "prod" / "db-non-service.dat", data_dir / "secrets.ini"}) {
            EXPECT_EQ(fs::status(path).permissions() & (fs::perms::group_all | fs::perms::others_all),
                      fs::perms::none)
                << path;
        }

        const int status = daemon.kill(signal);
        if (signal == SIGKILL) {
            EXPECT_TRUE(WIFSIGNALED(status));
        } else {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
            EXPECT_EQ(count("Program finished"), 1u);
        }
    }
};

TEST_F(DaemonE2E, StartsLogsAndKeepsItsStateAcrossATerminatedRun) {
    run_once(1, "Not registered", SIGTERM);
    const auto secrets = read_file(data_dir / "secrets.ini");
    ASSERT_TRUE(secrets);

    // Enrol the device behind the daemon's back, as the enrolment would.
    ServerCommunicatorStatus enrolled;
    enrolled.onboarding_state.status = OnboardingStatus::Certified;
    enrolled.agentId = "agent-1";
    {
        auto opened = open_server_communication_status(false);
        opened.unit->store(enrolled);
    }

    run_once(2, "Already registered", SIGKILL);

    // Stopped once and killed once, the database and the stored units are intact.
    SqliteDb db(data_dir / "prod" / "db-non-service.dat");
    SqliteStatement check(db, "PRAGMA integrity_check", false);
    ASSERT_TRUE(check.step());
    EXPECT_EQ(check.column_text(0), "ok");
    DbAtomicUnitStorage<ServerCommunicatorStatus> status(kWorldStorageTable, "server_communication_status", db);
    ASSERT_TRUE(status.get());
    // The server communicator kept the enrolment (it may already have written its own agent identifier).
    const ServerCommunicatorStatus stored = **status.get();
    EXPECT_EQ(stored.onboarding_state, enrolled.onboarding_state);
    EXPECT_EQ(stored.deleted, false);
    EXPECT_EQ(stored.cert_expired, false);
    // The enrolled device stored the built-in addresses at its start.
    DbAtomicUnitStorage<EppServiceUrls> urls(kWorldStorageTable, "service_urls", db);
    ASSERT_TRUE(urls.get());
    EXPECT_EQ(**urls.get(), get_default_service_urls("prod", "127.0.0.1"));
    EXPECT_EQ(read_file(data_dir / "secrets.ini"), secrets);
}

TEST_F(DaemonE2E, FailedStartEndsWithCodeOne) {
    // The database locked by another program for the whole start: a restart may find it free. (A file in place of
    // a folder of the data directory is refused earlier, with a code of its own: data_files_e2e_test.cpp.)
    fs::create_directories(data_dir / "prod");
    SqliteDb holder(data_dir / "prod" / "db-non-service.dat");
    holder.exec("PRAGMA locking_mode=EXCLUSIVE");
    holder.exec("BEGIN EXCLUSIVE");
    holder.exec("CREATE TABLE held(x)");
    testing::DaemonProcess daemon;
    ASSERT_TRUE(daemon.started());
    auto status = daemon.wait_for_exit(kDaemonWaitLimit);
    ASSERT_TRUE(status);
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 1);
    const auto lines = log_lines();
    auto failed = find(lines, "Failed to init program");
    auto finishing = find(lines, "!!! FINISHING !!! exit code: 1");
    ASSERT_TRUE(failed && finishing);
    EXPECT_LT(*failed, *finishing);
}

TEST_F(DaemonE2E, SecondDaemonOnTheSameDataDirectoryRefusesToRun) {
    testing::DaemonProcess first;
    ASSERT_TRUE(first.started());
    ASSERT_TRUE(wait_for(kLastStartupSetting));  // its database is open

    const std::string text = stderr_of_start_ending_with(1);
    EXPECT_NE(text.find("another daemon already runs on this data directory"), std::string::npos) << text;
    EXPECT_NE(text.find((data_dir / "daemon.lock").string() + " is locked"), std::string::npos) << text;
    // It stopped before the log: one start there, and the first daemon goes on.
    EXPECT_EQ(count("!!! STARTING !!! "), 1u);
    for (const auto& task : kExpectedTasks) {
        EXPECT_TRUE(wait_for("Adding task " + task)) << task;
    }
    EXPECT_TRUE(first.alive());

    // The lock ends with its holder, however it ends.
    const int ended = first.kill(SIGKILL);
    EXPECT_TRUE(WIFSIGNALED(ended));
    testing::DaemonProcess third;
    ASSERT_TRUE(third.started());
    EXPECT_TRUE(wait_for(kLastStartupSetting, 2));
    EXPECT_TRUE(third.alive());
}

// A file where a folder of the data directory belongs, or a link above it that leads nowhere: no restart mends it.
// One line, naming the path once.
TEST_F(DaemonE2E, UnusableDataDirectoryIsReportedOnStderr) {
    const fs::path above = root.path() / "var/lib/ZelkNetworks";
    const struct {
        const char* name;
        std::function<void()> make;
        std::string reason;
    } cases[] = {
        {"a file in place of the data directory",
         [&] {
             fs::create_directories(above);
             ASSERT_TRUE(write_file(data_dir, "not a folder"));
         },
         "'" + data_dir.string() + "' is a regular file, not a folder"},
        {"a file in place of the folder above it",
         [&] { ASSERT_TRUE(write_file(above, "not a folder")); },
         "'" + data_dir.string() + "': Not a directory"},
        {"a link above it that leads nowhere",
         [&] { fs::create_directory_symlink(root.path() / "unmounted", above); },
         "'" + above.string() + "' is a symbolic link to '" + (root.path() / "unmounted").string() +
             "', which does not exist; cannot make " + data_dir.string() + " through it"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root.path() / "var");
        fs::create_directories(root.path() / "var/lib");
        c.make();
        EXPECT_EQ(stderr_of_start_ending_with(kExitUntrustedFile),
                  "epp_daemon: error: cannot set up the data directory or logging: " + c.reason + "\n");
        EXPECT_FALSE(fs::exists(root.path() / "unmounted"));
    }
}

TEST(DaemonCommandLine, HelpAndVersionPrintAnyOtherArgumentIsRefusedAndNoneTouchesTheRoot) {
    const struct {
        std::vector<std::string> args;
        int status;
        bool on_stdout;  // else on stderr, and stdout stays empty
        std::string text;
    } cases[] = {
        {{"--help"}, 0, true, "usage: epp_daemon\n"},
        {{"-h"}, 0, true, "usage: epp_daemon\n"},
        {{"--version"}, 0, true, "epp_daemon " + get_agent_version() + " (built "},
        {{"--bogus"}, 64, false, "epp_daemon: error: unexpected argument '--bogus'\nusage: epp_daemon\n"},
        {{"-h", "now"}, 64, false, "unexpected argument 'now'"},
        {{"-H"}, 64, false, "unexpected argument '-H'"},
        {{"run"}, 64, false, "unexpected argument 'run'"},
        {{"--help", "--bogus"}, 64, false, "unexpected argument '--bogus'"},
        {{"--version", "now"}, 64, false, "unexpected argument 'now'"},
        {{""}, 64, false, "unexpected argument ''"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front());
        testing::TempRoot root;
        testing::TempDir scratch;
        std::vector<std::string> argv{ZELK_DAEMON_PATH};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const auto run = testing::run_program(argv, scratch.path());
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_NE((c.on_stdout ? run.out : run.err).find(c.text), std::string::npos) << run.out << run.err;
        EXPECT_EQ(c.on_stdout ? run.err : run.out, "");
        // No folder, lock, secret, database or log.
        EXPECT_TRUE(fs::is_empty(root.path())) << fs::directory_iterator(root.path())->path();
    }
}

TEST(DaemonCommandLine, HelpNamesThePathsUnderTheRoot) {
    testing::TempRoot root;
    testing::TempDir scratch;
    const auto run = testing::run_program({ZELK_DAEMON_PATH, "--help"}, scratch.path());
    ASSERT_EQ(run.status, 0) << run.err;
    for (const auto& path : {root.data_dir(), root.path() / "run/zelknetworks", root.path() / "usr/share/zelk-epp"}) {
        EXPECT_NE(run.out.find(path.string() + "\n"), std::string::npos) << run.out;
    }
    // The codes of the refused starts, which the unit does not restart on, each with every cause; read with the
    // lines joined.
    std::string joined;
    for (const char ch : run.out) {
        if (ch != ' ' && ch != '\n') {
            joined += ch;
        } else if (!joined.empty() && joined.back() != ' ') {
            joined += ' ';
        }
    }
    for (const std::string text :
         {"64 a command line", "77 another user's data directory, a file in its place, or a symbolic link at or above it that leads nowhere",
          "a link that leads to a folder is followed", "a second hard link", "78 secrets.ini lost",
          "key_passphrase, core_cfg_key, core_cfg_iv", "an environment name that cannot be a folder",
          "was never enrolled while another environment's folder (prod, sta, ci, dev, test, local)",
          "enrolled now or once (deleted, expired, wiped)", "config.ini missing, empty, unreadable or misspelt",
          "names every enrolled environment", "remove or rename their folders",
          "over 255 bytes, or a name the data directory's own files and folders above take",
          "A start that waits ends with 75", "says nothing of an enrolment (missing, empty, without its table or record)",
          "certificate.txt, agent_id.txt, endpoint_id.txt, account_id.dat, cfg.json, core_cfg, pending_enrolment.json "
          "or old_certificates;",
          "the unit starts it again"}) {
        EXPECT_NE(joined.find(text), std::string::npos) << text << "\n" << run.out;
    }
    // Every file and folder of the data-file table, each a refusal with 77 when a link or another user's.
    for (const auto& entry : kDataFiles) {
        std::string name(entry.name);
        if (entry.place == DataFileEntry::Place::environment) name = name.empty() ? "<env>" : "<env>/" + name;
        if (entry.place == DataFileEntry::Place::database && !name.empty()) name = "<env>/<database>" + name;
        if (name.empty()) continue;  // the database itself: its two names are entries of their own
        const auto at = joined.find(" " + name);
        const auto after = at == std::string::npos ? at : at + 1 + name.size();
        EXPECT_TRUE(after != std::string::npos && after < joined.size() && (joined[after] == ',' || joined[after] == ' '))
            << name << "\n" << run.out;
    }
    EXPECT_NE(joined.find("SIGHUP, SIGUSR1, SIGUSR2 and SIGPIPE are logged and ignored"), std::string::npos)
        << run.out;
    // Every stored file that keeps the daemon's own secrets, as the start looks for them, in the 78 paragraph.
    const auto secrets_78 = joined.substr(joined.find("78 secrets.ini lost"));
    for (const auto file : kSecretHoldersAtTop) {
        EXPECT_NE(secrets_78.find(data_file_name(file)), std::string::npos) << data_file_name(file) << "\n" << run.out;
    }
    for (const auto file : kSecretHoldersInFolders) {
        EXPECT_NE(secrets_78.find(data_file_name(file)), std::string::npos) << data_file_name(file) << "\n" << run.out;
    }
    EXPECT_TRUE(fs::is_empty(root.path()));
}

// The manual page is written by hand: its exit codes name every file of the data-file table (77) and every stored
// file that keeps the daemon's own secrets (78), as the code refuses them.
TEST(DaemonCommandLine, TheManualPageNamesWhatTheCodeRefuses) {
    const char* source = std::getenv("ZELK_SOURCE_DIR");
    if (source == nullptr) GTEST_SKIP() << "run by ctest, which names the source folder";
    const auto page = read_file(fs::path(source) / "packaging/man/epp_daemon.8");
    ASSERT_TRUE(page);
    // The text of one exit code's paragraph, with the formatting requests and escapes taken out.
    const auto paragraph = [&page](const std::string& code) {
        const auto from = page->find("\n.B " + code + "\n");
        const auto to = page->find("\n.TP\n", from + 1);
        std::string text;
        std::istringstream lines(page->substr(from, to == std::string::npos ? to : to - from));
        for (std::string line; std::getline(lines, line);) {
            if (line.starts_with(".")) line = line.substr(std::min(line.find(' '), line.size()));
            for (auto at = line.find("\\-"); at != std::string::npos; at = line.find("\\-", at)) line.erase(at, 1);
            text += line + " ";
        }
        return from == std::string::npos ? std::string() : text;
    };
    const auto names = [](const std::string& text, std::string_view name) {
        for (auto at = text.find(name); at != std::string::npos; at = text.find(name, at + 1)) {
            const char before = at == 0 ? ' ' : text[at - 1];
            const char after = at + name.size() < text.size() ? text[at + name.size()] : ' ';
            if (std::string_view(" (").find(before) != std::string_view::npos &&
                std::string_view(" ,;)").find(after) != std::string_view::npos) {
                return true;
            }
        }
        return false;
    };
    const auto untrusted = paragraph(std::to_string(kExitUntrustedFile));
    ASSERT_FALSE(untrusted.empty()) << *page;
    for (const auto& entry : kDataFiles) {
        if (entry.name.empty()) continue;  // the environment folder and the database: named in words
        EXPECT_TRUE(names(untrusted, entry.name)) << entry.name << "\n" << untrusted;
    }
    const auto configuration = paragraph(std::to_string(kExitBadConfiguration));
    ASSERT_FALSE(configuration.empty()) << *page;
    for (const auto file : kSecretHoldersAtTop) {
        EXPECT_TRUE(names(configuration, data_file_name(file))) << data_file_name(file) << "\n" << configuration;
    }
    for (const auto file : kSecretHoldersInFolders) {
        EXPECT_TRUE(names(configuration, data_file_name(file))) << data_file_name(file) << "\n" << configuration;
    }
}

// The service manager's end of the readiness notice: a datagram socket in a folder of the test.
class NotifyReceiver {
public:
    explicit NotifyReceiver(const fs::path& path) : path_(path) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        const auto address = os::unix_address(path.string());
        bound_ = address &&
                 ::bind(fd_, reinterpret_cast<const sockaddr*>(&address->address), address->length) == 0;
        ::setenv("NOTIFY_SOCKET", path.c_str(), 1);
    }
    ~NotifyReceiver() {
        ::unsetenv("NOTIFY_SOCKET");
        ::close(fd_);
    }
    bool bound() const { return bound_; }
    // Every datagram received so far, in order.
    std::vector<std::string> take() {
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n < 0) break;
            received_.emplace_back(buffer, static_cast<std::size_t>(n));
        }
        return received_;
    }

private:
    fs::path path_;
    int fd_ = -1;
    bool bound_ = false;
    std::vector<std::string> received_;
};

TEST_F(DaemonE2E, TellsTheServiceManagerItIsReadyOnceTheGuiSocketListens) {
    testing::TempDir manager;
    NotifyReceiver receiver(manager.path() / "notify");
    ASSERT_TRUE(receiver.bound());
    testing::DaemonProcess daemon;
    ASSERT_TRUE(daemon.started());
    const fs::path socket = root.path() / "run/zelknetworks" / std::string(kIpcServiceName);
    std::vector<std::string> notices;
    ASSERT_TRUE(testing::eventually(
        [&] {
            notices = receiver.take();
            return !notices.empty();
        },
        kDaemonWaitLimit));
    EXPECT_EQ(notices.front(), "READY=1\nSTATUS=Listening on " + socket.string());
    EXPECT_TRUE(fs::is_socket(socket));
    // Once per process: the later ticks and tasks say nothing more.
    ASSERT_TRUE(wait_for("Adding task " + kExpectedTasks.back()));
    EXPECT_EQ(receiver.take().size(), 1u);
}

}  // namespace
}  // namespace zelk
