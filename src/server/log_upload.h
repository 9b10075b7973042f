#pragma once

#include "core/error.h"
#include "messages/gui_communicator_messages.h"
#include "messages/server_communicator_messages.h"
#include "server/log_bundle.h"
#include "storage/status/server_communicator_status.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zelk {

class HttpClient;
class IClock;

// What identifies an upload; the server communicator fills it from its status, the machine facts and the
// secrets file.
struct LogUploadParams {
    std::string agent_version_tag;             // get_agent_version_tag()
    std::optional<AgentIdentity> identity;     // none: account 0 and endpoint "0" in the file identifier
    std::optional<std::string> logged_in_user;
    std::optional<std::string> upload_key;     // shared with the log-upload service; never logged
};

inline constexpr std::int32_t kLogUploadTimeoutSeconds = 60;

// A number from 100000000 to 999999999 from one process-wide generator, seeded once from /dev/urandom.
std::uint32_t draw_log_upload_number();

// "epp-<version tag>-<account id>-<endpoint id>-<user>-<number>"
std::string log_upload_file_id(const LogUploadParams& params, std::uint32_t number);

// Streams the bundle to "upload_vpn_logs/v1/<file id>/<unix seconds>" on the log-upload client (POST, signed with
// the upload key in X-Verify, 60 s). Answers the number in decimal on HTTP 2xx, else fails with the status and the
// start of the reply; a missing upload key or an unreadable bundle fail too. Transport and TLS failures throw.
Result<std::string> upload_logs(HttpClient& log_upload_client, const std::filesystem::path& bundle,
                                std::string_view suffix, const LogUploadParams& params, std::int64_t unix_seconds);

// Builds the bundle and uploads it; never throws: every failure is the answer's error text. The GUI's archive
// is used only when the request names the user that sent it.
FinishedLogUpload collect_and_upload_logs(const BeginLogUploadData& data, const LogBundleSources& sources,
                                          HttpClient& log_upload_client, const LogUploadParams& params,
                                          const IClock& clock);

}  // namespace zelk
