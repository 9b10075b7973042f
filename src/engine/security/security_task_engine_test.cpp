// The security task with the real engine driver and the stand-in engine: start, on-access detection,
// quarantine, forwarding and restore.

#include "core/actions/action_handle.h"
#include "messages/security_messages.h"
#include "messages/gui_communicator_messages.h"
#include "messages/server_communicator_messages.h"
#include "core/scheduler/testing/recording_operations.h"
#include "core/testing/log_capture.h"
#include "core/testing/temp_root.h"
#include "engine/epsdk_library.h"
#include "engine/security/security_task.h"
#include "engine/standin/standin_controls.h"
#include "storage/events/events.h"
#include "storage/events/malware_events.h"
#include "storage/world_storage.h"
#include "core/testing/eventually.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

namespace zelk {
namespace {

namespace fs = std::filesystem;
namespace sec = messages::security;
using namespace std::chrono_literals;

using zelk::testing::kWaitLimit;

std::string eicar() {
    // The antivirus test signature is joined at run time, so this source does not contain it in
    // one piece.
    return std::string("X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR").append("-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*");
}

using zelk::testing::eventually;

// Reads the state of the engine copy the driver has already loaded, giving JSON null when that
// library is not in the process.
nlohmann::json engine_state() {
    // RTLD_NOLOAD never loads a fresh copy; it only returns a handle to a loaded one. That handle
    // adds a reference, so it has to be closed again. canonical throws if the library file does
    // not exist.
    void* handle = ::dlopen(fs::canonical(epsdk_library_path()).c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) return nullptr;
    auto fn = reinterpret_cast<standin_state_fn>(::dlsym(handle, "standin_state"));
    std::string text = standin_read_text(fn);
    ::dlclose(handle);
    return nlohmann::json::parse(text);
}

// Holds everything a scenario needs. The constructor leaves the task unset, so a test can store
// its configuration before calling make_task.
class SecurityTaskEngineTest : public ::testing::Test {
protected:
    SecurityTaskEngineTest() {
        const fs::path lib = epsdk_library_path();
        fs::create_directories(lib.parent_path());
        fs::create_directories(watched);
        fs::copy_file(ZELK_EPSDK_STANDIN_PATH, lib);
        fs::permissions(lib, fs::perms(0755));
        // Sets the mode on every folder from the library's up to and including the temporary root,
        // whatever the umask gave them. The library path must lie below the root, or the walk
        // would never reach its end.
        for (fs::path dir = lib.parent_path(); dir != root.path().parent_path(); dir = dir.parent_path()) {
            fs::permissions(dir, fs::perms(0755));
        }
        const nlohmann::json config = {{"watch", {watched.string()}},
                                       {"quarantine_dir", (root.path() / "quarantine").string()}};
        // The temporary stream closes at the end of the statement, so the settings are complete on
        // disk before an engine can start.
        std::ofstream(lib.parent_path() / "standin.json") << config.dump();
        main_thread = std::thread([this] { main_queue.run(); });
    }
    ~SecurityTaskEngineTest() override {
        // Must be explicit and first: the wrapped event handler uses mu, cv and handled, which are
        // declared after task and would otherwise be destroyed before it. The main queue is also
        // still running at this point.
        task.reset();  // drops the driver, which unregisters from the engine
        main_queue.stop();
        // Destroying a thread that is still joinable would terminate the process, and run returns
        // only once the queue is stopped.
        main_thread.join();
    }

    // Shortens the retry wait and replaces sleeping with a no-op, while leaving commands ten
    // seconds. The library was copied by this process, so its owner is the current user.
    EPSDKWrapperOptions fast_options() {
        EPSDKWrapperOptions o;
        o.command_timeout = 10s;
        o.exclusions_timeout = 10s;
        o.enable_retry_wait = 10ms;
        o.sleep = [](std::chrono::milliseconds) {};
        o.trusted_library_owner = ::getuid();
        return o;
    }

    // Builds the task with completions on either the driver's own queue or the fixture's main
    // queue. The SecurityTask constructor already calls the factory, so the settings and units
    // must be ready.
    void make_task(bool own_queue) {
        auto real = own_queue ? epsdk_wrapper_factory_with_own_queue(fast_options())
                              : epsdk_wrapper_factory(main_queue, fast_options());
        SecurityTaskOptions options;
        options.data_dir = (root.path() / "data").string();
        options.env_dir = (root.path() / "data/prod").string();
        options.config_service_url = "https://127.0.0.1:1";
        // The real handler, then a note of which event it finished.
        options.driver_factory = [this, real](const std::string& data_dir, const std::string& env_dir,
                                              const std::string& url, ProductEventHandler handler) {
            // The note is added after the real handler returns, so a waiter that sees the name can
            // rely on that handler's effects. real is captured by value because the factory
            // outlives this function.
            return real(data_dir, env_dir, url, [this, handler](const std::string& name, const std::string& data) {
                handler(name, data);
                std::lock_guard lock(mu);
                handled.push_back(name);
                cv.notify_all();
            });
        };
        task = std::make_unique<SecurityTask>(
            settings,
            SecurityTaskUnits{world.dus(), world.cfg(), world.core_cfg(), world.server_communication_status(),
                              world.security_status(), db},
            std::move(options));
    }

