/*
 * Sends HTTP requests and downloads files through libcurl, with one fresh easy handle for each
 * transfer. A public method prepares the handle and a sink for the reply, Impl::perform() adds the
 * options common to all transfers and runs it, and the outcome is then checked in a fixed order:
 * size limit first, then transfer errors and status. A reply is collected in memory, while a
 * download goes to a temporary file that is renamed at the end. The client's identity and TLS
 * material are made at the first need and kept between requests. No lock guards them, so calls on
 * one client must not overlap.
 */
#include "core/http/http_client.h"

#include "core/http/tls_material.h"

#include "core/logging.h"
#include "core/utils.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

namespace zelk {
namespace {

// Shared by all clients and read at the start of each transfer, so a change does not affect one
// already running.
std::atomic<bool> g_verbose{false};
constexpr long kMaxRedirects = 5;
// A line of the verbose trace (a header, libcurl's own text) shows at most this much.
constexpr std::size_t kTraceLineBytes = 1024;

void global_init_once() {
    // Clients may be constructed on several threads at once; call_once makes the others wait until
    // libcurl's global setup is done.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
    void operator()(CURL* curl) const noexcept { curl_easy_cleanup(curl); }
};
using CurlPtr = std::unique_ptr<CURL, CurlDeleter>;

struct SlistDeleter {
    void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

std::string join_url(const std::string& base, std::string_view path) {
    return fmt::format("{}/{}", base, path);
}

// A reply body kept in memory, never past its cap.
struct BodySink {
    std::string body;
    // The default; both request paths replace it with the caller's limit.
    std::size_t cap = kMaxReplyBytes;
    // Tells a reply over the cap from other write errors, which libcurl reports with the same
    // code.
    bool too_large = false;
};

size_t write_to_body(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<BodySink*>(user);
    const size_t total = size * count;
    // The subtraction cannot wrap, because the body never grows past the cap. With a cap of 10 and
    // 8 bytes held, a block of 3 is refused (3 > 2) and a block of 2 still fits.
    if (total > sink->cap - sink->body.size()) {
        sink->too_large = true;
        return 0;  // ends the transfer as a write error: nothing more is read
    }
    try {
        sink->body.append(data, total);
        return total;
    } catch (...) {
        // An exception, such as one for lack of memory, must not pass through libcurl's C frames.
        // Answering fewer bytes than were given ends the transfer with a write error instead.
        return 0;
    }
}

// Collects the reply into `sink`; a length announced past the cap is refused before any of the body is read.
void collect_body(CURL* curl, BodySink& sink) {
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_to_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(sink.cap));
}

// The download's destination and rules, shared with the transfer callbacks.
struct FileSink {
    std::FILE* out = nullptr;
    // Borrowed from download_url() so that the write callback can ask for the announced length;
    // not to be used once the handle is released.
    CURL* curl = nullptr;
    const HttpDownloadOptions* options = nullptr;
    // Bytes accepted so far, used for both the size limit and the progress report.
    std::int64_t written = 0;
    std::string refusal;  // why the transfer was stopped here
    bool too_large = false;
};

size_t write_to_file(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<FileSink*>(user);
    const size_t total = size * count;
    const auto max_size = sink->options->max_size;
    // Checked before writing, so the file does not pass the limit even when the server announced
    // no length or a wrong one. A file of exactly max_size bytes is accepted.
    if (static_cast<std::uint64_t>(sink->written) + total > max_size) {
        sink->too_large = true;
        return 0;
    }
    if (std::fwrite(data, 1, total, sink->out) < total) {
        // The reason is kept in the sink because libcurl itself would report only a general write
        // error; download_url() prefers this text for its exception.
        sink->refusal = std::string("cannot write the download: ") + std::strerror(errno);
        auto logger = get_logger("http");
        SPDLOG_LOGGER_ERROR(logger, "{}", sink->refusal);
        return 0;
    }
    sink->written += static_cast<std::int64_t>(total);
    if (sink->options->progress) {
        // Stays -1 when the length is unknown, so a progress callback must be ready for a negative
        // total.
        curl_off_t expected = -1;
        if (curl_easy_getinfo(sink->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &expected) != CURLE_OK) expected = -1;
        sink->options->progress(sink->written, expected);
    }
    return total;
}

// Called by libcurl during the transfer, including while no data arrives. It is installed only
// when options.cancelled is set, so the call below needs no check; a nonzero answer aborts the
// transfer.
int check_cancelled(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* sink = static_cast<FileSink*>(user);
    if (sink->options->cancelled()) {
        sink->refusal = "the download was cancelled";
        return 1;
    }
    return 0;
}

size_t read_from_stream(char* buffer, size_t size, size_t count, void* user) {
    auto* stream = static_cast<std::istream*>(user);
    const size_t wanted = size * count;
    stream->read(buffer, static_cast<std::streamsize>(wanted));
    const auto got = static_cast<size_t>(stream->gcount());
    // A short read at the end of the stream is normal: the rest is sent, and the next call gets 0
    // bytes, which ends the upload. A short read without end of file is a real failure and must
    // abort, or a truncated body would pass as complete.
    if (got < wanted && !stream->eof()) {
        auto logger = get_logger("http");
        SPDLOG_LOGGER_ERROR(logger, "istream read failure, tried to read {} bytes, but only read {} bytes. errno: {}",
                            wanted, got, errno);
        return CURL_READFUNC_ABORT;
    }
    return got;
}

int debug_trace(CURL*, curl_infotype type, char* data, size_t size, void* user) {
    auto* logger = static_cast<spdlog::logger*>(user);
    const char* prefix = nullptr;
    switch (type) {
        case CURLINFO_TEXT: prefix = "* "; break;
        case CURLINFO_HEADER_IN: prefix = "< "; break;
        case CURLINFO_HEADER_OUT: prefix = "> "; break;
        // Body and TLS data blocks are left out of the trace.
        default: return 0;
    }
    // A header's own line end would only show escaped at the end of its log line.
    std::string_view text(data, size);
    while (text.ends_with('\n') || text.ends_with('\r')) {
        text.remove_suffix(1);
    }
    // Every line of the trace comes from the peer or names what was sent: described, but for a few plain headers.
    SPDLOG_LOGGER_DEBUG(logger, "{} {}", prefix, trace_excerpt(text, type != CURLINFO_TEXT, kTraceLineBytes));
    return 0;
}

}  // namespace

bool is_loopback_url(std::string_view url) {
    CURLU* handle = curl_url();
    if (handle == nullptr) {
        return false;
    }
    bool loopback = false;
    // libcurl needs a terminated string, which a string_view does not promise.
    const std::string text(url);
    char* host = nullptr;
    if (curl_url_set(handle, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
        curl_url_get(handle, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
        std::string_view h(host);
        loopback = h == "localhost" || h == "[::1]" || (h.starts_with("127.") && h.find_first_not_of("0123456789.") == std::string_view::npos);
    }
    // The host is libcurl's allocation and goes back through curl_free, which accepts the null
    // left by a failed parse.
    curl_free(host);
    curl_url_cleanup(handle);
    return loopback;
}

// The status is kept as a number beside the message, so a handler can choose by it without parsing
// text.
HttpStatusError::HttpStatusError(const HttpResponse& response)
    : std::runtime_error(
          fmt::format("HTTP status {}: {}", response.status, body_description(response.body, response.content_type))),
      status_(response.status) {}

bool is_success_status(std::int64_t status) {
    // The whole 2xx range: 204 and 299 succeed, 300 does not.
    return status >= 200 && status < 300;
}

// The request methods return error statuses like any other reply; a caller that wants them as
// exceptions passes the response through here.
void require_success(const HttpResponse& response) {
    if (!is_success_status(response.status)) {
        throw HttpStatusError(response);
    }
}

// Keeps the unreserved characters and encodes every other byte, the slash included, so the text
// stays one segment: "a/b c" becomes "a%2Fb%20c". Encoding goes byte by byte, so a UTF-8 character
// of two bytes gives two escapes.
std::string percent_encode_path_segment(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // Unsigned, so that bytes above 127 have their plain value in the comparisons and in the hex
    // digits.
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.append(hex_encode(&c, 1, HexLetters::Upper));
        }
    }
    return out;
}

void set_http_verbose(bool verbose) {
    g_verbose = verbose;
}

// The state behind HttpClient and the steps its methods share. The members fall into what the
// caller configured (address, bundle, certificate, options) and what is derived from it on demand
// (identity, then tls).
struct HttpClient::Impl {
    struct CertificateIdentity {
        std::string passphrase;
        std::string certificate;
        std::string private_key;
    };

