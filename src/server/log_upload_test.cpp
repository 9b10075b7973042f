/*
 * Checks the upload functions against a simulated service that records requests and verifies their
 * signatures. LogUploadTest sends a small made-up file straight through upload_logs() and compares
 * the recorded path, headers and body with what the parameters should give. CollectAndUploadTest
 * adds a folder tree and a fixed clock, so that collect_and_upload_logs() builds a real bundle
 * under a known name. Each test changes the one parameter, file or reply it is about; the rest
 * comes from SetUp().
 */
#include "server/log_upload.h"

#include "core/clock.h"
#include "core/crypto/ssl_utils.h"
#include "core/http/http_client.h"
#include "core/http/testing/mgmt_sim_suite.h"
#include "core/testing/log_capture.h"
#include "core/testing/temp_root.h"
#include "core/utils.h"
#include "core/zip/testing/zip_reader.h"
#include "server/testing/log_tree.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <regex>
#include <system_error>

namespace zelk {
namespace {

namespace fs = std::filesystem;

constexpr const char* kKey = "Up1oad-Key-7";  // 12 printable characters, as provisioned
constexpr std::int64_t kUploadTime = 1765000000;

// The parameters are complete and valid after SetUp(), so an unchanged upload is accepted and a
// failure can be put down to what the test changed.
class LogUploadTest : public testing::MgmtSimSuite {
protected:
    void SetUp() override {
        MgmtSimSuite::SetUp();
        sim_->set_state({{"log_upload_key", kKey}});
        bundle = dir.path() / "bundle.zip";
        static constexpr char kBytes[] = "PK\x03\x04 pretend archive \x00\x01\x02";
        // The length is given because the bytes contain a zero, where a plain C string would end.
        // The subtracted 1 is the terminator that sizeof counts. Such bytes also show that the
        // body is sent as binary.
        testing::put_file(bundle, std::string(kBytes, sizeof kBytes - 1));
        params.agent_version_tag = "1.0.0.1_none";
        params.identity = AgentIdentity{42, "ep-7"};
        params.logged_in_user = "alice";
        params.upload_key = kKey;
    }

    HttpClient client() const { return HttpClient(sim_->base_url(), sim_->ca_path().string(), true, std::nullopt, testing::sim_client_options()); }

    // Returns only upload requests, in the order the service recorded them; an empty list means
    // that none arrived.
    std::vector<nlohmann::json> uploads() const {
        std::vector<nlohmann::json> found;
        for (const auto& entry : sim_->journal()) {
            if (entry.at("path").get<std::string>().starts_with("/upload_vpn_logs/v1/")) {
                found.push_back(entry);
            }
        }
        return found;
    }

