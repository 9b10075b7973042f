#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "core/actions/action_handle_ptr.h"
#include "core/actions/action_model.h"
#include "core/clock.h"

namespace zelk {

// The live, thread-safe form of one endpoint action, shared between the action manager and the task
// that carries it out. Every setter "touches" the handle: it records the current steady-clock second as last
// update.
class ActionHandle {
public:
    static constexpr std::int64_t kStaleAfterSeconds = 900;

    explicit ActionHandle(ActionEntry entry, std::shared_ptr<const IClock> clock = SystemClock::instance());
    ActionHandle(const ActionHandle&) = delete;
    ActionHandle& operator=(const ActionHandle&) = delete;

    // id, type and params never change, so they are read without the lock.
    std::string get_id() const;
    std::string get_type() const;
    const nlohmann::json& get_params() const;

    EndpointActionStatus get_stage() const;
    ActionEntry get_entry() const;
    void set_server_synced(bool synced);
    // Sets the synced flag only while the change counter still equals `status_change_id`: a report of an older
    // copy must not hide a stage set while it was being sent. Whether the flag was set.
    bool set_server_synced_if_unchanged(std::uint64_t status_change_id, bool synced);

    // Sets the stage with the empty message.
    void set_stage(EndpointActionStatus stage);
    void set_stage_with_message(EndpointActionStatus stage, ActionMessage message);
    // The "upload_result" message carrying the upload's reference identifier.
    void set_stage_with_message(EndpointActionStatus stage, const std::string& reference_id);
    void set_stage_with_error(EndpointActionStatus stage, const ActionError& error);
    void ack_termination();

    // True once more than kStaleAfterSeconds have passed since the last touch.
    bool is_stale() const;

private:
    std::int64_t now_seconds() const;

    const std::shared_ptr<const IClock> clock_;
    ActionEntry entry_;
    mutable std::mutex lock_;
    std::int64_t last_update_;
};

}  // namespace zelk
