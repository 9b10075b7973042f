// The security task with the stand-in engine and the server communicator on one scheduler, against the simulated
// service: a detection reaches the service's event upload, and a configuration with a new global part asks the
// program for a warm reset.

#include "core/clock.h"
#include "core/data_files.h"
#include "core/data_paths.h"
#include "core/logging.h"
#include "core/http/testing/mgmt_sim.h"
#include "core/machine/testing/machine_test_fixture.h"
#include "core/scheduler/scheduler.h"
#include "core/settings/epp_configuration.h"
#include "core/testing/eventually.h"
#include "core/testing/log_capture.h"
#include "core/testing/temp_root.h"
#include "engine/epsdk_library.h"
#include "messages/security_messages.h"
#include "engine/security/security_task.h"
#include "messages/server_communicator_messages.h"
#include "server/server_communicator_task.h"
#include "storage/events/unjournaled_events.h"
#include "storage/sqlite_statement.h"
#include "storage/testing/full_disk.h"
#include "storage/world_storage.h"
#include "server/testing/sim_task_params.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

namespace zelk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::eventually;

constexpr const char* kUpload = "/api/epp-online/endpoint/events/uploadV2";
constexpr auto kLimit = 2 * testing::kWaitLimit;

std::string eicar() {
    return std::string("X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR").append("-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*");
}

// Every connection of this program, the fixtures' included, goes through a disk that a test can fill.
testing::FullDisk& g_disk = testing::FullDisk::install();

class EventsAndCfgIntegrationTest : public ::testing::Test {
protected:
    EventsAndCfgIntegrationTest() {
        const fs::path lib = epsdk_library_path();
        fs::create_directories(lib.parent_path());
        fs::create_directories(watched_);
        fs::copy_file(ZELK_EPSDK_STANDIN_PATH, lib);
        fs::permissions(lib, fs::perms(0755));
        for (fs::path dir = lib.parent_path(); dir != root_.path().parent_path(); dir = dir.parent_path()) {
            fs::permissions(dir, fs::perms(0755));
        }
        const nlohmann::json config = {{"watch", {watched_.string()}},
                                       {"quarantine_dir", (root_.path() / "quarantine").string()}};
        std::ofstream(lib.parent_path() / "standin.json") << config.dump();
        machine_.put("/proc/sys/kernel/hostname", "int-mac\n");
        machine_.put("/etc/os-release", "PRETTY_NAME=\"Debian GNU/Linux 12\"\n");
        machine_.put("/proc/stat", "cpu 1 2 3\nbtime 1700000000\n");
        machine_info_.emplace(MachineInfoMocks{}, machine_.root());
        main_thread_ = std::thread([this] { main_queue_.run(); });
    }
    ~EventsAndCfgIntegrationTest() override {
        g_disk.set_full(false);
        // Also after a failed assertion: the security task's engine needs the main queue to stop.
        scheduler_->remove_all_tasks();
        main_queue_.stop();
        main_thread_.join();
    }

    std::shared_ptr<Task> security_task() {
        EPSDKWrapperOptions fast;
        fast.command_timeout = 10s;
        fast.exclusions_timeout = 10s;
        fast.enable_retry_wait = 10ms;
        fast.sleep = [](std::chrono::milliseconds) {};
        fast.trusted_library_owner = ::getuid();
        SecurityTaskOptions options;
        options.data_dir = paths_.data_dir.string();
        options.env_dir = paths_.environment_dir.string();
        options.config_service_url = "https://127.0.0.1:1";  // no engine download here
        options.driver_factory = epsdk_wrapper_factory(main_queue_, fast);
        options.stop_timeout = 20s;
        options.unjournaled_events = unjournaled_;
        return std::make_shared<SecurityTask>(settings_,
                                              SecurityTaskUnits{world_.dus(), world_.cfg(), world_.core_cfg(),
                                                                world_.server_communication_status(),
                                                                world_.security_status(), db_},
                                              std::move(options));
    }

    std::shared_ptr<Task> server_communicator_task() {
        auto params = testing::sim_task_params(sim_, {settings_, *machine_info_, world_, db_, root_.path() / "logs",
                                                      paths_.environment_dir, paths_.data_dir},
                                               "pass-phrase-of-integration", clock_);
        params.support_folder = paths_.support_dir;
        params.stop_timeout = 20s;
        params.unjournaled_events = unjournaled_;
        return std::make_shared<ServerCommunicatorTask>(params);
    }