    std::string base_url;
    std::shared_ptr<spdlog::logger> logger = get_logger("http");
    std::optional<std::string> ca_bundle;
    bool verify_peer;
    // Where the client certificate comes from; empty when the client presents none.
    std::optional<ClientCertificate> certificate;
    // A copy of the certificate's paths and passphrase, taken at the first request or at a reload.
    // It is what the TLS material is built from.
    std::optional<CertificateIdentity> identity;
    HttpClientOptions options;
    // Built at the first request, again after the certificate was reloaded.
    std::unique_ptr<TlsMaterial> tls;

    CurlPtr make_handle() const {
        CurlPtr curl(curl_easy_init());
        if (!curl) {
            SPDLOG_LOGGER_ERROR(logger, "curl_easy_init() failed");
            throw std::runtime_error("curl_easy_init() failed");
        }
        return curl;
    }

    // Needs a configured certificate: value() throws std::bad_optional_access without one.
    // Dropping the TLS material is what makes a reload take effect, as the next request builds it
    // anew from this identity.
    void fill_identity() {
        const auto& cert = certificate.value();
        identity = CertificateIdentity{cert.key_passphrase, cert.certificate_path, cert.private_key_path};
        tls.reset();
    }

    // Builds the material once and returns the same object until fill_identity() drops it.
    // perform() fills the identity first; built before that, the material would be kept without
    // the client certificate.
    TlsMaterial& tls_material() {
        if (!tls) {
            std::optional<TlsMaterial::Identity> tls_identity;
            if (identity) {
                tls_identity = TlsMaterial::Identity{identity->certificate, identity->private_key, identity->passphrase};
            }
            tls = std::make_unique<TlsMaterial>(std::move(tls_identity), ca_bundle, verify_peer);
        }
        return *tls;
    }

