#pragma once

#include "messages/gui_communicator_messages.h"
#include "messages/server_communicator_messages.h"
#include "server/log_bundle.h"
#include "server/server_communicator_shared.h"
#include "storage/status/server_communicator_status.h"

#include <optional>
#include <string>

namespace zelk {

// What a log upload is built from and signed with.
struct LogUploadState {
    LogBundleSources sources;
    // Shared with the log-upload service; never logged.
    std::optional<std::string> upload_key;
};

// The task's log-upload step: builds the bundle from the task's folders and uploads it with the provisioned key,
// named after the device's identity. Never throws; every failure is the answer's error.
FinishedLogUpload run_log_upload(const LogUploadState& logs, const std::optional<AgentIdentity>& identity,
                                 HttpClient& log_upload_client, const CommunicatorShared& shared,
                                 const BeginLogUploadData& request);

}  // namespace zelk
