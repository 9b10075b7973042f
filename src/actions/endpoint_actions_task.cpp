/*
 * Turns the messages of one task into calls on the action manager, which does the work. The timer
 * sends IterateActions, and that pass may go on to fetch. A fetch that should continue at once
 * posts FetchActions back to this same task, so it comes as a run_task call of its own and not as
 * a loop. Exceptions leave run_task, except a std::exception from the fetch inside a timer pass,
 * which is logged.
 */
#include "actions/endpoint_actions_task.h"

#include "core/logging.h"

#include <exception>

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

void EndpointActionsTask::run_task(AnyMessage message, ITaskOperations& operations) {
    // Throws for a message of another interface, before the manager is touched.
    auto* typed = message.cast<IEndpointActionsMessage>();
    ActionManager& manager = impl_->manager;
    // New actions that a limit left with the service are fetched again by the task itself: the service need not
    // announce them again. At once while each fetch stores some, else at the next pass; never while the store is
    // full.
    const auto fetch_rest_soon = [&] {
        if (manager.fetch_again_now()) {
            operations.send_message_to_task(kEndpointActionsTaskName, make_message<ea::FetchActions>());
        }
    };
    switch (static_cast<EndpointActionsMessageType>(typed->type())) {
        case EndpointActionsMessageType::IterateActions:
            manager.iterate_actions();
            if (manager.fetch_at_next_pass()) {
                try {
                    manager.process_server_actions();
                } catch (const std::exception& e) {
                    impl_->logger->warn("Failed fetching the actions the last reply left: {}", e.what());
                    // Skips fetch_rest_soon: after a failed fetch nothing is posted, so the task
                    // does not retry in a tight cycle and the next timer pass decides again.
                    break;
                }
                fetch_rest_soon();
            }
            break;
        case EndpointActionsMessageType::FetchActions:
            manager.process_server_actions();
            fetch_rest_soon();
            break;
        case EndpointActionsMessageType::DelayAction: {
            // The value selected this case, but unpack_message still checks the concrete type and
            // throws when the payload does not fit.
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
        // A value with no case is ignored without an exception.
        default:
            break;
    }
}

}  // namespace zelk
