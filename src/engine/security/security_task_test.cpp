/*
 * Drives the security task through its messages and checks what it stores, logs, sends and asks of
 * the engine. The fixture supplies a scripted engine driver, SQLite databases in temporary folders
 * and a recorder in place of the scheduler. A test stores a configuration or server status, sends
 * a message on its own thread, then runs the install and enable completions the driver has kept,
 * so each stage of a start can be held still and examined. Results are read back from the world
 * storage, the journal, the captured log or the recorder. Driver and settings have to be prepared
 * before the task is built.
 */
#include "engine/security/security_task.h"

#include "messages/endpoint_actions_messages.h"
#include "core/actions/action_handle.h"
#include "messages/security_messages.h"
#include "messages/gui_communicator_messages.h"
#include "messages/server_communicator_messages.h"
#include "core/scheduler/testing/recording_operations.h"
#include "core/testing/log_capture.h"
#include "core/testing/temp_root.h"
#include "core/utils.h"
#include "storage/events/event_journal.h"
#include "storage/events/events.h"
#include "storage/sqlite_statement.h"
#include "storage/testing/full_disk.h"
#include "storage/world_storage.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace zelk {
namespace {

namespace fs = std::filesystem;
namespace sec = messages::security;
using testing::LogCapture;

// Every connection of this program, the fixtures' included, goes through a disk that a test can fill.
testing::FullDisk& g_disk = testing::FullDisk::install();

// One detection that the task turns into two events: a malware event, journaled with type id 0,
// and a generic one with type id 28. Many counts below rest on this, such as two entries on disk
// and two events to the server against one to the GUI. Its "path" comes out as eventData.filePath.
const std::string kDetection = R"({"object":"o","quarid":"q","threattype":0,"extraData":{"flags":0,
    "userInfo":{"userSid":"s","userName":"n","userType":"t"},"objectInfo":{"chain":[]}},"takenaction":[3],
    "threatname":"T","state":1,"path":"/p","evTimestamp":1,"maltype":0})";

// Engine driver whose answers the test sets and whose completions the test runs.
class FakeDriver final : public IEpsdkDriver {
public:
    EPSDKState state() const override { return state_.load(); }
    bool is_registered() const override { return registered_.load(); }
    // Finishes nothing by itself: it counts the call, moves the state to InstallRequested and
    // keeps the completion. The state change matters, because the task must see an installation
    // under way and not ask for a second one. The test ends the installation with finish_install.
    void install_and_register(InstallCompletion completion) override {
        std::lock_guard lock(mu);
        ++install_calls;
        state_ = EPSDKState::InstallRequested;
        install_completion = std::move(completion);
    }
    // Completions are appended rather than replaced, because an installation and a later
    // configuration update each ask for on-access. A test can then finish the second request by
    // index 1 while the first is still kept.
    void enable_on_access(std::function<void(bool)> completion) override {
        std::lock_guard lock(mu);
        enable_completions.push_back(std::move(completion));
    }
    Result<void> disable_on_access() override {
        std::lock_guard lock(mu);
        ++disable_calls;
        return answer(disable_result);
    }
    void enable_brightwall_ui(bool enabled) override {
        std::lock_guard lock(mu);
        brightwall_ui.push_back(enabled);
    }
    // The attempt is recorded before the answer, so a refused profile is in the list too.
    Result<void> apply_configuration(const OnAccessCfg& on_access) override {
        std::lock_guard lock(mu);
        applied.push_back(on_access);
        return answer(apply_result);
    }
    Result<void> update_exclusion_list(const Exclusions&) override { return {}; }
    std::vector<QuarantinedFile> list_quarantined_files() override {
        std::lock_guard lock(mu);
        return quarantine;
    }
    // Recorded even when the answer is a refusal, which lets a test tell a restore the engine
    // turned down (one entry) from one that was put back and did not reach the engine (no entry).
    Result<void> restore_from_quarantine(const std::string& id, bool delete_entry, bool overwrite) override {
        std::lock_guard lock(mu);
        restores.emplace_back(id, delete_entry, overwrite);
        return answer(restore_result);
    }
    OnAccessModuleStatus get_status() const override {
        std::lock_guard lock(mu);
        return on_access;
    }
    std::optional<std::string> quarantine_failure() const override {
        std::lock_guard lock(mu);
        return quarantine_failure_text;
    }
    std::optional<std::size_t> quarantine_total() const override {
        std::lock_guard lock(mu);
        return quarantine_count;
    }

    // The engine finished installing: registered, then the completion.
    void finish_install(EPSDKState state = EPSDKState::Registered, std::optional<EPSDKError> error = std::nullopt) {
        // The new state is in place before the completion runs, so whatever the completion calls
        // finds the driver already registered or failed.
        if (state == EPSDKState::Registered) {
            registered_ = true;
            state_ = EPSDKState::Registered;
        } else {
            state_ = EPSDKState::Failed;
        }
        // The completion is copied under the lock and called after it is released. It calls back
        // into enable_on_access or disable_on_access, which take the same non-recursive mutex, so
        // calling it with the lock held would deadlock. A copy, not a move, lets a test finish the
        // same installation twice, as the late-callback test does.
        InstallCompletion completion;
        {
            std::lock_guard lock(mu);
            completion = install_completion;
        }
        // A fatal assertion returns from this helper alone, not from the test that called it: if
        // no installation was requested, the completion is skipped and the test goes on with a
        // failure recorded.
        ASSERT_TRUE(completion);
        completion(state_value(state), error);
    }
    void finish_enable(bool success, std::size_t index = 0) {
        // Copied out and called without the lock for the same reason as in finish_install: a
        // successful enabling leads to apply_configuration, which locks the mutex again. The entry
        // stays in the list, so indexes remain stable and a test can call it once more later.
        std::function<void(bool)> completion;
        {
            std::lock_guard lock(mu);
            ASSERT_LT(index, enable_completions.size());
            completion = enable_completions[index];
        }
        completion(success);
    }
    // Jumps straight to the registered state without running a completion, so nothing asks for
    // on-access and no profile is applied. For tests that need a working engine but not the way to
    // it.
    void make_registered() {
        registered_ = true;
        state_ = EPSDKState::Registered;
    }

    // State and registration are atomics outside the mutex, and separate from each other, so a
    // test can set combinations directly, such as a registered engine whose state is still
    // InstallRequested. Idle is the state from which the task starts an installation.
    std::atomic<EPSDKState> state_{EPSDKState::Idle};
    std::atomic<bool> registered_{false};
    mutable std::mutex mu;
    int install_calls = 0;
    InstallCompletion install_completion;
    std::vector<std::function<void(bool)>> enable_completions;
    int disable_calls = 0;
    bool disable_result = true;
    std::vector<OnAccessCfg> applied;
    bool apply_result = true;
    std::vector<bool> brightwall_ui;
    std::vector<QuarantinedFile> quarantine;
    std::optional<std::string> quarantine_failure_text;
    std::optional<std::size_t> quarantine_count;  // what the engine says the quarantine holds
    OnAccessModuleStatus on_access;
    std::vector<std::tuple<std::string, bool, bool>> restores;
    bool restore_result = true;
    // Filled in by the factory in make_task; the test plays the engine by calling it. A second
    // make_task on the same driver replaces it, so events then go to the newer task.
    ProductEventHandler handler;

private:
    static Result<void> answer(bool succeeded) {
        if (succeeded) return {};
        return fail("the fake engine refused");
    }
};

