#include "actions/endpoint_actions_task.h"

#include "core/logging.h"

#include <stdexcept>

namespace zelk {

namespace ea = messages::endpoint_actions;

namespace {

// The payload of message M; a message that carries the value without M's payload is refused.
template <typename M>
auto& payload_of(IEndpointActionsMessage* message) {
    auto* typed = dynamic_cast<M*>(message);
    if (typed == nullptr) {
        throw std::runtime_error("Unexpected payload for endpoint actions message " + message->name());
    }
    return typed->data();
}

}  // namespace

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
            const auto& data = payload_of<ea::DelayAction>(typed);
            manager.delay_action(data.action_id, data.seconds, data.reason);
            break;
        }
        case EndpointActionsMessageType::UpdateStaleAction:
            manager.send_update_for_stale_action(payload_of<ea::UpdateStaleAction>(typed));
            break;
        case EndpointActionsMessageType::UpdateServiceUrl: {
            const auto& url = payload_of<ea::UpdateServiceUrl>(typed);
            impl_->logger->debug("Got request to update service url to {}", url);
            manager.set_url(url);
            break;
        }
        default:
            break;
    }
}

}  // namespace zelk
