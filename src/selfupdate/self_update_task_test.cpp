// The self-update task in a real scheduler, beside small recording tasks in the places of the server
// communicator, the GUI communicator and the security task, against the simulated upgrade service.

#include "selfupdate/self_update_task.h"

#include "core/actions/action_handle.h"
#include "core/http/testing/mgmt_sim_suite.h"
#include "core/logging.h"
#include "core/scheduler/scheduler.h"
#include "core/testing/log_capture.h"
#include "core/testing/temp_root.h"
#include "core/utils.h"
#include "messages/security_messages.h"
#include "messages/gui_communicator_messages.h"
#include "selfupdate/self_update_context.h"
#include "messages/self_update_messages.h"
#include "messages/server_communicator_messages.h"
#include "storage/events/event_info.h"
#include "storage/sqlite_db.h"
#include "storage/world_storage.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zelk {
namespace {

namespace fs = std::filesystem;
namespace su = messages::self_update;
using testing::LogCapture;
using testing::TestPki;

// The organisational unit in the maker certificate and the team id in the trust options; a package
// signed under another unit must be refused.
constexpr const char* kTeam = "ZKUPDATE01";
constexpr const char* kRunning = "1.2.0";
// Where the fake clock starts. Log file names and stored times in the expectations are built from
// it, for example kNow + 1800 after the first timer.
constexpr std::int64_t kNow = 1750000000;
constexpr const char* kCheckPath = "/api/client-upgrade/getClientVersionByAccId";
constexpr const char* kInitDone = "task self_update: done initializing";

// What a recording task was sent.
struct Received {
    int type = -1;
    EventList events;
    std::optional<DisableAntiTamperMessageData> hand_over;
    // Stage of the force-upgrade action when the message arrived.
    std::optional<EndpointActionStatus> action_stage;
};

// The handle starts out as PENDING, which HandOverTable relies on to see that an uninstall leaves
// the stage untouched.
ActionHandlePtr make_action(const std::string& id, const std::string& type) {
    ActionInfo info;
    info.id = id;
    info.type = type;
    return std::make_shared<ActionHandle>(ActionEntry(std::move(info)));
}

// Takes the place of a neighbour task and keeps what it is sent. Messages arrive while the test
// thread reads, so the list is guarded by a mutex and handed out as a copy. The hook turns the
// opaque message into the fields the tests compare.
class RecorderTask final : public Task {
public:
    using Hook = std::function<void(Received&, AnyMessage&)>;

    explicit RecorderTask(Hook decode) : Task(std::chrono::seconds(5)), decode_(std::move(decode)) {}
    void start_timers(ITaskOperations& /*operations*/) override {}
    void run_task(AnyMessage message, ITaskOperations& /*operations*/) override {
        // Type 0 is the test's flush: everything sent before it has been recorded.
        if (message.type() == 0) {
            flushes_.fetch_add(1);
            return;
        }
        Received received;
        received.type = message.type();
        // The hook runs before the lock is taken, so it may touch the storage or the action
        // without holding up a reader of received().
        decode_(received, message);
        std::lock_guard lock(mutex_);
        received_.push_back(std::move(received));
    }
    std::vector<Received> received() const {
        std::lock_guard lock(mutex_);
        return received_;
    }
    // Compared with the number of flushes sent; reaching it means the messages queued before the
    // last flush have been recorded.
    std::size_t flushes() const { return flushes_.load(); }

private:
    Hook decode_;
    std::atomic<std::size_t> flushes_{0};
    mutable std::mutex mutex_;
    std::vector<Received> received_;
};

// Each test gets its own folder, database, storage, fake clock and log capture, while the
// simulator is shared by the suite, so what a test sets there must be undone. start() builds the
// tasks, check() or run() sends a message and returns after its effects have arrived, and the
// expectations then read the recorders, the files and the captured log.
class SelfUpdateTaskTest : public testing::MgmtSimSuite {
protected:
    // Certificates and packages are made once, for they do not change between tests. Four packages
    // cover the cases: properly signed, tampered with, unsigned, and signed by a certificate of
    // another unit.
    static void SetUpTestSuite() {
        MgmtSimSuite::SetUpTestSuite();
        auto& pki = sim_->pki();
        pki.issue("maker", TestPki::CertOptions("codesign").ou(kTeam));
        pki.issue("other_ou", TestPki::CertOptions("codesign").ou("ZKOTHER01"));
        const nlohmann::json files = {{"bin/agent", "the new agent"}, {"VERSION", "1.3.0"}};
        const auto signer = [&](const char* name) { return (pki.dir() / name).string(); };
        sim_->set_state({{"upgrade_installers",
                          {{"agent-signed.zip", {{"kind", "signed"}, {"signer", signer("maker")}, {"files", files}}},
                           {"agent-tampered.zip", {{"kind", "tampered"}, {"signer", signer("maker")}, {"files", files}}},
                           {"agent-unsigned.zip", {{"kind", "unsigned"}, {"files", files}}},
                           {"agent-other.zip", {{"kind", "signed"}, {"signer", signer("other_ou")}, {"files", files}}}}},
                         {"upgrade_offer", nullptr}});
    }

    // dir is declared ahead of db and world because both are built from its path. The data folder
    // is not created here, so an update that needs it has to make it.
    SelfUpdateTaskTest()
        : db(dir.path() / "db.dat"), world(dir.path(), db, std::string(32, 'K'), std::string(16, 'V')) {
        clock->set_system(std::chrono::system_clock::time_point(std::chrono::seconds(kNow)));
        fs::create_directories(drivers);
        fs::create_directories(target);  // the agent's installed folder
        // Without an identity run_self_update returns before it asks the service.
        store_identity();
    }
    // Ends the task threads while the storage, settings and logs they use still exist.
    ~SelfUpdateTaskTest() override { stop(); }