    // Returns false on timeout. The predicate is checked before waiting, so an event that came
    // earlier counts too; names are never removed, so a second wait for the same name returns at
    // once.
    bool wait_handled(const std::string& name) {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, kWaitLimit, [&] { return std::find(handled.begin(), handled.end(), name) != handled.end(); });
    }

    testing::LogCapture logs;
    // Declared ahead of watched, db and world because their initialisers use its path; members are
    // built in declaration order.
    testing::TempRoot root;
    fs::path watched = root.path() / "watched";
    os::MainQueue main_queue;
    std::thread main_thread;
    SqliteDb db{root.path() / "db.dat"};
    WorldStorage world{root.path(), db, std::string(32, 'K'), std::string(16, 'V')};
    EppConfiguration settings{LocalSettings{}, std::nullopt};
    testing::RecordingOperations ops;
    std::unique_ptr<SecurityTask> task;
    // Guards handled, which the event handler fills while the test thread waits on cv.
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> handled;

    void run_scenario(bool own_queue);
};

// Follows one detection from start to finish: engine start, quarantine, forwarding to both
// communicators, published status, restore, and the emptied quarantine list. The order matters,
// since each stage uses the result of the one before.
void SecurityTaskEngineTest::run_scenario(bool own_queue) {
    Cfg cfg;
    cfg.profileId = 3;
    cfg.profileName = "Default";
    cfg.onAccessCfg.emplace();
    cfg.onAccessCfg->cst_cfg.actions_for_infected_local = {"move_to_quarantine", "deny"};
    world.cfg().store(cfg);
    ServerCommunicatorStatus server;
    server.onboarding_state.status = OnboardingStatus::Certified;
    world.server_communication_status().store(server);
    make_task(own_queue);
    task->init(ops);

    task->run_task(make_message<sec::SendStatus>(), ops);  // finds the configuration: starts the engine
    ASSERT_TRUE(logs.contains("Starting EPSDK"));
    // Installation completion, enabling, the profile, then the console setting.
    ASSERT_TRUE(logs.wait_for_substring("Value of epsdk.enable_brightwall_ui in ini file:"));
    const auto state = engine_state();
    EXPECT_EQ(state.at("onAccessEnabled"), true);
    EXPECT_FALSE(state.at("currentProfile").is_null());
    EXPECT_FALSE(state.at("profiles").empty());

    const fs::path file = watched / "eicar.com";
    // The stream closes within this statement, so the file is fully written before the wait
    // begins.
    std::ofstream(file) << eicar();
    ASSERT_TRUE(wait_handled("FileScan.OnAccess.Malware"));
    EXPECT_FALSE(fs::exists(file));

    // Drops the messages recorded so far, so indexes 0 and 1 below belong to the next refresh.
    ops.clear();
    task->run_task(make_message<sec::SendStatus>(), ops);  // one refresh
    const auto sent = ops.sent();
    ASSERT_GE(sent.size(), 2u);
    ASSERT_EQ(sent[0].task, kServerCommunicatorTaskName);
    // The server communicator gets the detection as the event journal has it, the GUI the event itself.
    nlohmann::json forwarded;
    // Becomes true only for a generic event placed after the malware event in the same batch, so
    // it checks order as well as presence.
    bool generic_follows = false;
    for (const auto& event : testing::payload<messages::server_communicator::Events>(sent[0])) {
        if (event->type() == EventType::OnAccessMalware) {
            EXPECT_TRUE(event->journal_id());
            forwarded = event->to_json();
        } else if (!forwarded.is_null() && event->type() == EventType::GenericEPSDK) {
            generic_follows = true;
        }
    }
    ASSERT_FALSE(forwarded.is_null());
    EXPECT_TRUE(generic_follows);
    ASSERT_EQ(sent[1].task, kGuiCommunicatorTaskName);
    const auto& shown = testing::payload<messages::gui_communicator::Events>(sent[1]);
    ASSERT_EQ(shown.size(), 1u);
    const auto detection = std::dynamic_pointer_cast<OnAccessMalwareEventInfo>(shown[0]);
    ASSERT_TRUE(detection);
    EXPECT_EQ(detection->data().file_path, file.string());
    EXPECT_EQ(detection->to_json(), forwarded) << "one detection";

    auto stored = world.security_status().get();
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ((*stored)->protection_state, 1);
    EXPECT_EQ((*stored)->onaccess.status, ModuleStatus::Running);
    ASSERT_TRUE((*stored)->quarantined_files.has_value());
    ASSERT_EQ((*stored)->quarantined_files->size(), 1u);
    // Refers into the snapshot held by stored, which is reassigned further down, so it must be
    // used before then.
    const QuarantinedFile& item = (*stored)->quarantined_files->front();
    EXPECT_EQ(item.path, file.string());
    ASSERT_TRUE(detection->data().quarantine_id.has_value());
    // The same id ties the event to the listed item, and the restore action below is addressed
    // with it.
    EXPECT_EQ(item.id, *detection->data().quarantine_id);

    ActionInfo info;
    info.id = "restore-1";
    info.type = "RESTORE_QUARANTINE";
    info.params = {{"quarantineId", item.id}};
    auto action = std::make_shared<ActionHandle>(ActionEntry(std::move(info)));
    task->run_task(make_message<sec::RestoreFromQuarantine>(action), ops);
    // Checked without waiting: the restore has to be complete when run_task returns.
    EXPECT_EQ(action->get_stage(), EndpointActionStatus::DONE);
    ASSERT_TRUE(fs::exists(file));
    std::ifstream in(file);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), eicar());

    // The published list changes only with a refresh, so one is needed after the restore. The list
    // must then be present but empty, which differs from having no list.
    task->run_task(make_message<sec::SendStatus>(), ops);
    stored = world.security_status().get();
    ASSERT_TRUE(stored && (*stored)->quarantined_files.has_value());
    EXPECT_TRUE((*stored)->quarantined_files->empty());
}

