#pragma once

#include "messages/endpoint_actions_messages.h"
#include "core/machine/machine_info.h"
#include "core/data_paths.h"
#include "core/scheduler/task.h"
#include "core/scheduler/task_operations.h"
#include "core/settings/epp_configuration.h"
#include "core/settings/secrets.h"
#include "messages/security_messages.h"
#include "messages/gui_communicator_messages.h"
#include "messages/server_communicator_messages.h"
#include "messages/telemetry_messages.h"
#include "storage/events/unjournaled_events.h"
#include "storage/service_urls.h"
#include "storage/sqlite_db.h"
#include "storage/world_storage.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelk {
namespace os {
class MainQueue;
}  // namespace os


// Everything EppProgram::init has assembled for its tasks. The references point into the program object, which
// keeps them alive until every task is gone; a task may keep them.
struct TaskContext {
    EppConfiguration& settings;
    MachineInfo& machine_info;
    WorldStorage& world_storage;
    SqliteDb& database;
    // Events that the database did not take, between the engine event intake and the server communicator.
    std::shared_ptr<UnjournaledEvents> unjournaled_events;
    ITaskOperations& task_operations;
    const DataPaths& paths;
    const Secrets& secrets;

    bool run_as_service = false;
    // "general.env" of the local settings file alone: folders and the region-lookup address follow it.
    std::string configured_env;
    // The service addresses after the three address settings were applied.
    EppServiceUrls service_urls;
    bool verify_peer = true;
    std::filesystem::path log_dir;  // beside the data directory; not created here
    std::filesystem::path ca_bundle;
    // Empty: each task keeps its own stop time-out (tests pass short ones).
    std::optional<std::chrono::milliseconds> task_stop_timeout;
    // The main thread's queue for engine completions; null when the process entry hands none over.
    os::MainQueue* main_queue = nullptr;

    // Filled by the step of the task that needs them, just before its factory runs.
    bool report_perf_counters = BoolSetting("general.report_perf_counters").default_value();
    std::int64_t cert_expire_threshold_sec = IntSetting("general.cert_expire_threshold_sec").default_value();
    std::string socket_registration_url;
    // (upgrade seed, uninstall seed) when both settings are set.
    std::optional<std::pair<std::string, std::string>> anti_tamper_seeds;
    // Why settings did not take effect (an unreadable settings file, an environment outside the table); the
    // security status shows them until a start has none.
    std::vector<std::string> settings_problems;
};

// Builds one task from the context; may throw, which fails init.
using TaskFactory = std::function<std::shared_ptr<Task>(const TaskContext&)>;

// One factory per task of the program, in the order the program adds them (the task names are
// kTelemetryTaskName, kGuiCommunicatorTaskName, kServerCommunicatorTaskName, kSecurityTaskName and
// kEndpointActionsTaskName, each beside its task's messages). An empty factory means that the task is not part of this build: its
// step adds nothing.
struct TaskFactories {
    TaskFactory telemetry;
    TaskFactory gui_communicator;
    TaskFactory server_communicator;
    TaskFactory security;
    TaskFactory endpoint_actions;
};

// The factories of every task class the program has.
TaskFactories default_task_factories();

}  // namespace zelk
