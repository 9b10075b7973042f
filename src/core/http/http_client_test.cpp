#include "core/http/http_client.h"
#include "core/http/json_request.h"

#include "core/http/testing/mgmt_sim_suite.h"
#include "core/testing/eventually.h"
#include "core/testing/log_capture.h"
#include "core/utils.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <sstream>
#include <string>

namespace zelk {
namespace {

using namespace std::chrono_literals;
using testing::MgmtSim;

class HttpClientTest : public testing::MgmtSimSuite {
protected:

    HttpClient client(std::string base = {}, HttpClientOptions options = testing::sim_client_options()) {
        return HttpClient(base.empty() ? sim_->base_url() : base, sim_->ca_path().string(), true, std::nullopt,
                          options);
    }
    static HttpRequest json_request(std::string_view path) { return HttpRequest{.path = path}; }

    // Enrols through the service: a fresh key pair, a certificate issued for it, stored as the identity.
    ClientCertificate enrol(const std::filesystem::path& folder, const std::string& agent) {
        auto keys = generate_key_rsa_pair();
        EXPECT_TRUE(keys);
        auto plain = client();
        nlohmann::json body{{"token", "t"}, {"agentID", agent}, {"publicKey", *pubkey_to_pem(keys->public_key.get())}};
        auto reply = plain.send_body_request(json_request("api/endpoint-registration/registration/start"),
                                                   HttpMethod::Post, body.dump());
        EXPECT_EQ(reply.status, 200);
        ClientCertificate cert(folder, folder, "pass-phrase-of-18c");
        EXPECT_TRUE(cert.store_certificate(*keys, nlohmann::json::parse(reply.body).at("certificate").get<std::string>(),
                                           false));
        return cert;
    }

};

TEST_F(HttpClientTest, StatusTable) {
    struct Case {
        int status;
        std::string body;
        bool throws_cert;
        bool warns;
    };
    const Case cases[] = {
        // Every status but 200 and 400 is warned of, by its number alone.
        {200, R"({"ok":true})", false, false},
        {201, "made", false, true},
        {204, "", false, true},
        {400, "plain bad request", false, false},
        {400, "<html>400 The SSL certificate error</html>", true, false},
        {404, "nothing here", false, true},
        {500, "boom", false, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string path = "/status/" + std::to_string(n++);
        sim_->add_reply({{"path", path}, {"status", c.status}, {"body", c.body}});
        testing::LogCapture capture;
        auto http = client();
        for (bool post : {false, true}) {
            auto send = [&] {
                return post ? http.send_body_request(json_request(path.substr(1)), HttpMethod::Post, "{}")
                            : http.get_request(path.substr(1));
            };
            if (c.throws_cert) {
                EXPECT_THROW(send(), CurlClientCertException) << path;
                EXPECT_TRUE(capture.contains(
                    "Got an SSL error from nginx, this probably means this endpoint's certificate was revoked"));
                continue;
            }
            auto response = send();
            EXPECT_EQ(response.status, c.status) << path;
            EXPECT_EQ(response.body, c.body) << path;
            EXPECT_EQ(capture.contains(fmt::format("Got response of status {}", c.status)), c.warns) << path;
            for (const auto& line : capture.messages()) {
                EXPECT_FALSE(!c.body.empty() && line.starts_with("Got response") && line.find(c.body) != std::string::npos)
                    << line;
            }
        }
    }
}

// A reply's JSON body is read whatever its status: the service answers its refusals as envelopes with statuses
// such as 400 and 404. A proxy in front of the service answers its own pages: a body that is not JSON is thrown with
// the status and the page's size and type, never as the parser's error nor with the page; the debug line describes
// the page.
TEST_F(HttpClientTest, AJsonBodyIsReadWhateverTheStatusAndAnyOtherBodyIsThrownWithItsStatus) {
    const std::string gateway =
        "<html>\r\n<head><title>502 Bad Gateway</title></head>\r\n<body>\r\n<center><h1>502 Bad Gateway</h1></center>"
        "\r\n<hr><center>nginx</center>\r\n</body>\r\n</html>\r\n";
    const std::string gateway_excerpt =
        "<html> <head><title>502 Bad Gateway</title></head> <body> <center><h1>502 Bad Gateway</h1></center> <hr>"
        "<center>nginx</center> </body> </html>";
    const nlohmann::json html = {{"Content-Type", "text/html; charset=utf-8"}};
    const std::string unavailable = "<!DOCTYPE html><html><body>" + std::string(5000, 'u') + "</body></html>";
    const std::string too_deep = std::string(kMaxJsonDepth + 1, '[') + std::string(kMaxJsonDepth + 1, ']');
    struct Case {
        int status;
        std::string body;
        nlohmann::json headers;
        bool json;                // read as a document
        std::string description;  // what the error says of the body
        std::string excerpt;      // what the debug line shows of it
        std::string why = "a reply that is not JSON";
    };
    // The paths are no reply the daemon reads: a JSON body keeps its names, every value is described.
    const Case cases[] = {
        {502, gateway, html, false, fmt::format("{} bytes of text/html", gateway.size()),
         fmt::format("<text, {} bytes>", gateway.size())},
        {503, unavailable, nullptr, false, "5041 bytes", "<text, 5041 bytes>"},
        {500, R"({"isSuccessful":false,"error":"internal"})", nullptr, true, "",
         R"({"isSuccessful":<boolean>,"error":<text, 8 bytes>})"},
        {404, R"({"isSuccessful": false, "error": "Token not found"})", nullptr, true, "",
         R"({"isSuccessful":<boolean>,"error":<text, 15 bytes>})"},
        {404, "not found", nullptr, false, "9 bytes", "<text, 9 bytes>"},
        {400, "", nullptr, false, "an empty body", "<text, 0 bytes>"},
        {200, R"({"actions":[]})", nullptr, true, "", R"({"actions":[]})"},
        {200, "<html>busy</html>", nullptr, false, "17 bytes", "<text, 17 bytes>"},
        {200, too_deep, nullptr, false, "130 bytes", "<text, 130 bytes>", "JSON nested deeper than 64 levels"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const std::string path = "errors/" + std::to_string(n++);
        nlohmann::json scripted{{"path", "/" + path}, {"status", c.status}, {"body", c.body}};
        if (!c.headers.is_null()) scripted["headers"] = c.headers;
        sim_->add_reply(scripted);
        testing::LogCapture capture;
        auto http = client();
        for (bool post : {false, true}) {
            const auto response = post ? http.send_body_request(json_request(path), HttpMethod::Post, "{}")
                                       : http.get_request(path);
            EXPECT_EQ(capture.contains(fmt::format("Got response of status {}", c.status)),
                      c.status != 200 && c.status != 400)
                << nlohmann::json(capture.messages()).dump();
            EXPECT_TRUE(capture.contains(fmt::format("response of {}: {}", path, c.excerpt)))
                << nlohmann::json(capture.messages()).dump();
            if (c.json) {
                EXPECT_EQ(parse_reply_json(response), nlohmann::json::parse(c.body));
                continue;
            }
            try {
                (void)parse_reply_json(response);
                ADD_FAILURE() << "read as a document";
            } catch (const ReplyNotJsonError& e) {
                EXPECT_EQ(e.status(), c.status);
                EXPECT_EQ(std::string(e.what()),
                          fmt::format("HTTP status {}, {}: {}", c.status, c.why, c.description));
            }
        }
        // What a reply handler does with it: the document, or the status, never a parse error.
        try {
            const auto [status, reply] =
                send_json_request<nlohmann::json>(http, json_request(path), HttpMethod::Post, "{}");
            EXPECT_TRUE(c.json);
            EXPECT_EQ(status, c.status);
        } catch (const ReplyNotJsonError& e) {
            EXPECT_FALSE(c.json);
            EXPECT_EQ(e.status(), c.status);
        }
        for (const auto& line : capture.messages()) EXPECT_EQ(line.find("parse_error"), std::string::npos) << line;
    }
}

TEST_F(HttpClientTest, PathsJoinTheBaseWithOneSlash) {
    auto http = client(sim_->url("/api/epp-config"));
    http.get_request("actions");
    http.get_request("");
    http.set_url(sim_->url("/api/other"));
    http.get_request("x");
    auto journal = sim_->journal();
    ASSERT_EQ(journal.size(), 3u);
    EXPECT_EQ(journal[0]["path"], "/api/epp-config/actions");
    EXPECT_EQ(journal[1]["path"], "/api/epp-config/");
    EXPECT_EQ(journal[2]["path"], "/api/other/x");
    EXPECT_EQ(journal[0]["method"], "GET");
}

TEST_F(HttpClientTest, TimeOuts) {
    sim_->add_reply({{"path", "/slow"}, {"status", 200}, {"body", "late"}, {"delay_ms", 700}});
    // The reply comes after 700 ms: only the client's own limit can end the request before it.
    auto http = client({}, HttpClientOptions{300ms});
    try {
        http.get_request("slow");
        FAIL() << "no time-out";
    } catch (const CurlClientCertException&) {
        FAIL() << "wrong exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "curl_easy_perform() failed Timeout was reached");
    }

    // A request's own limit overrides the default.
    EXPECT_EQ(http.get_request("slow", 60).body, "late");
    auto request = json_request("slow");
    request.timeout_seconds = 60;
    sim_->add_reply({{"method", "POST"}, {"path", "/slow"}, {"status", 200}, {"body", "posted"}, {"delay_ms", 700}});
    EXPECT_EQ(http.send_body_request(request, HttpMethod::Post, "{}").body, "posted");
}

TEST_F(HttpClientTest, PeerVerification) {
    testing::TempDir other;
    testing::TestPki other_pki(other.path());
    sim_->add_reply({{"path", "/v"}, {"status", 200}, {"body", "hi"}});

    HttpClient wrong_ca(sim_->base_url(), other_pki.ca_cert().string(), true, std::nullopt, testing::sim_client_options());
    try {
        wrong_ca.get_request("v");
        FAIL() << "accepted a server of another CA";
    } catch (const std::runtime_error& e) {
        EXPECT_TRUE(std::string(e.what()).starts_with("curl_easy_perform() failed ")) << e.what();
    }
    HttpClient unverified(sim_->base_url(), other_pki.ca_cert().string(), false, std::nullopt, testing::sim_client_options());
    EXPECT_EQ(unverified.get_request("v").body, "hi");
    EXPECT_EQ(sim_->requests_to("/v").size(), 1u);  // the refused handshake sent nothing
}

TEST_F(HttpClientTest, ClientCertificateIsPresentedAndChecked) {
    testing::TempDir keys;
    auto cert = enrol(keys.path(), "agent-7");
    const std::string path = "api/endpoint-registration/registration/done";

    HttpClient with_cert(sim_->base_url(), sim_->ca_path().string(), true, cert, testing::sim_client_options());
    EXPECT_EQ(with_cert.send_body_request(json_request(path), HttpMethod::Post, "").status, 200);
    with_cert.reload_certificate();
    EXPECT_EQ(with_cert.send_body_request(json_request(path), HttpMethod::Post, "").status, 200);
    auto seen = sim_->requests_to("/" + path);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0]["client_cert"]["subject"], "CN=endpoint-agent-7,O=Zelk Test");

    auto without = client();
    EXPECT_THROW(without.send_body_request(json_request(path), HttpMethod::Post, ""), CurlClientCertException);
    EXPECT_THROW(without.reload_certificate(), std::bad_optional_access);

    // A certificate the service revoked is refused with the marker.
    sim_->revoke(seen[0]["client_cert"]["serial"].get<std::string>());
    EXPECT_THROW(with_cert.send_body_request(json_request(path), HttpMethod::Post, ""), CurlClientCertException);
}

// The identity is read once per client and again only when its files were replaced: a renewal takes effect at
// the next request, and a key that disappeared fails that request instead of being served from memory.
TEST_F(HttpClientTest, ReplacedIdentityFilesAreReadAgain) {
    testing::TempDir keys;
    const std::string path = "api/endpoint-registration/registration/done";
    auto serial_of_last = [&] {
        auto seen = sim_->requests_to("/" + path);
        return seen.empty() ? std::string() : seen.back()["client_cert"]["serial"].get<std::string>();
    };
    HttpClient http(sim_->base_url(), sim_->ca_path().string(), true, enrol(keys.path(), "agent-9"), testing::sim_client_options());
    ASSERT_EQ(http.send_body_request(json_request(path), HttpMethod::Post, "").status, 200);
    const auto first = serial_of_last();
    ASSERT_EQ(http.send_body_request(json_request(path), HttpMethod::Post, "").status, 200);
    EXPECT_EQ(serial_of_last(), first);

    enrol(keys.path(), "agent-9");  // a renewal: new key pair and certificate renamed into place
    ASSERT_EQ(http.send_body_request(json_request(path), HttpMethod::Post, "").status, 200);
    const auto renewed = serial_of_last();
    EXPECT_NE(renewed, first);

    const auto key_file = keys.path() / "privkey.pem";
    ASSERT_TRUE(std::filesystem::exists(key_file));
    std::filesystem::rename(key_file, keys.path() / "aside.pem");
    const auto before = sim_->requests_to("/" + path).size();
    EXPECT_THROW(http.send_body_request(json_request(path), HttpMethod::Post, ""), CurlClientCertException);
    EXPECT_EQ(sim_->requests_to("/" + path).size(), before);
    std::filesystem::rename(keys.path() / "aside.pem", key_file);
    ASSERT_EQ(http.send_body_request(json_request(path), HttpMethod::Post, "").status, 200);
    EXPECT_EQ(serial_of_last(), renewed);
}

TEST_F(HttpClientTest, UnusableLocalKeyGivesClientCertException) {
    testing::TempDir keys;
    auto good = enrol(keys.path(), "agent-8");

    auto wrong_pass = good;
    wrong_pass.key_passphrase = "not-the-pass-phrase";
    auto missing_key = good;
    missing_key.private_key_path = (keys.path() / "absent.pem").string();
    sim_->clear_journal();
    for (const auto& cert : {wrong_pass, missing_key}) {
        testing::LogCapture capture;
        HttpClient http(sim_->base_url(), sim_->ca_path().string(), true, cert, testing::sim_client_options());
        EXPECT_THROW(http.get_request("anything"), CurlClientCertException);
        EXPECT_TRUE(capture.contains_substring("curl_easy_perform() failed: 58, "));
        for (const auto& line : capture.messages()) {
            EXPECT_EQ(line.find("not-the-pass-phrase"), std::string::npos) << line;
            EXPECT_EQ(line.find("pass-phrase-of-18c"), std::string::npos) << line;
        }
    }
    EXPECT_TRUE(sim_->journal().empty());
}

TEST_F(HttpClientTest, ChunkedStreamUploadArrivesWhole) {
    std::string payload;
    for (int i = 0; i < 60000; ++i) {
        payload += static_cast<char>(i % 251);
    }
    std::istringstream stream(payload);
    auto request = json_request("upload_vpn_logs/v1/id/1");
    request.content_type = kContentTypeOctetStream;
    request.headers = {"X-Verify: sig", "X-Client-Suffix: .zip"};
    request.log_content = true;
    testing::LogCapture capture;
    auto http = client();
    EXPECT_THROW(http.send_stream_request(request, HttpMethod::Post, nullptr), std::runtime_error);
    auto response = http.send_stream_request(request, HttpMethod::Post, &stream);
    EXPECT_EQ(response.status, 500);  // the service's log-upload route, with no upload key set
    EXPECT_TRUE(capture.contains("log_content is not supported for stream uploads"));

    auto seen = sim_->requests_to("/upload_vpn_logs/v1/id/1");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["method"], "POST");
    EXPECT_TRUE(seen[0]["chunked"].get<bool>());
    EXPECT_EQ(seen[0]["body_b64"].get<std::string>(), base64_encode(payload));
    EXPECT_EQ(MgmtSim::header(seen[0], "Content-Type"), "application/octet-stream");
    EXPECT_EQ(MgmtSim::header(seen[0], "X-Client-Suffix"), ".zip");
}

TEST_F(HttpClientTest, UnknownMethodIsSentAsPost) {
    testing::LogCapture capture;
    auto http = client();
    http.send_body_request(json_request("m"), static_cast<HttpMethod>(4), R"({"a":1})");
    EXPECT_TRUE(capture.contains("Got HTTP method that doesn't support body sending 4"));
    auto seen = sim_->requests_to("/m");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["method"], "POST");
    EXPECT_EQ(seen[0]["body"], R"({"a":1})");
}