TEST_F(SecurityTaskEngineTest, StartsEngineQuarantinesForwardsAndRestores) { run_scenario(false); }

// A quarantine of 150 items, stored by an earlier version as one document: the status shows the newest 100,
// and the refresh asks the engine for no more than those.
TEST_F(SecurityTaskEngineTest, StatusShowsTheNewestHundredOfALargeQuarantine) {
    const fs::path quarantine = root.path() / "quarantine";
    fs::create_directories(quarantine);
    nlohmann::json items = nlohmann::json::array();
    for (int i = 0; i < 150; ++i) {
        char id[33];
        // Thirty-two hexadecimal digits and the terminating zero fill the 33 bytes; i = 149 gives
        // an id ending in 96.
        std::snprintf(id, sizeof id, "%032x", i + 1);
        std::ofstream(quarantine / id) << eicar();
        // Items are added oldest first, so a newest-first result cannot come from merely copying
        // the file's order.
        items.push_back({{"itemId", id},
                         {"filePath", (watched / ("f" + std::to_string(i))).string()},
                         {"threatName", "EICAR-Test-File"},
                         {"sha256", std::string(64, 'a')},
                         {"quarantinedTime", 1700000000.5 + i},
                         {"mode", 0600},
                         {"uid", ::getuid()},
                         {"gid", ::getgid()}});
    }
    std::ofstream(quarantine / "index.json") << nlohmann::json{{"items", items}}.dump();
    Cfg cfg;
    cfg.onAccessCfg.emplace();
    cfg.onAccessCfg->cst_cfg.actions_for_infected_local = {"move_to_quarantine"};
    world.cfg().store(cfg);
    make_task(false);
    task->init(ops);
    task->run_task(make_message<sec::SendStatus>(), ops);  // starts the engine
    ASSERT_TRUE(logs.wait_for_substring("Successfully configured UI enabled:"));

    // The first message only began the start; this refresh runs with the engine ready and
    // publishes the list.
    task->run_task(make_message<sec::SendStatus>(), ops);
    const auto stored = world.security_status().get();
    ASSERT_TRUE(stored && (*stored)->quarantined_files.has_value());
    const auto& files = *(*stored)->quarantined_files;
    ASSERT_EQ(files.size(), 100u);
    // Item 149 has time 1700000149.5, published as whole seconds. The newest hundred are items 149
    // down to 50, so the last entry is 1700000050.
    EXPECT_EQ(files.front().timestamp, 1700000149u);
    EXPECT_EQ(files.front().path, (watched / "f149").string());
    EXPECT_EQ(files.back().timestamp, 1700000050u);
    EXPECT_TRUE(logs.contains("Fetched 100 quarantined files"));
    EXPECT_FALSE(logs.contains("list quarantine result was not sorted in an descending order"));

    void* handle = ::dlopen(fs::canonical(epsdk_library_path()).c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(handle, nullptr);
    const std::string batch = standin_read_text(reinterpret_cast<standin_last_batch_fn>(::dlsym(handle, "standin_last_batch")));
    ::dlclose(handle);
    // Compares the whole request text: a single enumeration from index 0 for 100 entries shows
    // that the limit is applied in the request, not by trimming a longer answer.
    EXPECT_EQ(batch, "{\"data\":{\"FileScan.Quarantine\":[{\"@name\":\"Enum\",\"input\":{\"requestedCount\":100,"
                     "\"startIndex\":0}}]},\"type\":\"epsdk\"}");
}

// The daemon's wiring: completions on the driver's own queue.
TEST_F(SecurityTaskEngineTest, SameWithItsOwnCompletionQueue) { run_scenario(true); }

}  // namespace
}  // namespace zelk
