// The enrolment guard with the real daemon: an endpoint the service deleted, or whose certificate expired, starts
// in that state beside a leftover enrolled folder, reports, and is enrolled again by token; a start that would make
// a new device beside an enrolment that cannot be told now (its database locked, or saying nothing beside the
// enrolment's files) waits (the unit restarts it); beside readable ones it is refused naming each, and the
// refusal's advice, followed to the letter, lets the start go on.

#include "core/start_refusal.h"
#include "core/testing/eventually.h"
#include "core/testing/temp_root.h"
#include "core/utils.h"
#include "core/http/testing/mgmt_sim.h"
#include "storage/db_unit_storage.h"
#include "storage/sqlite_db.h"
#include "storage/status/server_communicator_status.h"
#include "storage/world_storage.h"
#include "app/testing/daemon_log.h"
#include "app/testing/daemon_process.h"
#include "app/testing/program_run.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zelk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kStatusReport = "/api/epp-online/endpoint/sync/UpdateClientStatus";

class EnrolmentGuardE2E : public ::testing::Test {
protected:
    void SetUp() override {
        const fs::path resources = root.path() / "usr/share/zelk-epp";
        fs::create_directories(resources);
        fs::copy_file(ZELK_GUI_ANCHOR, resources / "gui_anchor.pem");
        fs::copy_file(sim.ca_path(), resources / "libcurl_ca_certs.pem");
        fs::create_directories(data);
        fs::permissions(data, fs::perms::owner_all);
        // Only the keys the service shares: the daemon adds its own at the first start.
        ASSERT_TRUE(write_file(data / "secrets.ini", "[secrets]\nlog_upload_key=guard-upload\n"));
        fs::permissions(data / "secrets.ini", fs::perms::owner_read | fs::perms::owner_write);
        ::setenv("XDG_STATE_HOME", (root.path() / "gui_state").c_str(), 1);
    }
    void TearDown() override { ::unsetenv("XDG_STATE_HOME"); }