    std::optional<ServerCommunicatorStatus> status() {
        auto s = world_.server_communication_status().get();
        return s ? std::optional<ServerCommunicatorStatus>(**s) : std::nullopt;
    }

    // The configuration in force: on-access scanning that quarantines, no global part.
    static Cfg quarantining_cfg() {
        Cfg cfg;
        cfg.profileId = 3;
        cfg.profileName = "Default";
        cfg.onAccessCfg.emplace();
        cfg.onAccessCfg->cst_cfg.actions_for_infected_local = {"move_to_quarantine", "deny"};
        return cfg;
    }

    // Enrolled at the simulated service with `cfg` in force, counted as connected, the engine scanning.
    void start_enrolled(const Cfg& cfg) {
        world_.cfg().store(cfg);
        scheduler_->add_task(std::string(kServerCommunicatorTaskName), server_communicator_task());
        scheduler_->add_task(std::string(kSecurityTaskName), security_task());
        scheduler_->signal_all_started();
        scheduler_->tick();
        scheduler_->task_operations().send_message_to_task(
            kServerCommunicatorTaskName, make_message<messages::server_communicator::Register>(std::string("token-int")));
        ASSERT_TRUE(eventually([&] {
            auto s = status();
            return s && s->onboarding_state.status == OnboardingStatus::Certified;
        }, kLimit));
        // Status reports make the device count as connected; the security task starts the engine meanwhile.
        ASSERT_TRUE(eventually([&] {
            advance();
            auto s = status();
            return s && s->connected;
        }, kLimit));
        ASSERT_TRUE(logs_.wait_for_substring("Value of epsdk.enable_brightwall_ui in ini file:", kLimit));
    }

    // A restart of both tasks: the old ones stop in order, the shared events go through their reserve file.
    void restart() {
        ASSERT_EQ(scheduler_->remove_all_tasks(), TeardownResult::AllStopped);
        scheduler_.reset();
        unjournaled_.reset();
        unjournaled_ = std::make_shared<UnjournaledEvents>(get_logger("sec-tsk"),
                                                          data_file_path(paths_, DataFile::unjournaled_events));
        taken_back_ = unjournaled_->size();
        scheduler_.emplace(clock_);
        scheduler_->add_task(std::string(kServerCommunicatorTaskName), server_communicator_task());
        scheduler_->add_task(std::string(kSecurityTaskName), security_task());
        scheduler_->signal_all_started();
        scheduler_->tick();
    }

    // The detections (event type 0) in the uploads the service accepted.
    std::vector<nlohmann::json> uploaded_detections() const {
        std::vector<nlohmann::json> found;
        for (const auto& entry : sim_.requests_to(kUpload)) {
            if (!entry.contains("events_batch") || !entry["events_batch"]["accepted"].get<bool>()) continue;
            const auto body = nlohmann::json::parse(entry["body"].get<std::string>());
            for (const auto& event : body["events"]) {
                if (event.value("eventType", -1) == 0) found.push_back(event);
            }
        }
        return found;
    }

    // How often each file's detection was accepted.
    std::map<std::string, int> uploads_per_file() const {
        std::map<std::string, int> seen;
        for (const auto& detection : uploaded_detections()) ++seen[detection["eventData"]["filePath"].get<std::string>()];
        return seen;
    }

    // Each file's detection reaches the service, and a few more passes send none of them again.
    void expect_each_uploaded_once(const std::vector<fs::path>& files) {
        ASSERT_TRUE(eventually([&] {
            advance();
            return uploaded_detections().size() >= files.size();
        }, kLimit)) << sim_.log_text();
        for (int i = 0; i < 3; ++i) advance();
        std::map<std::string, int> once;
        for (const auto& file : files) once[file.string()] = 1;
        EXPECT_EQ(uploads_per_file(), once);
    }

    // Ten seconds of the program's life: every due timer fires.
    TickResult advance(std::chrono::seconds step = 10s) {
        clock_->advance(step);
        return scheduler_->tick();
    }

