#include "server/certificate_check_step.h"

namespace zelk {

void check_certificate(ServerCommunicatorContext& ctx, ITaskOperations&) {
    ctx.logger->debug("Certificate check is not available in this build; skipped");
}

}  // namespace zelk