TEST_F(HttpClientTest, DownloadReplacesTheFileOnlyOnSuccess) {
    testing::TempDir dir;
    const auto target = dir.path() / "installer.pkg";
    const std::string bytes("PK\0\x01binary", 10);
    sim_->add_reply({{"path", "/files/installer.pkg"}, {"status", 200}, {"body_b64", base64_encode(bytes)}});
    auto http = client("https://unused.invalid");
    write_file(target, "old content");
    http.download_url(sim_->url("/files/installer.pkg"), target);
    EXPECT_EQ(read_file(target), bytes);

    EXPECT_THROW(http.download_url(sim_->url("/files/missing.pkg"), dir.path() / "missing.pkg"), std::runtime_error);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing.pkg"));
    sim_->add_reply({{"path", "/files/broken.pkg"}, {"status", 500}, {"body", "error page"}});
    EXPECT_THROW(http.download_url(sim_->url("/files/broken.pkg"), target), std::runtime_error);
    EXPECT_EQ(read_file(target), bytes);  // the earlier download stays
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        ++files;
    }
    EXPECT_EQ(files, 1u);  // no temporary file left behind

    sim_->clear_journal();
    testing::LogCapture capture;
    http = client("https://unused.invalid");  // takes up the capturing logger
    try {
        http.download_url(sim_->url("/files/installer.pkg"), dir.path() / "no-such-folder" / "x.pkg");
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Failed opening file to download into");
    }
    EXPECT_TRUE(capture.contains_substring("Failed opening "));
    EXPECT_TRUE(sim_->journal().empty());
}

