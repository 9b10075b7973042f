/*
 * Checks the simulated service end to end through a real HttpClient: replies loaded from a script
 * file, replies added at run time, enrolment with a refused and an accepted token, and the record
 * of it all. The steps share one MgmtSim and run in a fixed order, because the journal checks at
 * the end address requests by position.
 */
#include "core/http/testing/mgmt_sim.h"

#include "core/crypto/ssl_utils.h"
#include "core/http/http_client.h"

#include <gtest/gtest.h>

#include <fstream>

namespace zelk {
namespace {

using testing::MgmtSim;

// The simulated service's own behaviour that other tests rely on.
TEST(MgmtSimTest, ScriptedRepliesJournalAndEnrolment) {
    testing::TempDir dir;
    const auto script = dir.path() / "script.json";
    // The temporary stream is destroyed at the end of this statement, so the script is flushed and
    // closed before the service is started with it.
    std::ofstream(script) << R"({"replies":[{"path":"/from-script","status":201,"body":"s"}],
                                "state":{"tokens":["good-token"],"account_id":77}})";
    MgmtSim sim(MgmtSim::Options{script, std::chrono::milliseconds(30000)});
    HttpClient http(sim.base_url(), sim.ca_path().string(), true, std::nullopt, testing::sim_client_options());

    EXPECT_EQ(http.get_request("from-script").status, 201);
    sim.add_reply({{"path", "/once"}, {"status", 202}, {"body", "first"}, {"times", 1}});
    EXPECT_EQ(http.get_request("once").status, 202);
    // The reply had "times" 1 and the request above used it up, so the same path now gets 404.
    EXPECT_EQ(http.get_request("once").status, 404);
    // With a query: matched only by a reply whose path holds one.
    sim.add_reply({{"path", "/q?a=1"}, {"status", 200}, {"body", "query"}});
    EXPECT_EQ(http.get_request("q?a=1").body, "query");
    EXPECT_EQ(http.get_request("q?a=2").status, 404);

    HttpRequest request;
    request.path = "api/endpoint-registration/registration/start";
    auto keys = generate_key_rsa_pair();
    ASSERT_TRUE(keys);
    nlohmann::json body{{"token", "bad-token"}, {"agentID", "a-1"}, {"publicKey", *pubkey_to_pem(keys->public_key.get())}};
    auto refused = nlohmann::json::parse(http.send_body_request(request, HttpMethod::Post, body.dump()).body);
    EXPECT_EQ(refused, (nlohmann::json{{"isSuccessful", false}, {"error", "Token not found"}}));
    // Only the token changes, which shows that a refusal does not keep agent a-1 from enrolling
    // afterwards.
    body["token"] = "good-token";
    auto issued = nlohmann::json::parse(http.send_body_request(request, HttpMethod::Post, body.dump()).body);
    EXPECT_TRUE(issued["isSuccessful"].get<bool>());
    EXPECT_EQ(issued["accountID"], 77);
    EXPECT_TRUE(issued["certificate"].get<std::string>().starts_with("-----BEGIN CERTIFICATE-----"));
    // Two enrolment requests were sent, but the refused one leaves no entry here.
    ASSERT_EQ(sim.issued().size(), 1u);
    // The certificate names the endpoint the service assigned.
    EXPECT_EQ(sim.issued()[0]["subject"], "CN=endpoint-a-1,O=Zelk Test");

    auto journal = sim.journal();
    // Four GETs before the fifth, unmatched "q?a=2", then two POSTs make seven; the add_reply
    // calls are not journalled. Index 3 is therefore "q?a=1" and index 6 the accepted enrolment.
    ASSERT_EQ(journal.size(), 7u);
    EXPECT_EQ(journal[3]["path"], "/q");
    EXPECT_EQ(journal[3]["query"], "a=1");
    EXPECT_EQ(nlohmann::json::parse(journal[6]["body"].get<std::string>())["agentID"], "a-1");
    EXPECT_TRUE(journal[6]["client_cert"].is_null());
}

}  // namespace
}  // namespace zelk
