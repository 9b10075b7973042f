#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/clock.h"

namespace zelk {

// The stage of an endpoint action; stored and compared as numbers.
enum class EndpointActionStatus : std::int32_t {
    PENDING = 0,
    DELIVERED = 1,
    RUNNING = 2,
    DONE = 3,
    EXPIRED = 4,
    TERMINATED = 5,
    ERROR = 6,
};

// The stage name the server expects; "UNKNOWN" for any value outside the enumeration.
std::string to_string(EndpointActionStatus stage);

// DONE, TERMINATED and ERROR: never started again, deleted once the server knows.
bool is_end_stage(EndpointActionStatus stage);

// What the management service sent.
struct ActionInfo {
    std::string id;
    std::int64_t createdAt = 0;  // milliseconds since the Unix epoch
    std::uint64_t createdBy = 0;
    std::string application;
    std::string type;
    nlohmann::json params;
};

// All six members are required; "createdAt" and "createdBy" must be numbers (a boolean is refused).
void from_json(const nlohmann::json& json, ActionInfo& info);

// What a stage carries; the empty message has an empty type and null data.
struct ActionMessage {
    std::string type;
    nlohmann::json data;

    bool operator==(const ActionMessage&) const = default;
};

void to_json(nlohmann::json& json, const ActionMessage& message);

struct ActionError {
    ActionError(std::string msg_text, std::optional<std::string> internal_text = std::nullopt)
        : msg(std::move(msg_text)), internal_msg(std::move(internal_text)) {}

    std::string msg;                          // meant for the administrator
    std::optional<std::string> internal_msg;  // the technical cause
};

// {"msg": ..., "internal_msg": ... or null}
void to_json(nlohmann::json& json, const ActionError& error);

// The "error" message of an ActionError.
ActionMessage make_error_message(const ActionError& error);
// The "upload_result" message: data {"reference_id": reference_id}.
ActionMessage make_upload_result_message(const std::string& reference_id);

// What the device has made of an action.
struct ActionStatus {
    std::int64_t delay = 0;  // seconds; kept in memory only
    std::uint64_t times_executed = 0;
    EndpointActionStatus stage = EndpointActionStatus::PENDING;
    std::uint64_t status_change_id = 0;
    ActionMessage message;
    std::int64_t timestamp = 0;  // milliseconds since the Unix epoch
    bool terminate_ack = false;
    bool server_is_synced = false;
    // When the action was first put back to wait (milliseconds since the Unix epoch, 0: never); its wait is
    // bounded from then on, across restarts.
    std::int64_t first_delay_time = 0;

    // Each one counts a change, marks the status unsynced and stamps the time. The first keeps the message.
    void set_stage(EndpointActionStatus new_stage, const IClock& clock = *SystemClock::instance());
    void set_stage(EndpointActionStatus new_stage, ActionMessage new_message,
                   const IClock& clock = *SystemClock::instance());
    void mark_changed(const IClock& clock = *SystemClock::instance());
};

// One row of the action table.
struct ActionEntry {
    ActionEntry() = default;
    explicit ActionEntry(ActionInfo action_info, ActionStatus action_status = {})
        : info(std::move(action_info)), status(std::move(action_status)) {}

    ActionInfo info;
    ActionStatus status;
};

// The body that reports a stage to the server (the action's id travels in the path).
nlohmann::json build_update_json(const ActionEntry& entry);

}  // namespace zelk
