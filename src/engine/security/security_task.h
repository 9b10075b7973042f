#pragma once

// The task "security": owns the engine driver, starts the engine once a scan configuration is stored, applies
// configuration updates, publishes the security status every refresh, forwards the engine's events and restores
// quarantined files for the restore action.

#include "core/scheduler/task.h"
#include "core/settings/cfg.h"
#include "core/settings/epp_configuration.h"
#include "engine/epsdk_driver.h"
#include "engine/epsdk_wrapper.h"
#include "engine/security/pending_events.h"
#include "os/main_queue.h"
#include "storage/core_cfg.h"
#include "storage/sqlite_db.h"
#include "storage/status/db_updater_status.h"
#include "storage/status/security_task_status.h"
#include "storage/status/server_communicator_status.h"
#include "storage/unit_storage.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>
#include <string_view>

namespace zelk {

inline constexpr std::string_view kSecurityTaskThreadName = "SecurityTask";

// Creates the engine driver with (data directory, environment folder, configuration service address, product
// event handler); none (or a throw) when it cannot be created.
using EpsdkDriverFactory = std::function<std::shared_ptr<IEpsdkDriver>(
    const std::string& data_dir, const std::string& env_dir, const std::string& config_url,
    ProductEventHandler on_product_event)>;

// The real driver: an EPSDKWrapper whose installation completions run on `main_queue`, which must outlive it.
// An empty installer means the engine installer with its defaults.
EpsdkDriverFactory epsdk_wrapper_factory(os::MainQueue& main_queue, EPSDKWrapperOptions options = {},
                                         std::shared_ptr<IEpsdkInstaller> installer = nullptr);

// The same, for a process entry that hands no main queue to the program: the completions run on a serial queue
// drained by a thread of its own, which ends once the driver and every completion still out have let go.
EpsdkDriverFactory epsdk_wrapper_factory_with_own_queue(EPSDKWrapperOptions options = {},
                                                        std::shared_ptr<IEpsdkInstaller> installer = nullptr);

// The units the task reads and the one it writes, and the database whose event journal keeps the engine's events
// until the server communicator has stored them; owned by the program, alive as long as the task.
struct SecurityTaskUnits {
    AtomicReadOnlyStorage<DbUpdaterStatus>& dus;
    AtomicReadOnlyStorage<Cfg>& cfg;
    AtomicReadOnlyStorage<platform::at::CfgObject>& core_cfg;  // handed over, never read here
    AtomicReadOnlyStorage<ServerCommunicatorStatus>& server_communication_status;
    AtomicUnitStorage<SecurityTaskStatus>& security_status;
    SqliteDb& database;
};

// First delays and periods of the four timers, in whole seconds.
struct SecurityTaskTimers {
    std::int64_t send_status_first = 0;
    std::int64_t send_status_period = 10;
    std::int64_t check_protection_first = 10;
    std::int64_t check_protection_period = 10;
    std::int64_t periodic_check_first = 60;
    std::int64_t periodic_check_period = 60;
    std::int64_t daily_check_first = 600;
    std::int64_t daily_check_period = 86400;
};

struct SecurityTaskOptions {
    std::string data_dir;
    std::string env_dir;
    std::string config_service_url;
    // Created or emptied at every status refresh; empty: the step is skipped.
    std::string device_posture_file;
    EpsdkDriverFactory driver_factory;
    SecurityTaskTimers timers;
    // The Task default of 15 s plus 60 s for the engine to let go.
    std::chrono::milliseconds stop_timeout = std::chrono::seconds(75);
    PendingEventsLimits pending_events;
    // Settings that did not take effect at this start (an unreadable settings file, say): every published status
    // names them in its error text.
    std::vector<std::string> settings_problems;
    // What the event journal cannot take, shared with the server communicator; none: the task keeps its own.
    std::shared_ptr<UnjournaledEvents> unjournaled_events;
};

class SecurityTask final : public Task {
public:
    static constexpr std::size_t kMaxQuarantineEntries = 100;
    // An action that needs the engine while it is still starting goes back to the action manager for this long
    // (seconds), instead of failing because it came first. It starts again at the manager's next pass, and at once
    // when the engine is ready (or has failed): the task then asks the manager for a pass. The manager bounds the
    // wait.
    static constexpr std::int64_t kEngineWaitSeconds = 0;

    // Creates the engine driver already; init and every message try again while it is missing.
    SecurityTask(IConfiguration& settings, SecurityTaskUnits units, SecurityTaskOptions options);
    // Cuts the completions and the event handler off the units first, then drops the engine driver.
    ~SecurityTask() override;

    void init(ITaskOperations& operations) override;
    void run_task(AnyMessage message, ITaskOperations& operations) override;
    void start_timers(ITaskOperations& operations) override;

    // The status the next refresh would publish.
    SecurityTaskStatus generate_current_status();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace zelk
