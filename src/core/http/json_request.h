#pragma once

#include "core/http/http_client.h"
#include "os/bounded_json.h"

#include <nlohmann/json.hpp>

#include <cstring>
#include <utility>

namespace zelk {

// The JSON document of a reply. A reply whose status is not a success is thrown as HttpStatusError (its status and
// the first bytes of its body) and never parsed: a proxy's error page is no document of the service.
inline nlohmann::json parse_reply_json(const HttpResponse& response) {
    require_success(response);
    return parse_json(response.body);
}

// Sends a body request and reads the reply as `Reply` (via its from_json). The body is attached only
// for the JSON and octet-stream content types. An error status (HttpStatusError), parse and decoding errors are
// thrown.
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
