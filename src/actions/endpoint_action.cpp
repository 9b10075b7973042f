/*
 * Runs and ends an action behind guards, so that an exception thrown by a subclass becomes stage
 * ERROR on the shared handle instead of reaching the caller. After a normal return no stage is set
 * here: that is left to run(), terminate() or the task holding the handle.
 */
#include "actions/endpoint_action.h"

#include <exception>
#include <string>

namespace zelk {

EndpointAction::EndpointAction(const ActionEntry& entry, std::shared_ptr<const IClock> clock)
    : handle_(std::make_shared<ActionHandle>(entry, std::move(clock))) {}

void EndpointAction::safe_run() {
    try {
        run();
    } catch (const std::exception& e) {
        handle_->set_stage_with_error(EndpointActionStatus::ERROR,
                                      ActionError("Internal error when executing action",
                                                  std::string("Received an exception when running action - ") +
                                                      e.what()));
    } catch (...) {
        // Catches what does not derive from std::exception and so has no what() text to add to the
        // internal message.
        handle_->set_stage_with_error(
            EndpointActionStatus::ERROR,
            ActionError("Internal error when executing action", "Received an unknown exception when running an action"));
    }
}

void EndpointAction::safe_terminate() {
    try {
        // Goes first, so that the termination is acknowledged even when terminate() throws.
        handle_->ack_termination();
        terminate();
    } catch (const std::exception& e) {
        handle_->set_stage_with_error(EndpointActionStatus::ERROR,
                                      ActionError("Internal error when terminating action",
                                                  std::string("Received an exception when terminating action - ") +
                                                      e.what()));
    } catch (...) {
        handle_->set_stage_with_error(EndpointActionStatus::ERROR,
                                      ActionError("Internal error when terminating action",
                                                  "Received an unknown exception when terminating an action"));
    }
}

}  // namespace zelk
