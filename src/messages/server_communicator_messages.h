#pragma once

// The messages of the task "server_communicator" and their payloads.

#include "core/scheduler/task_message.h"
#include "storage/events/event_list.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zelk {

inline constexpr std::string_view kServerCommunicatorTaskName = "server_communicator";

class IServerCommunicatorMessage : public ITaskMessage {};

enum class ServerCommunicatorMessageType : int {
    Tick = 0,
    SendStatusUpdate = 1,
    CheckCertificate = 2,
    Events = 3,
    BeginLogUpload = 4,
    Register = 5,
    UpdateCfg = 6,
    UpdateRegionalUrls = 7,
};

// Asks the server communicator to bundle and upload the logs.
struct BeginLogUploadData {
    // The GUI's own log archive; empty when the GUI sent none.
    std::optional<std::string> zip_path;
    // True when the GUI asked for the upload, false when an "upload logs" action did.
    bool from_gui = false;
    // The uid of the GUI process that handed zip_path over: the archive counts only when it is a regular file
    // owned by this uid, opened with O_NOFOLLOW and under a size cap; otherwise it counts as absent.
    std::optional<std::uint32_t> zip_owner_uid;
};

namespace messages::server_communicator {
template <ServerCommunicatorMessageType V, typename Data = void>
using Message = TaskMessage<ServerCommunicatorMessageType, V, Data, IServerCommunicatorMessage>;
using Tick = Message<ServerCommunicatorMessageType::Tick>;
using SendStatusUpdate = Message<ServerCommunicatorMessageType::SendStatusUpdate>;
using CheckCertificate = Message<ServerCommunicatorMessageType::CheckCertificate>;
using Events = Message<ServerCommunicatorMessageType::Events, EventList>;
using BeginLogUpload = Message<ServerCommunicatorMessageType::BeginLogUpload, BeginLogUploadData>;
using Register = Message<ServerCommunicatorMessageType::Register, std::string>;
using UpdateCfg = Message<ServerCommunicatorMessageType::UpdateCfg>;
using UpdateRegionalUrls = Message<ServerCommunicatorMessageType::UpdateRegionalUrls>;
}  // namespace messages::server_communicator

}  // namespace zelk
