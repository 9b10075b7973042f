#include "actions/epp_actions.h"

#include "core/logging.h"
#include "core/redaction.h"

#include <stdexcept>

namespace zelk {

KillProcessAction::KillProcessAction(const ActionEntry& entry, std::shared_ptr<const IClock> clock)
    : EndpointAction(entry, std::move(clock)) {}

KillProcessAction::Target KillProcessAction::parse_target(const nlohmann::json& params) {
    // find() on anything but an object raises the JSON library's type error.
    if (!params.is_object()) {
        throw nlohmann::json::type_error::create(
            305, std::string("cannot use operator[] with a string argument with ") + params.type_name(), &params);
    }
    const auto it = params.find("process");
    if (it != params.end()) {
        if (it->is_string()) {
            return it->get<std::string>();
        }
        if (it->is_number_unsigned()) {
            return it->get<std::uint64_t>();
        }
        if (it->is_number_integer()) {
            return static_cast<std::uint64_t>(it->get<std::int64_t>());
        }
    }
    // The parameters are the service's: described, since the message goes back to it and to the log.
    throw std::runtime_error(
        "Cannot parse process parameter from json of " +
        body_description(params.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
}

void KillProcessAction::run() {
    const auto target = parse_target(handle()->get_params());
    auto logger = get_logger("endpoint-actions");
    // Left as asked: the stage stays, and the manager's time-out ends the action.
    if (const auto* process_name = std::get_if<std::string>(&target)) {
        SPDLOG_LOGGER_INFO(logger, "Action {} asks to end the process named {}; not carried out", handle()->get_id(),
                           *process_name);
    } else {
        SPDLOG_LOGGER_INFO(logger, "Action {} asks to end process id {}; not carried out", handle()->get_id(),
                           std::get<std::uint64_t>(target));
    }
}

ResetProgramAction::ResetProgramAction(ITaskOperations& operations, const ActionEntry& entry,
                                       std::shared_ptr<const IClock> clock)
    : EndpointAction(entry, std::move(clock)), operations_(&operations) {}

void ResetProgramAction::run() {
    operations_->request_reset();
    set_stage(EndpointActionStatus::DONE);
}

}  // namespace zelk