// The events a sent message carries to the server or the GUI communicator; none for any other message.
EventList events_of(const testing::SentMessage& sent) {
    if (testing::is<messages::server_communicator::Events>(sent)) {
        return testing::payload<messages::server_communicator::Events>(sent);
    }
    if (testing::is<messages::gui_communicator::Events>(sent)) {
        return testing::payload<messages::gui_communicator::Events>(sent);
    }
    return {};
}

// With false the on-access section is absent altogether, which the task treats as on-access turned
// off. The size limit of 1234 gives the section a value to recognise when a test compares it with
// what the driver was told to apply.
Cfg cfg_with_on_access(bool on_access = true) {
    Cfg cfg;
    cfg.profileId = 7;
    cfg.profileName = "Default";
    cfg.cfgVersion = 1;
    if (on_access) {
        cfg.onAccessCfg.emplace();
        cfg.onAccessCfg->cst_cfg.max_file_size_bytes = 1234;
    }
    return cfg;
}

// The deleted flag is what the task reads as detached from the account. The default stage is
// Certified because any other value used here, such as NeedsToken, lowers the protection state
// even while the engine runs.
ServerCommunicatorStatus server_status(bool deleted, OnboardingStatus onboarding = OnboardingStatus::Certified) {
    ServerCommunicatorStatus status;
    status.onboarding_state.status = onboarding;
    status.deleted = deleted;
    status.cert_expired = false;
    return status;
}

// The parameters are passed on unchecked, so a test can leave out "quarantineId". The id "a-1" is
// what a delay request for this action must carry.
ActionHandlePtr restore_action(nlohmann::json params) {
    ActionInfo info;
    info.id = "a-1";
    info.type = "RESTORE_QUARANTINE";
    info.params = std::move(params);
    return std::make_shared<ActionHandle>(ActionEntry(std::move(info)));
}

// Member order matters: the folder is built before the database in it, and the database before the
// storage that uses it, and they are destroyed the other way round. A task is a local of its test,
// so it ends before the settings, storage and driver it refers to.
class SecurityTaskTest : public ::testing::Test {
protected:
    SecurityTaskTest() : db(dir.path() / "db.dat"), world(dir.path(), db, std::string(32, 'K'), std::string(16, 'V')) {}

    // Storage and database are chosen separately. Passing another storage alone moves the
    // configuration and status units, while the event journal still uses the fixture's database; a
    // test that needs both elsewhere, as the locked-database one does, has to pass both.
    std::unique_ptr<SecurityTask> make_task(bool creatable = true, WorldStorage* storage = nullptr,
                                            PendingEventsLimits limits = {}, SqliteDb* database = nullptr,
                                            std::vector<std::string> settings_problems = {}) {
        WorldStorage& units = storage != nullptr ? *storage : world;
        SecurityTaskOptions options;
        options.pending_events = limits;
        options.settings_problems = std::move(settings_problems);
        options.data_dir = dir.path().string();
        options.env_dir = dir.path().string();
        options.config_service_url = "https://127.0.0.1:1";
        options.device_posture_file = posture_file;
        // The lambda reads the fixture's driver when it is called, which happens while the task is
        // being constructed. A test that wants a fresh driver must therefore assign it before
        // make_task; a later assignment would leave the task with the old one.
        options.driver_factory = [this, creatable](const std::string&, const std::string&, const std::string& url,
                                                   ProductEventHandler handler) -> std::shared_ptr<IEpsdkDriver> {
            EXPECT_EQ(url, "https://127.0.0.1:1");
            if (!creatable) return nullptr;
            driver->handler = std::move(handler);
            return driver;
        };
        return std::make_unique<SecurityTask>(
            settings,
            SecurityTaskUnits{units.dus(), units.cfg(), units.core_cfg(), units.server_communication_status(),
                              units.security_status(), database != nullptr ? *database : db},
            std::move(options));
    }

    // Runs the message on the calling thread, so its effects on storage, log and driver can be
    // checked as soon as this returns. What the task sends goes to the recorder and is not
    // delivered to anyone.
    template <typename M, typename... Args>
    void send(SecurityTask& task, Args&&... args) {
        task.run_task(make_message<M>(std::forward<Args>(args)...), ops);
    }

    // The disk is shared by the whole test program. Without this, a test that stops at a failed
    // assertion while the disk is full would make the following tests fail as well.
    void TearDown() override { g_disk.set_full(false); }

    // What one refresh hands to the server and to the GUI communicator.
    std::pair<EventList, EventList> refresh(SecurityTask& task) {
        send<sec::SendStatus>(task);
        std::pair<EventList, EventList> out;
        // Whatever is not addressed to the server communicator lands in the second list, and a
        // later message for the same side replaces the earlier one instead of adding to it.
        // Callers that need exact messages or targets look at the recorder directly.
        for (const auto& sent : ops.take()) {
            (sent.task == kServerCommunicatorTaskName ? out.first : out.second) = events_of(sent);
        }
        return out;
    }
    // The journal as another connection (another process after a kill) finds it.
    std::vector<JournalEntry> journal_on_disk() {
        // A connection of its own sees committed data and nothing that the task merely holds in
        // memory, which is the difference the journal tests are about. It reads from the start of
        // the journal, up to 100 entries.
        SqliteDb other(dir.path() / "db.dat");
        return EventJournal(other).read_after(0, 100);
    }
    static std::vector<EventType> types(const EventList& events) {
        std::vector<EventType> out;
        for (const auto& event : events) out.push_back(event->type());
        return out;
    }

    // Reads the published snapshot from the storage unit, which may hold more than the database
    // row does. With no status stored it records a failure and returns a default one, so the test
    // can go on without dereferencing nothing.
    SecurityTaskStatus stored_status() {
        auto status = world.security_status().get();
        EXPECT_TRUE(status.has_value());
        return status ? **status : SecurityTaskStatus{};
    }

    LogCapture logs;
    testing::TempDir dir;
    SqliteDb db;
    WorldStorage world;
    // The task keeps a reference to this object, so it has to outlive the task. A test that needs
    // other settings assigns it before the task is built.
    EppConfiguration settings{LocalSettings{}, std::nullopt};
    testing::RecordingOperations ops;
    std::shared_ptr<FakeDriver> driver = std::make_shared<FakeDriver>();
    std::string posture_file;
};

// With no server status stored the endpoint counts as attached, so the missing configuration is
// what holds the engine back. The three database flags are logged but do not prevent a start: the
// next tests install the engine while they are all false.
TEST_F(SecurityTaskTest, NoConfigurationGivesZeroStatusAndDoesNotStart) {
    auto task = make_task();
    send<sec::SendStatus>(*task);
    const SecurityTaskStatus status = stored_status();
    EXPECT_EQ(status, SecurityTaskStatus{});  // every number 0, quarantine list absent
    EXPECT_TRUE(logs.contains("Not starting EPSDK because something is missing. (cfg=false scanner_db=false "
                              "ctc_db=false atc_db=false not_detached_from_account=true)"));
    EXPECT_TRUE(logs.contains("EPSDK is turned off, sending a null quarantine list value"));
    EXPECT_EQ(driver->install_calls, 0);
    EXPECT_TRUE(ops.take().empty());
}