// A reply past its cap is refused with a clear error, and its transfer stops there instead of running to the end.
TEST_F(HttpClientTest, RepliesPastTheirCapAreRefusedAndTheTransferStopped) {
    constexpr std::size_t kMiB = 1024 * 1024;
    constexpr std::size_t kEndless = 512 * kMiB;
    struct Case {
        const char* name;
        nlohmann::json reply;
        std::optional<std::size_t> cap;  // empty: the default
        bool refused;
    };
    const Case cases[] = {
        {"exactly the cap", {{"body", std::string(1000, 'a')}}, 1000, false},
        {"one byte past the cap", {{"body", std::string(1001, 'a')}}, 1000, true},
        {"the default cap", {{"body", std::string(kMaxReplyBytes, 'a')}}, std::nullopt, false},
        {"past the default cap", {{"body", std::string(kMaxReplyBytes + 1, 'a')}}, std::nullopt, true},
        {"endless, chunked", {{"stream_bytes", kEndless}}, std::nullopt, true},
        {"endless, its length announced", {{"stream_bytes", kEndless}, {"announce_length", true}}, std::nullopt, true},
        {"within a larger cap", {{"stream_bytes", 3 * kMiB}}, kMaxActionsReplyBytes, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        for (const bool post : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (post ? ", POST" : ", GET"));
            const std::string path = "cap/" + std::to_string(n++);
            auto reply = c.reply;
            reply["method"] = post ? "POST" : "GET";
            reply["path"] = "/" + path;
            sim_->add_reply(reply);
            const std::size_t cap = c.cap.value_or(kMaxReplyBytes);
            testing::LogCapture capture;
            auto http = client();
            auto send = [&] {
                if (!post) {
                    return c.cap ? http.get_request(path, std::nullopt, false, *c.cap) : http.get_request(path);
                }
                auto request = json_request(path);
                if (c.cap) request.max_response_bytes = *c.cap;
                return http.send_body_request(request, HttpMethod::Post, "{}");
            };
            if (!c.refused) {
                const auto response = send();
                EXPECT_EQ(response.status, 200);
                EXPECT_EQ(response.body.size(),
                          reply.contains("body") ? reply["body"].get<std::string>().size()
                                                 : reply["stream_bytes"].get<std::size_t>());
                continue;
            }
            try {
                send();
                ADD_FAILURE() << "the reply was taken in";
            } catch (const ReplyTooLargeError& e) {
                EXPECT_EQ(std::string(e.what()),
                          "the reply of " + path + " exceeds the size limit of " + std::to_string(cap) + " bytes");
            }
            EXPECT_TRUE(capture.contains("The reply of " + path + " is larger than " + std::to_string(cap) +
                                         " bytes; the transfer was stopped"));
            if (reply.contains("stream_bytes")) {
                // The service saw the connection end long before the body did: socket buffers, not the body.
                std::optional<std::size_t> sent;
                ASSERT_TRUE(testing::eventually([&] {
                    const auto entries = sim_->requests_to("/" + path);
                    if (entries.size() == 1 && entries[0].contains("sent_bytes")) {
                        sent = entries[0]["sent_bytes"].get<std::size_t>();
                    }
                    return sent.has_value();
                }));
                EXPECT_LT(*sent, kEndless / 8);
            }
        }
    }

    // Downloads into files have a cap of their own, whatever the length announced.
    testing::TempDir dir;
    sim_->add_reply({{"path", "/files/endless.pkg"}, {"stream_bytes", kEndless}});
    auto http = client("https://unused.invalid");
    HttpDownloadOptions options;
    options.max_size = 1000;
    EXPECT_THROW(http.download_url(sim_->url("/files/endless.pkg"), dir.path() / "endless.pkg", options),
                 ReplyTooLargeError);
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
    EXPECT_EQ(HttpDownloadOptions{}.max_size, kMaxDownloadBytes);
}

