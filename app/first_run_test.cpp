// The README's first-run list followed step by step in a staging root, as far as it goes without systemd: the
// build installed there, the deployment's PEM files, a secrets.ini holding only the shared keys, config.ini, the
// installed daemon started on that root, an enrolment by token through the installed epp_gui from standard
// input, and the state it then shows, up to Protected once the service's configuration and engine came. The error
// lines the daemon logs on the way are those the list says a healthy first start writes.

#include "core/crypto/testing/test_pki.h"
#include "core/http/testing/mgmt_sim.h"
#include "core/testing/eventually.h"
#include "core/testing/temp_root.h"
#include "core/utils.h"
#include "engine/install/engine_trust.h"
#include "app/testing/daemon_process.h"
#include "app/testing/program_run.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace zelk {
namespace {

namespace fs = std::filesystem;

// The texts the README's first-run list quotes, each as a pattern: "…" stands for any text.
std::vector<std::regex> first_run_quotes() {
    const auto readme = read_file(testing::source_dir() / "README.md").value_or("");
    const auto begin = readme.find("\n## First run\n");
    const auto end = readme.find("\n## ", begin + 1);
    const std::string section = begin == std::string::npos ? "" : readme.substr(begin, end - begin);
    std::vector<std::regex> quotes;
    for (auto open = section.find('"'); open != std::string::npos; open = section.find('"', open)) {
        const auto close = section.find('"', open + 1);
        if (close == std::string::npos) break;
        std::string pattern;
        std::string quote = section.substr(open + 1, close - open - 1);
        for (std::size_t at = 0; at < quote.size();) {
            if (quote.compare(at, 3, "…") == 0) {
                pattern += ".*";
                at += 3;
                continue;
            }
            if (std::string("\\^$.|?*+()[]{}").find(quote[at]) != std::string::npos) pattern += '\\';
            // The README folds its lines: a line break and its indent read as one blank.
            if (quote[at] == '\n') {
                pattern += ' ';
                at = quote.find_first_not_of(' ', at + 1);
                continue;
            }
            pattern += quote[at++];
        }
        quotes.emplace_back(pattern);
        open = close + 1;
    }
    return quotes;
}

// The log's lines at error level, without their time, level and source.
std::vector<std::string> error_lines(const std::string& log) {
    std::vector<std::string> errors;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        if (line.find("] [E] [") == std::string::npos) continue;
        // "[time] [logger] [E] [thread] [function] text"
        std::size_t at = 0;
        for (int field = 0; field < 5 && at != std::string::npos; ++field) at = line.find("] ", at + 1);
        errors.push_back(at == std::string::npos ? line : line.substr(at + 2));
    }
    return errors;
}