// Settings that did not take effect at this start are in every status's error text, after what the engine and
// the database say; a start without them shows none.
TEST_F(SecurityTaskTest, SettingsThatDidNotTakeEffectAreInEveryStatus) {
    const struct {
        const char* name;
        std::vector<std::string> problems;
        bool full_disk;
        std::optional<std::string> error;
    } cases[] = {
        {"none", {}, false, std::nullopt},
        {"one", {"config.ini cannot be read"}, false, "config.ini cannot be read"},
        {"two", {"config.ini cannot be read", "env 'x' is none"}, false,
         "config.ini cannot be read; env 'x' is none"},
        {"after a database that takes no writes", {"env 'x' is none"}, true,
         "Cannot write to the database, events are kept in memory: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        g_disk.set_full(c.full_disk);
        auto task = make_task(true, nullptr, {}, nullptr, c.problems);
        // The event forces a journal write that fails, so the store is known to be failing and its
        // text is in the status ahead of the settings problems.
        if (c.full_disk) driver->handler("FileScan.OnAccess.Malware", kDetection);
        // Two refreshes, because a text shown in the first status and gone from the second would
        // not meet the rule.
        for (int refresh = 0; refresh < 2; ++refresh) {
            send<sec::SendStatus>(*task);
            ops.take();
            const auto shown = world.security_status().get();
            ASSERT_TRUE(shown);
            if (!c.error) {
                EXPECT_FALSE((*shown)->error);
                // Leaving here also keeps the check on the last problem away from the case with an
                // empty list, where back() would be undefined.
                continue;
            }
            ASSERT_TRUE((*shown)->error);
            EXPECT_TRUE((*shown)->error->starts_with(*c.error)) << *(*shown)->error;
            EXPECT_TRUE((*shown)->error->ends_with(c.problems.back())) << *(*shown)->error;
        }
        g_disk.set_full(false);
    }
}

TEST_F(SecurityTaskTest, UnreadableStoredConfigurationIsReportedOnceAndInEveryStatus) {
    testing::TempDir other;
    // The file breaks off after the first value, so parsing fails, and it is written before the
    // storage over that folder is created.
    ASSERT_TRUE(write_file(other.path() / "cfg.json", R"({"profileId": 7,)"));
    SqliteDb other_db(other.path() / "db.dat");
    WorldStorage damaged(other.path(), other_db, std::string(32, 'K'), std::string(16, 'V'));
    auto task = make_task(true, &damaged);
    const std::string prefix = "Stored configuration cannot be read: ";
    // Three rounds of two messages read the damaged configuration six times. The status must carry
    // the error after each round, while the log may hold it once, which is what cfg_error_logged
    // in the task's record is for.
    for (int i = 0; i < 3; ++i) {
        send<sec::SendStatus>(*task);
        send<sec::CheckProtection>(*task);
        const auto status = damaged.security_status().get();
        ASSERT_TRUE(status);
        ASSERT_TRUE((*status)->error);
        EXPECT_EQ((*status)->error->rfind(prefix, 0), 0u) << *(*status)->error;
        EXPECT_NE((*status)->error->find("cfg.json"), std::string::npos) << *(*status)->error;
    }
    std::size_t errors = 0;
    for (const auto& line : logs.lines()) {
        if (line.level == spdlog::level::err && line.message.starts_with(prefix)) {
            ++errors;
        }
    }
    EXPECT_EQ(errors, 1u);
    EXPECT_EQ(driver->install_calls, 0);

    // A configuration that arrives later replaces the damaged one, and the error goes.
    damaged.cfg().store(cfg_with_on_access());
    // This one message does two things: it reads the new configuration, which clears the error,
    // and it starts the engine, which the damaged one had held back.
    send<sec::SendStatus>(*task);
    const auto status = damaged.security_status().get();
    ASSERT_TRUE(status);
    EXPECT_FALSE((*status)->error && (*status)->error->starts_with(prefix));
    EXPECT_EQ(driver->install_calls, 1);
}

TEST_F(SecurityTaskTest, DetachedEndpointWaitsUntilAttachedAgain) {
    auto task = make_task();
    world.cfg().store(cfg_with_on_access());
    world.server_communication_status().store(server_status(true));
    send<sec::CheckProtection>(*task);
    EXPECT_EQ(driver->install_calls, 0);
    EXPECT_TRUE(logs.contains_substring("cfg=true scanner_db=false ctc_db=false atc_db=false "
                                        "not_detached_from_account=false"));

    world.server_communication_status().store(server_status(false));
    // The message itself carries default data. What lets the engine start is the server status
    // stored just before, which the task reads again when it handles the message.
    send<sec::EndpointActivityStatus>(*task, EndpointActivityStatusMessageData{});
    EXPECT_EQ(driver->install_calls, 1);
    EXPECT_TRUE(logs.contains("Starting EPSDK"));
    // Installation under way: no second start.
    send<sec::CheckProtection>(*task);
    EXPECT_EQ(driver->install_calls, 1);
}

// The stop is repeated rather than remembered: two different messages while detached give two
// disable calls and two log lines. An engine that turned on-access on again in between would be
// stopped by the next message.
TEST_F(SecurityTaskTest, DetachingStopsOnAccessAtEveryMessage) {
    auto task = make_task();
    driver->make_registered();
    world.server_communication_status().store(server_status(true));
    send<sec::PeriodicCheck>(*task);
    send<sec::DailyCheck>(*task);
    EXPECT_EQ(driver->disable_calls, 2);
    EXPECT_EQ(logs.count("Detached from account, stopping disabling EPSDK OnAccess"), 2u);
}

// Follows a whole start in its order: the message requests the installation, its completion
// requests on-access, and the profile is applied when that second completion reports success.
// Nothing moves on until the test finishes the stage before.
TEST_F(SecurityTaskTest, InstallationEnablesOnAccessAndAppliesTheProfile) {
    LocalSettings local;
    local.put("epsdk.enable_brightwall_ui", "true");
    settings = EppConfiguration(local, std::nullopt);
    auto task = make_task();
    world.cfg().store(cfg_with_on_access());
    DbUpdaterStatus dus;
    dus.dbs[1].emplace();
    world.dus().store(dus);
    send<sec::SendStatus>(*task);
    ASSERT_EQ(driver->install_calls, 1);

    driver->finish_install();
    ASSERT_EQ(driver->enable_completions.size(), 1u);
    driver->finish_enable(true);
    ASSERT_EQ(driver->applied.size(), 1u);
    EXPECT_EQ(driver->applied[0], *cfg_with_on_access().onAccessCfg);
    EXPECT_EQ(driver->brightwall_ui, std::vector<bool>{true});
    EXPECT_TRUE(logs.contains("Value of epsdk.enable_brightwall_ui in ini file:true"));

    // The fake does not change its module status by itself, so the test sets what a working engine
    // would report. With a configuration, a registered engine and no server status stored, that
    // gives protection state 1.
    driver->on_access.status = ModuleStatus::Running;
    send<sec::SendStatus>(*task);
    const auto status = stored_status();
    EXPECT_EQ(status.protection_state, 1);
    EXPECT_EQ(status.onaccess.status, ModuleStatus::Running);
    EXPECT_EQ(status.atc.status, ModuleStatus::Disabled);
    ASSERT_TRUE(status.quarantined_files.has_value());  // registered: present even when empty
    EXPECT_TRUE(status.quarantined_files->empty());
    EXPECT_FALSE(status.error.has_value());
}

// The same start without an on-access section takes the other branch: the install completion
// disables on-access instead of requesting it, so no enable completion is left waiting. No updater
// status was stored either, hence the logged line; the start goes on regardless.
TEST_F(SecurityTaskTest, ConfigurationWithoutOnAccessDisablesItAtInstallation) {
    auto task = make_task();
    world.cfg().store(cfg_with_on_access(false));
    send<sec::SendStatus>(*task);
    driver->finish_install();
    EXPECT_EQ(driver->disable_calls, 1);
    EXPECT_TRUE(driver->enable_completions.empty());
    EXPECT_TRUE(logs.contains("DB updater status is not valid (probably because it didn't exist)"));
}

// A change of protection is in the status at once: each completion that turns on-access on or off, or fails, asks
// the task for a status refresh, instead of leaving the old status until the next period.
TEST_F(SecurityTaskTest, ProtectionThatChangesAsksForARefreshAtOnce) {
    struct Case {
        const char* name;
        bool on_access;
        std::function<void(FakeDriver&)> finish;
        std::size_t refreshes;
    };
    // The number in each case is how many refreshes the finishing calls ask for. A failure without
    // a reason records nothing, so the status would not differ and the count is 0.
    const Case cases[] = {
        {"on-access enabled", true, [](FakeDriver& d) { d.finish_install(); d.finish_enable(true); }, 1},
        {"enabling failed", true, [](FakeDriver& d) { d.finish_install(); d.finish_enable(false); }, 1},
        {"profile refused", true,
         [](FakeDriver& d) {
             // Set first, because the profile is applied inside finish_enable. Two refreshes
             // follow: one because on-access was enabled, as in the first case, and one because
             // the profile was refused.
             d.apply_result = false;
             d.finish_install();
             d.finish_enable(true);
         },
         2},
        {"installation failed", true,
         [](FakeDriver& d) { d.finish_install(EPSDKState::Failed, EPSDKError::driver_failure("no package")); }, 1},
        {"no on-access section: disabled", false, [](FakeDriver& d) { d.finish_install(); }, 1},
        {"installation failed without a reason: nothing changed", true,
         [](FakeDriver& d) { d.finish_install(EPSDKState::Failed); }, 0},
    };
    // Taking the messages empties the recorder, so each call counts the refreshes asked for since
    // the call before. A refresh counts when it is a status message the task addressed to itself.
    const auto refreshes = [&] {
        const auto sent = ops.take();
        return static_cast<std::size_t>(std::count_if(sent.begin(), sent.end(), [](const testing::SentMessage& m) {
            return m.task == kSecurityTaskName && testing::is<sec::SendStatus>(m);
        }));
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        driver = std::make_shared<FakeDriver>();
        world.cfg().store(cfg_with_on_access(c.on_access));
        auto task = make_task();
        // Hands the scheduler's operations to the part of the task that the completions reach.
        // Before init there is nothing to send a refresh through, so a count here would be 0 for
        // the wrong reason.
        task->init(ops);
        send<sec::SendStatus>(*task);
        send<sec::PeriodicCheck>(*task);
        EXPECT_EQ(refreshes(), 0u) << "nothing changed yet";
        c.finish(*driver);
        EXPECT_EQ(refreshes(), c.refreshes);
    }

    // The refresh it asks for shows on-access running, long before the next period.
    driver = std::make_shared<FakeDriver>();
    world.cfg().store(cfg_with_on_access());
    auto task = make_task();
    task->init(ops);
    send<sec::SendStatus>(*task);
    EXPECT_NE(stored_status().onaccess.status, ModuleStatus::Running);
    driver->finish_install();
    driver->on_access.status = ModuleStatus::Running;  // as the engine sets it once enabled
    driver->finish_enable(true);
    ASSERT_EQ(refreshes(), 1u);
    send<sec::SendStatus>(*task);
    EXPECT_EQ(stored_status().onaccess.status, ModuleStatus::Running);

    // Once the task is gone, a late completion asks nothing.
    const auto completion = driver->enable_completions.front();
    task.reset();
    completion(true);
    EXPECT_EQ(refreshes(), 0u);
}

TEST_F(SecurityTaskTest, NewestHundredQuarantineEntriesGreatestFirst) {
    auto task = make_task();
    driver->make_registered();
    // Entries arrive oldest first, the wrong way round, so the task has to sort before it cuts. Of
    // timestamps 1 to 150 the greatest 100 remain, 150 down to 51. Cutting first would have kept 1
    // to 100.
    for (std::uint64_t i = 1; i <= 150; ++i) {
        driver->quarantine.push_back(QuarantinedFile{"id" + std::to_string(i), "/f", i, std::nullopt, std::nullopt});
    }
    send<sec::SendStatus>(*task);
    const auto status = stored_status();
    ASSERT_TRUE(status.quarantined_files.has_value());
    ASSERT_EQ(status.quarantined_files->size(), 100u);
    EXPECT_EQ(status.quarantined_files->front().timestamp, 150u);
    EXPECT_EQ(status.quarantined_files->back().timestamp, 51u);
    EXPECT_EQ(status.quarantined_total, 150u) << "the cut list says how many there are";
    EXPECT_TRUE(logs.contains("list quarantine result was not sorted in an descending order"));
}

// The engine lists only the newest page and tells its total beside it: the status keeps that total.
TEST_F(SecurityTaskTest, AQuarantineListedByItsNewestPageKeepsTheEnginesTotal) {
    auto task = make_task();
    driver->make_registered();
    struct Case {
        std::size_t listed;
        std::optional<std::size_t> engine_total;
        std::optional<std::uint64_t> kept;
    };
    // The total is kept when it exceeds the number of entries listed: 500 against 100 is kept,
    // while 3 against 3 and 2 against 3 leave it empty, as does an engine that tells none.
    const Case cases[] = {
        {100, 500, 500},           // a page of the newest out of 500
        {100, std::nullopt, {}},   // no total told: the list is all there is
        {3, 3, {}},                // whole
        {3, 2, {}},                // a total below the list is no cut
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.listed);
        {
            std::lock_guard lock(driver->mu);
            driver->quarantine.clear();
            // Pushed newest first, as the task expects it, so these cases are about the total and
            // not about sorting.
            for (std::uint64_t i = c.listed; i >= 1; --i) {
                driver->quarantine.push_back(QuarantinedFile{"id" + std::to_string(i), "/f", i, std::nullopt, std::nullopt});
            }
            driver->quarantine_count = c.engine_total;
        }
        send<sec::SendStatus>(*task);
        const auto status = stored_status();
        ASSERT_TRUE(status.quarantined_files.has_value());
        EXPECT_EQ(status.quarantined_files->size(), c.listed);
        EXPECT_EQ(status.quarantined_total, c.kept);
        // The total is the published snapshot's, for the GUI: the stored row holds the status's own keys only.
        SqliteStatement row(db, "SELECT data FROM world_storage WHERE id='security_status'", false);
        ASSERT_TRUE(row.step());
        const std::string text(row.try_column_text(0).value_or(""));
        EXPECT_NE(text.find("\"quarantined_files\":[{"), std::string::npos) << text;
        EXPECT_EQ(text.find("quarantined_total"), std::string::npos) << text;
    }
}

