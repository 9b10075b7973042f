#pragma once

#include "core/actions/action_handle.h"
#include "core/clock.h"
#include "core/scheduler/task_operations.h"

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

namespace zelk {

// One started endpoint action. It owns the action's handle, which carrying tasks may share; run() and
// terminate() are only reached through the guards, which turn any exception into stage ERROR.
class EndpointAction {
public:
    explicit EndpointAction(const ActionEntry& entry, std::shared_ptr<const IClock> clock = SystemClock::instance());
    virtual ~EndpointAction() = default;
    EndpointAction(const EndpointAction&) = delete;
    EndpointAction& operator=(const EndpointAction&) = delete;

    void safe_run();
    // Acknowledges the termination on the handle, then terminate().
    void safe_terminate();

    ActionEntry get_entry() const { return handle_->get_entry(); }
    EndpointActionStatus get_stage() const { return handle_->get_stage(); }
    void set_server_synced(bool synced) { handle_->set_server_synced(synced); }
    void set_stage(EndpointActionStatus stage) { handle_->set_stage(stage); }
    bool is_stale() const { return handle_->is_stale(); }
    const std::shared_ptr<ActionHandle>& handle() const { return handle_; }

protected:
    virtual void run() = 0;
    virtual void terminate() = 0;

private:
    std::shared_ptr<ActionHandle> handle_;
};

// An action that another task carries out: running it posts RunMessage with the handle to that task, terminating it
// posts TerminateMessage (nothing when that is void). The stage is left to the receiving task.
template <typename RunMessage, typename TerminateMessage>
class TaskAwareAction : public EndpointAction {
public:
    TaskAwareAction(const ActionEntry& entry, ITaskOperations& operations, std::string_view target_task,
                    std::shared_ptr<const IClock> clock = SystemClock::instance())
        : EndpointAction(entry, std::move(clock)), operations_(&operations), target_task_(target_task) {}

protected:
    void run() override { operations_->send_message_to_task(target_task_, make_message<RunMessage>(handle())); }
    void terminate() override {
        if constexpr (!std::is_void_v<TerminateMessage>) {
            operations_->send_message_to_task(target_task_, make_message<TerminateMessage>(handle()));
        }
    }

private:
    ITaskOperations* operations_;
    std::string target_task_;
};

}  // namespace zelk