    testing::TempDir dir;
    testing::LogCapture logs;
    fs::path bundle;
    LogUploadParams params;
};

TEST_F(LogUploadTest, AcceptedUploadAnswersTheNumber) {
    auto http = client();
    const auto result = upload_logs(http, bundle, "zip", params, kUploadTime);
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_TRUE(std::regex_match(*result, std::regex("[1-9][0-9]{8}")));
    const auto sent = uploads();
    ASSERT_EQ(sent.size(), 1u);
    // The number is random, so the expected identifier is put together from the answer. This also
    // proves that the number returned is the one that was sent.
    const auto file_id = "epp-1.0.0.1_none-42-ep-7-alice-" + *result;
    const auto path = "/upload_vpn_logs/v1/" + file_id + "/1765000000";
    EXPECT_EQ(sent[0].at("path"), path);
    EXPECT_EQ(sent[0].at("method"), "POST");
    // Chunked transfer shows that the body was streamed and not announced with a length up front.
    EXPECT_TRUE(sent[0].at("chunked").get<bool>());
    EXPECT_EQ(base64_decode(sent[0].at("body_b64").get<std::string>()), read_file(bundle).value());
    EXPECT_EQ(testing::MgmtSim::header(sent[0], "Content-Type"), "application/octet-stream");
    EXPECT_EQ(testing::MgmtSim::header(sent[0], "X-Client-Suffix"), ".zip");
    // Computed over the path with its leading slash, just as the service receives it.
    const auto signature = sign_with_key(kKey, path);
    EXPECT_EQ(testing::MgmtSim::header(sent[0], "X-Verify"), signature);
    EXPECT_TRUE(logs.contains("uploading zipped logs file with identifier: " + file_id));
    // The identifier may be logged, the key and the signature may not.
    for (const auto& line : logs.messages()) {
        EXPECT_EQ(line.find(signature), std::string::npos) << line;
        EXPECT_EQ(line.find(kKey), std::string::npos) << line;
    }
}

TEST_F(LogUploadTest, NumbersAreNineDigitsAndVary) {
    std::set<std::uint32_t> seen;
    for (int i = 0; i < 200; ++i) {
        const auto n = draw_log_upload_number();
        EXPECT_GE(n, 100000000u);
        EXPECT_LE(n, 999999999u);
        seen.insert(n);
    }
    // Repeats are allowed, so the test does not ask for 200 different values. Among 900 million
    // numbers even one repeat is unlikely, while a generator seeded anew with the same value on
    // each call would fail clearly.
    EXPECT_GT(seen.size(), 190u);
}

TEST_F(LogUploadTest, FileIdWithoutIdentityOrUser) {
    params.identity.reset();
    params.logged_in_user.reset();
    // The zeros stand for the absent account and endpoint, and the absent user leaves nothing
    // between the last two dashes.
    EXPECT_EQ(log_upload_file_id(params, 123456789), "epp-1.0.0.1_none-0-0--123456789");
    auto http = client();
    const auto result = upload_logs(http, bundle, "zip", params, kUploadTime);
    ASSERT_TRUE(result.has_value()) << result.error().message;
    const auto sent = uploads();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_NE(sent[0].at("path").get<std::string>().find("-0-0-"), std::string::npos);
}

TEST_F(LogUploadTest, UserNameStaysOnePathSegment) {
    // Unencoded, the slashes would split the identifier into several segments, and ".." could be
    // resolved away by a client or server.
    params.logged_in_user = "eve/../x y";
    auto http = client();
    const auto result = upload_logs(http, bundle, "zip", params, kUploadTime);
    // The service checked the signature over the sent path.
    ASSERT_TRUE(result.has_value()) << result.error().message;
    // Each slash becomes %2F and the space %20; dots are allowed in a segment and stay. With the
    // slashes encoded, ".." is no segment of its own.
    EXPECT_EQ(uploads().at(0).at("path"),
              "/upload_vpn_logs/v1/epp-1.0.0.1_none-42-ep-7-eve%2F..%2Fx%20y-" + *result + "/1765000000");
}

TEST_F(LogUploadTest, RefusedUploadGivesStatusAndBody) {
    // Only the client's key changes, so the service computes another signature and refuses the
    // request.
    params.upload_key = "Wrong-Key-00";
    auto http = client();
    const auto result = upload_logs(http, bundle, "zip", params, kUploadTime);
    ASSERT_FALSE(result.has_value());
    // The reply is described, never shown.
    EXPECT_EQ(result.error().message, "Uploading logs failed: request_status=400, reponse=23 bytes of text/plain");
    EXPECT_TRUE(logs.contains("Got non 200 http status code : 400"));
}

TEST_F(LogUploadTest, StatusTable) {
    struct Row {
        int status;
        bool success;
    };
    // 299 and 300 are the two sides of the success limit; 200 and 201 show that success is not
    // tied to one code.
    for (const Row& row : {Row{200, true}, Row{201, true}, Row{299, true}, Row{300, false}, Row{404, false},
                           Row{500, false}}) {
        // Each scripted reply serves one request, so a row cannot pick up the status of the row
        // before.
        sim_->add_reply({{"path_regex", "/upload_vpn_logs/.*"}, {"status", row.status}, {"body", "scripted"},
                         {"times", 1}});
        auto http = client();
        const auto result = upload_logs(http, bundle, "zip", params, kUploadTime);
        EXPECT_EQ(result.has_value(), row.success) << row.status;
        if (!row.success) {
            // "scripted" is 8 characters long. No content type is named here, unlike in the
            // refusal above.
            EXPECT_EQ(result.error().message,
                      fmt::format("Uploading logs failed: request_status={}, reponse=8 bytes", row.status));
        }
    }
}

TEST_F(LogUploadTest, MissingBundleOrKey) {
    auto http = client();
    const auto missing = dir.path() / "gone.zip";
    auto result = upload_logs(http, missing, "zip", params, kUploadTime);
    ASSERT_FALSE(result.has_value());
    // 2 is ENOENT. The number in the text and the code checked next both come from the errno saved
    // right after the failed open.
    EXPECT_EQ(result.error().message, fmt::format("failed to open zipped file: '{}'. errno: 2", missing.string()));
    EXPECT_EQ(result.error().code, std::errc::no_such_file_or_directory);
    // The bundle exists in this second call, so the missing key is the only cause left.
    params.upload_key.reset();
    result = upload_logs(http, bundle, "zip", params, kUploadTime);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, "log upload key is not provisioned in the secrets file");
    EXPECT_TRUE(uploads().empty());
}

// Adds what a full run needs. The tree has its own subfolder, so the files that tests put directly
// into dir do not end up in a bundle by accident.
class CollectAndUploadTest : public LogUploadTest {
protected:
    void SetUp() override {
        LogUploadTest::SetUp();
        sources = testing::make_log_tree(dir.path() / "tree");
        // The clock stands still, so the bundle's name and the time in the path both use
        // 1765000000.
        clock.set_system(std::chrono::system_clock::time_point(std::chrono::seconds(kUploadTime)));
    }

