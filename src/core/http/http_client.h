#pragma once

#include "core/crypto/client_certificate.h"
#include "core/redaction.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <istream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// The one way the daemon talks HTTP: libcurl (OpenSSL), one easy handle per request, synchronous,
// logging on "http". Transport failures throw; HTTP statuses are returned, except a refused client
// certificate, which throws CurlClientCertException.
namespace zelk {

inline constexpr const char* kContentTypeJson = "Content-Type: application/json";
inline constexpr const char* kContentTypeOctetStream = "Content-Type: application/octet-stream";
// Found in the body of an HTTP 400 when the service refused the client certificate.
inline constexpr std::string_view kCertificateErrorMarker = "The SSL certificate error";

// Largest reply body taken into memory, by kind of exchange; a larger one is refused and its transfer stopped.
// Status, enrolment, event and telemetry replies and addresses hold a few kilobytes.
inline constexpr std::size_t kMaxReplyBytes = 1024 * 1024;
// The list of pending actions: their parameters name files and folders.
inline constexpr std::size_t kMaxActionsReplyBytes = 4 * 1024 * 1024;
// The configuration is the largest reply: its exclusion lists (folders, files, hashes) grow with the customer.
inline constexpr std::size_t kMaxConfigurationReplyBytes = 8 * 1024 * 1024;
// Installer and engine packages streamed into files.
inline constexpr std::uint64_t kMaxDownloadBytes = 2ull * 1024 * 1024 * 1024;

enum class HttpMethod : int { Post = 1, Put = 2, Patch = 3 };

// A request with a body; a caller names the members that differ from these defaults.
struct HttpRequest {
    std::string_view path{};                        // relative to the base address
    const char* content_type = kContentTypeJson;    // always the first header line
    std::optional<std::int32_t> timeout_seconds{};  // empty: the client's default (5 s)
    std::vector<std::string> headers{};             // complete lines, sent after the content type
    bool log_content = false;                     // the body goes to the debug log
    bool revoke_best_effort = false;
    std::size_t max_response_bytes = kMaxReplyBytes;
};

struct HttpResponse {
    std::int64_t status = 0;
    std::string body;
    // The media type the reply declared (its Content-Type), as libcurl read it; empty when none.
    std::string content_type{};
};

class CurlClientCertException : public std::runtime_error {
public:
    CurlClientCertException() : std::runtime_error("Bad client certificate") {}
};

// A reply whose HTTP status is not a success (2xx): its body is no answer to read, whatever it holds (a proxy's
// HTML page, a plain text). Its text names the status and the body's size and type (body_description), never the
// body: an error's text reaches warnings, the console and the GUI.
class HttpStatusError : public std::runtime_error {
public:
    explicit HttpStatusError(const HttpResponse& response);
    std::int64_t status() const { return status_; }

private:
    std::int64_t status_;
};

// Whether the status is a success (2xx).
bool is_success_status(std::int64_t status);

// Throws HttpStatusError when the reply's status is not a success.
void require_success(const HttpResponse& response);

// A reply body (or a download) larger than its cap: the transfer was stopped there.
class ReplyTooLargeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// How download_url streams a file; the defaults are those of a short exchange with the service.
struct HttpDownloadOptions {
    // Limit of the whole transfer; empty: the client's default; zero: none (a large file ends by the
    // low-speed rule instead).
    std::optional<std::chrono::milliseconds> timeout;
    std::optional<std::chrono::milliseconds> connect_timeout;  // empty: libcurl's
    // A transfer slower than `low_speed_limit` bytes per second for `low_speed_time` is given up; 0: never.
    long low_speed_limit = 0;
    std::chrono::seconds low_speed_time{0};
    // Larger files (announced or received) are refused.
    std::uint64_t max_size = kMaxDownloadBytes;
    // Only https, even to this machine.
    bool https_only = false;
    // A folder of trusted certificates used besides the client's CA bundle.
    std::optional<std::filesystem::path> ca_dir;
    // Polled during the transfer (at least once a second); true aborts it.
    std::function<bool()> cancelled;
    // (bytes written so far, announced size or -1), after each piece written.
    std::function<void(std::int64_t written, std::int64_t expected)> progress;
};

struct HttpClientOptions {
    // Limit of a whole transfer when the request names none.
    std::chrono::milliseconds default_timeout{5000};
};

class HttpClient {
public:
    HttpClient(std::string base_url, std::optional<std::string> ca_bundle, bool verify_peer,
               std::optional<ClientCertificate> certificate, HttpClientOptions options = {});
    ~HttpClient();
    HttpClient(HttpClient&&) noexcept;
    HttpClient& operator=(HttpClient&&) noexcept;
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    void set_url(std::string base_url);
    const std::string& url() const;

    // Takes the certificate files up again after they were replaced; std::bad_optional_access
    // when the client has no certificate.
    void reload_certificate();

    // GET of base + "/" + path. A body larger than `max_response_bytes` throws ReplyTooLargeError, as for
    // requests with a body.
    HttpResponse get_request(std::string_view path, std::optional<std::int32_t> timeout_seconds = std::nullopt,
                             bool revoke_best_effort = false, std::size_t max_response_bytes = kMaxReplyBytes);
    HttpResponse send_body_request(const HttpRequest& request, HttpMethod method, std::string_view body);
    // Chunked upload read from the stream while sending; a null stream throws std::runtime_error.
    HttpResponse send_stream_request(const HttpRequest& request, HttpMethod method, std::istream* stream);

    // GET of an absolute URL streamed into a temporary file beside `file`, renamed over it only on HTTP 2xx;
    // on any failure the temporary file is removed and std::runtime_error is thrown with the reason.
    void download_url(const std::string& url, const std::filesystem::path& file,
                      const HttpDownloadOptions& options = {});

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Process-wide verbose trace of every exchange (headers only; credentials masked).
void set_http_verbose(bool verbose);

// Base64 of the SHA-256 of "first:second" (request signatures of telemetry and log upload).
std::string sign_with_key(std::string_view first, std::string_view second);

// Percent-encodes everything but RFC 3986 unreserved characters, for server identifiers put into a path.
std::string percent_encode_path_segment(std::string_view text);

// Whether the URL's host is a loopback literal or "localhost".
bool is_loopback_url(std::string_view url);

}  // namespace zelk
