#include "server/log_upload_step.h"

namespace zelk {

FinishedLogUpload run_log_upload(ServerCommunicatorContext& ctx, const BeginLogUploadData& request) {
    ctx.logger->warn("Log upload is not available in this build; skipped");
    return FinishedLogUpload{.result = std::unexpected(std::string("Log upload is not available")),
                             .from_gui = request.from_gui};
}

}  // namespace zelk
