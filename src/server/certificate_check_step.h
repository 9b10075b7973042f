#pragma once

#include "core/scheduler/task_operations.h"
#include "server/server_communicator_context.h"

namespace zelk {

// Checks the client certificate and renews it when due. Not built yet: logged and skipped.
void check_certificate(ServerCommunicatorContext& ctx, ITaskOperations& ops);

}  // namespace zelk