    void SetUp() override {
        MgmtSimSuite::SetUp();
        // The offer lives in the shared simulator, so one left by an earlier test is taken back
        // first.
        sim_->set_state({{"upgrade_offer", nullptr}});
    }

    // The parts of a start that tests vary. The poll pause of 1 ms keeps the 90-poll cases down to
    // 89 short waits.
    struct Setup {
        std::string agent_version = kRunning;
        bool allow_downgrade = false;
        std::string local_ini{};
        std::optional<nlohmann::json> global{};
        std::chrono::milliseconds poll_pause{1};
        // The security task's answer to the hand-over: the anti-tamper state it stores, or none.
        std::optional<ModuleStatus> anti_tamper_after_hand_over{};
    };

    void start() { start(Setup{}); }
    // May be called repeatedly to play a restart: the old tasks are stopped, new ones are built,
    // and the files and storage stay. Returns once init has finished and what it sent has been
    // recorded.
    void start(Setup setup) {
        stop();
        LocalSettings local;
        // config.ini is read only when local_ini is given, so a file written by an earlier start
        // has no effect on a later one without it.
        if (!setup.local_ini.empty()) {
            ASSERT_TRUE(write_file(dir.path() / "config.ini", setup.local_ini));
            local = epp_setup_base_config(dir.path(), get_logger("prog-cfg"));
        }
        // The context keeps a reference to the settings, so they are replaced after stop() has
        // ended the tasks that used the old ones.
        settings = std::make_unique<EppConfiguration>(local, setup.global);
        SelfUpdateTaskParams params{
            .configuration = *settings,
            .client_upgrade_service_url = service_url(),
            .ca_bundle_path = sim_->ca_path().string(),
            .drivers_folder = drivers,
            .data_folder = data,
            .upgrade_log_folder = upgrade_logs,
            .server_communication_status = world.server_communication_status(),
            .security_status = world.security_status(),
            .self_update_status = world.self_update_status(),
            .allow_downgrade = setup.allow_downgrade,
            .install_target = target,
        };
        SelfUpdateTaskOptions options;
        options.clock = clock;
        options.agent_version = setup.agent_version;
        // Differs from agent_version so that the tests can tell which of the two ends up in the
        // log, the events and the tag.
        options.agent_version_tag = setup.agent_version + "_none";
        options.installer_trust = {sim_->ca_path(), kTeam};
        options.installer_program = ZELK_PKG_INSTALLER_BUILD_PATH;
        options.anti_tamper_poll_pause = setup.poll_pause;
        options.stop_timeout = std::chrono::seconds(10);
        task = std::make_shared<SelfUpdateTask>(params, options);

        // Notes the action's stage at the moment the event arrives; looking after the run would
        // show the final stage and not the order.
        server = std::make_shared<RecorderTask>([this](Received& r, AnyMessage& m) {
            r.events = static_cast<messages::server_communicator::Events*>(m.cast<IServerCommunicatorMessage>())->data();
            if (action) r.action_stage = action->get_stage();
        });
        gui = std::make_shared<RecorderTask>([](Received& r, AnyMessage& m) {
            r.events = static_cast<messages::gui_communicator::Events*>(m.cast<IGuiCommunicatorMessage>())->data();
        });
        const auto answer = setup.anti_tamper_after_hand_over;
        // The answer is copied into the hook because setup ends with this call. Storing a state
        // here plays the security task, whose published status the upgrade polls.
        security = std::make_shared<RecorderTask>([this, answer](Received& r, AnyMessage& m) {
            auto* message = m.cast<ISecurityMessage>();
            r.hand_over = static_cast<messages::security::DisableAntiTamperForUpgrade*>(message)->data();
            if (answer) store_anti_tamper(*answer);
        });
        scheduler = std::make_unique<Scheduler>(clock);
        scheduler->add_task(std::string(kSelfUpdateTaskName), task);
        scheduler->add_task(std::string(kServerCommunicatorTaskName), server);
        scheduler->add_task(std::string(kGuiCommunicatorTaskName), gui);
        scheduler->add_task(std::string(kSecurityTaskName), security);
        // Captured lines survive a restart, so start() waits for one line more than there were
        // before.
        const std::size_t started = logs.count(kInitDone);
        scheduler->signal_all_started();
        // Both counts belong to the new tasks. Old marker lines stay in the capture, though, so a
        // test that starts again and then waits has to clear logs in between, as ReplyTable does.
        markers = 0;
        flushes = 0;
        ASSERT_TRUE(testing::eventually([&] { return logs.count(kInitDone) > started; }));
        operations_flush();
    }

    // Does nothing when no scheduler is left, so tests that tear it down themselves reset the
    // pointer and the destructor passes over it.
    void stop() {
        if (scheduler) {
            EXPECT_EQ(scheduler->remove_all_tasks(), TeardownResult::AllStopped);
            scheduler.reset();
        }
    }

    // Sends the message, then waits until the task has handled it (a marker message queued behind it has run).
    void run(AnyMessage message) {
        auto& operations = scheduler->task_operations();
        operations.send_message_to_task(kSelfUpdateTaskName, std::move(message));
        wait_idle();
    }
    // Uses a message with a visible trace as the marker: setting the address the task already has
    // changes nothing but logs a line. The queue is handled in order, so the line means that
    // earlier messages are done. After a test has moved the address, this call sets it back.
    void wait_idle() {
        scheduler->task_operations().send_message_to_task(kSelfUpdateTaskName,
                                                          make_message<su::UpdateServiceUrl>(service_url()));
        const std::string line = "Got request to update service url to " + service_url();
        ++markers;
        ASSERT_TRUE(testing::eventually([&] { return logs.count(line) >= markers; }));
        // What the task sent the others meanwhile has arrived once a flush sent now has.
        operations_flush();
    }
    // Sends each recorder a message of type 0 and waits until as many have been counted as were
    // sent since start(). Call it after the task is idle, or messages it has yet to send are
    // missed.
    void operations_flush() {
        auto& operations = scheduler->task_operations();
        operations.send_message_to_task(kServerCommunicatorTaskName, make_message<messages::server_communicator::Tick>());
        operations.send_message_to_task(kGuiCommunicatorTaskName, make_message<messages::gui_communicator::Tick>());
        operations.send_message_to_task(kSecurityTaskName, make_message<messages::security::SendStatus>());
        ++flushes;
        ASSERT_TRUE(testing::eventually([&] {
            return server->flushes() >= flushes && gui->flushes() >= flushes && security->flushes() >= flushes;
        }));
    }
    void check() { run(make_message<su::CheckForUpdate>()); }