TEST_F(SecurityTaskTest, ProtectionStateRules) {
    struct Row {
        const char* label;
        bool on_access_section;
        ModuleStatus engine;
        std::optional<OnboardingStatus> onboarding;
        bool registered;
        std::int32_t protection;
        ModuleStatus reported;
        std::optional<std::string> error;
    };
    // The states read as follows: 0 while the engine is not registered; 3 when the configuration
    // has an on-access section but the module does not run; 2 when there is no section, or the
    // module runs on an endpoint that is not certified; 1 when it runs and the server status is
    // certified or absent. A module that is not running is reported as Disabled without a section
    // and as Error with one.
    const std::vector<Row> rows = {
        {"not running with section", true, ModuleStatus::NotRunning, std::nullopt, true, 3, ModuleStatus::Error,
         "Error in module(s): onaccess"},
        {"not running without section", false, ModuleStatus::NotRunning, std::nullopt, true, 2,
         ModuleStatus::Disabled, std::nullopt},
        {"running, not certified", true, ModuleStatus::Running, OnboardingStatus::NeedsToken, true, 2,
         ModuleStatus::Running, std::nullopt},
        {"running, certified", true, ModuleStatus::Running, OnboardingStatus::Certified, true, 1,
         ModuleStatus::Running, std::nullopt},
        {"running, no server status", true, ModuleStatus::Running, std::nullopt, true, 1, ModuleStatus::Running,
         std::nullopt},
        {"starting, not registered", true, ModuleStatus::Starting, std::nullopt, false, 0, ModuleStatus::Starting,
         std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        driver = std::make_shared<FakeDriver>();
        driver->state_ = EPSDKState::InstallRequested;  // keeps the tail from starting anything
        driver->registered_ = row.registered;
        driver->on_access.status = row.engine;
        world.cfg().store(cfg_with_on_access(row.on_access_section));
        if (row.onboarding) {
            world.server_communication_status().store(server_status(false, *row.onboarding));
        } else {
            // Removes what an earlier row stored; otherwise its onboarding stage would decide this
            // row's protection state.
            world.server_communication_status().clear();
        }
        auto task = make_task();
        const auto status = task->generate_current_status();
        EXPECT_EQ(status.protection_state, row.protection);
        EXPECT_EQ(status.onaccess.status, row.reported);
        EXPECT_EQ(status.error, row.error);
        EXPECT_EQ(status.edr.status, ModuleStatus::Disabled);
    }
}

TEST_F(SecurityTaskTest, RecordedErrorsStayAndStopFurtherStarts) {
    auto task = make_task();
    world.cfg().store(cfg_with_on_access());
    send<sec::SendStatus>(*task);
    driver->finish_install();
    // A failed enabling during installation is recorded as error 2 and gives protection state 4.
    // From then on the modules show CannotStart and the quarantine list is absent, although the
    // driver itself is registered.
    driver->finish_enable(false);
    send<sec::SendStatus>(*task);
    auto status = stored_status();
    EXPECT_EQ(status.protection_state, 4);
    EXPECT_EQ(status.error, "Internal error 2");
    EXPECT_EQ(status.onaccess.status, ModuleStatus::CannotStart);
    EXPECT_EQ(status.anti_exploit.status, ModuleStatus::CannotStart);
    EXPECT_FALSE(status.quarantined_files.has_value());
    EXPECT_TRUE(logs.contains("Failed to enable OnAccess"));

    // A later configuration update that fails to apply replaces the text.
    driver->apply_result = false;
    send<sec::ConfigurationUpdated>(*task);
    // One request came from the installation and one from the update. The second is finished with
    // success so that the refused profile, not the enabling, is what replaces the recorded text.
    ASSERT_EQ(driver->enable_completions.size(), 2u);
    driver->finish_enable(true, 1);
    send<sec::SendStatus>(*task);
    EXPECT_EQ(stored_status().error, "Internal error 6");
    EXPECT_TRUE(logs.contains("Failed to set configuration"));

    // Even an idle driver is never started again by this task object.
    driver->state_ = EPSDKState::Idle;
    send<sec::CheckProtection>(*task);
    EXPECT_EQ(driver->install_calls, 1);
}

TEST_F(SecurityTaskTest, InstallationFailureTexts) {
    struct Row {
        const char* label;
        std::optional<EPSDKError> error;
        std::optional<std::string> recorded;
    };
    // The status shows a numbered text and the description goes to the log. An empty description
    // counts the same as no error at all: nothing is recorded, so the status stays without an
    // error.
    const std::vector<Row> rows = {
        {"with description", EPSDKError::driver_failure("download failed"), "Internal error 1"},
        {"empty description", EPSDKError::driver_failure(""), std::nullopt},
        {"no error", std::nullopt, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        driver = std::make_shared<FakeDriver>();
        world.cfg().store(cfg_with_on_access());
        auto task = make_task();
        send<sec::SendStatus>(*task);
        driver->finish_install(EPSDKState::Failed, row.error);
        EXPECT_EQ(task->generate_current_status().error, row.recorded);
    }
    EXPECT_TRUE(logs.contains("Failed to install and register EPSDK: download failed"));
}

TEST_F(SecurityTaskTest, ConfigurationUpdateCases) {
    auto task = make_task();
    EXPECT_THROW(send<sec::ConfigurationUpdated>(*task), std::runtime_error);  // nothing stored
    // A detached endpoint does not start its engine, so the update below meets a driver that is
    // not registered and must leave it alone. The case before it shows that an update with nothing
    // stored throws out of run_task.
    world.server_communication_status().store(server_status(true));            // keeps the engine idle
    world.cfg().store(cfg_with_on_access());
    send<sec::ConfigurationUpdated>(*task);  // not registered: nothing
    EXPECT_TRUE(driver->enable_completions.empty());

    driver->make_registered();
    driver->disable_result = false;
    world.cfg().store(cfg_with_on_access(false));
    send<sec::ConfigurationUpdated>(*task);
    EXPECT_EQ(task->generate_current_status().error, "Internal error 7a");
}

// The same refusal as during installation, but after a configuration update: error 5 instead of 2,
// so the text tells which path failed.
TEST_F(SecurityTaskTest, EnableFailureAfterUpdateIsError5) {
    auto task = make_task();
    driver->make_registered();
    world.cfg().store(cfg_with_on_access());
    send<sec::ConfigurationUpdated>(*task);
    driver->finish_enable(false);
    EXPECT_EQ(task->generate_current_status().error, "Internal error 5");
}

TEST_F(SecurityTaskTest, MissingDriverIsError4AndRestoreEndsInError) {
    auto task = make_task(false);
    // Logged already here, before any message, because the task asks the factory for its driver
    // while it is constructed. A null driver does not make the construction fail; the restore and
    // the status below report it.
    EXPECT_TRUE(logs.contains("Failed to create EPSDKWrapper instance"));
    auto action = restore_action({{"quarantineId", "q"}});
    // With no driver there is nothing to wait for, so the action ends in an error at once instead
    // of being put back.
    send<sec::RestoreFromQuarantine>(*task, action);
    EXPECT_TRUE(logs.contains("EPSDK not activated, so unable to restore from quarantine"));
    const auto entry = action->get_entry();
    EXPECT_EQ(entry.status.stage, EndpointActionStatus::ERROR);
    EXPECT_EQ(entry.status.message.type, "error");
    EXPECT_EQ(entry.status.message.data,
              nlohmann::json({{"msg", "Protection is currently off. Cannot handle action RESTORE_QUARANTINE."},
                              {"internal_msg", nullptr}}));

    send<sec::SendStatus>(*task);
    const auto status = stored_status();
    EXPECT_EQ(status.protection_state, 4);
    EXPECT_EQ(status.error, "Internal error 4");
    EXPECT_EQ(status.atc.status, ModuleStatus::CannotStart);
    EXPECT_TRUE(logs.contains("Failed to create or fetch EPSDK Wrapper"));
}

TEST_F(SecurityTaskTest, RestoreStages) {
    auto task = make_task();
    driver->make_registered();

    auto missing = restore_action(nlohmann::json::object());
    // The exception leaves run_task, yet the action has been ended with an error before that.
    // Without this the action would have no final stage, since nobody else holds its outcome.
    EXPECT_THROW(send<sec::RestoreFromQuarantine>(*task, missing), nlohmann::json::out_of_range);
    auto entry = missing->get_entry();
    EXPECT_EQ(entry.status.stage, EndpointActionStatus::ERROR);
    EXPECT_EQ(entry.status.message.data.at("msg"), "Internal Error");
    const std::string internal = entry.status.message.data.at("internal_msg");
    EXPECT_TRUE(internal.starts_with("Received an exception ")) << internal;
    EXPECT_NE(internal.find("key 'quarantineId' not found"), std::string::npos) << internal;
    EXPECT_TRUE(internal.ends_with(" when getting params by type")) << internal;

    // The engine's refusal gives the text "Internal error" with a null internal_msg, whereas the
    // missing parameter above gave "Internal Error" and an explanation. The two spellings differ
    // and are compared exactly.
    driver->restore_result = false;
    auto refused = restore_action({{"quarantineId", "q-9"}});
    send<sec::RestoreFromQuarantine>(*task, refused);
    entry = refused->get_entry();
    EXPECT_EQ(entry.status.stage, EndpointActionStatus::ERROR);
    EXPECT_EQ(entry.status.message.data,
              nlohmann::json({{"msg", "Internal error"}, {"internal_msg", nullptr}}));

    driver->restore_result = true;
    auto ok = restore_action({{"quarantineId", "q-10"}});
    send<sec::RestoreFromQuarantine>(*task, ok);
    EXPECT_EQ(ok->get_entry().status.stage, EndpointActionStatus::DONE);
    EXPECT_EQ(ok->get_entry().status.message.type, "");
    // The two flags tell the engine to delete the quarantine entry and to overwrite a file at the
    // target.
    EXPECT_EQ(driver->restores.back(), std::make_tuple(std::string("q-10"), true, true));
}

TEST_F(SecurityTaskTest, RestoreWaitsForAnEngineThatIsStartingAndOnlyForIt) {
    struct Case {
        const char* name;
        bool cfg_stored;
        bool detached;
        bool init_error;
        EPSDKState state;
        bool waits;
    };
    const Case cases[] = {
        {"first message after a start", true, false, false, EPSDKState::Idle, true},
        {"installing", true, false, false, EPSDKState::InstallRequested, true},
        {"no configuration: the engine does not start", false, false, false, EPSDKState::Idle, false},
        {"detached from the account", true, true, false, EPSDKState::Idle, false},
        {"the engine failed to start", true, false, true, EPSDKState::Failed, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A folder, database and storage for each case, so that a configuration stored for one
        // does not reach the case that must have none.
        testing::TempDir folder;
        SqliteDb case_db(folder.path() / "db.dat");
        WorldStorage units(folder.path(), case_db, std::string(32, 'K'), std::string(16, 'V'));
        driver = std::make_shared<FakeDriver>();
        driver->restore_result = false;  // as the engine answers before it is registered
        auto task = make_task(true, &units);
        if (c.cfg_stored) units.cfg().store(cfg_with_on_access());
        units.server_communication_status().store(server_status(c.detached));
        // This message starts the installation, which brings the driver from Idle to
        // InstallRequested. The first case sends nothing, so that the restore itself is the first
        // message the task gets.
        if (c.state == EPSDKState::InstallRequested) send<sec::CheckProtection>(*task);
        if (c.init_error) {
            send<sec::CheckProtection>(*task);
            EPSDKError error;
            error.localized_description = "no engine";
            driver->finish_install(EPSDKState::Failed, error);
        }
        // Checks the setup before the restore is sent: a case that did not reach its intended
        // state would otherwise test something else under its name.
        ASSERT_EQ(driver->state(), c.state);
        ops.take();

        auto action = restore_action({{"quarantineId", "q-1"}});
        const auto stage_before = action->get_stage();
        send<sec::RestoreFromQuarantine>(*task, action);
        std::vector<DelayActionData> delays;
        for (const auto& sent : ops.take()) {
            if (const auto* delay = testing::payload_if<messages::endpoint_actions::DelayAction>(sent)) {
                EXPECT_EQ(sent.task, kEndpointActionsTaskName);
                delays.push_back(*delay);
            }
        }
        if (c.waits) {
            ASSERT_EQ(delays.size(), 1u);
            EXPECT_EQ(delays[0].action_id, "a-1");
            EXPECT_EQ(delays[0].seconds, SecurityTask::kEngineWaitSeconds);
            EXPECT_EQ(action->get_stage(), stage_before);  // the manager puts it back
            EXPECT_TRUE(driver->restores.empty());
        } else {
            EXPECT_TRUE(delays.empty());
            EXPECT_EQ(action->get_stage(), EndpointActionStatus::ERROR);
            // An action that does not wait is still offered to the engine once, and it is the
            // engine's refusal that ends it in an error.
            EXPECT_EQ(driver->restores.size(), 1u);
        }
    }
}

TEST_F(SecurityTaskTest, RestoreThatWaitedRunsOnceTheEngineIsRegistered) {
    world.cfg().store(cfg_with_on_access());
    world.server_communication_status().store(server_status(false));
    auto task = make_task();
    auto first = restore_action({{"quarantineId", "q-2"}});
    send<sec::RestoreFromQuarantine>(*task, first);  // starts the engine in the same message
    EXPECT_EQ(driver->install_calls, 1);
    EXPECT_TRUE(driver->restores.empty());
    EXPECT_EQ(ops.sent_to(kEndpointActionsTaskName).size(), 1u);
    driver->finish_install();

    // The manager starts it again with a new handle after the wait.
    auto again = restore_action({{"quarantineId", "q-2"}});
    send<sec::RestoreFromQuarantine>(*task, again);
    EXPECT_EQ(again->get_stage(), EndpointActionStatus::DONE);
    // One restore in total: the first handle was put back without reaching the engine, and the
    // second ran after registration.
    EXPECT_EQ(driver->restores, (std::vector<std::tuple<std::string, bool, bool>>{{"q-2", true, true}}));
}

// An action put back while the engine starts is started again as soon as the engine is ready, or has failed (it
// then ends at once rather than at the end of its wait): the task asks the action manager for a pass.
TEST_F(SecurityTaskTest, ActionsThatWaitForTheEngineAreWokenWhenItIsReadyOrHasFailed) {
    const auto passes_asked = [](const std::vector<testing::SentMessage>& sent) {
        return std::count_if(sent.begin(), sent.end(), [](const testing::SentMessage& m) {
            return m.task == kEndpointActionsTaskName && testing::is<messages::endpoint_actions::IterateActions>(m);
        });
    };
    for (const bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "the engine failed" : "the engine is registered");
        testing::TempDir folder;
        SqliteDb case_db(folder.path() / "db.dat");
        WorldStorage units(folder.path(), case_db, std::string(32, 'K'), std::string(16, 'V'));
        driver = std::make_shared<FakeDriver>();
        auto task = make_task(true, &units);
        units.cfg().store(cfg_with_on_access());
        units.server_communication_status().store(server_status(false));
        ops.take();

        // The restore finds the engine not yet registered, so it is put back and the task
        // remembers that an action waits. That note is what later makes it ask for a pass.
        send<sec::RestoreFromQuarantine>(*task, restore_action({{"quarantineId", "q-3"}}));
        auto sent = ops.take();
        std::vector<DelayActionData> delays;
        for (const auto& m : sent) {
            if (const auto* delay = testing::payload_if<messages::endpoint_actions::DelayAction>(m)) delays.push_back(*delay);
        }
        ASSERT_EQ(delays.size(), 1u);
        EXPECT_EQ(delays[0].reason, "the engine is not ready");
        EXPECT_EQ(passes_asked(sent), 0);
        send<sec::SendStatus>(*task);  // still installing
        EXPECT_EQ(passes_asked(ops.take()), 0);

        if (fails) {
            EPSDKError error;
            error.localized_description = "no engine";
            driver->finish_install(EPSDKState::Failed, error);
        } else {
            driver->finish_install();
        }
        // The completion alone asks for no pass here; the next message notices that the wait is
        // over, asks once and forgets the note, so the message after it asks for nothing.
        // Readiness and failure are treated alike, because in both cases waiting longer gains
        // nothing.
        send<sec::SendStatus>(*task);
        EXPECT_EQ(passes_asked(ops.take()), 1);
        send<sec::SendStatus>(*task);  // once
        EXPECT_EQ(passes_asked(ops.take()), 0);

        // The restore that runs now ends, and its end is reported at once too.
        driver->restore_result = !fails;  // a failed engine restores nothing
        auto again = restore_action({{"quarantineId", "q-3"}});
        send<sec::RestoreFromQuarantine>(*task, again);
        EXPECT_EQ(again->get_stage(), fails ? EndpointActionStatus::ERROR : EndpointActionStatus::DONE);
        EXPECT_EQ(passes_asked(ops.take()), 1);
    }
}

TEST_F(SecurityTaskTest, EventsGoToServerAndUserEventsToGui) {
    auto task = make_task();
    send<sec::SendStatus>(*task);
    EXPECT_TRUE(ops.take().empty());

    // An event that is no detection becomes a single generic event, which goes to the server and
    // not to the GUI. The detection below makes two for the server and one for the GUI.
    driver->handler("Update.Finished", R"({"a":1})");
    send<sec::SendStatus>(*task);
    auto sent = ops.take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].task, kServerCommunicatorTaskName);
    EXPECT_EQ(sent[0].type, 3);
    ASSERT_EQ(events_of(sent[0]).size(), 1u);
    EXPECT_EQ(events_of(sent[0])[0]->type(), EventType::GenericEPSDK);

    driver->handler("FileScan.OnAccess.Malware", kDetection);
    send<sec::SendStatus>(*task);
    sent = ops.take();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].task, kServerCommunicatorTaskName);
    EXPECT_EQ(events_of(sent[0]).size(), 2u);
    EXPECT_EQ(sent[1].task, kGuiCommunicatorTaskName);
    EXPECT_EQ(sent[1].type, 1);
    ASSERT_EQ(events_of(sent[1]).size(), 1u);
    EXPECT_EQ(events_of(sent[1])[0]->type(), EventType::OnAccessMalware);
}

