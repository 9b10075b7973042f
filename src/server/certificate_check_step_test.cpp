// The server communicator's look at its client certificate, with certificates the simulated service issued.
#include "server/certificate_check_step.h"

#include "core/crypto/ssl_utils.h"
#include "core/http/testing/mgmt_sim_suite.h"
#include "core/testing/log_capture.h"
#include "core/utils.h"
#include "messages/security_messages.h"
#include "server/testing/server_task_harness.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <functional>

namespace zelk {
namespace {

namespace fs = std::filesystem;
namespace sc = messages::server_communicator;
using namespace std::chrono_literals;
using Activity = messages::security::EndpointActivityStatus;

constexpr const char* kRenew = "/api/endpoint-registration/certificate/renew/start";
constexpr const char* kStatusPath = "/api/epp-online/endpoint/sync/UpdateClientStatus";
// 90 days of 86400 seconds. The boundary rows below hold only while the task under test runs with
// this same threshold.
constexpr std::int64_t kThreshold = 7776000;

// Cuts to whole seconds by the same conversion as check_certificate, so the remaining time
// computed in a test equals the logged number exactly.
std::int64_t unix_seconds(const IClock& clock) {
    return std::chrono::duration_cast<std::chrono::seconds>(clock.system_now().time_since_epoch()).count();
}

// The end of the certificate's validity in Unix seconds.
std::int64_t not_after(const fs::path& certificate, std::int64_t now) {
    // The remaining seconds are relative to the time passed in, so adding that time back gives the
    // absolute end: at 1000 with 500 left, the end is 1500. This works just for a certificate that
    // is valid at that time, hence the expectation.
    const auto validity = validate_certificate_from_file(certificate, now);
    EXPECT_EQ(validity.status, CertificateStatus::Valid);
    return now + validity.seconds_left;
}

// The serial of the client certificate that a journalled request presented.
std::string presented_serial(const nlohmann::json& entry) {
    // A request without a client certificate gives an empty serial. Callers must rule that out
    // before comparing serials, or a missing certificate would pass for a different one.
    return entry.at("client_cert").is_null() ? std::string() : entry.at("client_cert").at("serial").get<std::string>();
}

// Runs the communicator task against the simulated service. Each test starts its own harness,
// either enrolled through start_enrolled() or bare, and then judges the check by log lines,
// journalled requests and messages to the security task.
class CertificateCheckStepTest : public testing::MgmtSimSuite {
protected:
    void SetUp() override {
        MgmtSimSuite::SetUp();
        // The lifetime of 365 days lies far above the 90-day threshold, so a fresh certificate
        // needs no renewal. Its validity begins 3600 seconds in the past, which leaves room for a
        // clock set 7200 seconds back to fall before the start.
        sim_->set_state({{"tokens", nullptr}, {"account_id", 6106}, {"endpoint_id", "ep-cert"}, {"urls", nullptr},
                         {"certificate_lifetime_seconds", 365 * 86400}, {"certificate_not_before_seconds", -3600}});
    }

    // A fresh task enrolled with a certificate of the service; the clock stands at the enrolment.
    void start_enrolled() {
        // Replaces the harness of the previous table row, so rows do not share a task or its
        // status.
        harness.emplace(*sim_);
        harness->start(harness->params());
        ASSERT_TRUE(harness->enrol());
        // Enrolment makes requests and log lines of its own; dropping them here lets the tests
        // count what the check alone causes.
        sim_->clear_journal();
        logs.clear();
    }

    std::size_t renewals() const { return sim_->requests_to(kRenew).size(); }
    // Gathers the active flag of each activity message recorded for the security task. An empty
    // list means that no change of activity was reported.
    std::vector<bool> activity() {
        std::vector<bool> found;
        for (const auto& data : harness->recorder(kSecurityTaskName).payloads<Activity, ISecurityMessage>()) {
            found.push_back(data.active);
        }
        return found;
    }

