#pragma once

// The messages of the task "gui_communicator" and their payloads.

#include "core/actions/action_handle_ptr.h"
#include "core/scheduler/task_message.h"
#include "storage/events/event_list.h"

#include <expected>
#include <string>
#include <string_view>

namespace zelk {

inline constexpr std::string_view kGuiCommunicatorTaskName = "gui_communicator";

class IGuiCommunicatorMessage : public ITaskMessage {};

enum class GuiCommunicatorMessageType : int {
    Tick = 0,
    Events = 1,
    UploadLogsAction = 2,
    LogUploadFinished = 3,
};

// The server communicator's answer to a log upload request.
struct FinishedLogUpload {
    // The upload's reference identifier, or the error text.
    std::expected<std::string, std::string> result;
    bool from_gui = false;
};

namespace messages::gui_communicator {
template <GuiCommunicatorMessageType V, typename Data = void>
using Message = TaskMessage<GuiCommunicatorMessageType, V, Data, IGuiCommunicatorMessage>;
using Tick = Message<GuiCommunicatorMessageType::Tick>;
using Events = Message<GuiCommunicatorMessageType::Events, EventList>;
using UploadLogsAction = Message<GuiCommunicatorMessageType::UploadLogsAction, ActionHandlePtr>;
using LogUploadFinished = Message<GuiCommunicatorMessageType::LogUploadFinished, FinishedLogUpload>;
}  // namespace messages::gui_communicator

}  // namespace zelk
