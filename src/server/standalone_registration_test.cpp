/*
 * Runs the device enrolment against a simulated management service and checks what it leaves
 * behind: the answer code, the log lines, the files on disk and the stored status and addresses.
 * The fixture writes a settings file under a temporary root that points the region lookup at the
 * simulator; the tests then call the enrolment, or its storing step alone, and read the database
 * back through a newly opened unit. The last test needs no service and pins how registration
 * states map to onboarding statuses.
 */
#include "server/standalone_registration.h"

#include "core/http/testing/mgmt_sim_suite.h"
#include "core/paths.h"
#include "core/testing/log_capture.h"
#include "core/testing/temp_root.h"
#include "core/utils.h"
#include "server/registration_check.h"
#include "storage/db_unit_storage.h"
#include "storage/service_urls.h"
#include "storage/world_storage.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace zelk {
namespace {

namespace fs = std::filesystem;

class StandaloneRegistrationTest : public testing::MgmtSimSuite {
protected:
    // The base set-up comes first because sim_ is used straight after it, and the data folder must
    // exist before settings() writes config.ini into it.
    void SetUp() override {
        MgmtSimSuite::SetUp();
        // Account 4242 and endpoint "ep-1001" are the identity that the first test expects in the
        // stored status.
        sim_->set_state({{"tokens", nullptr}, {"account_id", 4242}, {"endpoint_id", "ep-1001"}, {"urls", nullptr}});
        fs::create_directories(root_.data_dir());
        settings(sim_->base_url());
        // The shipped CA bundle is the service's test CA.
        fs::create_directories(get_resources_dir());
        // Without an overwrite option copy_file throws when the target exists, so no bundle may be
        // in place yet when a test starts.
        fs::copy_file(sim_->ca_path(), get_ca_bundle_path());
    }

    // Writes the whole settings file; `extra` follows the lookup line and so still belongs to
    // [general] unless it opens a section of its own. A failing ASSERT here leaves only this
    // helper, and the calling test runs on.
    void settings(const std::string& lookup, const std::string& extra = "") {
        ASSERT_TRUE(write_file(root_.data_dir() / "config.ini",
                               "[general]\nenv=local\nlocal_region_lookup_url=" + lookup + "\n" + extra));
    }

    // Matches "env=local" from settings(); a test that writes another environment name cannot use
    // it.
    fs::path env_dir() const { return root_.data_dir() / "local"; }

    // Answers a default status when nothing is stored, so a caller must check a member that
    // differs from the default to prove that something was written. The value is copied out before
    // `opened` goes away.
    ServerCommunicatorStatus stored_status(bool run_as_service = false) {
        auto opened = open_server_communication_status(run_as_service);
        auto status = opened.unit->get();
        return status ? **status : ServerCommunicatorStatus{};
    }

    // Reads the non-service database. Keeps "nothing stored" apart as an empty optional, which the
    // test with incomplete addresses relies on.
    std::optional<EppServiceUrls> stored_urls() {
        auto opened = open_server_communication_status(false);
        DbAtomicUnitStorage<EppServiceUrls> urls(kWorldStorageTable, "service_urls", *opened.db);
        auto value = urls.get();
        return value ? std::optional<EppServiceUrls>(**value) : std::nullopt;
    }