TEST_F(HttpClientTest, RedirectsStayOnHttpsAndAreBounded) {
    sim_->add_reply({{"path", "/target"}, {"status", 200}, {"body", "arrived"}});
    sim_->add_reply({{"path", "/hop"}, {"status", 302}, {"headers", {{"Location", sim_->url("/target")}}}});
    sim_->add_reply({{"path", "/to-http"},
                     {"status", 302},
                     {"headers", {{"Location", "http://127.0.0.1:" + std::to_string(sim_->port()) + "/target"}}}});
    sim_->add_reply({{"path", "/loop"}, {"status", 302}, {"headers", {{"Location", sim_->url("/loop")}}}});
    auto http = client();
    EXPECT_EQ(http.get_request("hop").body, "arrived");
    try {
        http.get_request("to-http");
        FAIL() << "followed a redirect to http";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "curl_easy_perform() failed Unsupported protocol");
    }
    EXPECT_THROW(http.get_request("loop"), std::runtime_error);
    EXPECT_EQ(sim_->requests_to("/loop").size(), 6u);  // the first request and five redirects
    EXPECT_EQ(sim_->requests_to("/target").size(), 1u);
}

// The trace shows a header's value only for a short list of plain headers; the request line shows no target, the
// status line no reason; a reply's values are shown only where its model lists them.
TEST_F(HttpClientTest, LogsHideCredentials) {
    sim_->add_reply({{"method", "POST"},
                     {"path", "/api/endpoint-registration/region"},
                     {"status", 200},
                     {"json", {{"isSuccessful", true}, {"error", "visible-error"}, {"password", "hunter2"}}},
                     {"headers",
                      {{"Set-Cookie", "session=hunter2-cookie; HttpOnly\r\n folded=hunter2-fold"},
                       {"WWW-Authenticate", "Bearer realm=\"hunter2-realm\""},
                       {"X-Session", "hunter2-session"},
                       {"Location", "https://admin:hunter2-ui@h.invalid/?q=hunter2-query"},
                       {"Server", "plain-visible"}}}});
    testing::LogCapture capture;
    set_http_verbose(true);
    auto http = client();
    auto request = json_request("api/endpoint-registration/region");
    request.headers = {"Authorization: Client 1700000000_c2lnbmF0dXJl", "X-Verify: dmVyaWZ5"};
    auto response = http.send_body_request(request, HttpMethod::Post, "{}");
    set_http_verbose(false);
    EXPECT_NE(response.body.find("hunter2"), std::string::npos);  // the caller gets it whole
    for (const auto& line : capture.messages()) {
        EXPECT_EQ(line.find("c2lnbmF0dXJl"), std::string::npos) << line;
        EXPECT_EQ(line.find("dmVyaWZ5"), std::string::npos) << line;
        EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
    }
    EXPECT_TRUE(capture.contains_substring(R"({"error":"visible-error","isSuccessful":true,"password":<text, 7 bytes>})"))
        << nlohmann::json(capture.messages()).dump(1);
    for (const char* shown : {"Authorization: <text, 30 bytes>", "X-Verify: <text, 8 bytes>",
                              "POST <target, 33 bytes> HTTP/1.1", "Set-Cookie: <text, 32 bytes>",
                              "WWW-Authenticate: <text, 28 bytes>", "X-Session: <text, 15 bytes>", "Server: plain-visible"}) {
        EXPECT_TRUE(capture.contains_substring(shown)) << shown << "\n" << nlohmann::json(capture.messages()).dump(1);
    }
    auto seen = sim_->requests_to("/api/endpoint-registration/region");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(MgmtSim::header(seen[0], "Authorization"), "Client 1700000000_c2lnbmF0dXJl");
}