    // What a transfer ended with.
    struct Outcome {
        CURLcode code;
        std::int64_t status;
        std::string content_type;
    };

    // Options shared by every request, then the transfer; answers the libcurl code, the status and the declared
    // media type.
    Outcome perform(CURL* curl, const std::string& url, std::optional<std::int32_t> timeout_seconds) {
        // Seconds from the caller win over the client's default: 30 becomes 30000 milliseconds.
        const auto timeout = timeout_seconds ? std::chrono::milliseconds(std::chrono::seconds(*timeout_seconds))
                                             : options.default_timeout;
        return perform(curl, url, timeout, false);
    }

    Outcome perform(CURL* curl, const std::string& url, std::chrono::milliseconds timeout, bool https_only) {
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kMaxRedirects);
        // Plain http only to this machine; a redirect never leaves https.
        const bool plain_allowed = !https_only && url.starts_with("http:") && is_loopback_url(url);
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, plain_allowed ? "http,https" : "https");
        // Applies to a loopback request too: it may be redirected to https but not to another http
        // address.
        curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
        // Keeps libcurl from using signals for its timeouts, which would disturb a process with
        // several threads.
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_VERBOSE, 0L);
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, verify_peer ? 1L : 0L);
        // 2 asks that the certificate match the host name; it is switched together with the check
        // of the chain.
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, verify_peer ? 2L : 0L);
        // Limits the whole transfer, connecting and redirects included. libcurl takes 0 as no
        // limit.
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
        if (certificate) {
            if (!identity) {
                fill_identity();
            }
            SPDLOG_LOGGER_DEBUG(logger, "Attaching client certificate to http request, cert path {}",
                                identity->certificate);
        }
        // The certificate, the key and the bundle reach the connection through the SSL context hook.
        tls_material().attach(curl);
        if (g_verbose) {
            curl_easy_setopt(curl, CURLOPT_DEBUGFUNCTION, debug_trace);
            curl_easy_setopt(curl, CURLOPT_DEBUGDATA, logger.get());
            curl_easy_setopt(curl, CURLOPT_VERBOSE, 1L);
        }
        CURLcode code = curl_easy_perform(curl);
        // Stays 0 when no reply arrived. After redirects it is the status of the last reply.
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        const char* content_type = nullptr;
        if (curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &content_type) != CURLE_OK) content_type = nullptr;
        // The media type is copied here because libcurl's pointer dies with the handle, which the
        // callers release right after this returns.
        return {code, status, content_type != nullptr ? std::string(content_type) : std::string()};
    }

    // A reply goes to the debug log only while it is short: a list of thousands of actions would be one line
    // of megabytes.
    void log_response(std::string_view path, std::string_view body, std::string_view content_type) const {
        // Arguments of a log call are evaluated even when the level is off, so leaving early saves
        // making the excerpt or description.
        if (!logger->should_log(spdlog::level::debug)) {
            return;
        }
        if (body.size() <= kLoggedReplyBytes) {
            SPDLOG_LOGGER_DEBUG(logger, "response of {}: {}", path,
                                body_excerpt(body, reply_model_for_path(path), kLoggedReplyBytes));
        } else {
            SPDLOG_LOGGER_DEBUG(logger, "response of {}: {}, not logged", path, body_description(body, content_type));
        }
    }

    // Runs before handle_error(), which would report the stopped transfer as a general libcurl
    // failure. The limit shows up in two ways: the sink's flag when the body grew past it, or
    // libcurl's own code when the announced length was too large.
    void refuse_if_too_large(CURLcode code, const BodySink& sink, std::string_view path) const {
        if (!sink.too_large && code != CURLE_FILESIZE_EXCEEDED) {
            return;
        }
        SPDLOG_LOGGER_WARN(logger, "The reply of {} is larger than {} bytes; the transfer was stopped", path,
                           sink.cap);
        throw ReplyTooLargeError(fmt::format("the reply of {} exceeds the size limit of {} bytes", path, sink.cap));
    }

    // Throws for a failed transfer and for a rejected client certificate, the latter with its own
    // exception type so that callers can tell it apart. Other HTTP statuses do not throw; the
    // caller still has to look at the status.
    void handle_error(CURLcode code, std::int64_t status, std::string_view body) const {
        if (code != CURLE_OK) {
            const char* text = curl_easy_strerror(code);
            SPDLOG_LOGGER_WARN(logger, "curl_easy_perform() failed: {}, {}", static_cast<int>(code), text);
            if (code == CURLE_SSL_CERTPROBLEM) {
                throw CurlClientCertException();
            }
            throw std::runtime_error(std::string("curl_easy_perform() failed ") + text);
        }
        if (status == 200) {
            return;
        }
        if (status == 400) {
            // A 400 has two meanings here: with the marker in its body it is the server refusing
            // the certificate, without it an ordinary answer that goes back to the caller.
            if (body.find(kCertificateErrorMarker) != std::string_view::npos) {
                SPDLOG_LOGGER_ERROR(logger,
                                    "Got an SSL error from nginx, this probably means this endpoint's certificate was "
                                    "revoked");
                throw CurlClientCertException();
            }
            return;
        }
        // The status alone: the body (a proxy's page, an envelope with credentials) reaches only the debug line.
        SPDLOG_LOGGER_WARN(logger, "Got response of status {}", status);
    }

    // Sends either a body from memory or, when stream is not null, the content of the stream. Both
    // are borrowed and read during the transfer, so they must stay valid until this returns.
    HttpResponse send_content(const HttpRequest& request, HttpMethod method, std::string_view body,
                              std::istream* stream) {
        const auto url = join_url(base_url, request.path);
        auto curl = make_handle();
        if (stream != nullptr) {
            if (request.log_content) {
                SPDLOG_LOGGER_WARN(logger, "log_content is not supported for stream uploads");
            }
            SPDLOG_LOGGER_DEBUG(logger, "send to {} ({})", url, request.content_type);
            // No length is set for the stream, so libcurl sends it in chunks under HTTP/1.1 until
            // the read callback answers 0.
            curl_easy_setopt(curl.get(), CURLOPT_UPLOAD, 1L);
            curl_easy_setopt(curl.get(), CURLOPT_READFUNCTION, read_from_stream);
            curl_easy_setopt(curl.get(), CURLOPT_READDATA, stream);
        } else {
            if (request.log_content) {
                SPDLOG_LOGGER_DEBUG(logger, "send to {} content: {}", url,
                                    body_excerpt(body, request_model_for_path(request.path), kLoggedReplyBytes));
            } else {
                SPDLOG_LOGGER_DEBUG(logger, "send to {} ({})", url, request.content_type);
            }
            // libcurl keeps only the pointer and does not copy the body. The explicit size lets
            // the body hold zero bytes and need no terminator.
            curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body.data());
            curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        }
        // The options above already imply a method, PUT for an upload and POST for a body; this
        // replaces only the verb. For an unlisted method the implied verb remains.
        switch (method) {
            case HttpMethod::Post: curl_easy_setopt(curl.get(), CURLOPT_CUSTOMREQUEST, "POST"); break;
            case HttpMethod::Put: curl_easy_setopt(curl.get(), CURLOPT_CUSTOMREQUEST, "PUT"); break;
            case HttpMethod::Patch: curl_easy_setopt(curl.get(), CURLOPT_CUSTOMREQUEST, "PATCH"); break;
            default:
                SPDLOG_LOGGER_WARN(logger, "Got HTTP method that doesn't support body sending {}",
                                   static_cast<int>(method));
        }
        BodySink response{.body = {}, .cap = request.max_response_bytes};
        collect_body(curl.get(), response);

        curl_slist* list = curl_slist_append(nullptr, request.content_type ? request.content_type : kContentTypeJson);
        for (const auto& line : request.headers) {
            // A failed append returns null and leaves the old list as it was; overwriting the
            // pointer with that null would lose the list and leak it.
            if (auto* appended = curl_slist_append(list, line.c_str())) {
                list = appended;
            }
        }
        SlistPtr headers(list);
        if (request.revoke_best_effort) {
            curl_easy_setopt(curl.get(), CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
        }
        curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());

        auto [code, status, content_type] = perform(curl.get(), url, request.timeout_seconds);
        // The handle goes before the header list it points to.
        curl.reset();
        headers.reset();
        refuse_if_too_large(code, response, request.path);
        handle_error(code, status, response.body);
        SPDLOG_LOGGER_DEBUG(logger, "http status {}", status);
        log_response(request.path, response.body, content_type);
        return {status, std::move(response.body), std::move(content_type)};
    }
};