    testing::TempRoot root_;
};

TEST_F(StandaloneRegistrationTest, EnrolsAndStoresStatusAndAddresses) {
    testing::LogCapture logs;
    EXPECT_EQ(register_agent("standalone-token", false), 0);
    EXPECT_TRUE(logs.contains("No existing server communicator status, creating a new one."));
    EXPECT_TRUE(logs.contains("Registered agent successfully."));
    // The token must not reach the log, not even as part of a longer line.
    EXPECT_FALSE(logs.contains_substring("standalone-token"));

    const auto status = stored_status();
    EXPECT_EQ(status.onboarding_state, (OnboardingState{OnboardingStatus::Certified, ""}));
    EXPECT_EQ(status.identity, (AgentIdentity{.accountId = 4242, .endpointId = "ep-1001"}));
    EXPECT_EQ(status.agentId, read_file(env_dir() / "agent_id.txt").value());
    EXPECT_EQ(status.deleted, false);
    EXPECT_EQ(status.cert_expired, false);
    // Enrolling does not count as being connected: with no earlier status to take them from, the
    // flag stays false and the time 0.
    EXPECT_FALSE(status.connected);
    EXPECT_EQ(status.lastCommunicationTime, 0);

    // The region's addresses, which here all name the service itself.
    const auto urls = stored_urls();
    ASSERT_TRUE(urls);
    EXPECT_EQ(urls->onlineServiceUrl, sim_->base_url());
    EXPECT_EQ(urls->telemetryServiceUrl, sim_->base_url());

    // Keys in the data folder, certificate in the environment folder; the enrolment used peer checks.
    EXPECT_TRUE(fs::is_regular_file(root_.data_dir() / "privkey.pem"));
    EXPECT_TRUE(fs::is_regular_file(root_.data_dir() / "pubkey.pem"));
    EXPECT_TRUE(fs::is_regular_file(env_dir() / "certificate.txt"));
    // The run_as_service flag picks the database file, and a non-service enrolment must not create
    // the service's one.
    EXPECT_TRUE(fs::is_regular_file(env_dir() / "db-non-service.dat"));
    EXPECT_FALSE(fs::exists(env_dir() / "db.dat"));
    EXPECT_EQ(sim_->requests_to("/api/endpoint-registration/registration/done").size(), 1u);
    EXPECT_EQ(check_registration(false), true);
}

// The old status differs from a fresh enrolment in each member checked, so kept and replaced
// values can be told apart: the connected flag and the time 123 survive, while the reason, both
// flags and the agent identifier do not.
TEST_F(StandaloneRegistrationTest, KeepsConnectionFactsOfAStoredStatus) {
    {
        // The inner scope drops this unit before register_agent opens a connection of its own.
        auto opened = open_server_communication_status(false);
        ServerCommunicatorStatus old;
        old.connected = true;
        old.lastCommunicationTime = 123;
        old.onboarding_state = {OnboardingStatus::NeedsToken, "deleted by admin"};
        old.deleted = true;
        old.cert_expired = true;
        old.agentId = "old-agent";
        opened.unit->store(old);
    }
    testing::LogCapture logs;
    ASSERT_EQ(register_agent("t", false), 0);
    EXPECT_TRUE(logs.contains("Reusing existing server communicator status."));
    const auto status = stored_status();
    EXPECT_TRUE(status.connected);
    EXPECT_EQ(status.lastCommunicationTime, 123);
    EXPECT_EQ(status.onboarding_state, (OnboardingState{OnboardingStatus::Certified, ""}));
    EXPECT_EQ(status.deleted, false);
    EXPECT_EQ(status.cert_expired, false);
    EXPECT_EQ(status.agentId, read_file(env_dir() / "agent_id.txt").value());
    // The comparison with the file would also pass if the old identifier had been written there;
    // this rules that out.
    EXPECT_NE(status.agentId, "old-agent");
}

TEST_F(StandaloneRegistrationTest, AsServiceWritesItsOwnDatabase) {
    ASSERT_EQ(register_agent("t", true), 0);
    EXPECT_EQ(stored_status(true).onboarding_state.status, OnboardingStatus::Certified);
    EXPECT_TRUE(fs::is_regular_file(env_dir() / "db.dat"));
    // The enrolment went to the service's database, so the non-service check still finds none.
    EXPECT_EQ(check_registration(false), false);
}

TEST_F(StandaloneRegistrationTest, Failures) {
    struct Case {
        const char* name;
        std::string lookup;  // empty: the service
        // Null leaves the simulator to answer by itself; otherwise this is a canned reply for one
        // path.
        nlohmann::json reply;
        int expected;
        // The refusal is logged by its length, not its words: "Endpoint limit reached" is 8 + 1 +
        // 5 + 1 + 7 = 22 bytes.
        const char* line;
    };
    const Case cases[] = {
        {"unknown token", "",
         {{"path", "/api/endpoint-registration/region"}, {"json", {{"isSuccessful", false}, {"error", "Invalid request"}}}},
         3, "Invalid token passed to registration"},
        {"no service", "https://127.0.0.1:1", nullptr, 2,
         "Failed connecting to server, need to check internet and firewall"},
        {"refused", "",
         {{"path", "/api/endpoint-registration/registration/start"},
          {"json", {{"isSuccessful", false}, {"error", "Endpoint limit reached"}}}},
         1, "Failed to register agent. Reached state 2, reason: the registration service refused it with a text of 22 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The rows share one simulator, so a canned reply of the previous row has to go first.
        sim_->clear_replies();
        if (!c.reply.is_null()) {
            sim_->add_reply(c.reply);
        }
        // Rewritten for each row, or the unreachable lookup of the second row would still be in
        // force in the third.
        settings(c.lookup.empty() ? sim_->base_url() : c.lookup);
        testing::LogCapture logs;
        EXPECT_EQ(register_agent("t", false), c.expected);
        EXPECT_TRUE(logs.contains(c.line));
        EXPECT_EQ(check_registration(false), false);
    }
}

TEST_F(StandaloneRegistrationTest, ExceptionsAnswerOne) {
    // A file in the environment folder's place.
    ASSERT_TRUE(write_file(root_.data_dir() / "config.ini", "[general]\nenv=blocked\n"));
    ASSERT_TRUE(write_file(root_.data_dir() / "blocked", "x"));
    testing::LogCapture logs;
    EXPECT_EQ(register_agent("t", false), 1);
    // Only the start of the line is fixed; the rest depends on the exception.
    EXPECT_TRUE(logs.contains_substring("Failed to register agent: "));
}

TEST_F(StandaloneRegistrationTest, AddressesLackingAMemberLeaveTheStatusStored) {
    // Only one address is given, so reading the addresses throws. The checks below pin the order:
    // the status is written before that point and stays, the addresses are not stored.
    RegistrationResult result{RegistrationState::Completed, "", AgentIdentity{5, "ep-5"},
                              nlohmann::json{{"registrationServiceUrl", "https://r"}}};
    EXPECT_THROW(store_registration_result(result, "agent-5", false), nlohmann::json::exception);
    const auto status = stored_status();
    EXPECT_EQ(status.onboarding_state.status, OnboardingStatus::Certified);
    EXPECT_EQ(status.agentId, "agent-5");
    EXPECT_EQ(status.identity, (AgentIdentity{5, "ep-5"}));
    EXPECT_FALSE(stored_urls());
}

TEST(RegistrationOutcome, OnboardingStatusMap) {
    EXPECT_EQ(onboarding_status_of(RegistrationState::NeedsToken), OnboardingStatus::NeedsToken);
    EXPECT_EQ(onboarding_status_of(RegistrationState::Failed), OnboardingStatus::Failed);
    EXPECT_EQ(onboarding_status_of(RegistrationState::Completed), OnboardingStatus::Certified);
    EXPECT_EQ(onboarding_status_of(RegistrationState::ConnectionError), OnboardingStatus::Blocked);
    EXPECT_EQ(onboarding_status_of(RegistrationState::TokenInvalid), OnboardingStatus::BadToken);
    // 0 and 9 are none of the five states above; such values must give Unknown instead of
    // borrowing a neighbour's status.
    EXPECT_EQ(onboarding_status_of(static_cast<RegistrationState>(0)), OnboardingStatus::Unknown);
    EXPECT_EQ(onboarding_status_of(static_cast<RegistrationState>(9)), OnboardingStatus::Unknown);
}

}  // namespace
}  // namespace zelk
