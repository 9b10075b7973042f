/*
 * Wraps one action's entry so that several threads can read and change it. The stage setters all
 * end in a single overload that takes the lock, stamps the time and updates the status, and
 * is_stale() later measures from that stamp. The lock is not recursive, so the convenience setters
 * must delegate without holding it.
 */
#include "core/actions/action_handle.h"

#include <chrono>

namespace zelk {

// last_update_ is computed through clock_, so clock_ has to stay declared before it. A new handle
// counts as just touched.
ActionHandle::ActionHandle(ActionEntry entry, std::shared_ptr<const IClock> clock)
    : clock_(std::move(clock)), entry_(std::move(entry)), last_update_(now_seconds()) {}

// Staleness is a duration, so it is measured on the steady clock: a wall-clock jump neither ends a running
// action early nor keeps a stalled one alive.
std::int64_t ActionHandle::now_seconds() const {
    return std::chrono::duration_cast<std::chrono::seconds>(clock_->steady_now().time_since_epoch()).count();
}

std::string ActionHandle::get_id() const { return entry_.info.id; }

std::string ActionHandle::get_type() const { return entry_.info.type; }

// Returns a reference into the handle, so it must not be kept longer than the handle.
const nlohmann::json& ActionHandle::get_params() const { return entry_.info.params; }

EndpointActionStatus ActionHandle::get_stage() const {
    std::lock_guard guard(lock_);
    return entry_.status.stage;
}

ActionEntry ActionHandle::get_entry() const {
    std::lock_guard guard(lock_);
    // Copied whole under the lock, so stage, message and flags belong to the same moment.
    return entry_;
}

void ActionHandle::set_server_synced(bool synced) {
    std::lock_guard guard(lock_);
    // Leaves last_update_ alone, so a sync with the server does not postpone staleness.
    entry_.status.server_is_synced = synced;
}

bool ActionHandle::set_server_synced_if_unchanged(std::uint64_t status_change_id, bool synced) {
    std::lock_guard guard(lock_);
    // Comparison and write share one lock. If a copy with counter 7 was reported and the counter
    // is now 8, the flag stays as it is and the caller gets false.
    if (entry_.status.status_change_id != status_change_id) {
        return false;
    }
    entry_.status.server_is_synced = synced;
    return true;
}

void ActionHandle::set_stage(EndpointActionStatus stage) { set_stage_with_message(stage, ActionMessage{}); }

void ActionHandle::set_stage_with_message(EndpointActionStatus stage, ActionMessage message) {
    std::lock_guard guard(lock_);
    last_update_ = now_seconds();
    entry_.status.set_stage(stage, std::move(message), *clock_);
}

void ActionHandle::set_stage_with_message(EndpointActionStatus stage, const std::string& reference_id) {
    set_stage_with_message(stage, make_upload_result_message(reference_id));
}

void ActionHandle::set_stage_with_error(EndpointActionStatus stage, const ActionError& error) {
    set_stage_with_message(stage, make_error_message(error));
}

void ActionHandle::ack_termination() {
    std::lock_guard guard(lock_);
    last_update_ = now_seconds();
    entry_.status.terminate_ack = true;
}

bool ActionHandle::is_stale() const {
    std::lock_guard guard(lock_);
    // The comparison is strict: touched at second 100, the handle is still fresh at 1000 and stale
    // from 1001.
    return last_update_ + kStaleAfterSeconds < now_seconds();
}

}  // namespace zelk
