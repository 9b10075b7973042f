/*
 * Names, signs and sends a log bundle, and turns the outcome into one answer for the requester.
 * collect_and_upload_logs() checks the key, decides whether the GUI's archive may be used, has
 * collect_logs() build the bundle and passes its path to upload_logs(). That draws a number, puts
 * it into the file identifier and the request path, signs the path and streams the file. The
 * number is what a successful caller gets back, so it ties the answer to the upload. The random
 * generator is the one piece of state shared between calls, and a mutex guards it.
 */
#include "server/log_upload.h"

#include "core/clock.h"
#include "core/http/http_client.h"
#include "core/logging.h"

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <mutex>
#include <random>
#include <system_error>
#include <utility>

namespace zelk {
namespace {

// The cast drops the fraction: 1765000000.9 s becomes 1765000000.
std::int64_t unix_seconds_of(const IClock& clock) {
    return std::chrono::duration_cast<std::chrono::seconds>(clock.system_now().time_since_epoch()).count();
}

}  // namespace

std::uint32_t draw_log_upload_number() {
    static std::mutex mutex;
    // A function-local static is initialised once even when threads race for it, but that does not
    // cover later use: each draw changes the generator, hence the lock.
    static std::mt19937 generator = [] {
        std::random_device device("/dev/urandom");
        return std::mt19937(device());
    }();
    std::lock_guard lock(mutex);
    // Both bounds are included, so the number has nine digits and never a leading zero.
    return std::uniform_int_distribution<std::uint32_t>(100000000, 999999999)(generator);
}

std::string log_upload_file_id(const LogUploadParams& params, std::uint32_t number) {
    return fmt::format("epp-{}-{}-{}-{}-{}", params.agent_version_tag,
                       params.identity ? params.identity->accountId : 0,
                       params.identity ? params.identity->endpointId : std::string("0"),
                       params.logged_in_user.value_or(""), number);
}

Result<std::string> upload_logs(HttpClient& log_upload_client, const std::filesystem::path& bundle,
                                std::string_view suffix, const LogUploadParams& params, std::int64_t unix_seconds) {
    auto logger = get_logger("http");
    // An empty key counts as none. The check comes first, so without a key no number is drawn and
    // no file is opened.
    if (!params.upload_key || params.upload_key->empty()) {
        const std::string error = "log upload key is not provisioned in the secrets file";
        SPDLOG_LOGGER_ERROR(logger, "{}", error);
        return fail(error);
    }
    const auto number = draw_log_upload_number();
    const auto file_id = log_upload_file_id(params, number);
    // The endpoint id comes from the service and the user name from the machine: one path segment each way.
    const auto path = fmt::format("upload_vpn_logs/v1/{}/{}", percent_encode_path_segment(file_id), unix_seconds);
    std::ifstream stream(bundle, std::ios::in | std::ios::binary);
    if (!stream) {
        // Read at once, since formatting or logging may change errno.
        const int code = errno;
        const auto error = fmt::format("failed to open zipped file: '{}'. errno: {}", bundle.string(), code);
        SPDLOG_LOGGER_ERROR(logger, "{}", error);
        return fail(error, std::error_code(code, std::generic_category()));
    }
    SPDLOG_LOGGER_INFO(logger, "uploading zipped logs file with identifier: {}", file_id);
    // The path has no leading slash here, while the signature covers "/" + path, the form in which
    // the request arrives. It is the encoded path that is signed; signing the raw identifier would
    // not match once a name needs encoding.
    const HttpRequest request{
        .path = path,
        .content_type = kContentTypeOctetStream,
        .timeout_seconds = kLogUploadTimeoutSeconds,
        .headers = {fmt::format("X-Verify: {}", sign_with_key(*params.upload_key, "/" + path)),
                    fmt::format("X-Client-Suffix: .{}", suffix)},
        .revoke_best_effort = true,
    };
    // The body is read from the stream during this call, so the stream must stay open until it
    // returns.
    const auto response = log_upload_client.send_stream_request(request, HttpMethod::Post, &stream);
    if (response.status >= 200 && response.status <= 299) {
        return std::to_string(number);
    }
    SPDLOG_LOGGER_ERROR(logger, "Got non 200 http status code : {}", response.status);
    // The reply is described, never shown (the client logged it masked at debug): the reason reaches epp_gui and
    // the log at error.
    return fail(fmt::format("Uploading logs failed: request_status={}, reponse={}", response.status,
                            body_description(response.body, response.content_type)));
}

FinishedLogUpload collect_and_upload_logs(const BeginLogUploadData& data, const LogBundleSources& sources,
                                          HttpClient& log_upload_client, const LogUploadParams& params,
                                          const IClock& clock) {
    auto logger = get_logger("http");
    // The result starts as an empty error and is replaced on each way out; from_gui is echoed so
    // that the receiver knows who asked.
    FinishedLogUpload answer{std::unexpected(std::string()), data.from_gui};
    if (data.zip_path && !data.zip_path->empty()) {
        SPDLOG_LOGGER_INFO(logger, "got GUI log platform data: {}", *data.zip_path);
    } else {
        SPDLOG_LOGGER_INFO(logger, "No log file from GUI");
    }
    // upload_logs() checks this as well, but only after a bundle exists. Checking here spares the
    // build and leaves the previous bundle in place.
    if (!params.upload_key || params.upload_key->empty()) {
        answer.result = std::unexpected(std::string("log upload key is not provisioned in the secrets file"));
        SPDLOG_LOGGER_ERROR(logger, "{}; no log bundle is built", answer.result.error());
        return answer;
    }
    // Failures come in two forms: exceptions, which gain the "failed to build and upload zip"
    // prefix below, and error results of upload_logs(), whose text passes unchanged.
    try {
        std::optional<GuiLogArchive> gui_archive;
        if (data.zip_path && !data.zip_path->empty()) {
            if (data.zip_owner_uid) {
                gui_archive = GuiLogArchive{*data.zip_path, static_cast<uid_t>(*data.zip_owner_uid)};
            } else {
                // The upload goes on without the archive, as the owner check in collect_logs()
                // needs a uid to compare with.
                SPDLOG_LOGGER_WARN(logger, "GUI log archive '{}' not used: the sender's uid is unknown",
                                   *data.zip_path);
            }
        }
        // The clock is read again for the upload, so the seconds in the bundle's name and in the
        // request path can differ.
        const auto bundle = collect_logs(sources, gui_archive, unix_seconds_of(clock));
        auto uploaded = upload_logs(log_upload_client, bundle, "zip", params, unix_seconds_of(clock));
        // The answer goes to another task as text either way.
        if (uploaded) {
            answer.result = std::move(*uploaded);
        } else {
            answer.result = std::unexpected(std::move(uploaded.error().message));
        }
    } catch (const std::exception& e) {
        const auto error = fmt::format("failed to build and upload zip. reason: {}", e.what());
        SPDLOG_LOGGER_ERROR(logger, "{}", error);
        answer.result = std::unexpected(error);
    } catch (...) {
        const std::string error = "failed to build and upload zip. reason: unknown exception";
        SPDLOG_LOGGER_ERROR(logger, "{}", error);
        answer.result = std::unexpected(error);
    }
    return answer;
}

}  // namespace zelk