    // 42 and the space in endpoint 1 come back in the query the simulator records, which shows the
    // encoding survives the trip.
    void store_identity() {
        ServerCommunicatorStatus status;
        status.identity = AgentIdentity{.accountId = 42, .endpointId = "endpoint 1"};
        world.server_communication_status().store(status);
    }
    void store_anti_tamper(ModuleStatus state) {
        SecurityTaskStatus status;
        status.anti_tamper.status = state;
        world.security_status().store(status);
    }
    void offer(const std::string& version, const std::string& installer) {
        // The installer has to be one of the names set up for the suite; the simulator makes the
        // url from it.
        sim_->set_state({{"upgrade_offer", {{"version", version}, {"installer", installer}}}});
    }
    void script_reply(int status, const std::string& body) {
        sim_->add_reply({{"method", "GET"}, {"path", kCheckPath}, {"status", status}, {"body", body}});
    }

    // Shown when the end-to-end test fails, with the installer's own logs, as the cause may be in
    // there and not in the task's log.
    std::string log_dump() const {
        std::string out;
        for (const auto& line : logs.lines()) out += line.logger + ": " + line.message + "\n";
        if (fs::is_directory(upgrade_logs)) {
            for (const auto& entry : fs::directory_iterator(upgrade_logs)) {
                out += entry.path().string() + ":\n" + read_file(entry.path()).value_or("") + "\n";
            }
        }
        return out;
    }

    std::string service_url() const { return sim_->url("/api/client-upgrade"); }
    std::string installer_url(const std::string& name) const { return sim_->url("/upgrade/installers/" + name); }