    testing::LogCapture logs_;
    testing::TempRoot root_;
    testing::MgmtSim sim_;
    DataPaths paths_ = (fs::create_directories(root_.data_dir()), make_data_paths(root_.data_dir(), "local", false));
    fs::path watched_ = root_.path() / "watched";
    os::MainQueue main_queue_;
    std::thread main_thread_;
    SqliteDb db_{(fs::create_directories(paths_.environment_dir), paths_.environment_dir / "db-non-service.dat")};
    WorldStorage world_{paths_.environment_dir, db_, std::string(32, 'K'), std::string(16, 'V')};
    testing::MachineFixture machine_;
    std::optional<MachineInfo> machine_info_;
    EppConfiguration settings_{LocalSettings{}, std::nullopt};
    std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
    std::optional<Scheduler> scheduler_{std::in_place, clock_};
    // Shared by the two tasks as the program shares it; none: each keeps its own (the intake) or none (upload).
    std::shared_ptr<UnjournaledEvents> unjournaled_;
    std::size_t taken_back_ = 0;  // events the last restart took back from the reserve file
};

TEST_F(EventsAndCfgIntegrationTest, DetectionIsUploadedAndANewGlobalConfigurationAsksForAWarmReset) {
    sim_.set_state({{"endpoint_id", "ep-int-20"}, {"cfg", "minimal"},
                    {"cfg_overrides", {{"profileId", 8}, {"globalConfiguration", {{"general.telemetry_timeout_sec", 90}}}}}});
    ASSERT_NO_FATAL_FAILURE(start_enrolled(quarantining_cfg()));

    const fs::path file = watched_ / "eicar.com";
    std::ofstream(file) << eicar();
    ASSERT_TRUE(eventually([&] { return !fs::exists(file); }, kLimit)) << "quarantined";

    // The security task hands the detection over at its next refresh, the server communicator's tick uploads it.
    nlohmann::json detection;
    ASSERT_TRUE(eventually([&] {
        advance();
        const auto found = uploaded_detections();
        if (!found.empty()) detection = found.back();
        return !detection.is_null();
    }, kLimit)) << sim_.log_text();
    EXPECT_NE(detection.dump().find("eicar.com"), std::string::npos) << detection.dump();
    EXPECT_TRUE(eventually([&] {
        SqliteStatement rows(db_, "SELECT COUNT(*) FROM events", false);
        rows.step();
        return sqlite3_column_int64(rows.handle(), 0) == 0;
    }, kLimit)) << "removed once accepted";

    // The service asks for the configuration; its new global part makes the program reset.
    sim_.queue_notifications("ep-int-20", {"update_configuration"});
    bool reset = false;
    ASSERT_TRUE(eventually([&] {
        reset = advance() == TickResult::ResetRequested;
        return reset;
    }, kLimit));
    EXPECT_TRUE(logs_.contains("Global configuration on the new configuration has changed. initiating restart."));
    ASSERT_TRUE(world_.cfg().get());
    EXPECT_EQ((*world_.cfg().get())->profileId, 8);
    EXPECT_EQ((*world_.cfg().get())->globalConfiguration, (nlohmann::json{{"general.telemetry_timeout_sec", 90}}));

    EXPECT_EQ(scheduler_->remove_all_tasks(), TeardownResult::AllStopped);
}


TEST_F(EventsAndCfgIntegrationTest, DetectionsWhileTheDiskIsFullReachTheServiceOnceThereIsSpace) {
    sim_.set_state({{"endpoint_id", "ep-int-21"}, {"cfg", "minimal"}});
    ASSERT_NO_FATAL_FAILURE(start_enrolled(quarantining_cfg()));

    g_disk.set_full(true);
    std::vector<fs::path> files;
    for (const char* name : {"full-1.com", "full-2.com"}) {
        files.push_back(watched_ / name);
        std::ofstream(files.back()) << eicar();
        ASSERT_TRUE(eventually([&] { return !fs::exists(files.back()); }, kLimit)) << "quarantined";
    }
    // While the disk is full nothing reaches the service, and the status says why.
    const auto failure_shown = [&] {
        const auto shown = world_.security_status().get();
        return shown && (*shown)->error && (*shown)->error->find("Cannot write to the database") != std::string::npos;
    };
    ASSERT_TRUE(eventually([&] {
        advance();
        return failure_shown();
    }, kLimit));
    for (int i = 0; i < 6; ++i) advance();
    EXPECT_TRUE(uploaded_detections().empty());
    EXPECT_TRUE(failure_shown());

    g_disk.set_full(false);
    ASSERT_NO_FATAL_FAILURE(expect_each_uploaded_once(files));
    EXPECT_TRUE(eventually([&] {
        advance();
        return !failure_shown();
    }, kLimit));
    EXPECT_EQ(scheduler_->remove_all_tasks(), TeardownResult::AllStopped);
}

