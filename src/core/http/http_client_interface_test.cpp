/*
 * Exercises the adapter through real HTTPS exchanges with a simulated service on this machine.
 * Each test registers canned replies by path, calls the adapter, then compares the answer and,
 * where it matters, the captured log and the requests the simulator recorded. PATCH has to turn
 * failures into an envelope, whereas GET has to let them out as exceptions. An unreachable service
 * is played by a loopback port that was bound and closed again.
 */
#include "core/http/http_client_interface.h"

#include "core/http/testing/mgmt_sim_suite.h"
#include "core/testing/log_capture.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zelk {
namespace {

using testing::MgmtSim;

// A loopback port with nothing listening on it.
int closed_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed port makes bind pick a free one, which getsockname reads back before the socket
    // is closed.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

class AdapterTest : public testing::MgmtSimSuite {
protected:
    EppHttpClientAdapter adapter(const std::string& base) {
        // Peer verification stays on, with the simulator's CA as the bundle and no client
        // certificate.
        return EppHttpClientAdapter(HttpClient(base, sim_->ca_path().string(), true, std::nullopt, testing::sim_client_options()));
    }
};

TEST_F(AdapterTest, PatchAnswersTheEnvelopeAndNeverThrows) {
    const std::string base = sim_->url("/api/endpoint-registration");
    const std::string path = "/api/endpoint-registration/actions/a1";
    struct Case {
        nlohmann::json reply;
        nlohmann::json expected;
    };
    const Case cases[] = {
        // The envelope is answered whatever the status; a body that is not JSON is a failure naming the status.
        {{{"status", 404}, {"json", {{"isSuccessful", true}, {"error", ""}}}}, {{"isSuccessful", true}, {"error", ""}}},
        {{{"status", 502}, {"body", "<html><body>Bad Gateway</body></html>"}},
         {{"isSuccessful", false},
          {"error", "Failed sending patch request to server. HTTP status 502, a reply that is not JSON: 37 bytes"}}},
        {{{"status", 200}, {"json", {{"isSuccessful", false}, {"error", "Action status not found"}}}},
         {{"isSuccessful", false}, {"error", "Action status not found"}}},
        {{{"status", 404}, {"json", {{"isSuccessful", false}, {"error", "Action status not found"}}}},
         {{"isSuccessful", false}, {"error", "Action status not found"}}},
        {{{"status", 200}, {"json", {{"isSuccessful", true}}}},
         {{"isSuccessful", false},
          {"error", "Failed sending patch request to server. [json.exception.out_of_range.403] key 'error' not found"}}},
        {{{"status", 400}, {"body", "The SSL certificate error"}},
         {{"isSuccessful", false}, {"error", "Failed sending patch request to server. Bad client certificate"}}},
    };
    for (const auto& c : cases) {
        // The cases share one method and path, so the previous case's reply is dropped before the
        // next is added.
        sim_->clear_replies();
        // The table is const; the copy takes the routing fields that are the same for all cases.
        auto reply = c.reply;
        reply["method"] = "PATCH";
        reply["path"] = path;
        reply["cert_required"] = false;
        sim_->add_reply(reply);
        // A fresh capture per case keeps an earlier case's error line from satisfying the check
        // below.
        testing::LogCapture capture;
        auto port = adapter(base);
        EXPECT_EQ(port.patch_request("actions/a1", R"({"stage":"DONE"})"), c.expected) << c.reply;
        // Errors built in the adapter's catch block start with "Failed" and are logged. "Action
        // status not found" comes from the service's own envelope, so no log line is expected for
        // it.
        if (!c.expected["isSuccessful"].get<bool>() && c.expected["error"].get<std::string>().starts_with("Failed")) {
            EXPECT_TRUE(capture.contains(c.expected["error"].get<std::string>()));
        }
    }
    auto seen = sim_->requests_to(path);
    // One request for each of the six cases: clearing replies leaves the recorded requests in
    // place, and no failed PATCH was repeated.
    ASSERT_EQ(seen.size(), 6u);
    EXPECT_EQ(seen[0]["body"], R"({"stage":"DONE"})");
    EXPECT_EQ(MgmtSim::header(seen[0], "Content-Type"), "application/json");
}

TEST_F(AdapterTest, PatchToAnUnreachableServiceAnswersAFailedEnvelope) {
    testing::LogCapture capture;
    auto port = adapter("https://127.0.0.1:" + std::to_string(closed_port()) + "/api/endpoint-registration");
    auto answer = port.patch_request("actions/x", "{}");
    // The adapter's prefix followed by the exception's text; the answer and the log line must both
    // carry this exact string.
    const std::string expected =
        "Failed sending patch request to server. curl_easy_perform() failed Couldn't connect to server";
    EXPECT_EQ(answer, (nlohmann::json{{"isSuccessful", false}, {"error", expected}}));
    auto lines = capture.lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const auto& l) {
        return l.logger == "endpoint-actions" && l.message == expected && l.level == spdlog::level::err;
    }));
}

TEST_F(AdapterTest, GetAnswersTheReplyWhateverItsStatusUpToTheSizeOfAnActionsList) {
    // Above the cap of most replies, within the one of an actions list; and just past that.
    const std::string large(kMaxReplyBytes + 1, 'a');
    // With the 4 MiB cap this is 4,194,305 bytes, one too many, while the 1,048,577 bytes of the
    // other body pass only because get_reply raises the default 1 MiB cap.
    const std::string too_large(kMaxActionsReplyBytes + 1, 'b');
    sim_->add_reply({{"path", "/api/x/actions"}, {"status", 500}, {"json", {{"actions", nlohmann::json::array()}}}});
    sim_->add_reply({{"path", "/api/x/html"}, {"status", 200}, {"body", "<html></html>"}});
    sim_->add_reply({{"path", "/api/x/large"}, {"status", 200}, {"body", large}});
    sim_->add_reply({{"path", "/api/x/too-large"}, {"status", 200}, {"body", too_large}});
    // Same relative path as the first reply but under another base, so it is reached only after
    // set_url.
    sim_->add_reply({{"path", "/api/y/actions"}, {"status", 200}, {"json", {{"new", true}}}});
    auto port = adapter(sim_->url("/api/x"));
    const auto failed = port.get_reply("actions");
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(failed.body, R"({"actions":[]})");
    EXPECT_EQ(port.get_reply("html").body, "<html></html>");
    EXPECT_EQ(port.get_reply("large").body, large);
    EXPECT_THROW(port.get_reply("too-large"), ReplyTooLargeError);
    // GET does not parse the body, so an empty one is returned like any other.
    sim_->add_reply({{"path", "/api/x/empty"}, {"status", 204}, {"body", ""}});
    EXPECT_EQ(port.get_reply("empty").status, 204);
    port.set_url(sim_->url("/api/y"));
    EXPECT_EQ(port.get_reply("actions").body, R"({"new":true})");
    // No reply was registered for this path. The error lacks the "Failed" prefix, which shows that
    // the simulator's own envelope was parsed and no exception was caught.
    EXPECT_EQ(port.patch_request("actions/1", "{}"), (nlohmann::json{{"isSuccessful", false}, {"error", "Not found"}}));
    EXPECT_EQ(sim_->requests_to("/api/y/actions/1").size(), 1u);

    // GET has no catch block, so the transport failure that PATCH would wrap reaches the caller.
    auto unreachable = adapter("https://127.0.0.1:" + std::to_string(closed_port()));
    EXPECT_THROW(unreachable.get_reply("actions"), std::runtime_error);
}

}  // namespace
}  // namespace zelk
