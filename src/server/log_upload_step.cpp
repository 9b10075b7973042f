#include "server/log_upload_step.h"

#include "core/version.h"
#include "server/log_upload.h"

namespace zelk {

FinishedLogUpload run_log_upload(ServerCommunicatorContext& ctx, const BeginLogUploadData& request) {
    LogUploadParams params;
    params.agent_version_tag = get_agent_version_tag();
    params.identity = ctx.status.identity;
    params.logged_in_user = ctx.machine_info.logged_in_user();
    params.upload_key = ctx.log_upload_key;
    return collect_and_upload_logs(request, ctx.log_bundle_sources, *ctx.log_upload_client, params, *ctx.clock);
}

}  // namespace zelk
