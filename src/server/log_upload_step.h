#pragma once

#include "gui/gui_communicator_messages.h"
#include "server/server_communicator_context.h"
#include "server/server_communicator_messages.h"

namespace zelk {

// The task's log-upload step. Not wired to the bundle and upload yet: answers with an error text.
FinishedLogUpload run_log_upload(ServerCommunicatorContext& ctx, const BeginLogUploadData& request);

}  // namespace zelk