TEST_F(SecurityTaskTest, LateCallbacksAfterTheTaskIsGone) {
    auto task = make_task();
    world.cfg().store(cfg_with_on_access());
    send<sec::SendStatus>(*task);
    driver->finish_install();  // enabling requested, its completion still out
    task.reset();
    // The engine still holds the handler and the completions; none may touch the gone task.
    driver->handler("Update.Finished", "{}");
    // The driver outlives the task here because the fixture holds it too. Success would normally
    // lead to applying the profile, and a finished installation to a new enable request; with the
    // task gone the profile list stays empty and the request count stays at 1.
    driver->finish_enable(true);
    EXPECT_TRUE(driver->applied.empty());
    driver->finish_install();
    EXPECT_EQ(driver->enable_completions.size(), 1u);
}

TEST_F(SecurityTaskTest, TimersThreadNameAndForeignMessages) {
    auto task = make_task();
    task->start_timers(ops);
    using Timer = testing::RecordingOperations::Timer;
    EXPECT_EQ(ops.timers(), (std::vector<Timer>{{std::string(kSecurityTaskName), 0, 10, 0},
                                              {std::string(kSecurityTaskName), 10, 10, 1},
                                              {std::string(kSecurityTaskName), 60, 60, 12},
                                              {std::string(kSecurityTaskName), 600, 86400, 13}}));
    EXPECT_EQ(task->stop_timeout(), std::chrono::seconds(75));

    // A thread of its own, because the task names the thread that runs it and the test's main
    // thread should keep its name. On Linux a thread name takes at most 16 bytes with its
    // terminator, hence the buffer size.
    std::thread([&] {
        send<sec::RunFullScan>(*task, nullptr);
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof(name));
        EXPECT_STREQ(name, "SecurityTask");
    }).join();

    EXPECT_THROW(task->run_task(make_message<messages::gui_communicator::Tick>(), ops), std::runtime_error);
    try {
        // With no updater status stored this message throws. A stored one is enough to pass, even
        // a default one without databases, as the last line shows.
        send<sec::Message<SecurityMessageType::DbUpdaterStatus>>(*task);
        ADD_FAILURE() << "no throw";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Invalid db_updater_status");
    }
    world.dus().store(DbUpdaterStatus{});
    send<sec::Message<SecurityMessageType::DbUpdaterStatus>>(*task);
}

