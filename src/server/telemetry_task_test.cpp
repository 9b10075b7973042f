#include "server/telemetry_task.h"

#include "core/http/testing/mgmt_sim_suite.h"
#include "core/machine/testing/machine_test_fixture.h"
#include "core/settings/secrets.h"
#include "core/scheduler/testing/recording_operations.h"
#include "core/testing/log_capture.h"
#include "core/testing/temp_root.h"
#include "core/utils.h"
#include "messages/telemetry_messages.h"
#include "storage/sqlite_db.h"
#include "storage/world_storage.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace zelk {
namespace {

namespace tm = messages::telemetry;
using testing::LogCapture;

constexpr const char* kKey = "Tele#Key-15chrs";  // 15 printable characters, as provisioned
constexpr std::int64_t kNow = 1700000123;

class TelemetryTaskTest : public testing::MgmtSimSuite {
protected:
    TelemetryTaskTest()
        : db(dir.path() / "db.dat"), world(dir.path(), db, std::string(32, 'K'), std::string(16, 'V')) {
        machine.full();
        clock->set_system(std::chrono::system_clock::time_point(std::chrono::seconds(kNow)));
        // The daemon's secrets file, whose telemetry key the simulated collector checks too.
        EXPECT_TRUE(write_file(dir.path() / "secrets.ini",
                               "[secrets]\nkey_passphrase=" + std::string(18, 'p') + "\ncore_cfg_key=" +
                                   std::string(32, 'K') + "\ncore_cfg_iv=" + std::string(16, 'V') +
                                   "\ntelemetry_key=" + kKey + "\n"));
        secrets = load_or_create_secrets(dir.path());
        sim_->set_state({{"secrets_file", (dir.path() / "secrets.ini").string()}});
    }

    std::unique_ptr<TelemetryTask> make_task(std::string url, std::optional<std::string> key) {
        TelemetryTaskParams params{
            .configuration = settings,
            .telemetry_url = std::move(url),
            .machine_info = MachineInfo({}, machine.root()),
            .report_perf_counters = true,
            .server_communication_status = world.server_communication_status(),
            .dus = world.dus(),
            .security_status = world.security_status(),
            .telemetry_key = std::move(key),
        };
        TelemetryTaskOptions options;
        options.clock = clock;
        options.agent_version = "1.2.456";
        return std::make_unique<TelemetryTask>(params, sim_->ca_path(), std::move(options));
    }
    std::unique_ptr<TelemetryTask> make_task() { return make_task(sim_->base_url(), secrets.telemetry_key); }

    void store_status() {
        ServerCommunicatorStatus status;
        status.onboarding_state.status = OnboardingStatus::Certified;
        status.connected = true;
        status.agentId = "agent-42";
        status.deleted = false;
        status.cert_expired = true;
        status.identity = AgentIdentity{.accountId = (std::int64_t{1} << 32) + 99, .endpointId = "endpoint-1"};
        world.server_communication_status().store(status);
    }

    void TearDown() override { EXPECT_TRUE(ops.sent().empty()) << "telemetry sends nothing"; }

    void send_telemetry(TelemetryTask& task) { task.run_task(make_message<tm::SendTelemetry>(), ops); }
    void update_url(TelemetryTask& task, std::string url) {
        task.run_task(make_message<tm::UpdateServiceUrl>(std::move(url)), ops);
    }

    // Every request that reached a telemetry route, wherever its address pointed.
    std::vector<nlohmann::json> posts() const {
        std::vector<nlohmann::json> out;
        for (const auto& entry : sim_->journal()) {
            if (entry["path"].get<std::string>().ends_with("/pub/eppUpdate")) {
                out.push_back(entry);
            }
        }
        return out;
    }