TEST(FirstRun, TheReadmesListWorksAsWritten) {
    testing::TempRoot root;  // the staging root: the installed system's "/", and EPP_ROOT
    testing::TempDir scratch;
    testing::MgmtSim sim;
    const fs::path staging = root.path();
    const fs::path data = root.data_dir();

    // The service's side: the engine package, signed by the vendor (the service's CA stands for the vendor's
    // anchor below), and a scan configuration whose on-access scanning watches a folder.
    const fs::path watch = scratch.path() / "watched";
    fs::create_directories(watch);
    sim.pki().issue("vendor", testing::TestPki::CertOptions("codesign").common_name("engine").ou(engine_vendor_team_id()));
    const fs::path helper = testing::source_dir() / "tools/demo/demo_helper.py";
    const fs::path package = scratch.path() / "engine.zip";
    ASSERT_EQ(testing::run_process({testing::python3_path(), helper.string(), "stage-engine", "--standin",
                                    ZELK_EPSDK_STANDIN_PATH, "--watch", watch.string(), "--quarantine",
                                    (scratch.path() / "quarantine").string(), "--out",
                                    (scratch.path() / "pkg").string()}),
              0);
    ASSERT_EQ(testing::run_process({testing::python3_path(),
                                    (testing::source_dir() / "tools/pki/make_pki.py").string(), "build-package",
                                    "--signer", (sim.pki().dir() / "vendor").string(), "--from",
                                    (scratch.path() / "pkg").string(), "--out", package.string()}),
              0);
    // With a global configuration, as a service sends it: its arrival restarts the program.
    const auto cfg = testing::run_program({testing::python3_path(), helper.string(), "scan-config", "--watch",
                                           watch.string(), "--global", R"({"general.telemetry_timeout_sec": 60})"},
                                          scratch.path());
    ASSERT_EQ(cfg.status, 0) << cfg.err;
    sim.set_state({{"tokens", {"first-run-token"}}, {"account_id", 1201}, {"endpoint_id", "ep-first-run"},
                   {"urls", nullptr}, {"downloads", {{"engine.zip", package.string()}}}, {"sdk_package", "engine.zip"},
                   {"cfg", nlohmann::json::parse(cfg.out)}});

    // 1. Build and install (into the staging root, as a package would).
    const auto install = testing::run_program(
        {ZELK_CMAKE_COMMAND, "--install", ZELK_BUILD_DIR, "--prefix", "/usr", "--strip"}, scratch.path(),
        {"DESTDIR=" + staging.string()});
    ASSERT_EQ(install.status, 0) << install.out << install.err;

    // 2. The deployment's two PEM files.
    const fs::path resources = staging / "usr/share/zelk-epp";
    fs::copy_file(sim.ca_path(), resources / "libcurl_ca_certs.pem");
    fs::copy_file(sim.ca_path(), resources / "engine_vendor_anchor.pem");
    for (const auto* name : {"libcurl_ca_certs.pem", "engine_vendor_anchor.pem"}) {
        fs::permissions(resources / name, fs::perms(0644));
    }

    // 3. The data directory (0700) and secrets.ini (0600) with the two shared keys alone.
    ASSERT_EQ(testing::run_program({"/usr/bin/install", "-d", "-m", "0700", data.string()}, scratch.path()).status,
              0);
    const std::string shared = "[secrets]\nlog_upload_key=First-Run-Upload\ntelemetry_key=First-Run-Telemetry\n";
    ASSERT_TRUE(write_file(data / "secrets.ini", shared));
    fs::permissions(data / "secrets.ini", fs::perms(0600));

    // 4. config.ini beside it: the environment and the service's region lookup.
    ASSERT_TRUE(write_file(data / "config.ini",
                           "[general]\nenv=local\nlocal_region_lookup_url=" + sim.base_url() + "\n"));
    fs::permissions(data / "config.ini", fs::perms(0600));

    // 5. The daemon starts (the unit's ExecStart) and runs once the GUI socket listens.
    const fs::path daemon_err = scratch.path() / "daemon.err";
    testing::DaemonProcess daemon(daemon_err, testing::DaemonProcess::Stderr::Truncate, {},
                                  testing::DaemonProcess::Stdout::Discard, staging / "usr/sbin/epp_daemon");
    ASSERT_TRUE(daemon.started());
    const auto log = [&] { return read_file(data / "logs/epp.log").value_or(""); };
    ASSERT_TRUE(testing::eventually([&] { return log().find("IPC service listening on") != std::string::npos; },
                                    testing::kDaemonWaitLimit))
        << read_file(daemon_err).value_or("") << log();
    EXPECT_EQ(read_file(daemon_err).value_or(""), "");
    // It added its own keys to the file and kept the shared ones.
    const std::string secrets = read_file(data / "secrets.ini").value_or("");
    for (const auto* line : {"log_upload_key=First-Run-Upload\n", "telemetry_key=First-Run-Telemetry\n"}) {
        EXPECT_NE(secrets.find(line), std::string::npos) << line;
    }
    for (const auto* key : {"key_passphrase=", "core_cfg_key=", "core_cfg_iv="}) {
        EXPECT_NE(secrets.find(key), std::string::npos) << key;
    }
    EXPECT_EQ(fs::status(data / "secrets.ini").permissions(), fs::perms(0600));

    // 6. Enrolled by the token on standard input, through the installed epp_gui.
    const fs::path gui = staging / "usr/bin/epp_gui";
    const std::vector<std::string> gui_env = {"XDG_STATE_HOME=" + (scratch.path() / "gui_state").string()};
    const auto enrol = testing::run_program({gui.string(), "enroll", "-"}, scratch.path(), gui_env,
                                            "first-run-token\n");
    ASSERT_EQ(enrol.status, 0) << enrol.out << enrol.err;
    ASSERT_TRUE(testing::eventually(
        [&] { return log().find("Agent registration is complete!") != std::string::npos; },
        testing::kDaemonWaitLimit))
        << log();
    const auto shows = [&](const std::string& field, const std::string& value) {
        const std::string out = testing::run_program({gui.string(), "state"}, scratch.path(), gui_env).out;
        const auto line = out.find(field);
        return line != std::string::npos && out.find(" " + value + "\n", line) < out.find('\n', line) + 1;
    };
    ASSERT_TRUE(testing::eventually([&] { return shows("Enrolment:", "CERTIFIED"); }, testing::kDaemonWaitLimit));
    EXPECT_EQ(log().find("first-run-token"), std::string::npos);
    // The service announces its configuration in the reply to a status report (every 30 s by default); Protected
    // once it came and the engine it names is downloaded, installed and scanning on access.
    sim.queue_notifications("*", {"update_configuration"});
    EXPECT_TRUE(testing::eventually([&] { return shows("State:", "Protected"); }, 3 * testing::kDaemonWaitLimit))
        << log();
    EXPECT_FALSE(sim.requests_to("/api/epp-config/getCfg").empty());

    // The error lines on the way: each one the list names.
    const auto quotes = first_run_quotes();
    ASSERT_FALSE(quotes.empty());
    const auto errors = error_lines(log());
    for (const auto& error : errors) {
        EXPECT_TRUE(std::any_of(quotes.begin(), quotes.end(), [&](const auto& q) { return std::regex_match(error, q); }))
            << "not in the README's first run: " << error;
    }
    EXPECT_NE(std::find(errors.begin(), errors.end(), "Regestered file present but - agent_id file is not"),
              errors.end());

    const int status = daemon.terminate();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
}

}  // namespace
}  // namespace zelk