    // Event type ids sent to a recorder, in order.
    static std::vector<int> event_types(const RecorderTask& recorder) {
        std::vector<int> out;
        for (const auto& r : recorder.received()) {
            for (const auto& e : r.events) out.push_back(e->type_id());
        }
        return out;
    }
    // Sorted because a directory walk has no fixed order. Comparing the full list also catches a
    // leftover .unverified file.
    std::vector<std::string> data_files() const {
        std::vector<std::string> out;
        if (!fs::exists(data)) return out;
        for (const auto& entry : fs::directory_iterator(data)) out.push_back(entry.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }

    static constexpr int kStarted = static_cast<int>(EventType::SelfUpdateStarted);
    static constexpr int kNotSigned = static_cast<int>(EventType::SelfUpdateNotSigned);
    static constexpr int kFailed = static_cast<int>(EventType::SelfUpdateFailed);
    static constexpr int kSucceeded = static_cast<int>(EventType::SelfUpdateSucceeded);

    // Declared first, so lines are caught from the fixture's construction until its other members
    // are gone.
    LogCapture logs;
    testing::TempDir dir;
    SqliteDb db;
    WorldStorage world;
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    const fs::path data = dir.path() / "data";
    const fs::path drivers = dir.path() / "drivers";
    const fs::path upgrade_logs = dir.path() / "upgrade-logs";
    const fs::path target = dir.path() / "target";
    std::unique_ptr<EppConfiguration> settings;
    ActionHandlePtr action;
    std::shared_ptr<SelfUpdateTask> task;
    std::shared_ptr<RecorderTask> server;
    std::shared_ptr<RecorderTask> gui;
    std::shared_ptr<RecorderTask> security;
    std::unique_ptr<Scheduler> scheduler;
    std::size_t markers = 0;
    std::size_t flushes = 0;
};

// The good path from the timer to the installed files, then a restart under the new version that
// reports it.
TEST_F(SelfUpdateTaskTest, UpdateRunsEndToEndFromTheTimer) {
    store_anti_tamper(ModuleStatus::Running);
    // Anti-tamper starts as Running and the recorder turns it off when asked, so whether the first
    // poll comes before or after that, the hand-over goes through.
    start({.poll_pause = std::chrono::milliseconds(100), .anti_tamper_after_hand_over = ModuleStatus::Disabled});
    offer("1.3.0", "agent-signed.zip");

    // The first check comes 30 minutes after the start, and then every 30 minutes.
    clock->advance(std::chrono::seconds(30 * 60 - 1));
    // One second short of the delay: 1799 seconds. wait_idle makes the empty request list
    // meaningful, since a check queued by this tick would have run.
    scheduler->tick();
    wait_idle();
    EXPECT_TRUE(sim_->requests_to(kCheckPath).empty());
    clock->advance(std::chrono::seconds(1));
    scheduler->tick();
    ASSERT_TRUE(logs.wait_for_substring("Update installer installed version 1.3.0")) << log_dump();

    const auto requests = sim_->requests_to(kCheckPath);
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_EQ(requests[0]["upgrade_query"], (nlohmann::json{{"accountId", "42"},
                                                            {"user", "endpoint 1"},
                                                            {"type", "WINDOWS_EPP"},
                                                            {"currentVer", kRunning},
                                                            {"uniState", "1"},
                                                            {"rolledBackFrom", ""}}));
    EXPECT_EQ(requests[0]["client_cert"], nullptr);

    // The service and the GUI get the started event; success is not claimed before the next start.
    EXPECT_EQ(event_types(*server), std::vector<int>{kStarted});
    EXPECT_EQ(event_types(*gui), std::vector<int>{kStarted});
    const auto started = server->received()[0].events[0]->to_json();
    EXPECT_EQ(started["new_version"], "1.3.0");
    EXPECT_EQ(started["prev_version"], "1.2.0_none");

    const auto hand_over = security->received();
    ASSERT_EQ(hand_over.size(), 1U);
    EXPECT_EQ(hand_over[0].type, static_cast<int>(SecurityMessageType::DisableAntiTamperForUpgrade));
    const auto steady = std::chrono::duration_cast<std::chrono::seconds>(clock->steady_now().time_since_epoch());
    // The fake clock stands still between advances, so the steady time read now equals the one the
    // task used.
    EXPECT_EQ(hand_over[0].hand_over->until, steady.count() + 900);

    EXPECT_EQ(read_file(data / "new_version_tag"), R"({"new_ver":"1.3.0","old_ver":"1.2.0"})");
    // The exact list shows that the download was renamed and no .unverified file remained.
    EXPECT_EQ(data_files(), (std::vector<std::string>{"agent-signed.zip", "new_version_tag"}));
    EXPECT_EQ(read_file(target / "bin/agent"), "the new agent");
    EXPECT_EQ(read_file(target / "VERSION"), "1.3.0");
    for (const char* line : {"Checking for new EPP agent version, current version is 1.2.0_none",
                             "Detected new version 1.3.0, downloading...", "Performing signing certificate validation!",
                             "Disabling anti tamper for upgrade", "Anti tamper is not running, we can continue with upgrade",
                             "Running update installer"}) {
        EXPECT_TRUE(logs.contains(line)) << line;
    }
    EXPECT_TRUE(logs.contains("Downloading update installer into " + (data / "agent-signed.zip").string()));
    const auto installer_log = upgrade_logs / fmt::format("upgrade-{}.log", kNow + 30 * 60);
    EXPECT_NE(read_file(installer_log).value_or("").find("installing"), std::string::npos);

    // The next start runs the new version: the upgrade is reported and recorded.
    start({.agent_version = "1.3.0"});
    EXPECT_TRUE(logs.contains("Agent has successfully upgraded from version 1.2.0 to version 1.3.0"));
    ASSERT_TRUE(testing::eventually([&] { return event_types(*gui).size() == 1; }));
    EXPECT_EQ(event_types(*server), std::vector<int>{kSucceeded});
    EXPECT_EQ(event_types(*gui), std::vector<int>{kSucceeded});
    EXPECT_FALSE(fs::exists(data / "new_version_tag"));
    const auto recorded = world.self_update_status().get();
    ASSERT_TRUE(recorded);
    EXPECT_EQ((*recorded)->last_update_time, kNow + 30 * 60);
}

// Feeds the task one scripted reply per row and checks how far it gets. The started column marks
// the border: replies refused for their version or shape send no event, while a refused url comes
// after the started event. No row reaches a download.
TEST_F(SelfUpdateTaskTest, ReplyTable) {
    struct Case {
        const char* name;
        const char* running;
        bool allow_downgrade;
        int status;
        std::string body;
        const char* log;  // a line that must appear
        bool started;     // whether the started event went out
    };
    // Completes a body that stops inside the version: the lower row becomes
    // {"version":"1.1.9","url":"agent.zip"}. The slashless url ends the check right after the
    // version rules, with a line that proves they let it pass.
    const std::string no_slash = R"(","url":"agent.zip"})";
    // Text equality comes before ordering: 1.2 and 1.2.0 differ as text, and 1.2 is ordered below
    // 1.2.0, so one direction is an update and the other a downgrade. The byte counts are body
    // lengths, for example 17 for ["version","url"].
    const Case cases[] = {
        {"same version", "1.2.0", false, 200, R"({"version":"1.2.0","url":"https://h/a.zip"})",
         "EPP Version is up to date", false},
        {"zero, no downgrade", "1.2.0", false, 200, R"({"version":"0.0.0","url":""})",
         R"(Got version 0.0.0, this likely means that one of the parameters to getClientVersion were invalid. response was 28 bytes)",
         false},
        {"zero, downgrade allowed", "1.2.0", true, 200, R"({"version":"0.0.0","url":""})",
         R"(Got version 0.0.0, this likely means that one of the parameters to getClientVersion were invalid. response was 28 bytes)",
         false},
        {"lower", "1.2.0", false, 200, R"({"version":"1.1.9","url":"https://h/a.zip"})",
         "Got a downgraded version 1.1.9 from upgrade service. Not downgrading because downgrading is disabled", false},
        {"lower, downgrade allowed", "1.2.0", true, 200, R"({"version":"1.1.9)" + no_slash,
         "url agent.zip has no /. cannot upgrade", true},
        {"1.2.0 offered to 1.2", "1.2", false, 200, R"({"version":"1.2.0)" + no_slash,
         "url agent.zip has no /. cannot upgrade", true},
        {"1.2 offered to 1.2.0", "1.2.0", false, 200, R"({"version":"1.2","url":"https://h/a.zip"})",
         "Got a downgraded version 1.2 from upgrade service. Not downgrading because downgrading is disabled", false},
        {"empty url", "1.2.0", false, 200, R"({"version":"1.3.0","url":""})", "url  has no /. cannot upgrade", true},
        {"plain http elsewhere", "1.2.0", false, 200, R"({"version":"1.3.0","url":"http://example.com/a.zip"})",
         "url http://example.com/a.zip is not an https address. cannot upgrade", true},
        {"no file name", "1.2.0", false, 200, R"({"version":"1.3.0","url":"https://h/dir/"})",
         "path  is not a simple filename path. cannot upgrade", true},
        {"missing url", "1.2.0", false, 200, R"({"version":"1.3.0","extra":1})",
         "Failed retrieving new version installer from ClientUpgradeService: Response from upgrade service does not "
         "contain either version or url key",
         false},
        {"missing version", "1.2.0", false, 200, R"({"url":"https://h/a.zip"})",
         "Response from upgrade service is invalid: 25 bytes", false},
        {"not an object", "1.2.0", false, 200, R"(["version","url"])",
         "Response from upgrade service is invalid: 17 bytes", false},
        {"not JSON", "1.2.0", false, 200, "<html>busy</html>", nullptr, false},
        {"version not text", "1.2.0", false, 200, R"({"version":13,"url":"https://h/a.zip"})", nullptr, false},
        {"HTTP 500", "1.2.0", false, 500, R"({"version":"1.3.0","url":"https://h/a.zip"})",
         "Failed retrieving new version installer from ClientUpgradeService: upgrade service answered HTTP status "
         "500: 43 bytes",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A reply left from the row before must not answer this one.
        sim_->clear_replies();
        script_reply(c.status, c.body);
        start({.agent_version = c.running, .allow_downgrade = c.allow_downgrade});
        // Cleared after the start, so a line from an earlier row cannot satisfy this one and the
        // markers count from zero.
        logs.clear();
        check();
        // Rows without a line of their own fail in parsing or conversion, where the rest of the
        // message is not pinned down.
        if (c.log != nullptr) {
            EXPECT_TRUE(logs.contains(c.log)) << c.log;
        } else {
            EXPECT_TRUE(logs.contains_substring("Failed retrieving new version installer from ClientUpgradeService: "));
        }
        EXPECT_EQ(event_types(*server), c.started ? std::vector<int>{kStarted} : std::vector<int>{});
        EXPECT_EQ(event_types(*gui), c.started ? std::vector<int>{kStarted} : std::vector<int>{});
        EXPECT_TRUE(security->received().empty());
        EXPECT_FALSE(fs::exists(data / "new_version_tag"));
        EXPECT_FALSE(logs.contains_substring("Downloading update installer"));
    }
}

