#include "core/actions/action_model.h"

#include <chrono>

namespace zelk {
namespace {

std::int64_t milliseconds_now(const IClock& clock) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock.system_now().time_since_epoch()).count();
}

const nlohmann::json& require_number(const nlohmann::json& json, const char* key) {
    const auto& value = json.at(key);
    // The JSON library would turn a boolean into 0 or 1; the server never means that.
    if (!value.is_number()) {
        throw nlohmann::json::type_error::create(302, std::string("type must be number, but is ") + value.type_name(),
                                                 &value);
    }
    return value;
}

}  // namespace

std::string to_string(EndpointActionStatus stage) {
    switch (stage) {
        case EndpointActionStatus::PENDING: return "PENDING";
        case EndpointActionStatus::DELIVERED: return "DELIVERED";
        case EndpointActionStatus::RUNNING: return "RUNNING";
        case EndpointActionStatus::DONE: return "DONE";
        case EndpointActionStatus::EXPIRED: return "EXPIRED";
        case EndpointActionStatus::TERMINATED: return "TERMINATED";
        case EndpointActionStatus::ERROR: return "ERROR";
    }
    return "UNKNOWN";
}

bool is_end_stage(EndpointActionStatus stage) {
    return stage == EndpointActionStatus::DONE || stage == EndpointActionStatus::TERMINATED ||
           stage == EndpointActionStatus::ERROR;
}

void from_json(const nlohmann::json& json, ActionInfo& info) {
    info.id = json.at("id").get<std::string>();
    info.createdAt = require_number(json, "createdAt").get<std::int64_t>();
    info.createdBy = require_number(json, "createdBy").get<std::uint64_t>();
    info.application = json.at("application").get<std::string>();
    info.type = json.at("type").get<std::string>();
    info.params = json.at("params");
}

void to_json(nlohmann::json& json, const ActionMessage& message) {
    json = nlohmann::json{{"type", message.type}, {"data", message.data}};
}

void to_json(nlohmann::json& json, const ActionError& error) {
    json = nlohmann::json::object();
    json["msg"] = error.msg;
    json["internal_msg"] = error.internal_msg ? nlohmann::json(*error.internal_msg) : nlohmann::json(nullptr);
}

ActionMessage make_error_message(const ActionError& error) { return ActionMessage{"error", nlohmann::json(error)}; }

ActionMessage make_upload_result_message(const std::string& reference_id) {
    return ActionMessage{"upload_result", nlohmann::json{{"reference_id", reference_id}}};
}

void ActionStatus::set_stage(EndpointActionStatus new_stage, const IClock& clock) {
    stage = new_stage;
    mark_changed(clock);
}

void ActionStatus::set_stage(EndpointActionStatus new_stage, ActionMessage new_message, const IClock& clock) {
    stage = new_stage;
    message = std::move(new_message);
    mark_changed(clock);
}

void ActionStatus::mark_changed(const IClock& clock) {
    server_is_synced = false;
    ++status_change_id;
    timestamp = milliseconds_now(clock);
}

nlohmann::json build_update_json(const ActionEntry& entry) {
    const auto& status = entry.status;
    nlohmann::json body = nlohmann::json::object();
    body["updateSyncIndex"] = status.status_change_id;
    body["stage"] = to_string(status.stage);
    body["terminationAck"] = status.terminate_ack;
    body["timestamp"] = status.timestamp;
    body["message"] = status.message.data.is_null() ? nlohmann::json(nullptr) : nlohmann::json(status.message);
    return body;
}

}  // namespace zelk
