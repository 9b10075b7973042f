#pragma once

// The task "gui_communicator": the only part of the daemon that talks to the GUI. It installs the request
// handler of the IPC service (requests are answered on the connection's thread from storage snapshots), parks
// work for other tasks in an outbox forwarded on its one-second tick, turns events into user notifications,
// coordinates log uploads with the GUI, and pushes the messages queued for the GUI after every message it runs.

#include "core/clock.h"
#include "core/scheduler/task.h"
#include "core/settings/cfg.h"
#include "gui/ipc_service.h"
#include "storage/status/db_updater_status.h"
#include "storage/status/security_task_status.h"
#include "storage/status/server_communicator_status.h"
#include "storage/unit_storage.h"

#include "ipc.pb.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

namespace zelk {

inline constexpr std::string_view kGuiCommunicatorThreadName = "GuiCommunicatorTask";

struct GuiCommunicatorOptions {
    // Null: EppIpcService::shared().
    EppIpcService* service = nullptr;
    std::shared_ptr<const IClock> clock = SystemClock::instance();
    // How long an upload-logs action waits for the GUI's archive.
    std::int64_t log_wait_seconds = 60;
    // How far a second upload-logs action is put back while one is served.
    std::int64_t upload_delay_seconds = 120;
    // How long a request for the GUI's archive stays open for its answer (past the wait, a late archive still
    // makes an upload of its own).
    std::int64_t log_request_expiry_seconds = 600;
    std::chrono::milliseconds stop_timeout = Task::kDefaultStopTimeout;
    // User notifications that wait for a GUI that is slow to take them; more are counted and summed up.
    std::size_t max_waiting_notifications = 1000;
    // Who is at the console, for the service's rule of who may connect; empty leaves the service's as it is.
    ConsoleUserSource console_user;
};

class GuiCommunicatorTask final : public Task {
public:
    // The units are owned by the program and outlive the task; nothing starts before init.
    GuiCommunicatorTask(AtomicReadOnlyStorage<SecurityTaskStatus>& security_status, AtomicReadOnlyStorage<Cfg>& cfg,
                        AtomicReadOnlyStorage<ServerCommunicatorStatus>& server_communication_status,
                        AtomicReadOnlyStorage<DbUpdaterStatus>& dus, GuiCommunicatorOptions options = {});
    // Removes the handler it installed, waiting for requests still running it; queued messages are dropped.
    ~GuiCommunicatorTask() override;

    void init(ITaskOperations& operations) override;
    void run_task(AnyMessage message, ITaskOperations& operations) override;
    void start_timers(ITaskOperations& operations) override;

    // The request handler's work (also what the installed handler calls): the reply bytes, none for no reply.
    std::optional<IpcBytes> handle_message_from_client(std::string_view request, const IpcPeer& peer);
    // Parses, checks the age and dispatches one request; none means no reply.
    std::optional<proto::ipc::ServiceToClient> process_client_command(std::string_view request, const IpcPeer& peer);

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
    std::optional<std::uint64_t> handler_token_;
};

// The mapping tables of the state report.
proto::ipc::S2cEppState::OnboardingStatus toS2cEppState(int onboarding_status);
proto::ipc::S2cEppState::ModuleStatus get_module_status(int module_status);
std::pair<proto::ipc::S2cEppState::DbState, std::int64_t> get_db_state(const std::optional<MalwareDbStatus>& slot);

}  // namespace zelk
