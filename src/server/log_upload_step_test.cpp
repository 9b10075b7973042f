// Log uploads asked of the server communicator, from the message to the archive on the simulated service.
#include "server/log_upload_step.h"

#include "core/crypto/ssl_utils.h"
#include "core/http/testing/mgmt_sim_suite.h"
#include "core/testing/log_capture.h"
#include "core/utils.h"
#include "core/zip/testing/zip_reader.h"
#include "server/testing/log_tree.h"
#include "server/testing/server_task_harness.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <regex>

namespace zelk {
namespace {

namespace fs = std::filesystem;
namespace sc = messages::server_communicator;
using Finished = messages::gui_communicator::LogUploadFinished;

constexpr const char* kKey = "Shared-Key-9";  // as provisioned in the secrets file and on the service

// Runs a whole server task against the simulated service: a test sends a message, waits for the
// recorded answer and then looks at what the service received.
class LogUploadStepTest : public testing::MgmtSimSuite {
protected:
    void SetUp() override {
        // The base class comes first, since the simulator used below is its member.
        MgmtSimSuite::SetUp();
        // The account and endpoint ids set here come back in the upload's file identifier, and the
        // key is the one the service checks signatures with.
        sim_->set_state({{"tokens", nullptr}, {"account_id", 5150}, {"endpoint_id", "ep-logs"}, {"urls", nullptr},
                         {"log_upload_key", kKey}, {"certificate_lifetime_seconds", 365 * 86400}});
        harness.emplace(*sim_);
        const fs::path data = harness->data_folder();
        testing::put_file(data / "config.ini", "[general]\nenv=local\n");
        testing::put_file(data / "logs" / "epp.log", "[info] daemon log line\n");
        testing::put_file(data / "support" / "support.txt", "support data\n");
    }

    // Takes the daemon's key separately from the service's, so that a test can make them differ or
    // leave it out. Enrolment has to succeed first, because it gives the device the identity the
    // upload is named after.
    void start(std::optional<std::string> key) {
        auto params = harness->params();
        params.log_upload_key = std::move(key);
        harness->start(params);
        ASSERT_TRUE(harness->enrol());
    }

    std::vector<FinishedLogUpload> answers() {
        return harness->recorder(kGuiCommunicatorTaskName).payloads<Finished, IGuiCommunicatorMessage>();
    }

    // Sends the request and waits for the one answer to the GUI communicator.
    FinishedLogUpload upload(BeginLogUploadData request) {
        // The recorder keeps earlier answers, so the wait is for one more than before, not for a
        // fixed count.
        const auto before = answers().size();
        harness->send(make_message<sc::BeginLogUpload>(std::move(request)));
        EXPECT_TRUE(testing::eventually([&] { return answers().size() == before + 1; }));
        return answers().back();
    }

    // The journal also holds the task's other requests, such as enrolment; the path prefix picks
    // out the uploads.
    std::vector<nlohmann::json> uploads() const {
        std::vector<nlohmann::json> found;
        for (const auto& entry : sim_->journal()) {
            if (entry.at("path").get<std::string>().starts_with("/upload_vpn_logs/v1/")) found.push_back(entry);
        }
        return found;
    }

