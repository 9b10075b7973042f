// An enrolment cut off after the service answered "registration/start": what the answer held is kept before
// anything else, and a later client (a restarted daemon) finishes the enrolment from it without a new token.

#include "server/pending_enrolment.h"

#include "core/crypto/ssl_utils.h"
#include "core/testing/log_capture.h"
#include "core/utils.h"
#include "server/registration.h"
#include "server/testing/registration_fixture.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace zelk {
namespace {

namespace fs = std::filesystem;
using namespace zelk::testing::registration;

class PendingEnrolmentTest : public RegistrationTest {
protected:
    fs::path record_file() const { return pending_enrolment_path(env_); }

    // An enrolment whose confirmation never got an answer that could be read: the record stays.
    void leave_an_enrolment_pending() {
        sim_->clear_journal();
        sim_->add_reply(raw_reply(kDone, 502, "<html>Bad gateway</html>"));
        const auto result = make()->register_agent("spent-token");
        sim_->clear_replies();
        ASSERT_EQ(result.state, RegistrationState::Failed);
        ASSERT_TRUE(fs::exists(record_file()));
        ASSERT_EQ(count(kStart), 1u);
        issued_serial_ = sim_->issued().back()["serial"];
    }

    nlohmann::json record_json() const { return nlohmann::json::parse(read_file(record_file()).value_or("null")); }

    // The files of the identity and the record, to put the folders back as they were between cases.
    std::map<fs::path, std::string> snapshot() const {
        std::map<fs::path, std::string> files;
        for (const auto& path : {env_ / "agent_id.txt", env_ / "endpoint_id.txt", env_ / "account_id.dat",
                                 env_ / "certificate.txt", data_ / "privkey.pem", data_ / "pubkey.pem",
                                 record_file()}) {
            if (auto text = read_file(path)) files[path] = *text;
        }
        return files;
    }
    static void restore(const std::map<fs::path, std::string>& files) {
        for (const auto& [path, text] : files) ASSERT_TRUE(write_file(path, text));
    }

    // The device's files form one identity: the certificate carries the public key of the key pair, the private key
    // opens with the pass phrase and belongs to it, and the identifiers are the service's.
    void expect_whole_identity(const std::string& agent_id) const {
        const auto files = identity_files();
        ASSERT_EQ(files.size(), 6u);
        EXPECT_EQ(files.at("agent_id.txt"), agent_id);
        EXPECT_EQ(files.at("endpoint_id.txt"), "ep-1001");
        EXPECT_EQ(files.at("account_id.dat"), "4242");
        const auto [subject, key] = certificate_facts(env_ / "certificate.txt");
        EXPECT_NE(subject.find("CN=ep-1001"), std::string::npos) << subject;
        EXPECT_EQ(key, files.at("pubkey.pem"));
        const auto private_key = pem_to_privkey(files.at("privkey.pem"), kPassphrase);
        ASSERT_TRUE(private_key);
        EXPECT_EQ(pubkey_to_pem(private_key->get()), files.at("pubkey.pem"));
    }