TEST_F(SecurityTaskTest, DevicePostureFile) {
    {
        auto task = make_task();  // empty path: skipped quietly
        send<sec::SendStatus>(*task);
        EXPECT_FALSE(logs.contains("failed to open device posture data file"));
    }
    // The path is handed over in make_task, so it is set before the task is built. The parent
    // folder does not exist, so opening the file fails.
    posture_file = (dir.path() / "missing" / "posture").string();
    {
        auto task = make_task();
        send<sec::SendStatus>(*task);
        EXPECT_TRUE(logs.contains("failed to open device posture data file"));
        EXPECT_TRUE(world.security_status().get().has_value());  // the status is stored all the same
    }
    posture_file = (dir.path() / "posture").string();
    {
        // The temporary stream is closed at the end of this statement, so "old" is on disk before
        // the task runs, and a size of 0 afterwards means the task emptied the file.
        std::ofstream(posture_file) << "old";
        auto task = make_task();
        send<sec::SendStatus>(*task);
        EXPECT_EQ(fs::file_size(posture_file), 0u);
    }
}


TEST_F(SecurityTaskTest, AnEngineEventIsOnDiskWhenTheHandlerReturnsAndIsForwardedOnce) {
    auto task = make_task();
    driver->handler("FileScan.OnAccess.Malware", kDetection);
    // Before any refresh: a kill now loses nothing.
    const auto on_disk = journal_on_disk();
    ASSERT_EQ(on_disk.size(), 2u);
    EXPECT_EQ(on_disk[0].type_id, 0);
    EXPECT_EQ(on_disk[1].type_id, 28);
    EXPECT_EQ(nlohmann::json::parse(on_disk[0].raw_event).at("eventData").at("filePath"), "/p");

    auto [server, gui] = refresh(*task);
    EXPECT_EQ(types(server), (std::vector<EventType>{EventType::OnAccessMalware, EventType::GenericEPSDK}));
    ASSERT_EQ(server.size(), 2u);
    EXPECT_EQ(server[0]->journal_id(), on_disk[0].id) << "the entry's identity travels with the event";
    EXPECT_EQ(server[0]->to_json(), nlohmann::json::parse(on_disk[0].raw_event));
    EXPECT_EQ(types(gui), std::vector<EventType>{EventType::OnAccessMalware});
    // Forwarded once: the entries stay until the server communicator stores them, but go no second time.
    EXPECT_EQ(journal_on_disk().size(), 2u);
    auto [again, gui_again] = refresh(*task);
    EXPECT_TRUE(again.empty());
    EXPECT_TRUE(gui_again.empty());
}

