#pragma once

// The task "telemetry": once per period it condenses the stored state of the device into one record and posts it
// to the telemetry collector, signed with the shared telemetry key. It answers nothing and stores nothing.

#include "core/clock.h"
#include "core/http/http_client.h"
#include "core/machine/machine_info.h"
#include "core/scheduler/task.h"
#include "core/settings/epp_configuration.h"
#include "core/version.h"
#include "storage/status/db_updater_status.h"
#include "storage/status/security_task_status.h"
#include "storage/status/server_communicator_status.h"
#include "storage/unit_storage.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace zelk {

struct TelemetryTaskParams {
    IConfiguration& configuration;
    std::string telemetry_url;  // the collector's address; "/pub" is added
    MachineInfo machine_info;   // the task's own copy
    bool report_perf_counters = BoolSetting("general.report_perf_counters").default_value();
    const AtomicReadOnlyStorage<ServerCommunicatorStatus>& server_communication_status;
    const AtomicReadOnlyStorage<DbUpdaterStatus>& dus;
    const AtomicReadOnlyStorage<SecurityTaskStatus>& security_status;
    // The shared key of the collector from the secrets file; while it is missing nothing is sent.
    std::optional<std::string> telemetry_key;
};

struct TelemetryTaskOptions {
    std::int64_t first_delay_seconds = 10;
    std::shared_ptr<IClock> clock = SystemClock::instance();
    std::string agent_version = get_agent_version();
    HttpClientOptions http;
    std::chrono::milliseconds stop_timeout = Task::kDefaultStopTimeout;
};

class TelemetryTask final : public Task {
public:
    // Reads "general.telemetry_timeout_sec" once here.
    TelemetryTask(const TelemetryTaskParams& params, const std::filesystem::path& ca_bundle,
                  TelemetryTaskOptions options = {});
    ~TelemetryTask() override;

    void run_task(AnyMessage message, ITaskOperations& operations) override;
    void start_timers(ITaskOperations& operations) override;

    std::int64_t period_seconds() const;
    // The collector's address in force ("" once telemetry was stopped).
    std::string service_url() const;

    struct Context;

private:
    std::unique_ptr<Context> context_;
};

}  // namespace zelk
