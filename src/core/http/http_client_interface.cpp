/*
 * Carries GET and PATCH calls over one owned HttpClient: a GET hands back the raw reply or throws,
 * while a PATCH folds the service's answer and its own failures into one JSON envelope.
 */
#include "core/http/http_client_interface.h"

#include "core/http/json_request.h"
#include "core/http/server_response.h"
#include "core/logging.h"

#include <fmt/format.h>

namespace zelk {

EppHttpClientAdapter::EppHttpClientAdapter(HttpClient client) : client_(std::move(client)) {}

HttpResponse EppHttpClientAdapter::get_reply(const std::string& path) {
    return client_.get_request(path, std::nullopt, false, kMaxActionsReplyBytes);
}

nlohmann::json EppHttpClientAdapter::patch_request(const std::string& path, const std::string& body) {
    try {
        const HttpRequest request{.path = path, .log_content = true};
        auto [status, reply] = send_json_request<ServerResponse>(client_, request, HttpMethod::Patch, body);
        (void)status;
        // The status is not consulted: a 404 whose body parses as an envelope is answered as that
        // envelope, success flag included.
        return reply;
    } catch (const std::exception& e) {
        auto text = fmt::format("Failed sending patch request to server. {}", e.what());
        SPDLOG_LOGGER_ERROR(get_logger("endpoint-actions"), "{}", text);
        return ServerResponse{false, text};
    }
}

void EppHttpClientAdapter::set_url(const std::string& url) {
    client_.set_url(url);
}

}  // namespace zelk