// Both gaps in the status end the check before a request goes out.
TEST_F(SelfUpdateTaskTest, NoStatusOrNoIdentityAsksNothing) {
    world.server_communication_status().clear();
    start();
    check();
    EXPECT_TRUE(logs.contains("Invalid server_comm_status, can't check for new version"));
    world.server_communication_status().store(ServerCommunicatorStatus{});
    check();
    EXPECT_TRUE(logs.contains("Identity is missing from server_comm_status, can't check for new version"));
    EXPECT_TRUE(sim_->requests_to(kCheckPath).empty());
}

// Runs a full update per row and tells two checks apart: the task's own, before the file gets its
// name, and the one made by the package installer. The locally skipped row passes the first and
// fails at the second.
TEST_F(SelfUpdateTaskTest, SignatureTable) {
    struct Case {
        const char* name;
        const char* installer;
        const char* local_ini;
        const char* global;
        bool accepted;  // by the task's own check
        bool checked;   // whether the task checked at all
        bool installed;
    };
    const Case cases[] = {
        {"signed", "agent-signed.zip", "", nullptr, true, true, true},
        {"tampered", "agent-tampered.zip", "", nullptr, false, true, false},
        {"unsigned", "agent-unsigned.zip", "", nullptr, false, true, false},
        {"other OU", "agent-other.zip", "", nullptr, false, true, false},
        // Only the local settings file may skip the task's check; the installer still checks.
        {"skipped locally", "agent-unsigned.zip", "[general]\nupgrade_skip_certificate_validation=true\n", nullptr,
         true, false, false},
        {"skip from the service ignored", "agent-unsigned.zip", "",
         R"({"general.upgrade_skip_certificate_validation":true})", false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(data);
        fs::remove_all(target);
        fs::create_directories(target);
        offer("1.3.0", c.installer);
        start({.local_ini = c.local_ini,
               .global = c.global ? std::optional(nlohmann::json::parse(c.global)) : std::nullopt});
        logs.clear();
        check();
        EXPECT_EQ(logs.contains("Performing signing certificate validation!"), c.checked);
        EXPECT_EQ(logs.contains("Installer was not signed properly by Zelk, stopping upgrade"), !c.accepted);
        if (c.accepted) {
            EXPECT_EQ(data_files(), (std::vector<std::string>{c.installer, "new_version_tag"}));
            EXPECT_EQ(event_types(*server), std::vector<int>{kStarted});
            EXPECT_EQ(security->received().size(), 1U);
            EXPECT_TRUE(logs.contains("Running update installer"));
        } else {
            // The rejected file is gone; the service hears of it, the GUI does not.
            EXPECT_TRUE(data_files().empty());
            // The order matters: the start is announced before the download, the refusal after it.
            EXPECT_EQ(event_types(*server), (std::vector<int>{kStarted, kNotSigned}));
            EXPECT_EQ(event_types(*gui), std::vector<int>{kStarted});
            EXPECT_EQ(server->received().back().events[0]->to_json()["path"], installer_url(c.installer));
            EXPECT_TRUE(security->received().empty());
            EXPECT_FALSE(logs.contains("Running update installer"));
        }
        EXPECT_EQ(fs::exists(target / "bin/agent"), c.installed);
        // True for the locally skipped row alone, where the installer finds the missing signature.
        if (c.accepted && !c.installed) {
            EXPECT_TRUE(logs.contains_substring("Update installer failed for version 1.3.0"));
        }
        fs::remove_all(data);
    }
    fs::remove(dir.path() / "config.ini");
}

// Follows a failed version from its file into the query, and then through a forced upgrade that
// removes it.
TEST_F(SelfUpdateTaskTest, FailedVersionIsSentUntilAForcedUpgradeClearsIt) {
    fs::create_directories(data);
    ASSERT_TRUE(write_file(data / "failed_upgrade_version", "1.3.0"));
    start();
    check();
    auto requests = sim_->requests_to(kCheckPath);
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_EQ(requests[0]["upgrade_query"]["rolledBackFrom"], "1.3.0");

    // The action is DONE before the check it starts has reported anything.
    offer("1.3.0", "agent-signed.zip");
    // Set before the message is sent because the server hook reads it when the first event
    // arrives.
    action = make_action("a1", "FORCE_UPGRADE");
    run(make_message<su::ForceUpgrade>(action));
    EXPECT_EQ(action->get_stage(), EndpointActionStatus::DONE);
    EXPECT_FALSE(fs::exists(data / "failed_upgrade_version"));
    requests = sim_->requests_to(kCheckPath);
    ASSERT_EQ(requests.size(), 2U);
    EXPECT_EQ(requests[1]["upgrade_query"]["rolledBackFrom"], "");
    const auto reports = server->received();
    ASSERT_FALSE(reports.empty());
    // Taken when the started event arrived, so it shows the stage was set before the check got
    // that far.
    EXPECT_EQ(reports[0].action_stage, EndpointActionStatus::DONE);
    EXPECT_EQ(reports[0].events[0]->type_id(), kStarted);
}

// Puts a tag in place, starts the task and looks at the event, the stored status and the files
// left behind.
TEST_F(SelfUpdateTaskTest, InitTable) {
    struct Case {
        const char* name;
        std::optional<std::string> tag;  // none: a folder in the tag's place
        std::optional<int> event;
        const char* log;
        // What failed_upgrade_version holds afterwards; none means the file is gone.
        std::optional<std::string> failed_version;
    };
    // A tag lacking a member does not parse, so its whole text becomes the expected version. It
    // differs from 1.2.0 even though the JSON inside names 1.2.0, and the row ends as a failure.
    const Case cases[] = {
        {"upgraded", R"({"new_ver":"1.2.0","old_ver":"1.1.0"})", kSucceeded,
         "Agent has successfully upgraded from version 1.1.0 to version 1.2.0", std::nullopt},
        {"not upgraded", R"({"new_ver":"1.3.0","old_ver":"1.2.0"})", kFailed,
         "Agent is expected to run under version 1.3.0, but is actually running version 1.2.0", "1.3.0"},
        {"text naming the running version", "1.2.0", kSucceeded,
         "Agent has successfully upgraded from version UNKNOWN_VERSION to version 1.2.0", std::nullopt},
        {"other text", "garbage", kFailed,
         "Agent is expected to run under version garbage, but is actually running version 1.2.0", "garbage"},
        {"a member missing", R"({"new_ver":"1.2.0"})", kFailed, nullptr, R"({"new_ver":"1.2.0"})"},
        {"unreadable", std::nullopt, std::nullopt, nullptr, "left alone"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(data);
        fs::create_directories(data);
        world.self_update_status().clear();
        // A marker text: a success removes it, a failure overwrites it, and an unreadable tag must
        // leave it as it is.
        ASSERT_TRUE(write_file(data / "failed_upgrade_version", "left alone"));
        ASSERT_TRUE(write_file(drivers / "drivers_to_upgrade", "x"));
        if (c.tag) {
            ASSERT_TRUE(write_file(data / "new_version_tag", *c.tag));
        } else {
            // A folder exists but cannot be read as a file. It is empty, so init can still remove
            // it.
            fs::create_directories(data / "new_version_tag");
        }
        start();
        ASSERT_TRUE(testing::eventually([&] { return event_types(*gui).size() == (c.event ? 1U : 0U); }));
        EXPECT_EQ(event_types(*server), c.event ? std::vector<int>{*c.event} : std::vector<int>{});
        if (c.log != nullptr) {
            // The log is not cleared between rows; this works because the expected lines differ.
            EXPECT_TRUE(logs.contains(c.log)) << c.log;
        }
        EXPECT_FALSE(fs::exists(data / "new_version_tag"));
        EXPECT_FALSE(fs::exists(drivers / "drivers_to_upgrade"));
        EXPECT_EQ(read_file(data / "failed_upgrade_version"), c.failed_version);
        EXPECT_EQ(world.self_update_status().get().has_value(), c.event == kSucceeded);
        if (c.event == kFailed) {
            const auto json = server->received()[0].events[0]->to_json();
            EXPECT_EQ(json["curr_version"], kRunning);
        }
    }
    EXPECT_TRUE(logs.contains_substring("failed to parse update info: "));
}

// fs::remove does not delete a folder with something in it, which makes the removal fail without
// changing permissions. The start must still finish.
TEST_F(SelfUpdateTaskTest, UndeletableTagIsReported) {
    fs::create_directories(data / "new_version_tag" / "inside");
    start();
    EXPECT_TRUE(logs.contains_substring("Failed to remove version update info file: "));
    EXPECT_TRUE(event_types(*server).empty());
}

// Covers the hand-over through both uninstall messages, where nothing follows it. The upgrade uses
// the same method.
TEST_F(SelfUpdateTaskTest, HandOverTable) {
    struct Case {
        const char* name;
        std::optional<ModuleStatus> anti_tamper;  // none: no security snapshot
        // How often the waiting line is logged. It comes at each poll that finds Running, the last
        // one included, so 90 polls give 90 lines but 89 pauses.
        std::size_t waits;
        const char* log;
    };
    const Case cases[] = {
        {"no status", std::nullopt, 0,
         "No anti tamper status, therefore we assume that anti tamper is disabled and continue with upgrade"},
        {"disabled", ModuleStatus::Disabled, 0, "Anti tamper is not running, we can continue with upgrade"},
        {"error", ModuleStatus::Error, 0, "Anti tamper is not running, we can continue with upgrade"},
        {"running throughout", ModuleStatus::Running, 90, "Anti tamper is still running after 90 checks"},
    };
    for (const bool action_sent : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (action_sent ? " (action)" : ""));
            if (c.anti_tamper) {
                store_anti_tamper(*c.anti_tamper);
            } else {
                world.security_status().clear();
            }
            start();
            logs.clear();
            if (action_sent) {
                auto handle = make_action("u", "UNINSTALL");
                run(make_message<su::UninstallAction>(handle));
                // Unlike a forced upgrade, the uninstall does not move the action's stage.
                EXPECT_EQ(handle->get_stage(), EndpointActionStatus::PENDING);
            } else {
                run(make_message<su::Uninstall>());
            }
            EXPECT_TRUE(logs.contains("Disabling anti tamper for uninstallation"));
            EXPECT_TRUE(logs.contains(c.log)) << c.log;
            EXPECT_EQ(logs.count("Waiting for anti tamper to disable"), c.waits);
            const auto hand_over = security->received();
            ASSERT_EQ(hand_over.size(), 1U);
            EXPECT_EQ(hand_over[0].hand_over->until,
                      std::chrono::duration_cast<std::chrono::seconds>(clock->steady_now().time_since_epoch()).count() +
                          900);
        }
    }
}