TEST_F(SecurityTaskTest, WhatAnEarlierRunLeftInTheJournalGoesToTheServerAtTheFirstRefresh) {
    {
        auto earlier = make_task();
        driver->handler("FileScan.OnAccess.Malware", kDetection);
        driver->handler("Update.Finished", R"({"a":1})");
    }  // ended before its refresh, as by a kill
    // The second task starts on the same database, and its first refresh sends what the first one
    // journaled: two entries from the detection and one from the update. The user's copy is not
    // repeated, since journaled entries from an earlier run go to the server alone.
    auto task = make_task();
    auto [server, gui] = refresh(*task);
    EXPECT_EQ(types(server), (std::vector<EventType>{EventType::OnAccessMalware, EventType::GenericEPSDK,
                                                     EventType::GenericEPSDK}));
    EXPECT_TRUE(gui.empty()) << "the user was told at the time";
    EXPECT_EQ(server[2]->to_json().at("on_access_placeholder").at("rawJSON"), (nlohmann::json{{"a", 1}}));
}

TEST_F(SecurityTaskTest, AFullDiskIsInTheStatusAndLoggedOnceAndTheEventsWaitUntilThereIsSpace) {
    auto task = make_task();
    send<sec::SendStatus>(*task);
    ops.take();
    g_disk.set_full(true);
    driver->handler("FileScan.OnAccess.Malware", kDetection);
    EXPECT_TRUE(journal_on_disk().empty());

    const std::string prefix = "Cannot write to the database, events are kept in memory: ";
    // Three refreshes during one failure: the status must show it each time, the GUI gets the
    // event at the first, the server gets nothing yet, and the log is checked afterwards for a
    // single error. The status is readable although its row cannot be written, because the storage
    // publishes its snapshot all the same.
    for (int i = 0; i < 3; ++i) {
        auto [server, gui] = refresh(*task);
        EXPECT_TRUE(server.empty()) << "nothing to forward until it is journaled";
        EXPECT_EQ(gui.size(), i == 0 ? 1u : 0u) << "the user hears of it at once";
        const auto shown = world.security_status().get();
        ASSERT_TRUE(shown && (*shown)->error);
        EXPECT_EQ((*shown)->error->rfind(prefix, 0), 0u) << *(*shown)->error;
        EXPECT_NE((*shown)->error->find("full"), std::string::npos) << *(*shown)->error;
    }
    std::size_t errors = 0;
    for (const auto& line : logs.lines()) {
        if (line.level == spdlog::level::err) {
            ++errors;
            EXPECT_NE(line.message.find("full"), std::string::npos) << line.message;
        }
    }
    EXPECT_EQ(errors, 1u) << "once per episode";

    g_disk.set_full(false);
    // The first refresh with space again does both steps: it journals what waited and then
    // forwards it, so the server receives nothing without a journal entry.
    auto [server, gui] = refresh(*task);
    EXPECT_EQ(types(server), (std::vector<EventType>{EventType::OnAccessMalware, EventType::GenericEPSDK}));
    EXPECT_EQ(journal_on_disk().size(), 2u);
    EXPECT_TRUE(logs.contains("The database takes writes again"));
    // Gone from the status, on disk as well.
    SqliteDb other(dir.path() / "db.dat");
    // A new storage object over a new connection has no snapshot to fall back on, so it shows the
    // row itself. This proves that the cleared error was written and not just published.
    DbAtomicUnitStorage<SecurityTaskStatus> stored(kWorldStorageTable, "security_status", other);
    ASSERT_TRUE(stored.get());
    EXPECT_FALSE((*stored.get())->error);
    EXPECT_FALSE((*world.security_status().get())->error);
}