    // Declared before the harness and so destroyed after it: the capture is still there while the
    // task shuts down.
    testing::LogCapture logs;
    std::optional<testing::ServerTaskHarness> harness;
};

TEST_F(LogUploadStepTest, ArchiveWithTheGuisZipArrivesOnTheService) {
    start(kKey);
    // Lies outside the data folder, so it can reach the bundle only through the path in the
    // request.
    const fs::path gui_zip = harness->data_folder() / ".." / "gui_logs_from_epp_gui.zip";
    testing::put_file(gui_zip, "PK gui archive bytes");

    const auto answer = upload(BeginLogUploadData{gui_zip.string(), true, static_cast<std::uint32_t>(::getuid())});
    ASSERT_TRUE(answer.result.has_value()) << answer.result.error();
    // Nine digits with no leading zero, the range the upload number is drawn from.
    EXPECT_TRUE(std::regex_match(*answer.result, std::regex("[1-9][0-9]{8}")));
    EXPECT_TRUE(answer.from_gui);

    // The service accepted the signature (it answers 201 only then) and holds what was sent.
    const auto sent = uploads();
    ASSERT_EQ(sent.size(), 1u);
    // Account 5150 and endpoint "ep-logs" come from the service's state. The two dashes before the
    // number mean that the user part is empty.
    EXPECT_TRUE(std::regex_match(sent[0].at("path").get<std::string>(),
                                 std::regex("/upload_vpn_logs/v1/epp-.*_none-5150-ep-logs--" + *answer.result +
                                            "/[0-9]+")));
    const fs::path received = harness->data_folder() / ".." / "received.zip";
    // The journal keeps the body in base64; decoded and written to disk it can be opened as a zip,
    // which shows that it arrived whole.
    ASSERT_TRUE(write_file(received, base64_decode(sent[0].at("body_b64").get<std::string>())));
    const auto names = testing::zip_names(received);
    for (const char* expected : {"gui_logs_from_epp_gui.zip", "config.ini", "db.dat", "certificate.txt",
                                 "logs/epp.log", "support/support.txt"}) {
        // Only the end of each name is compared, so the folder a file is placed under is not fixed
        // here.
        EXPECT_TRUE(std::any_of(names.begin(), names.end(), [&](const std::string& n) { return n.ends_with(expected); }))
            << expected;
    }
    for (const auto& name : names) {
        EXPECT_FALSE(name.ends_with("privkey.pem") || name.ends_with("core_cfg") || name.ends_with("secrets.ini"))
            << name;
    }
    for (const auto& entry : testing::read_zip(received)) {
        if (entry.name.ends_with("gui_logs_from_epp_gui.zip")) {
            EXPECT_EQ(entry.content, "PK gui archive bytes");
        }
    }
    // The key and the signature stay out of the log.
    const auto signature = testing::MgmtSim::header(sent[0], "X-Verify").value_or("?");
    // The simulator must see both values to check the request, so the log is the place where they
    // could show up by mistake.
    for (const auto& line : logs.messages()) {
        EXPECT_EQ(line.find(kKey), std::string::npos) << line;
        EXPECT_EQ(line.find(signature), std::string::npos) << line;
    }
    EXPECT_TRUE(harness->stop());
}

TEST_F(LogUploadStepTest, FailuresAreAnsweredAsErrors) {
    struct Case {
        const char* name;
        std::optional<std::string> key;  // the daemon's; the service keeps kKey
        std::string error;
    };
    const Case cases[] = {
        {"key differs from the service's", std::string("Other-Key-00"),
         "Uploading logs failed: request_status=400, reponse=23 bytes of text/plain"},
        {"no key provisioned", std::nullopt, "log upload key is not provisioned in the secrets file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Replaces the harness, and with it the files that SetUp() wrote, so each case starts its
        // own daemon.
        harness.emplace(*sim_);
        // The logs folder is required. Without this file the first case would fail while building
        // the bundle and never reach the service's refusal.
        testing::put_file(harness->data_folder() / "logs" / "epp.log", "log\n");
        start(c.key);
        // Two requests go to the same running task: one failure must not stop the next from being
        // answered, and the flag must come back as sent.
        for (bool from_gui : {false, true}) {
            const auto answer = upload(BeginLogUploadData{std::nullopt, from_gui, std::nullopt});
            ASSERT_FALSE(answer.result.has_value());
            EXPECT_EQ(answer.result.error(), c.error);
            EXPECT_EQ(answer.from_gui, from_gui);
        }
        EXPECT_TRUE(harness->stop());
    }

    // The bundle cannot be built (no logs folder): an error, nothing sent.
    harness.emplace(*sim_);
    // The case with the differing key did reach the service; its entries must go before the check
    // that nothing was sent.
    sim_->clear_journal();
    start(kKey);
    const auto answer = upload(BeginLogUploadData{std::nullopt, false, std::nullopt});
    ASSERT_FALSE(answer.result.has_value());
    // Only the prefix is compared, as the rest is the text of the exception.
    EXPECT_TRUE(answer.result.error().starts_with("failed to build and upload zip. reason: ")) << answer.result.error();
    EXPECT_TRUE(uploads().empty());
}

}  // namespace
}  // namespace zelk
