#include "actions/endpoint_actions_task.h"

#include "core/logging.h"


namespace zelk {

namespace ea = messages::endpoint_actions;

struct EndpointActionsTask::Impl {
    explicit Impl(ActionManager&& action_manager)
        : logger(get_logger("endpoint-actions")), manager(std::move(action_manager)) {}

    std::shared_ptr<spdlog::logger> logger;
    ActionManager manager;
};

EndpointActionsTask::EndpointActionsTask(ActionManager&& manager, std::chrono::milliseconds stop_timeout)
    : Task(stop_timeout), impl_(std::make_unique<Impl>(std::move(manager))) {}

// Destroying the manager makes its last flush and report.
EndpointActionsTask::~EndpointActionsTask() = default;

void EndpointActionsTask::start_timers(ITaskOperations& operations) {
    ITask::add_task_timer<ea::IterateActions>(kEndpointActionsTaskName, 0, kIteratePeriodSeconds, operations);
}

void EndpointActionsTask::run_task(AnyMessage message, ITaskOperations& /*operations*/) {
    auto* typed = message.cast<IEndpointActionsMessage>();
    ActionManager& manager = impl_->manager;
    switch (static_cast<EndpointActionsMessageType>(typed->type())) {
        case EndpointActionsMessageType::IterateActions:
            manager.iterate_actions();
            break;
        case EndpointActionsMessageType::FetchActions:
            manager.process_server_actions();
            break;
        case EndpointActionsMessageType::DelayAction: {
            const auto& data = unpack_message<ea::DelayAction>(typed).data();
            manager.delay_action(data.action_id, data.seconds, data.reason);
            break;
        }
        case EndpointActionsMessageType::UpdateStaleAction:
            manager.send_update_for_stale_action(unpack_message<ea::UpdateStaleAction>(typed).data());
            break;
        case EndpointActionsMessageType::UpdateServiceUrl: {
            const auto& url = unpack_message<ea::UpdateServiceUrl>(typed).data();
            impl_->logger->debug("Got request to update service url to {}", url);
            manager.set_url(url);
            break;
        }
        default:
            break;
    }
}

}  // namespace zelk
