/*
 * Gathers what one upload needs from the task's state, namely version tag, identity, logged-in
 * user and key, afresh for each request, then leaves the building, the sending and the handling of
 * errors to collect_and_upload_logs().
 */
#include "server/log_upload_step.h"

#include "core/version.h"
#include "server/log_upload.h"

namespace zelk {

FinishedLogUpload run_log_upload(const LogUploadState& logs, const std::optional<AgentIdentity>& identity,
                                 HttpClient& log_upload_client, const CommunicatorShared& shared,
                                 const BeginLogUploadData& request) {
    LogUploadParams params;
    params.agent_version_tag = get_agent_version_tag();
    params.identity = identity;
    params.logged_in_user = shared.machine_info.logged_in_user();
    params.upload_key = logs.upload_key;
    return collect_and_upload_logs(request, logs.sources, log_upload_client, params, *shared.clock);
}

}  // namespace zelk
