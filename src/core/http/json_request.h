#pragma once

#include "core/http/http_client.h"
#include "os/bounded_json.h"

#include <nlohmann/json.hpp>

#include <cstring>
#include <utility>

namespace zelk {

// Sends a body request and reads the reply as `Reply` (via its from_json). The body is attached only
// for the JSON and octet-stream content types. Parse and decoding errors are thrown.
template <typename Reply>
std::pair<std::int64_t, Reply> send_json_request(HttpClient& client, const HttpRequest& request, HttpMethod method,
                                                 std::string_view body) {
    const bool attach = request.content_type != nullptr && (std::strcmp(request.content_type, kContentTypeJson) == 0 ||
                                                            std::strcmp(request.content_type, kContentTypeOctetStream) == 0);
    auto response = client.send_body_request(request, method, attach ? body : std::string_view{});
    auto json = parse_json(response.body);
    return {response.status, json.template get<Reply>()};
}

}  // namespace zelk