// As the program wires them: what the event journal cannot take is uploaded from memory while the service is
// reachable, and a stop on the full disk keeps the rest for the next start. Each detection reaches the service once.
TEST_F(EventsAndCfgIntegrationTest, OnAFullDiskDetectionsAreUploadedFromMemoryAndAStopKeepsTheRest) {
    sim_.set_state({{"endpoint_id", "ep-int-22"}, {"cfg", "minimal"}});
    unjournaled_ = std::make_shared<UnjournaledEvents>(get_logger("sec-tsk"),
                                                      data_file_path(paths_, DataFile::unjournaled_events));
    ASSERT_NO_FATAL_FAILURE(start_enrolled(quarantining_cfg()));
    g_disk.set_full(true);

    std::vector<fs::path> files;
    const auto detect = [&](const std::string& name) {
        files.push_back(watched_ / name);
        std::ofstream(files.back()) << eicar();
        // Its detection and its generic event wait in memory.
        return eventually([&] { return !fs::exists(files.back()) && unjournaled_->size() == 2; }, kLimit);
    };
    ASSERT_TRUE(detect("uploaded-while-full.com"));
    ASSERT_TRUE(eventually([&] {
        advance();
        return uploaded_detections().size() == 1;
    }, kLimit)) << "sent from memory while the disk is full";
    // Removed once the service's answer is in, which comes after the service has the batch.
    EXPECT_TRUE(eventually([&] {
        advance();
        return unjournaled_->empty();
    }, kLimit)) << unjournaled_->size();
    const auto shown = world_.security_status().get();
    ASSERT_TRUE(shown && (*shown)->error);
    EXPECT_NE((*shown)->error->find("Cannot write to the database"), std::string::npos) << *(*shown)->error;

    // The service refuses every upload until the stop, the disk still full: the next detection can only wait.
    sim_.add_reply({{"method", "POST"}, {"path", kUpload}, {"json", {{"isSuccessful", false}, {"error", "busy"}}}});
    ASSERT_TRUE(detect("kept-over-the-stop.com"));
    ASSERT_TRUE(eventually([&] {
        advance();
        return sim_.requests_to(kUpload).size() > 1;
    }, kLimit)) << "an upload tried and refused";
    // In the reserve file already, as a kill would leave it.
    const fs::path killed = root_.path() / "reserve-as-a-kill-leaves-it-while-full";
    fs::copy_file(data_file_path(paths_, DataFile::unjournaled_events), killed);
    EXPECT_EQ(UnjournaledEvents(get_logger("sec-tsk"), killed).size(), 2u);

    ASSERT_NO_FATAL_FAILURE(restart());
    EXPECT_TRUE(logs_.contains_substring("2 event(s) that the database did not take are kept in the reserve file"));
    EXPECT_EQ(taken_back_, 2u) << "taken back at the start";

    sim_.clear_replies();
    g_disk.set_full(false);
    ASSERT_NO_FATAL_FAILURE(expect_each_uploaded_once(files));
    // Nothing waits any more, nor in the file for a later start.
    EXPECT_TRUE(eventually([&] {
        advance();
        return unjournaled_->empty();
    }, kLimit)) << unjournaled_->size();
    const fs::path copy = root_.path() / "reserve-as-a-kill-leaves-it";
    fs::copy_file(data_file_path(paths_, DataFile::unjournaled_events), copy);
    EXPECT_TRUE(UnjournaledEvents(get_logger("sec-tsk"), copy).empty());
    EXPECT_EQ(scheduler_->remove_all_tasks(), TeardownResult::AllStopped);
}

}  // namespace
}  // namespace zelk