HttpClient::HttpClient(std::string base_url, std::optional<std::string> ca_bundle, bool verify_peer,
                       std::optional<ClientCertificate> certificate, HttpClientOptions options)
    : impl_(std::make_unique<Impl>()) {
    global_init_once();
    impl_->base_url = std::move(base_url);
    impl_->ca_bundle = std::move(ca_bundle);
    impl_->verify_peer = verify_peer;
    impl_->certificate = std::move(certificate);
    impl_->options = options;
}

// Defined here, where Impl is a complete type, as unique_ptr needs to delete it. A client that was
// moved from has no Impl and may only be destroyed or assigned to.
HttpClient::~HttpClient() = default;
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;

// Takes effect with the next request; the TLS material is kept, as it does not depend on the
// address.
void HttpClient::set_url(std::string base_url) {
    impl_->base_url = std::move(base_url);
}

const std::string& HttpClient::url() const {
    return impl_->base_url;
}

// For use after the certificate or key files were replaced: requests otherwise go on with the
// material already built. Throws when the client has no certificate.
void HttpClient::reload_certificate() {
    impl_->fill_identity();
}

HttpResponse HttpClient::get_request(std::string_view path, std::optional<std::int32_t> timeout_seconds,
                                     bool revoke_best_effort, std::size_t max_response_bytes) {
    const auto url = join_url(impl_->base_url, path);
    SPDLOG_LOGGER_DEBUG(impl_->logger, "send get request to {}", url);
    auto curl = impl_->make_handle();
    // The sink lives in this frame because libcurl holds a pointer to it until the transfer ends.
    BodySink response{.body = {}, .cap = max_response_bytes};
    collect_body(curl.get(), response);
    if (revoke_best_effort) {
        SPDLOG_LOGGER_DEBUG(impl_->logger, "Setting CURLSSLOPT_REVOKE_BEST_EFFORT");
        curl_easy_setopt(curl.get(), CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
    }
    auto [code, status, content_type] = impl_->perform(curl.get(), url, timeout_seconds);
    curl.reset();
    impl_->refuse_if_too_large(code, response, path);
    impl_->handle_error(code, status, response.body);
    impl_->log_response(path, response.body, content_type);
    return {status, std::move(response.body), std::move(content_type)};
}

HttpResponse HttpClient::send_body_request(const HttpRequest& request, HttpMethod method, std::string_view body) {
    return impl_->send_content(request, method, body, nullptr);
}

HttpResponse HttpClient::send_stream_request(const HttpRequest& request, HttpMethod method, std::istream* stream) {
    // Must be refused here, since send_content() takes a null stream to mean a body from memory
    // and would send an empty one.
    if (stream == nullptr) {
        throw std::runtime_error("passed a null stream as the request content");
    }
    return impl_->send_content(request, method, {}, stream);
}

// Takes a full address and does not use the client's base URL, but shares its certificate and TLS
// settings. On any failure it throws, removes the temporary file and leaves an existing
// destination as it was.
void HttpClient::download_url(const std::string& url, const std::filesystem::path& file,
                              const HttpDownloadOptions& options) {
    auto& logger = impl_->logger;
    // Without the query: a download address may carry a signature.
    SPDLOG_LOGGER_INFO(logger, "Downloading URL {} into path {}", url.substr(0, url.find('?')), file.string());
    auto curl = impl_->make_handle();

    // The destination is replaced only by a complete, successful download.
    const auto folder = file.parent_path().empty() ? std::filesystem::path(".") : file.parent_path();
    // In the destination's own folder, because rename() replaces a file in one step only within a
    // file system. "/a/pkg.bin" is written as "/a/.pkg.bin.part-" with six characters that
    // mkostemp fills in.
    std::string temp = (folder / ("." + file.filename().string() + ".part-XXXXXX")).string();
    int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    std::FILE* out = fd >= 0 ? ::fdopen(fd, "wb") : nullptr;
    if (out == nullptr) {
        // Saved first, as close and unlink below may change errno.
        int error = errno;
        if (fd >= 0) {
            ::close(fd);
            ::unlink(temp.c_str());
        }
        SPDLOG_LOGGER_ERROR(logger, "Failed opening {} for write, errno was {}", file.string(), error);
        throw std::runtime_error("Failed opening file to download into");
    }
    FileSink sink{out, curl.get(), &options, 0, {}};
    char error_buffer[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, write_to_file);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, error_buffer);
    if (options.cancelled) {
        // libcurl calls the progress hook only when its progress meter is not switched off, which
        // is the default.
        curl_easy_setopt(curl.get(), CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(curl.get(), CURLOPT_XFERINFOFUNCTION, check_cancelled);
        curl_easy_setopt(curl.get(), CURLOPT_XFERINFODATA, &sink);
    }
    if (options.connect_timeout) {
        curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout->count()));
    }
    // Gives up on a stalled transfer: the rate must stay below the limit, in bytes per second, for
    // the whole of low_speed_time.
    if (options.low_speed_limit > 0) {
        curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_LIMIT, options.low_speed_limit);
        curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.low_speed_time.count()));
    }
    // Refuses an announced length early; write_to_file() covers the rest. The clamp is needed
    // because curl_off_t is signed: the largest unsigned value would turn into -1.
    curl_easy_setopt(curl.get(), CURLOPT_MAXFILESIZE_LARGE,
                     static_cast<curl_off_t>(std::min<std::uint64_t>(options.max_size, INT64_MAX)));
    if (options.ca_dir) {
        curl_easy_setopt(curl.get(), CURLOPT_CAPATH, options.ca_dir->c_str());
    }

    try {
        const auto timeout = options.timeout.value_or(impl_->options.default_timeout);
        const auto [code, status, content_type] = impl_->perform(curl.get(), url, timeout, options.https_only);
        curl.reset();
        // Data is forced to disk before the rename, so that a crash cannot leave the final name on
        // a file whose content was not stored.
        bool flushed = std::fflush(out) == 0 && ::fsync(::fileno(out)) == 0;
        bool closed = std::fclose(out) == 0;
        // fclose releases the stream even when it reports an error; clearing the pointer keeps the
        // handler below from closing it twice.
        out = nullptr;
        if (sink.too_large || code == CURLE_FILESIZE_EXCEEDED) {
            const auto reason = fmt::format("the file exceeds the size limit of {} bytes", options.max_size);
            SPDLOG_LOGGER_WARN(logger, "curl_easy_perform() failed: {}, {}", static_cast<int>(code), reason);
            throw ReplyTooLargeError(reason);
        }
        // Gives the more exact reason when there is one, our own refusal before libcurl's text. A
        // client certificate problem is left to handle_error(), which throws the exception type
        // made for it.
        if (code != CURLE_OK && code != CURLE_SSL_CERTPROBLEM && (!sink.refusal.empty() || error_buffer[0] != 0)) {
            const std::string reason = !sink.refusal.empty() ? sink.refusal : std::string(error_buffer);
            SPDLOG_LOGGER_WARN(logger, "curl_easy_perform() failed: {}, {}", static_cast<int>(code), reason);
            throw std::runtime_error(reason);
        }
        impl_->handle_error(code, status, {});
        // handle_error() lets an error status pass, and by now the temporary file may hold the
        // server's error page, which must not become the download.
        if (!is_success_status(status)) {
            throw std::runtime_error(fmt::format("Download of {} failed with HTTP status {}", url.substr(0, url.find('?')), status));
        }
        // A full disk may show only at the flush or the close, so both results count before the
        // file takes its final name.
        if (!flushed || !closed || ::rename(temp.c_str(), file.c_str()) != 0) {
            SPDLOG_LOGGER_ERROR(logger, "Failed opening {} for write, errno was {}", file.string(), errno);
            throw std::runtime_error("Failed storing the downloaded file");
        }
    } catch (...) {
        if (out != nullptr) {
            std::fclose(out);
        }
        ::unlink(temp.c_str());
        throw;
    }
}

// Hashes the two parts joined by a colon with SHA-256 and encodes the raw digest bytes, not their
// hex form, in base64.
std::string sign_with_key(std::string_view first, std::string_view second) {
    const auto digest = sha256(fmt::format("{}:{}", first, second));
    return base64_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

}  // namespace zelk