    LogCapture logs;
    testing::TempDir dir;
    testing::MachineFixture machine;
    SqliteDb db;
    WorldStorage world;
    Secrets secrets;
    EppConfiguration settings{LocalSettings{}, std::nullopt};
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    testing::RecordingOperations ops;
};

TEST_F(TelemetryTaskTest, CollectorDecodesTheRecordAndAcceptsTheSignature) {
    store_status();
    SecurityTaskStatus security;
    security.protection_state = 1;
    world.security_status().store(security);
    auto task = make_task();
    send_telemetry(*task);

    const auto sent = posts();
    ASSERT_EQ(sent.size(), 1U) << sim_->log_text();
    const auto& entry = sent[0];
    EXPECT_EQ(entry["method"], "POST");
    EXPECT_EQ(entry["path"], "/pub/eppUpdate");
    EXPECT_EQ(testing::MgmtSim::header(entry, "Content-Type"), "application/octet-stream");
    EXPECT_EQ(entry["client_cert"], nullptr);
    const auto authorization = testing::MgmtSim::header(entry, "Authorization");
    ASSERT_TRUE(authorization);
    const std::string prefix = "Client " + std::to_string(kNow) + "_";
    ASSERT_TRUE(authorization->starts_with(prefix)) << *authorization;
    EXPECT_EQ(authorization->substr(prefix.size()), sign_with_key(std::to_string(kNow), kKey));

    const auto& telemetry = entry["telemetry"];
    EXPECT_EQ(telemetry["authorized"], true) << telemetry.dump();
    const nlohmann::json expected = {
        {"account_id", 99},
        {"agent_id", "agent-42"},
        {"connection_state", "CONNECTED"},
        {"protection_state", "PROTECTING"},
        {"os_type", "Linux"},
        {"os_version", "Debian GNU/Linux 12 (bookworm)"},
        {"client_build_num_str", "1.2.456"},
        {"client_build_number_major", 1},
        {"client_build_number_minor", 2},
        {"client_build_number_patch", 456},
        {"client_build_number_build", 0},
        {"ctc_db_version", 0},  // no "dus" snapshot: the signature version alone, as 0
        {"deleted", false},
        {"certificate_expired", true},
    };
    EXPECT_EQ(telemetry["record"], expected);

    // The text form is logged on one line; the response is logged; the header value never is.
    bool record_logged = false;
    for (const auto& line : logs.lines()) {
        if (line.message.starts_with("Telemetric data: ")) {
            record_logged = true;
            EXPECT_EQ(line.logger, "tlmtry");
            EXPECT_EQ(line.message.find('\n'), std::string::npos);
            EXPECT_NE(line.message.find("agent_id: \"agent-42\""), std::string::npos) << line.message;
        }
        EXPECT_EQ(line.message.find(authorization->substr(prefix.size())), std::string::npos) << line.message;
        EXPECT_EQ(line.message.find(kKey), std::string::npos) << line.message;
    }
    EXPECT_TRUE(record_logged);
    EXPECT_TRUE(logs.contains(R"(telemetry service response: {"message":"ok"})"));
}

TEST_F(TelemetryTaskTest, DatabaseVersionsReachTheCollector) {
    store_status();
    DbUpdaterStatus dus;
    MalwareDbStatus db_status;
    db_status.version = 5000000000ULL;
    dus.dbs[0] = db_status;
    db_status.version = 7;
    dus.dbs[2] = db_status;
    world.dus().store(dus);
    auto task = make_task();
    send_telemetry(*task);

    const auto sent = posts();
    ASSERT_EQ(sent.size(), 1U);
    const auto& record = sent[0]["telemetry"]["record"];
    EXPECT_EQ(record["atc_db_version"], 5000000000ULL);
    EXPECT_EQ(record["ctc_db_version"], 7);
    EXPECT_EQ(record["mw_db_version"], 0);
    EXPECT_EQ(record["protection_state"], "UNKNOWN_PROTECTION_STATE");  // no security snapshot
}

TEST_F(TelemetryTaskTest, CollectorRejectsAnotherKey) {
    store_status();
    auto task = make_task(sim_->base_url(), "Another-15-char");
    send_telemetry(*task);

    const auto sent = posts();
    ASSERT_EQ(sent.size(), 1U);
    EXPECT_EQ(sent[0]["telemetry"]["authorized"], false);
    EXPECT_NE(sent[0]["telemetry"]["record"], nullptr);  // decoded all the same
    // The status is not examined and nothing is retried.
    EXPECT_TRUE(logs.contains(R"(telemetry service response: {"message":"unauthorized"})"));
}

TEST_F(TelemetryTaskTest, AddressChangeRedirectsTheNextReport) {
    store_status();
    auto task = make_task();
    const std::string moved = sim_->url("/eu-west");
    update_url(*task, moved);
    EXPECT_TRUE(logs.contains("Got request to update service url to " + moved));
    EXPECT_EQ(task->service_url(), moved);
    send_telemetry(*task);

    const auto sent = posts();
    ASSERT_EQ(sent.size(), 1U);
    EXPECT_EQ(sent[0]["path"], "/eu-west/pub/eppUpdate");
    EXPECT_EQ(sent[0]["telemetry"]["authorized"], true);
}

TEST_F(TelemetryTaskTest, EmptyAddressStopsTelemetryUntilAnAddressReturns) {
    store_status();
    auto task = make_task();
    update_url(*task, "");
    EXPECT_TRUE(logs.contains("Got request to update service url to "));
    send_telemetry(*task);
    send_telemetry(*task);
    EXPECT_TRUE(posts().empty());
    EXPECT_TRUE(sim_->journal().empty());  // not even a bare "/pub"

    update_url(*task, sim_->base_url());
    send_telemetry(*task);
    const auto sent = posts();
    ASSERT_EQ(sent.size(), 1U);
    EXPECT_EQ(sent[0]["path"], "/pub/eppUpdate");
}

TEST_F(TelemetryTaskTest, MissingKeySendsNothing) {
    store_status();
    auto task = make_task(sim_->base_url(), std::nullopt);
    send_telemetry(*task);
    EXPECT_TRUE(sim_->journal().empty());
    EXPECT_EQ(logs.count("The telemetry key is missing from the secrets file: telemetry is not sent"), 2U);
}

TEST_F(TelemetryTaskTest, MissingStatusSendsNothing) {
    auto task = make_task();
    send_telemetry(*task);
    EXPECT_TRUE(sim_->journal().empty());
    EXPECT_TRUE(logs.contains("Error sending telemetric data because server-comm-status is invalid"));
}

TEST_F(TelemetryTaskTest, UnreachableCollectorFailsTheMessageOnly) {
    store_status();
    auto task = make_task("https://127.0.0.1:1", secrets.telemetry_key);
    EXPECT_ANY_THROW(send_telemetry(*task));  // the scheduler logs it; the next period sends a fresh record
    update_url(*task, sim_->base_url());
    send_telemetry(*task);
    EXPECT_EQ(posts().size(), 1U);
}

TEST_F(TelemetryTaskTest, TimerFirstAfterTenSecondsThenEveryPeriod) {
    {
        auto task = make_task();
        task->start_timers(ops);
    }
    LocalSettings local;
    local.put("general.telemetry_timeout_sec", 300);
    settings = EppConfiguration(local, std::nullopt);
    auto task = make_task();
    EXPECT_EQ(task->period_seconds(), 300);
    task->start_timers(ops);

    using Timer = testing::RecordingOperations::Timer;
    const int send = static_cast<int>(TelemetryMessageType::SendTelemetry);
    EXPECT_EQ(ops.timers(), (std::vector<Timer>{{std::string(kTelemetryTaskName), 10, 60, send},
                                                {std::string(kTelemetryTaskName), 10, 300, send}}));
}

TEST_F(TelemetryTaskTest, CollectorRefusesARecordItCannotDecode) {
    HttpClient client(sim_->url("/pub"), sim_->ca_path().string(), true, std::nullopt, testing::sim_client_options());
    HttpRequest request;
    request.path = "eppUpdate";
    request.content_type = kContentTypeOctetStream;
    const auto response = client.send_body_request(request, HttpMethod::Post, "\xff\xff\xff");
    EXPECT_EQ(response.status, 400);
    const auto sent = posts();
    ASSERT_EQ(sent.size(), 1U);
    EXPECT_EQ(sent[0]["telemetry"]["record"], nullptr);
    EXPECT_NE(sent[0]["telemetry"]["error"].get<std::string>().find("bad record"), std::string::npos);
}

}  // namespace
}  // namespace zelk