// The recorder gives no answer here, so the state stays Running through the polls. The package has
// been downloaded by then but is not run.
TEST_F(SelfUpdateTaskTest, UpgradeStopsWhenAntiTamperStaysOn) {
    store_anti_tamper(ModuleStatus::Running);
    offer("1.3.0", "agent-signed.zip");
    start();
    check();
    EXPECT_EQ(logs.count("Waiting for anti tamper to disable"), 90U);
    EXPECT_TRUE(logs.contains("Anti tamper could not be disabled, stopping upgrade to version 1.3.0"));
    EXPECT_FALSE(logs.contains("Running update installer"));
    EXPECT_FALSE(fs::exists(target / "bin/agent"));
}

// With a pause of an hour the test can end in time only if the stop wakes the wait.
TEST_F(SelfUpdateTaskTest, StopCutsTheAntiTamperWaitShort) {
    store_anti_tamper(ModuleStatus::Running);
    start({.poll_pause = std::chrono::hours(1)});
    // Sent directly, since run() would wait for a marker that stays queued behind the hour-long
    // pause.
    scheduler->task_operations().send_message_to_task(kSelfUpdateTaskName, make_message<su::Uninstall>());
    ASSERT_TRUE(logs.wait_for("Waiting for anti tamper to disable"));
    // This has to happen within the 10 second stop timeout set in start().
    EXPECT_EQ(scheduler->remove_all_tasks(), TeardownResult::AllStopped);
    // Tells stop() in the destructor that there is nothing left to tear down.
    scheduler.reset();
    EXPECT_TRUE(logs.contains("Stopped while waiting for anti tamper to disable"));
    EXPECT_EQ(logs.count("Waiting for anti tamper to disable"), 1U);
}