    LogBundleSources sources;
    FakeClock clock;
};

TEST_F(CollectAndUploadTest, BundleArrivesWholeAndFromGuiIsCopied) {
    const auto gui = dir.path() / "gui_logs.zip";
    testing::put_file(gui, "gui bytes");
    for (bool from_gui : {true, false}) {
        // Each round must find exactly one upload, so the first round's entry is removed.
        sim_->clear_journal();
        auto http = client();
        // The test process owns the file it wrote, so the archive passes the owner check in both
        // rounds: from_gui has no say in whether it is used.
        BeginLogUploadData data{gui.string(), from_gui, static_cast<std::uint32_t>(::getuid())};
        const auto answer = collect_and_upload_logs(data, sources, http, params, clock);
        EXPECT_EQ(answer.from_gui, from_gui);
        ASSERT_TRUE(answer.result.has_value()) << answer.result.error();
        const auto bundle_path = sources.zipped_logs_folder / "zelk_epp_logs_1765000000.zip";
        const auto sent = uploads();
        ASSERT_EQ(sent.size(), 1u);
        // The bundle stays on disk after the upload, which allows a byte-for-byte comparison. The
        // next call clears it away.
        EXPECT_EQ(base64_decode(sent[0].at("body_b64").get<std::string>()), read_file(bundle_path).value());
        const auto names = testing::zip_names(bundle_path);
        EXPECT_NE(std::find(names.begin(), names.end(), "gui_logs.zip"), names.end());
        EXPECT_TRUE(logs.contains("got GUI log platform data: " + gui.string()));
    }
}

TEST_F(CollectAndUploadTest, GuiPathWithoutTheSendersUidIsNotUsed) {
    const auto gui = dir.path() / "gui_logs.zip";
    testing::put_file(gui, "gui bytes");
    auto http = client();
    const auto answer = collect_and_upload_logs(BeginLogUploadData{gui.string(), true, std::nullopt}, sources, http, params, clock);
    // The missing uid costs only the GUI's archive; the file is there and readable, yet the upload
    // succeeds without it.
    ASSERT_TRUE(answer.result.has_value()) << answer.result.error();
    const auto names = testing::zip_names(sources.zipped_logs_folder / "zelk_epp_logs_1765000000.zip");
    EXPECT_EQ(std::find(names.begin(), names.end(), "gui_logs.zip"), names.end());
}

TEST_F(CollectAndUploadTest, FailuresBecomeTheAnswersError) {
    auto http = client();
    // The environment folder is required, so collect_logs() throws before there is anything to
    // send.
    fs::remove_all(sources.env_folder);
    auto answer = collect_and_upload_logs(BeginLogUploadData{std::nullopt, true, std::nullopt}, sources, http, params, clock);
    EXPECT_TRUE(answer.from_gui);
    ASSERT_FALSE(answer.result.has_value());
    EXPECT_EQ(answer.result.error(), "failed to build and upload zip. reason: path is not a directory");
    EXPECT_TRUE(logs.contains("No log file from GUI"));
    EXPECT_TRUE(uploads().empty());

    // A transport failure: nothing listens on the address.
    sources = testing::make_log_tree(dir.path() / "tree");
    // The client throws when it cannot connect; the prefix checked below shows that the exception
    // was caught and turned into the answer's text.
    HttpClient closed("https://127.0.0.1:1", sim_->ca_path().string(), true, std::nullopt);
    answer = collect_and_upload_logs(BeginLogUploadData{std::nullopt, false, std::nullopt}, sources, closed, params, clock);
    EXPECT_FALSE(answer.from_gui);
    ASSERT_FALSE(answer.result.has_value());
    EXPECT_TRUE(answer.result.error().starts_with("failed to build and upload zip. reason: curl_easy_perform() failed"))
        << answer.result.error();

    // No upload key: nothing is built or sent.
    params.upload_key.reset();
    // The attempt before left its bundle here. With the folder emptied, a file found at the end
    // could only come from the call without a key.
    fs::remove_all(sources.zipped_logs_folder);
    fs::create_directories(sources.zipped_logs_folder);
    answer = collect_and_upload_logs(BeginLogUploadData{std::nullopt, true, std::nullopt}, sources, http, params, clock);
    ASSERT_FALSE(answer.result.has_value());
    EXPECT_EQ(answer.result.error(), "log upload key is not provisioned in the secrets file");
    EXPECT_TRUE(fs::is_empty(sources.zipped_logs_folder));
}

}  // namespace
}  // namespace zelk
