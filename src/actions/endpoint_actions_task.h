#pragma once

#include "actions/action_manager.h"
#include "messages/endpoint_actions_messages.h"
#include "core/scheduler/task.h"

#include <chrono>
#include <cstdint>
#include <memory>

namespace zelk {

// The task "endpoint_actions": gives the action manager a thread. A timer drives its passes (at once, then every
// 30 seconds); other tasks ask it to fetch, to delay an action or to use a new service address. New actions that a
// reply's limit left with the service it fetches again by itself.
class EndpointActionsTask final : public Task {
public:
    static constexpr std::int64_t kIteratePeriodSeconds = 30;

    explicit EndpointActionsTask(ActionManager&& manager,
                                 std::chrono::milliseconds stop_timeout = Task::kDefaultStopTimeout);
    ~EndpointActionsTask() override;

    void run_task(AnyMessage message, ITaskOperations& operations) override;
    void start_timers(ITaskOperations& operations) override;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace zelk