    std::string issued_serial_;
};

TEST_F(PendingEnrolmentTest, AnswerIsKeptBeforeAnyIdentityFileAndHoldsNoClearKey) {
    // The identifier file cannot be written: the answer is kept all the same.
    fs::create_directories(env_ / "endpoint_id.txt" / "inside");
    const auto failed = make()->get_certificate_from_server("t");
    EXPECT_EQ(failed.reason, "Failed to write endpoint id to file");
    ASSERT_TRUE(fs::exists(record_file()));
    EXPECT_FALSE(fs::exists(env_ / "certificate.txt"));

    const std::string text = read_file(record_file()).value();
    const auto record = record_json();
    EXPECT_EQ(record["agentID"], read_file(env_ / "agent_id.txt").value());
    EXPECT_EQ(record["endpointID"], "ep-1001");
    EXPECT_EQ(record["accountID"], 4242);
    EXPECT_TRUE(record["urls"].is_null());  // the request went to the addresses in force
    EXPECT_TRUE(record["privateKey"].get<std::string>().starts_with("-----BEGIN ENCRYPTED PRIVATE KEY-----"));
    EXPECT_EQ(text.find("BEGIN PRIVATE KEY"), std::string::npos);
    EXPECT_EQ(text.find("BEGIN RSA PRIVATE KEY"), std::string::npos);
    EXPECT_EQ(text.find(kPassphrase), std::string::npos);
    struct stat st{};
    ASSERT_EQ(::stat(record_file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Once the file can be written, the next client finishes it.
    fs::remove_all(env_ / "endpoint_id.txt");
    auto registration = make();
    ASSERT_TRUE(registration->has_pending_enrolment());
    const auto finished = registration->finish_pending_enrolment();
    ASSERT_TRUE(finished);
    EXPECT_EQ(finished->state, RegistrationState::Completed) << finished->reason;
    expect_whole_identity(record["agentID"]);
    EXPECT_EQ(count(kStart), 1u);
    EXPECT_EQ(count(kDone), 1u);
    // The caller drops the record once it has stored the outcome.
    EXPECT_TRUE(registration->has_pending_enrolment());
    registration->clear_pending_enrolment();
    EXPECT_FALSE(fs::exists(record_file()));
}

TEST_F(PendingEnrolmentTest, ARestartAtAnyPointAfterTheAnswerFinishesTheSameEnrolment) {
    ASSERT_EQ(make()->register_agent("earlier-token").state, RegistrationState::Completed);
    const auto earlier = snapshot();
    ASSERT_NO_FATAL_FAILURE(leave_an_enrolment_pending());
    const auto pending = snapshot();
    const std::string agent_id = record_json()["agentID"];
    const std::string region_base = region_urls()["registrationServiceUrl"].get<std::string>();

    struct Case {
        const char* name;
        std::function<void()> stopped_here;  // turns the files into what a stop at that point leaves
    };
    const std::vector<Case> cases = {
        {"right after the answer was kept",
         [&] {
             for (const auto& name : {"endpoint_id.txt", "account_id.dat", "certificate.txt"}) fs::remove(env_ / name);
             restore({{data_ / "privkey.pem", earlier.at(data_ / "privkey.pem")},
                      {data_ / "pubkey.pem", earlier.at(data_ / "pubkey.pem")}});
         }},
        {"between the identifier files and the key pair",
         [&] {
             restore({{env_ / "certificate.txt", earlier.at(env_ / "certificate.txt")},
                      {data_ / "privkey.pem", earlier.at(data_ / "privkey.pem")},
                      {data_ / "pubkey.pem", earlier.at(data_ / "pubkey.pem")}});
         }},
        {"between the renames of the key pair and the certificate",
         [&] { restore({{env_ / "certificate.txt", earlier.at(env_ / "certificate.txt")}}); }},
        {"before the confirmation", [] {}},
        {"with the identifier file of another attempt",
         [&] { restore({{env_ / "agent_id.txt", "0f8fad5b-d9cb-469f-a165-70867728950e"}}); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        restore(pending);
        c.stopped_here();
        sim_->clear_journal();
        testing::LogCapture logs;
        auto restarted = make();
        ASSERT_TRUE(restarted->has_pending_enrolment());
        const auto result = restarted->finish_pending_enrolment();
        ASSERT_TRUE(result);
        EXPECT_EQ(result->state, RegistrationState::Completed) << result->reason;
        EXPECT_EQ(result->identity, (AgentIdentity{.accountId = 4242, .endpointId = "ep-1001"}));
        EXPECT_EQ(result->urls, region_urls());
        expect_whole_identity(agent_id);
        EXPECT_EQ(restarted->get_agent_uuid(), agent_id);
        EXPECT_EQ(restarted->certified_url(), region_base + "/api/endpoint-registration");
        // Confirmed with the certificate of the spent token; no token went out again.
        EXPECT_EQ(count(kStart), 0u);
        EXPECT_EQ(count(kRegion), 0u);
        const auto done = sim_->requests_to(kDone);
        ASSERT_EQ(done.size(), 1u);
        EXPECT_EQ(done[0]["client_cert"]["serial"], issued_serial_);
        EXPECT_TRUE(logs.contains("Finishing the pending enrolment of agent " + agent_id + ", endpoint ep-1001"));
        EXPECT_TRUE(logs.contains("Agent registration is complete!"));
        EXPECT_FALSE(logs.contains_substring(kPassphrase));
    }
}

TEST_F(PendingEnrolmentTest, ConfirmationRefusedDropsTheRecordAndUnreachableKeepsIt) {
    ASSERT_NO_FATAL_FAILURE(leave_an_enrolment_pending());
    const auto pending = snapshot();
    struct Case {
        const char* name;
        nlohmann::json reply;
        std::string reason;  // a prefix
        bool kept;
    };
    const std::vector<Case> cases = {
        {"refused", reply(kDone, refusal("Endpoint was removed")), "Endpoint was removed", false},
        {"gateway page", raw_reply(kDone, 502, "<html>Bad gateway</html>"),
         "HTTP status 502, a reply that is not JSON: 24 bytes", true},
        {"no error member", reply(kDone, {{"isSuccessful", true}}), "[json.exception.out_of_range.403]", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        restore(pending);
        sim_->clear_replies();
        sim_->add_reply(c.reply);
        auto restarted = make();
        const auto result = restarted->finish_pending_enrolment();
        ASSERT_TRUE(result);
        EXPECT_EQ(result->state, RegistrationState::Failed);
        EXPECT_TRUE(result->reason.starts_with(c.reason)) << result->reason;
        EXPECT_EQ(restarted->has_pending_enrolment(), c.kept);
        EXPECT_EQ(fs::exists(record_file()), c.kept);
    }
}

TEST_F(PendingEnrolmentTest, RecordThatCannotBeUsedIsDroppedWithoutARequest) {
    ASSERT_NO_FATAL_FAILURE(leave_an_enrolment_pending());
    const nlohmann::json good = record_json();
    sim_->pki().issue("foreign-pending", testing::TestPki::CertOptions("client").common_name("ep-1001"));
    const std::string foreign = read_file(sim_->pki().crt("foreign-pending")).value();
    auto with = [&](const char* member, nlohmann::json value) {
        auto changed = good;
        changed[member] = std::move(value);
        return changed.dump();
    };
    auto plain_http = region_urls();
    plain_http["certifiedRegistrationServiceUrl"] = "http://enrol.example.com";
    // A piece of the key's body, and the record with a raw control byte after it: the parser stops in the key.
    const std::string key = good.at("privateKey");
    const std::string key_piece = key.substr(key.find('\n') + 1, 40);
    std::string damaged_key = good.dump();
    ASSERT_NE(damaged_key.find(key_piece), std::string::npos);
    damaged_key.insert(damaged_key.find(key_piece) + key_piece.size(), 1, '\x01');

    struct Case {
        const char* name;
        std::function<void()> make_record;
        std::string why;  // a part of the reason
        std::string passphrase = kPassphrase;
    };
    const std::vector<Case> cases = {
        {"not JSON", [&] { ASSERT_TRUE(write_file(record_file(), "{\"agentID\":")); }, "parse error"},
        {"a control byte inside the key", [&] { ASSERT_TRUE(write_file(record_file(), damaged_key)); },
         "parse error at byte"},
        {"a key that is not text", [&] { ASSERT_TRUE(write_file(record_file(), with("privateKey", 5))); },
         "type must be string"},
        {"addresses that are not an object", [&] { ASSERT_TRUE(write_file(record_file(), with("urls", "x"))); },
         "urls is neither an object nor null"},
        {"a member missing", [&] { ASSERT_TRUE(write_file(record_file(), R"({"agentID":"a"})")); }, "accountID"},
        {"nested too deeply",
         [&] {
             const std::string deep = std::string(100, '[') + std::string(100, ']');
             ASSERT_TRUE(write_file(record_file(), R"({"agentID":"a","urls":)" + deep + "}"));
         },
         "nested deeper than"},
        {"too large", [&] { ASSERT_TRUE(write_file(record_file(), with("endpointID", std::string(70000, 'e')))); },
         "too large"},
        {"a link in its place",
         [&] {
             const fs::path elsewhere = dir_.path() / "elsewhere.json";
             ASSERT_TRUE(write_file(elsewhere, good.dump()));
             fs::create_symlink(elsewhere, record_file());
         },
         "link"},
        {"a certificate for another key", [&] { ASSERT_TRUE(write_file(record_file(), with("certificate", foreign))); },
         "its certificate is unusable: issued for another key"},
        {"addresses the daemon does not use",
         [&] { ASSERT_TRUE(write_file(record_file(), with("urls", plain_http))); }, "its service urls are unusable"},
        {"another pass phrase", [&] { ASSERT_TRUE(write_file(record_file(), good.dump())); },
         "its private key cannot be read with the key pass phrase", "another-phrase-18c"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(record_file());
        c.make_record();
        sim_->clear_journal();
        testing::LogCapture logs;
        auto params = params_on(sim_->base_url(), sim_->base_url(), sim_->ca_path());
        params.client_certificate.key_passphrase = c.passphrase;
        RegistrationOptions options;
        options.clock = clock_;
        auto restarted = Registration::create(params, options);
        const auto result = restarted->finish_pending_enrolment();
        ASSERT_TRUE(result);
        EXPECT_EQ(result->state, RegistrationState::Failed);
        EXPECT_TRUE(result->reason.starts_with("The interrupted enrolment cannot be finished: ")) << result->reason;
        EXPECT_NE(result->reason.find(c.why), std::string::npos) << result->reason;
        EXPECT_TRUE(logs.contains_substring("Dropping the pending enrolment: "));
        // Nothing of the key reaches the reason or the log, whatever the parser read last.
        EXPECT_EQ(result->reason.find(key_piece), std::string::npos) << result->reason;
        EXPECT_FALSE(logs.contains_substring(key_piece));
        EXPECT_FALSE(fs::exists(fs::symlink_status(record_file())));
        EXPECT_TRUE(sim_->journal().empty());
    }
}

TEST_F(PendingEnrolmentTest, NothingPendingGivesNothing) {
    auto registration = make();
    EXPECT_FALSE(registration->has_pending_enrolment());
    EXPECT_FALSE(registration->finish_pending_enrolment());
    ASSERT_EQ(registration->register_agent("t").state, RegistrationState::Completed);
    // A completed enrolment leaves its record to the caller, which removes it after storing the outcome.
    EXPECT_TRUE(registration->has_pending_enrolment());
    registration->clear_pending_enrolment();
    EXPECT_FALSE(make()->has_pending_enrolment());
    EXPECT_TRUE(sim_->requests_to(kDone).size() == 1u);
}

}  // namespace
}  // namespace zelk