TEST_F(HttpClientTest, GetResponsesAreDescribedBeforeTheyAreLogged) {
    sim_->add_reply({{"method", "GET"},
                     {"path", "/actions"},
                     {"status", 200},
                     {"json", {{"password", "hunter3"}, {"terminateActions", {"shown-id"}}}}});
    testing::LogCapture capture;
    auto http = client();
    auto response = http.get_request("actions");
    EXPECT_NE(response.body.find("hunter3"), std::string::npos);  // the caller gets it whole
    for (const auto& line : capture.messages()) {
        EXPECT_EQ(line.find("hunter3"), std::string::npos) << line;
    }
    EXPECT_TRUE(capture.contains_substring(R"("password":<text, 7 bytes>)"));
    EXPECT_TRUE(capture.contains_substring(R"("terminateActions":["shown-id"])"));
}

TEST(HttpHelpersTest, SignWithKeyKnownVectors) {
    EXPECT_EQ(sign_with_key("a", "b"), "Z4OjHqv2jMwGYPk1wIJigr3SJB86gKny0Q1Zrqnrtdg=");
    EXPECT_EQ(sign_with_key("1700000000", "key-of-15-chars"), "UMHc5yfOTpTV14GqMiRn/SAJpnxWMn1ItOe+msU0Bvw=");
}

TEST(HttpHelpersTest, PercentEncodingAndLoopback) {
    EXPECT_EQ(percent_encode_path_segment("abc-1.2_~"), "abc-1.2_~");
    EXPECT_EQ(percent_encode_path_segment("../a b/?#%"), "..%2Fa%20b%2F%3F%23%25");
    EXPECT_EQ(percent_encode_path_segment("\xc3\xa9"), "%C3%A9");
    EXPECT_TRUE(is_loopback_url("http://127.0.0.1:8080/x"));
    EXPECT_TRUE(is_loopback_url("http://localhost/x"));
    EXPECT_TRUE(is_loopback_url("http://[::1]:80/"));
    EXPECT_FALSE(is_loopback_url("http://127.0.0.1.example.com/"));
    EXPECT_FALSE(is_loopback_url("http://example.com/"));
    EXPECT_FALSE(is_loopback_url("not a url"));
}

}  // namespace
}  // namespace zelk