TEST_F(SelfUpdateTaskTest, StopCutsTheDownloadShort) {
    offer("1.3.0", "agent-signed.zip");
    // The reply is held back for 120 seconds, far beyond the 10 second stop timeout, so AllStopped
    // shows that the download was cut off.
    sim_->add_reply({{"method", "GET"}, {"path", "/upgrade/installers/agent-signed.zip"}, {"status", 200},
                     {"body", "late"}, {"delay_ms", 120000}});
    start();
    scheduler->task_operations().send_message_to_task(kSelfUpdateTaskName, make_message<su::CheckForUpdate>());
    ASSERT_TRUE(logs.wait_for_substring("Downloading update installer into"));
    EXPECT_EQ(scheduler->remove_all_tasks(), TeardownResult::AllStopped);
    scheduler.reset();
    EXPECT_TRUE(logs.contains_substring("Failed retrieving new version installer from ClientUpgradeService: "));
    // No partial file stays behind, and without a tag the next start has no upgrade to report.
    EXPECT_TRUE(data_files().empty());
    sim_->clear_replies();
}

// Ages are set against kNow, the time of the fake clock, and not the real time.
TEST_F(SelfUpdateTaskTest, OldUpgradeLogsArePruned) {
    fs::create_directories(upgrade_logs / "nested");
    const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(kNow));
    // Writes first and sets the time afterwards, since writing would move it.
    const auto age = [&](const fs::path& path, std::chrono::seconds seconds) {
        ASSERT_TRUE(write_file(path, "log"));
        fs::last_write_time(path, std::chrono::file_clock::from_sys(now - seconds));
    };
    constexpr auto kThirtyDays = std::chrono::seconds(30 * 24 * 3600);
    // The limit is included: 2592000 seconds is kept, 2592001 is deleted.
    age(upgrade_logs / "exactly-30-days.log", kThirtyDays);
    age(upgrade_logs / "one-second-more.log", kThirtyDays + std::chrono::seconds(1));
    age(upgrade_logs / "recent.log", std::chrono::seconds(60));
    age(upgrade_logs / "nested" / "old.log", kThirtyDays * 2);
    age(upgrade_logs / "nested" / "new.log", std::chrono::seconds(0));
    // Gone by the time it is looked at: skipped, the start goes on.
    fs::create_symlink(upgrade_logs / "deleted-meanwhile.log", upgrade_logs / "vanished.log");
    start();
    EXPECT_TRUE(fs::exists(upgrade_logs / "exactly-30-days.log"));
    EXPECT_FALSE(fs::exists(upgrade_logs / "one-second-more.log"));
    EXPECT_TRUE(fs::exists(upgrade_logs / "recent.log"));
    EXPECT_FALSE(fs::exists(upgrade_logs / "nested" / "old.log"));
    EXPECT_TRUE(fs::exists(upgrade_logs / "nested" / "new.log"));
    // Pruning reaches into subfolders but removes files alone.
    EXPECT_TRUE(fs::is_directory(upgrade_logs / "nested"));
    EXPECT_TRUE(logs.contains("upgrade log file " + (upgrade_logs / "one-second-more.log").string() +
                              " is older than 30 days, deleting..."));
    EXPECT_FALSE(logs.contains_substring("Error caught in init of task self_update"));
}

