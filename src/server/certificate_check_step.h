#pragma once

#include "core/scheduler/task_operations.h"
#include "server/server_communicator_context.h"

namespace zelk {

// The periodic look at the client certificate: renews it when its remaining life is within the threshold (and
// makes the clients that present it take the new one), enters the certificate-expired state when it has run out,
// and only logs a certificate that cannot be used or read.
void check_certificate(ServerCommunicatorContext& ctx, ITaskOperations& ops);

}  // namespace zelk