TEST_F(SecurityTaskTest, BeyondTheMemoryBoundTheNewestAreDroppedCountedAndLogged) {
    g_disk.set_full(true);
    // Room for three waiting events: the detection takes two, the first update the third, and the
    // second update is dropped. Dropping the newest keeps the events already waiting in their
    // order, so the refresh below delivers the one with n=1 last.
    auto task = make_task(true, nullptr, PendingEventsLimits{.max_waiting = 3, .max_forwarded = 1000});
    driver->handler("FileScan.OnAccess.Malware", kDetection);  // two events
    driver->handler("Update.Finished", R"({"n":1})");           // one
    driver->handler("Update.Finished", R"({"n":2})");           // dropped
    EXPECT_TRUE(logs.contains_substring("1 event(s) dropped: 3 wait in memory for the event journal already (1 "
                                        "dropped since the daemon started)"));
    g_disk.set_full(false);
    auto [server, gui] = refresh(*task);
    ASSERT_EQ(types(server), (std::vector<EventType>{EventType::OnAccessMalware, EventType::GenericEPSDK,
                                                     EventType::GenericEPSDK}));
    EXPECT_EQ(server[2]->to_json().at("on_access_placeholder").at("rawJSON"), (nlohmann::json{{"n", 1}}));
    EXPECT_TRUE(logs.contains("3 event(s) that waited in memory are in the event journal now (1 dropped meanwhile)"));
}

TEST_F(SecurityTaskTest, AStopJournalsWhatWaitsInMemory) {
    auto task = make_task();
    g_disk.set_full(true);
    driver->handler("FileScan.OnAccess.Malware", kDetection);
    g_disk.set_full(false);
    // No refresh runs between the disk getting space and this line, so the two entries found
    // afterwards were written while the task was being destroyed.
    task.reset();  // an orderly stop before the next refresh
    EXPECT_EQ(journal_on_disk().size(), 2u);
}


TEST_F(SecurityTaskTest, ADatabaseLockedElsewhereIsAFailingStoreUntilItIsFree) {
    testing::TempDir other;
    // A wait of 50 milliseconds lets the blocked writes give up quickly, so the test does not sit
    // through a longer wait at each attempt.
    SqliteDb busy_db(other.path() / "db.dat", std::chrono::milliseconds(50));
    WorldStorage busy_world(other.path(), busy_db, std::string(32, 'K'), std::string(16, 'V'));
    auto task = make_task(true, &busy_world, {}, &busy_db);
    SqliteDb holder(other.path() / "db.dat");
    // BEGIN IMMEDIATE takes SQLite's write lock at once, without writing anything, and holds it
    // until the COMMIT below. The task's connection then gets "database is locked", which must be
    // handled like a full disk: events wait in memory and the status shows the reason.
    holder.exec("BEGIN IMMEDIATE");  // another process holds the write lock

    driver->handler("FileScan.OnAccess.Malware", kDetection);
    auto [held, gui] = refresh(*task);
    EXPECT_TRUE(held.empty());
    const auto shown = busy_world.security_status().get();
    ASSERT_TRUE(shown && (*shown)->error);
    EXPECT_NE((*shown)->error->find("database is locked"), std::string::npos) << *(*shown)->error;

    holder.exec("COMMIT");
    auto [server, none] = refresh(*task);
    EXPECT_EQ(types(server), (std::vector<EventType>{EventType::OnAccessMalware, EventType::GenericEPSDK}));
    EXPECT_FALSE((*busy_world.security_status().get())->error);
}

// An engine that cannot use its quarantine only reports what it finds: the status says so, with the reason, for as
// long as it lasts.
TEST_F(SecurityTaskTest, AQuarantineThatCannotBeUsedIsNotProtection) {
    auto task = make_task();
    world.cfg().store(cfg_with_on_access());
    driver->make_registered();
    driver->on_access.status = ModuleStatus::Running;
    send<sec::SendStatus>(*task);
    EXPECT_EQ(stored_status().protection_state, 1);

    driver->quarantine_failure_text = "FileScan.Quarantine Enum failed with errorCode:8";
    send<sec::SendStatus>(*task);
    auto status = stored_status();
    EXPECT_EQ(status.protection_state, 3);
    EXPECT_EQ(status.error, "Quarantine cannot be used: FileScan.Quarantine Enum failed with errorCode:8");

    // Unlike a failed start, which is recorded and stays, this failure is asked of the engine
    // again at each refresh. Protection goes from 1 to 3 while it lasts and back to 1, without an
    // error text, at the first refresh after it ends.
    driver->quarantine_failure_text.reset();
    send<sec::SendStatus>(*task);
    status = stored_status();
    EXPECT_EQ(status.protection_state, 1);
    EXPECT_FALSE(status.error.has_value());
}

}  // namespace
}  // namespace zelk
