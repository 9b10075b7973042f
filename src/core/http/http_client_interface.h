#pragma once

#include "core/http/http_client.h"

#include <nlohmann/json.hpp>

#include <string>

namespace zelk {

// The narrow HTTP port of the endpoint actions.
class HttpClientInterface {
public:
    // The reply of a GET, whatever its status (the caller reads its body as JSON); request failures are thrown.
    virtual HttpResponse get_reply(const std::string& path) = 0;
    virtual nlohmann::json patch_request(const std::string& path, const std::string& body) = 0;
    virtual void set_url(const std::string& url) = 0;
    virtual ~HttpClientInterface() = default;
};

class EppHttpClientAdapter final : public HttpClientInterface {
public:
    explicit EppHttpClientAdapter(HttpClient client);
    EppHttpClientAdapter(const EppHttpClientAdapter&) = delete;
    EppHttpClientAdapter& operator=(const EppHttpClientAdapter&) = delete;

    // Bodies up to the size of an actions list are taken in.
    HttpResponse get_reply(const std::string& path) override;
    // PATCH with a JSON body; answers {"error", "isSuccessful"} and never throws a std::exception.
    nlohmann::json patch_request(const std::string& path, const std::string& body) override;
    void set_url(const std::string& url) override;

private:
    HttpClient client_;
};

}  // namespace zelk
