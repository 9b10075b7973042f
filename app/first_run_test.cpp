// The README's first-run list followed step by step in a staging root, as far as it goes without systemd: the
// build installed there, the deployment's PEM files, a secrets.ini holding only the shared keys, config.ini, the
// installed daemon started on that root, an enrolment by token through the installed epp_gui from standard
// input, and the state it then shows.

#include "core/http/testing/mgmt_sim.h"
#include "core/testing/eventually.h"
#include "core/testing/temp_root.h"
#include "core/utils.h"
#include "app/testing/daemon_process.h"
#include "app/testing/program_run.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <filesystem>
#include <string>
#include <vector>

namespace zelk {
namespace {

namespace fs = std::filesystem;

TEST(FirstRun, TheReadmesListWorksAsWritten) {
    testing::TempRoot root;  // the staging root: the installed system's "/", and EPP_ROOT
    testing::TempDir scratch;
    testing::MgmtSim sim;
    sim.set_state({{"tokens", {"first-run-token"}}, {"account_id", 1201}, {"endpoint_id", "ep-first-run"},
                   {"urls", nullptr}});
    const fs::path staging = root.path();
    const fs::path data = root.data_dir();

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
    ASSERT_TRUE(testing::eventually(
        [&] {
            const std::string out = testing::run_program({gui.string(), "state"}, scratch.path(), gui_env).out;
            const auto line = out.find("Enrolment:");
            return line != std::string::npos && out.find(" CERTIFIED\n", line) < out.find('\n', line) + 1;
        },
        testing::kDaemonWaitLimit));
    EXPECT_EQ(log().find("first-run-token"), std::string::npos);

    const int status = daemon.terminate();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
}

}  // namespace
}  // namespace zelk
