#pragma once

#include "core/scheduler/task.h"
#include "server/server_communicator_task_params.h"

#include <memory>
#include <string>
#include <string_view>

namespace zelk {

// The task's state, private to its library.
struct ServerCommunicatorContext;

// The task "server_communicator": status reports and notifications, enrolment, events, configuration,
// certificate and log upload towards the management service. Everything runs on the task's thread.
class ServerCommunicatorTask final : public Task {
public:
    explicit ServerCommunicatorTask(const ServerCommunicatorTaskParams& params);
    ~ServerCommunicatorTask() override;

    void run_task(AnyMessage message, ITaskOperations& ops) override;
    void start_timers(ITaskOperations& ops) override;

    // For tests: the state the task works on.
    ServerCommunicatorContext& context() { return *ctx_; }

private:
    void dispatch(AnyMessage& message, ITaskOperations& ops);
    void on_tick(ITaskOperations& ops);
    // One status report, then the notifications of its reply, each handed to the operation it concerns.
    void on_status_update(ITaskOperations& ops);
    void on_notification(std::string_view keyword, ITaskOperations& ops);
    void on_register(const std::string& token, ITaskOperations& ops);
    void finish_pending_enrolment(ITaskOperations& ops);
    void take_registration_result(const RegistrationResult& result, ITaskOperations& ops);

    std::unique_ptr<ServerCommunicatorContext> ctx_;
};

}  // namespace zelk
