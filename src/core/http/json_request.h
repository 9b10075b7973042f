#pragma once

#include "core/http/http_client.h"
#include "os/bounded_json.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace zelk {

// A reply body that is no JSON document (a proxy's HTML page, a plain text, an empty body) or one nested too
// deeply: its text names the HTTP status, why, and the body's size and type (body_description), never the body:
// an error's text reaches warnings, the console and the GUI.
class ReplyNotJsonError : public std::runtime_error {
public:
    explicit ReplyNotJsonError(const HttpResponse& response, std::string_view why = "a reply that is not JSON")
        : std::runtime_error(fmt::format("HTTP status {}, {}: {}", response.status, why,
                                         body_description(response.body, response.content_type))),
          status_(response.status) {}
    std::int64_t status() const { return status_; }

private:
    std::int64_t status_;
};

// Parses the reply's body with `parse` (a reader of os/bounded_json.h); a body that is not JSON throws
// ReplyNotJsonError.
template <typename Parse>
nlohmann::json parse_reply_with(const HttpResponse& response, Parse&& parse) {
    try {
        return std::forward<Parse>(parse)(std::string_view(response.body));
    } catch (const nlohmann::json::parse_error& error) {
        if (is_nesting_refusal(error)) {
            throw ReplyNotJsonError(response, nesting_refusal_text());
        }
        throw ReplyNotJsonError(response);
    }
}

// The JSON document of a reply, whatever its status: the service answers its refusals ("Token not found",
// "Action status not found") as JSON envelopes with statuses such as 400 and 404, and the envelope decides. The
// callers that need a status of their own look at it first.
inline nlohmann::json parse_reply_json(const HttpResponse& response) {
    return parse_reply_with(response, [](std::string_view text) { return parse_json(text); });
}

// Sends a body request and reads the reply as `Reply` (via its from_json), whatever the status. The body is
// attached only for the JSON and octet-stream content types. A body that is not JSON (ReplyNotJsonError) and
// decoding errors are thrown.
template <typename Reply>
std::pair<std::int64_t, Reply> send_json_request(HttpClient& client, const HttpRequest& request, HttpMethod method,
                                                 std::string_view body) {
    const bool attach = request.content_type != nullptr && (std::strcmp(request.content_type, kContentTypeJson) == 0 ||
                                                            std::strcmp(request.content_type, kContentTypeOctetStream) == 0);
    auto response = client.send_body_request(request, method, attach ? body : std::string_view{});
    auto json = parse_reply_json(response);
    return {response.status, json.template get<Reply>()};
}

}  // namespace zelk