    // "local" is the simulated service's region; the status report runs every second, the certificate check at
    // once after a start.
    void write_local_config() {
        ASSERT_TRUE(write_file(data / "config.ini", "[general]\nenv=local\nlocal_region_lookup_url=" +
                                                        sim.base_url() +
                                                        "\nserver_communication_status_update_timeout_sec=1\n"
                                                        "cert_check_initial_delay_min=0\n"));
    }
    testing::ProgramRun gui(std::vector<std::string> args, const std::optional<std::string>& input = std::nullopt) {
        args.insert(args.begin(), ZELK_EPP_GUI_PATH);
        return testing::run_program(args, root.path(), {}, input);
    }
    std::string log() const { return testing::daemon_log(data); }
    std::size_t count_in_log(const std::string& text) const { return testing::count_in_daemon_log(data, text); }
    bool wait_for_log(const std::string& text, std::size_t times = 1) const {
        return testing::wait_for_daemon_log(data, text, times, testing::kDaemonWaitLimit);
    }
    bool wait_for_reports(std::size_t reports) const {
        return testing::eventually([&] { return sim.requests_to(kStatusReport).size() >= reports; },
                                   testing::kDaemonWaitLimit);
    }
    // The status stored in an environment's database (read while no daemon runs).
    std::optional<ServerCommunicatorStatus> stored_status(const std::string& env) const {
        SqliteDb db(data / env / "db-non-service.dat");
        auto status =
            DbAtomicUnitStorage<ServerCommunicatorStatus>(kWorldStorageTable, "server_communication_status", db).get();
        if (!status || !*status) return std::nullopt;
        return **status;
    }
    // An environment whose database says the endpoint is enrolled there, as an enrolment leaves it.
    void enrolled_environment(const std::string& env) {
        fs::create_directories(data / env);
        SqliteDb db(data / env / "db-non-service.dat");
        create_world_storage_table(db);
        ServerCommunicatorStatus enrolled;
        enrolled.onboarding_state.status = OnboardingStatus::Certified;
        enrolled.identity = AgentIdentity{7, "ep-" + env};
        DbAtomicUnitStorage<ServerCommunicatorStatus>(kWorldStorageTable, "server_communication_status", db)
            .store(enrolled);
    }
    // Starts the daemon and answers its exit code once it ended by itself (-1 when it did not).
    int exit_code_of_start() {
        testing::DaemonProcess daemon(stderr_file, testing::DaemonProcess::Stderr::Truncate);
        if (!daemon.started()) return -1;
        const auto status = daemon.wait_for_exit(testing::kDaemonWaitLimit);
        return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
    }
    std::string stderr_text() const { return read_file(stderr_file).value_or(""); }
    static bool stopped_in_order(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

    testing::TempRoot root;
    testing::MgmtSim sim;
    fs::path data = root.data_dir();
    fs::path stderr_file = root.path() / "stderr.txt";
};

// Deleted by the service, or with its certificate expired, the endpoint's own environment holds an enrolment
// (onboarding status 1 and the flag): beside a leftover copy of its certified folder it starts in that state, says
// so, reports, shows it to the GUI and is enrolled again by token.
TEST_F(EnrolmentGuardE2E, DeletedOrExpiredEndpointBesideALeftoverEnrolledFolderStartsReportsAndIsEnrolledAgain) {
    struct Case {
        const char* name;
        bool expire;
        const char* startup_line;
        const char* gui_field;
    };
    const Case cases[] = {
        {"deleted", false, "Detected endpoint deletion on startup, initiating deleted state.",
         "\"endpointDeleted\":true"},
        {"certificate expired", true,
         "Detected certificate expiration on startup, initiating certificate expired state.", "\"certExpired\":true"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(data / "local");
        fs::remove_all(data / "sta");
        sim.clear_journal();
        // A short-lived certificate for the case that lets it expire.
        sim.set_state({{"tokens", {"tok-first", "tok-again"}}, {"used_tokens", nlohmann::json::array()},
                       {"account_id", 4711}, {"endpoint_id", "ep-guard"}, {"urls", nullptr},
                       {"certificate_lifetime_seconds", c.expire ? 25 : 365 * 86400}});
        ASSERT_NO_FATAL_FAILURE(write_local_config());
        const auto listening = [&] { return count_in_log("IPC service listening on"); };
        const auto enrolments = [&] { return count_in_log("Agent registration is complete!"); };

        // Enrolled by token.
        std::chrono::system_clock::time_point enrolled_at;
        {
            const auto before = listening();
            const auto enrolled_before = enrolments();
            testing::DaemonProcess daemon(stderr_file, testing::DaemonProcess::Stderr::Truncate);
            ASSERT_TRUE(daemon.started());
            ASSERT_TRUE(wait_for_log("IPC service listening on", before + 1)) << stderr_text() << log();
            const auto enrol = gui({"enroll", "-"}, "tok-first\n");
            ASSERT_EQ(enrol.status, 0) << enrol.out << enrol.err;
            ASSERT_TRUE(wait_for_log("Agent registration is complete!", enrolled_before + 1)) << log();
            enrolled_at = std::chrono::system_clock::now();
            ASSERT_TRUE(stopped_in_order(daemon.terminate()));
        }
        ASSERT_EQ(stored_status("local").value_or(ServerCommunicatorStatus{}).onboarding_state.status,
                  OnboardingStatus::Certified);
        // The leftover: a copy of the certified folder under another environment's name.
        fs::copy(data / "local", data / "sta", fs::copy_options::recursive);

        // Deleted by the service while running, or its certificate run out (it was issued before the enrolment
        // completed), found by the next start's certificate check.
        {
            if (c.expire) {
                ASSERT_TRUE(testing::eventually(
                    [&] { return std::chrono::system_clock::now() > enrolled_at + 26s; }, 60s));
            } else {
                sim.queue_notifications("*", {"deleted"});
            }
            testing::DaemonProcess daemon(stderr_file, testing::DaemonProcess::Stderr::Truncate);
            ASSERT_TRUE(daemon.started());
            // Stored at once (deleted) or at the next tick (expired).
            ASSERT_TRUE(testing::eventually(
                [&] {
                    const auto status = stored_status("local");
                    return status && (c.expire ? status->cert_expired : status->deleted).value_or(false);
                },
                testing::kDaemonWaitLimit))
                << stderr_text() << log();
            ASSERT_TRUE(stopped_in_order(daemon.terminate()));
        }
        EXPECT_EQ(stored_status("local").value_or(ServerCommunicatorStatus{}).onboarding_state.status,
                  OnboardingStatus::NeedsToken);

        // Started again beside the leftover: in its own environment and state, not refused.
        sim.clear_journal();
        sim.set_state({{"certificate_lifetime_seconds", 365 * 86400}});
        const auto before = listening();
        const auto enrolled_before = enrolments();
        testing::DaemonProcess daemon(stderr_file, testing::DaemonProcess::Stderr::Truncate);
        ASSERT_TRUE(daemon.started());
        ASSERT_TRUE(wait_for_log("IPC service listening on", before + 1)) << stderr_text() << log();
        EXPECT_TRUE(wait_for_log(c.startup_line)) << log();
        // Deleted, it reports at start (then daily); expired, its certificate is refused by the service, so no
        // report reaches it until it is enrolled again.
        if (!c.expire) {
            EXPECT_TRUE(wait_for_reports(1)) << "a report at start";
        }
        EXPECT_EQ(stderr_text(), "");
        EXPECT_FALSE(fs::exists(data / "prod"));
        const auto state = gui({"state", "--json"});
        EXPECT_NE(state.out.find(c.gui_field), std::string::npos) << state.out << state.err;

        // Enrolled again by token: certified, neither deleted nor expired.
        const auto again = gui({"enroll", "-"}, "tok-again\n");
        ASSERT_EQ(again.status, 0) << again.out << again.err;
        ASSERT_TRUE(wait_for_log("Agent registration is complete!", enrolled_before + 1)) << log();
        ASSERT_TRUE(testing::eventually(
            [&] {
                const auto status = stored_status("local");
                return status && status->onboarding_state.status == OnboardingStatus::Certified;
            },
            testing::kDaemonWaitLimit));
        if (c.expire) {
            EXPECT_TRUE(wait_for_reports(1)) << "reports again once enrolled";
        }
        EXPECT_TRUE(daemon.alive());
        ASSERT_TRUE(stopped_in_order(daemon.terminate()));
        const auto resumed = stored_status("local");
        ASSERT_TRUE(resumed);
        EXPECT_EQ(resumed->onboarding_state.status, OnboardingStatus::Certified);
        EXPECT_EQ(resumed->deleted, std::optional<bool>(false));
        EXPECT_EQ(resumed->cert_expired, std::optional<bool>(false));
    }
}

// config.ini lost while the enrolled environment's database is held by another program: whether a new device
// may be made cannot be told now, so none is; the start ends with the code the unit restarts on. Once the
// database can be read, the start is refused for good, naming it; renamed as the line says, it no longer counts.
TEST_F(EnrolmentGuardE2E, ALockedEnrolmentWaitsAReadableOneIsRefusedAndTheAdviceWorksAsWritten) {
    enrolled_environment("local");
    const std::string local = (data / "local").string();
    const std::string head = "epp_daemon: error: cannot start: " + (data / "config.ini").string() +
                             ": missing; the daemon would start in the environment 'prod' as a new, unenrolled device, "
                             "while ";
    const std::string advice =
        "Mend config.ini, or remove or rename the folder " + local + " to leave that enrolment on purpose\n";
    {
        SqliteDb holder(data / "local" / "db-non-service.dat");
        holder.exec("BEGIN EXCLUSIVE");
        EXPECT_EQ(exit_code_of_start(), kExitTemporaryFailure);
        const std::string line = stderr_text();
        EXPECT_TRUE(line.starts_with(head + "whether the endpoint is enrolled in 'local' cannot be told now ('local': "))
            << line;
        EXPECT_TRUE(line.ends_with("; the start is tried again. " + advice)) << line;
        EXPECT_FALSE(fs::exists(data / "prod"));
        EXPECT_FALSE(fs::exists(data / "secrets.ini.new"));
        holder.exec("COMMIT");
    }
    EXPECT_EQ(exit_code_of_start(), kExitBadConfiguration);
    EXPECT_EQ(stderr_text(), head + "the endpoint is enrolled in 'local'. " + advice);
    EXPECT_FALSE(fs::exists(data / "prod"));

    // "rename the folder": to a name no environment has, inside the data directory.
    fs::rename(data / "local", data / "local.bak");
    testing::DaemonProcess daemon(stderr_file, testing::DaemonProcess::Stderr::Truncate);
    ASSERT_TRUE(daemon.started());
    ASSERT_TRUE(wait_for_log("IPC service listening on")) << stderr_text() << log();
    EXPECT_EQ(count_in_log("Not registered"), 1u);
    EXPECT_TRUE(fs::is_directory(data / "prod"));
    EXPECT_TRUE(daemon.alive());
    EXPECT_TRUE(stopped_in_order(daemon.terminate()));
    // The renamed folder is kept as it was.
    EXPECT_TRUE(fs::exists(data / "local.bak" / "db-non-service.dat"));
}

// config.ini lost beside an enrolled folder whose database says nothing of the enrolment (emptied, removed, its
// table dropped, its record deleted) while the certificate, the agent id and the stored configuration are still
// there: whether the endpoint is enrolled cannot be told, so the start makes no new device and ends with the code
// the unit restarts on, saying why; the folder is left as it lies.
TEST_F(EnrolmentGuardE2E, ADatabaseThatSaysNothingBesideAnEnrolmentsFilesMakesNoNewDevice) {
    struct Case {
        const char* name;
        void (*damage)(const fs::path& database);
        std::string says;
    };
    const std::vector<Case> cases = {
        {"emptied", [](const fs::path& database) { ASSERT_TRUE(write_file(database, "")); },
         "db-non-service.dat holds no world_storage table"},
        {"removed", [](const fs::path& database) { fs::remove(database); }, "no db-non-service.dat"},
        {"its table dropped", [](const fs::path& database) { SqliteDb(database).exec("DROP TABLE world_storage"); },
         "db-non-service.dat holds no world_storage table"},
        {"its record deleted",
         [](const fs::path& database) {
             SqliteDb(database).exec("DELETE FROM world_storage WHERE id='server_communication_status'");
         },
         "db-non-service.dat holds no server_communication_status record"},
    };
    const fs::path local = data / "local";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(local);
        enrolled_environment("local");
        for (const auto* left : {"certificate.txt", "agent_id.txt", "core_cfg"}) {
            ASSERT_TRUE(write_file(local / left, "left by the enrolment"));
        }
        ASSERT_NO_FATAL_FAILURE(c.damage(local / "db-non-service.dat"));
        std::vector<std::string> before;
        for (const auto& entry : fs::directory_iterator(local)) before.push_back(entry.path().filename().string());
        std::sort(before.begin(), before.end());

        EXPECT_EQ(exit_code_of_start(), kExitTemporaryFailure);
        EXPECT_EQ(stderr_text(),
                  "epp_daemon: error: cannot start: " + (data / "config.ini").string() +
                      ": missing; the daemon would start in the environment 'prod' as a new, unenrolled device, while "
                      "whether the endpoint is enrolled in 'local' cannot be told now ('local': " +
                      c.says +
                      ", beside certificate.txt, core_cfg and agent_id.txt); the start is tried again. Mend "
                      "config.ini, or remove or rename the folder " +
                      local.string() + " to leave that enrolment on purpose\n");
        EXPECT_FALSE(fs::exists(data / "prod"));
        std::vector<std::string> after;
        for (const auto& entry : fs::directory_iterator(local)) after.push_back(entry.path().filename().string());
        std::sort(after.begin(), after.end());
        EXPECT_EQ(after, before);
    }
}

// Two other environments enrolled: one line names both; removing one and renaming the other, as it says, lets the
// start go on.
TEST_F(EnrolmentGuardE2E, TwoEnrolledEnvironmentsAreBothNamedAndTheAdviceWorksAsWritten) {
    enrolled_environment("local");
    enrolled_environment("sta");
    EXPECT_EQ(exit_code_of_start(), kExitBadConfiguration);
    EXPECT_EQ(stderr_text(), "epp_daemon: error: cannot start: " + (data / "config.ini").string() +
                                 ": missing; the daemon would start in the environment 'prod' as a new, unenrolled "
                                 "device, while the endpoint is enrolled in 'local' and 'sta'. Mend config.ini, or "
                                 "remove or rename the folders " +
                                 (data / "local").string() + " and " + (data / "sta").string() +
                                 " to leave those enrolments on purpose\n");
    EXPECT_FALSE(fs::exists(data / "prod"));

    for (const std::string renamed : {"old-local", ".local-old", "local~"}) {
        SCOPED_TRACE(renamed);
        fs::rename(data / "local", data / renamed);
        EXPECT_EQ(exit_code_of_start(), kExitBadConfiguration);
        EXPECT_NE(stderr_text().find("enrolled in 'sta'. "), std::string::npos) << stderr_text();
        fs::rename(data / renamed, data / "local");
    }
    fs::rename(data / "local", data / "local~");
    fs::remove_all(data / "sta");
    testing::DaemonProcess daemon(stderr_file, testing::DaemonProcess::Stderr::Truncate);
    ASSERT_TRUE(daemon.started());
    ASSERT_TRUE(wait_for_log("IPC service listening on")) << stderr_text() << log();
    EXPECT_TRUE(fs::is_directory(data / "prod"));
    EXPECT_TRUE(stopped_in_order(daemon.terminate()));
}

}  // namespace
}  // namespace zelk