    // Declared before the harness and so destroyed after it: the capture is still there while the
    // harness shuts its task down.
    testing::LogCapture logs;
    std::optional<testing::ServerTaskHarness> harness;
};

// Enrols anew for each row, moves the clock or damages the certificate file, then sends one check
// and compares the log, the number of renewals and the resulting state.
TEST_F(CertificateCheckStepTest, OutcomeTable) {
    struct Case {
        const char* name;
        // Sets the clock (and the certificate file) given the enrolment time and the certificate's end.
        std::function<void(testing::ServerTaskHarness&, std::int64_t now, std::int64_t end)> prepare;
        // Left empty when the text depends on the certificate's real remaining time; the loop then
        // builds the expected line itself.
        std::string last_line;  // the check's last log line
        std::size_t renewals;
        bool expired_state;
    };
    // Turns a formula over the enrolment time and the certificate's end into a step that sets the
    // clock. The formulas capture nothing, so they convert to plain function pointers, which can
    // be kept after the lambda expression itself is gone.
    const auto at = [](std::int64_t (*when)(std::int64_t now, std::int64_t end)) {
        return [when](testing::ServerTaskHarness& h, std::int64_t now, std::int64_t end) {
            h.clock().set_system(std::chrono::system_clock::time_point(std::chrono::seconds(when(now, end))));
        };
    };
    // The boundary rows sit one second apart: at end - 7776000 exactly the threshold is left and
    // one renewal follows, while a second earlier 7776001 are left and none does. The file rows
    // leave the clock alone and change what the path holds.
    const std::vector<Case> cases = {
        {"far from the end", at([](std::int64_t now, std::int64_t) { return now; }), "", 0, false},
        {"exactly at the threshold", at([](std::int64_t, std::int64_t end) { return end - kThreshold; }),
         "Certificate renewal is complete!", 1, false},
        {"one second more than the threshold",
         at([](std::int64_t, std::int64_t end) { return end - kThreshold - 1; }),
         "certificate time remaining is 7776001 seconds, no need to renew", 0, false},
        {"expired", at([](std::int64_t, std::int64_t end) { return end + 1; }), "certificate is invalid", 0, true},
        {"not yet valid", at([](std::int64_t now, std::int64_t) { return now - 7200; }), "certificate is invalid", 0,
         false},
        {"not PEM",
         [](testing::ServerTaskHarness& h, std::int64_t, std::int64_t) {
             ASSERT_TRUE(write_file(h.certificate_file(), "not a certificate\n"));
         },
         "certificate is invalid", 0, false},
        {"missing",
         [](testing::ServerTaskHarness& h, std::int64_t, std::int64_t) { fs::remove(h.certificate_file()); },
         "certificate is invalid", 0, false},
        {"cannot be opened (a socket in its place)",
         [](testing::ServerTaskHarness& h, std::int64_t, std::int64_t) {
             // The certificate has to go first, because bind fails with an address in use when the
             // path already exists.
             fs::remove(h.certificate_file());
             const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
             sockaddr_un address{};
             address.sun_family = AF_UNIX;
             const auto path = h.certificate_file().string();
             // The strict comparison leaves at least one byte after the path, which the zeroed
             // structure supplies as the terminator.
             ASSERT_LT(path.size(), sizeof address.sun_path) << "temporary folder too deep for a socket";
             std::copy(path.begin(), path.end(), address.sun_path);
             // Binding is what creates the socket file. Closing the descriptor afterwards does not
             // remove it, so the path still exists but cannot be opened as a file.
             ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
             ::close(fd);
         },
         "failed to validate certification", 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start_enrolled();
        const std::int64_t now = unix_seconds(harness->clock());
        // Read before the row's step runs, since that step may remove or overwrite the
        // certificate, or move the clock out of its validity.
        const std::int64_t end = not_after(harness->certificate_file(), now);
        c.prepare(*harness, now, end);
        const std::string line =
            c.last_line.empty() ? fmt::format("certificate time remaining is {} seconds, no need to renew", end - now)
                                : c.last_line;
        harness->send(make_message<sc::CheckCertificate>());
        // The task answers a message in its own time, so the counts below mean something only once
        // this line has appeared.
        ASSERT_TRUE(logs.wait_for(line)) << line;
        EXPECT_EQ(renewals(), c.renewals);
        EXPECT_EQ(logs.contains("Enetering invalid certificate state"), c.expired_state);
        if (c.expired_state) {
            // Exactly one message with active false is expected; a repeated report would make the
            // list longer and fail.
            ASSERT_TRUE(testing::eventually([&] { return activity() == std::vector<bool>{false}; }));
            harness->send(make_message<sc::Tick>());
            ASSERT_TRUE(testing::eventually([&] { return harness->status()->cert_expired == true; }));
            const auto status = *harness->status();
            // An expired certificate sends the device back to needing a token, with the reason
            // stored beside the state.
            EXPECT_EQ(status.onboarding_state, (OnboardingState{OnboardingStatus::NeedsToken,
                                                                "Client certificate of endpoint is invalid"}));
            EXPECT_FALSE(status.connected);
            // From now on the check stops before looking at the certificate.
            harness->send(make_message<sc::CheckCertificate>());
            EXPECT_TRUE(logs.wait_for("agent is detached from account, not checking if need to renew certificate"));
        } else {
            // An unusable or unreadable certificate also ends here: it is logged, but the device
            // stays certified and nothing is reported to the security task.
            EXPECT_TRUE(activity().empty());
            EXPECT_EQ(harness->status()->onboarding_state.status, OnboardingStatus::Certified);
        }
        EXPECT_TRUE(harness->stop());
    }
}

// Lets the timer start the check instead of a message, and proves by serial numbers that later
// requests use the renewed certificate.
TEST_F(CertificateCheckStepTest, RenewalOnTheTimerAndTheNextReportPresentsTheNewCertificate) {
    start_enrolled();
    const std::int64_t now = unix_seconds(harness->clock());
    const std::int64_t end = not_after(harness->certificate_file(), now);
    // The first check comes 600 seconds after the start; let it find the certificate at the threshold.
    harness->clock().set_system(std::chrono::system_clock::time_point(std::chrono::seconds(end - kThreshold - 600)));
    // The number issued so far, enrolment included; exactly one more afterwards shows that the
    // service handed out a single new certificate.
    const auto issued_before = sim_->issued().size();
    // This leaves exactly 7776000 seconds, the largest remainder that still renews.
    harness->advance(600s);
    ASSERT_TRUE(logs.wait_for("Certificate renewal is complete!"));
    ASSERT_EQ(renewals(), 1u);
    const auto issued = sim_->issued();
    ASSERT_EQ(issued.size(), issued_before + 1);
    // The renewal request is itself made with the old certificate, so its journal entry supplies
    // the serial to compare against.
    const std::string old_serial = presented_serial(sim_->requests_to(kRenew).at(0));
    ASSERT_FALSE(old_serial.empty());
    // The renewed certificate is the file in use, and it is not the old one.
    const auto reports_before = sim_->requests_to(kStatusPath).size();
    // Enough time for another status report. Comparing with the count taken before makes sure that
    // the entry read below was sent after the renewal.
    harness->advance(30s);
    ASSERT_TRUE(testing::eventually([&] { return sim_->requests_to(kStatusPath).size() > reports_before; }));
    const std::string new_serial = presented_serial(sim_->requests_to(kStatusPath).back());
    EXPECT_NE(new_serial, old_serial);
    bool known = false;
    // A differing serial alone would not show where the certificate came from, so it is also
    // looked up among those the service issued.
    for (const auto& entry : issued) known = known || entry.at("serial").get<std::string>() == new_serial;
    EXPECT_TRUE(known) << new_serial;
    EXPECT_TRUE(fs::is_directory(harness->env_folder() / "old_certificates"));
    EXPECT_TRUE(harness->stop());
}

// When the service declines, the check logs the failure and the certificate file keeps its content
// byte for byte.
TEST_F(CertificateCheckStepTest, RefusedRenewalKeepsTheCertificate) {
    start_enrolled();
    const std::int64_t now = unix_seconds(harness->clock());
    const std::int64_t end = not_after(harness->certificate_file(), now);
    const auto before = read_file(harness->certificate_file()).value();
    // The reply is set up before the check is sent, so the renewal meets the refusal and not the
    // simulated service's normal answer.
    sim_->add_reply({{"method", "POST"}, {"path", kRenew}, {"json", {{"isSuccessful", false}, {"error", "busy"}}}});
    // With 60 seconds left the certificate is still valid but well within the threshold, so a
    // renewal is certainly tried.
    harness->clock().set_system(std::chrono::system_clock::time_point(std::chrono::seconds(end - 60)));
    harness->send(make_message<sc::CheckCertificate>());
    ASSERT_TRUE(logs.wait_for("failed renewing certificate"));
    // One request shows that the renewal was really attempted and not skipped.
    EXPECT_EQ(renewals(), 1u);
    EXPECT_EQ(read_file(harness->certificate_file()).value(), before);
    EXPECT_TRUE(harness->stop());
}

// Starts the task without enrolling, so the check stops at its second guard: the device is not
// detached, just not certified. No request may reach the renewal path.
TEST_F(CertificateCheckStepTest, NotCertifiedIsNotChecked) {
    harness.emplace(*sim_);
    harness->start(harness->params());
    harness->send(make_message<sc::CheckCertificate>());
    EXPECT_TRUE(logs.wait_for("agent is not certified, not checking if need to renew certificate"));
    EXPECT_EQ(renewals(), 0u);
    EXPECT_TRUE(harness->stop());
}

}  // namespace
}  // namespace zelk
