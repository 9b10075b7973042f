/*
 * Gives the self-update task its name and its five message types, all made from one alias template
 * that ties an enum value to its payload type, so a mismatched payload fails to compile at the
 * alias.
 */
#pragma once

// The messages of the task "self_update".

#include "core/actions/action_handle_ptr.h"
#include "core/scheduler/task_message.h"

#include <string>
#include <string_view>

namespace zelk {

inline constexpr std::string_view kSelfUpdateTaskName = "self_update";

class ISelfUpdateMessage : public ITaskMessage {};

// Uninstall and UninstallAction are separate values because only the second carries an action
// handle.
enum class SelfUpdateMessageType : int {
    CheckForUpdate = 0,
    ForceUpgrade = 1,
    Uninstall = 2,
    UninstallAction = 3,
    UpdateServiceUrl = 4,
};

namespace messages::self_update {
template <SelfUpdateMessageType V, typename Data = void>
using Message = TaskMessage<SelfUpdateMessageType, V, Data, ISelfUpdateMessage>;
using CheckForUpdate = Message<SelfUpdateMessageType::CheckForUpdate>;
using ForceUpgrade = Message<SelfUpdateMessageType::ForceUpgrade, ActionHandlePtr>;
using Uninstall = Message<SelfUpdateMessageType::Uninstall>;
using UninstallAction = Message<SelfUpdateMessageType::UninstallAction, ActionHandlePtr>;
using UpdateServiceUrl = Message<SelfUpdateMessageType::UpdateServiceUrl, std::string>;
}  // namespace messages::self_update

}  // namespace zelk