// Covers two faults of the log folder: it cannot be made, which the constructor throws, or it is
// broken by the time init walks it, which shows as an error caught in init. The tasks are built
// directly because start() expects init to succeed.
TEST_F(SelfUpdateTaskTest, LogFolderFaults) {
    settings = std::make_unique<EppConfiguration>(LocalSettings{}, std::nullopt);
    const auto params = [&](const fs::path& folder) {
        return SelfUpdateTaskParams{.configuration = *settings,
                                    .client_upgrade_service_url = service_url(),
                                    .ca_bundle_path = sim_->ca_path().string(),
                                    .drivers_folder = drivers,
                                    .data_folder = data,
                                    .upgrade_log_folder = folder,
                                    .server_communication_status = world.server_communication_status(),
                                    .security_status = world.security_status(),
                                    .self_update_status = world.self_update_status(),
                                    .install_target = target};
    };
    // A folder that cannot be made fails the construction.
    ASSERT_TRUE(write_file(dir.path() / "a-file", "x"));
    EXPECT_THROW(SelfUpdateTask(params(dir.path() / "a-file" / "logs"), SelfUpdateTaskOptions{.clock = clock}),
                 fs::filesystem_error);
    auto no_target = params(upgrade_logs);
    no_target.install_target.clear();
    // The log folder can be made here, so the empty target is the reason left to refuse.
    EXPECT_THROW(SelfUpdateTask(no_target, SelfUpdateTaskOptions{.clock = clock}), std::invalid_argument);

    // The folder replaced by a file after construction: the walk fails and init ends with that error.
    auto replaced = std::make_shared<SelfUpdateTask>(
        params(upgrade_logs), SelfUpdateTaskOptions{.clock = clock, .stop_timeout = std::chrono::milliseconds(100)});
    EXPECT_TRUE(fs::is_directory(upgrade_logs));
    fs::remove_all(upgrade_logs);
    ASSERT_TRUE(write_file(upgrade_logs, "a file in the folder's place"));
    scheduler = std::make_unique<Scheduler>(clock);
    scheduler->add_task(std::string(kSelfUpdateTaskName), replaced);
    scheduler->signal_all_started();
    EXPECT_TRUE(logs.wait_for_substring("Error caught in init of task self_update: "));
    EXPECT_FALSE(logs.contains(kInitDone));
    // The runtime counts a task whose init failed as never finishing; its thread has ended already.
    scheduler->remove_all_tasks();
    // Reset so that stop() does not repeat the teardown and expect AllStopped.
    scheduler.reset();
}

// Reads both minute settings from config.ini, sees them act as timer seconds, and moves the
// service address between the first and the second check.
TEST_F(SelfUpdateTaskTest, TimersFollowTheSettingsAndTheAddressCanChange) {
    start({.local_ini = "[general]\nself_update_delay_min=2\nself_update_timeout_min=5\n"});
    EXPECT_EQ(task->context().self_update_delay_min, 2);
    EXPECT_EQ(task->context().self_update_timeout_min, 5);
    sim_->add_reply({{"method", "GET"}, {"path", "/moved/getClientVersionByAccId"}, {"status", 200},
                     {"body", R"({"version":"1.2.0","url":""})"}});
    const std::size_t before = logs.count("EPP Version is up to date");
    // The delay of 2 minutes is 120 seconds; the period of 5 minutes counts from there, so the
    // next check comes 300 seconds later.
    clock->advance(std::chrono::seconds(120));
    scheduler->tick();
    wait_idle();
    EXPECT_EQ(sim_->requests_to(kCheckPath).size(), 1U);

    // Queued ahead of the timer's message, so the second check already uses the new address.
    scheduler->task_operations().send_message_to_task(kSelfUpdateTaskName,
                                                      make_message<su::UpdateServiceUrl>(sim_->url("/moved")));
    clock->advance(std::chrono::seconds(5 * 60));
    scheduler->tick();
    // Polled without wait_idle, whose marker would set the address back to service_url().
    ASSERT_TRUE(testing::eventually([&] { return sim_->requests_to("/moved/getClientVersionByAccId").size() == 1; }));
    EXPECT_TRUE(logs.wait_for("Got request to update service url to " + sim_->url("/moved")));
    EXPECT_TRUE(testing::eventually([&] { return logs.count("EPP Version is up to date") == before + 2; }));
    fs::remove(dir.path() / "config.ini");
}

// A message of another family fails at the cast, one of the right family with an unhandled type
// falls into the default case, and neither ends the task.
TEST_F(SelfUpdateTaskTest, OtherMessagesAreIgnoredOrRefused) {
    start();
    scheduler->task_operations().send_message_to_task(kSelfUpdateTaskName,
                                                      make_message<messages::security::SendStatus>());
    ASSERT_TRUE(logs.wait_for_substring("Bad cast from AnyMessage to a specific message type"));
    // Type 5 has no case in run_task. The marker that run() waits for shows that the task still
    // handles messages.
    run(make_message<TaskMessage<SelfUpdateMessageType, SelfUpdateMessageType(5), void, ISelfUpdateMessage>>());
    EXPECT_TRUE(sim_->requests_to(kCheckPath).empty());
    EXPECT_TRUE(security->received().empty());
}

}  // namespace
}  // namespace zelk
