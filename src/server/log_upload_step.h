#pragma once

#include "messages/gui_communicator_messages.h"
#include "server/server_communicator_context.h"
#include "messages/server_communicator_messages.h"

namespace zelk {

// The task's log-upload step: builds the bundle from the task's folders and uploads it with the provisioned key.
// Never throws; every failure is the answer's error.
FinishedLogUpload run_log_upload(ServerCommunicatorContext& ctx, const BeginLogUploadData& request);

}  // namespace zelk
