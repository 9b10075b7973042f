/*
 * Runs the installer and a real driver against a simulated management service, with all files
 * under a temporary root. The fixture prepares the folders, the CA bundle and an enrolled client
 * certificate; a test then offers a package or a reply, builds a driver and requests the
 * installation. Completions arrive through a main queue that the test thread has to pump itself,
 * and they are collected under a mutex. The cases cover a library already present, failed attempts
 * and their retries, failure and time-out of the package installation, a failed load and a
 * complete installation. The driver is released before the test waits for the installer's block to
 * end, because the release is what stops the retry loop.
 */
#include "engine/install/engine_installer.h"

#include "core/crypto/client_certificate.h"
#include "core/crypto/ssl_utils.h"
#include "core/http/http_client.h"
#include "core/http/testing/mgmt_sim_suite.h"
#include "core/data_files.h"
#include "core/paths.h"
#include "core/settings/secrets.h"
#include "core/testing/log_capture.h"
#include "core/testing/temp_root.h"
#include "core/utils.h"
#include "engine/epsdk_library.h"
#include "engine/install/epsdk_wrapper_helper.h"
#include "core/package/testing/package_fixture.h"
#include "core/testing/eventually.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

namespace zelk {
namespace {

using namespace std::chrono_literals;
using testing::MgmtSim;
using testing::PayloadFile;
using testing::TempDir;
using testing::VendorPackages;

using zelk::testing::kWaitLimit;
// The installer's base path and request name joined, without the query string that carries
// processor type and version.
constexpr const char* kUrlPath = "/api/epp-config/get-sdk-download-url";

// One call of the completion, with the thread it ran on so that a test can tell whether it came
// through the main queue.
struct Outcome {
    std::uint64_t state = 0;
    std::optional<EPSDKError> error;
    std::thread::id thread;
};

// A package installation step that the test ends when it wants.
class HeldStep {
public:
    // The returned function captures this object, so the object has to outlive the installation
    // thread; tests call wait_finished() before it goes out of scope.
    PackageInstallStep step() {
        return [this](const std::filesystem::path&, std::function<void(bool)> completion) {
            std::unique_lock lk(mu_);
            started_ = true;
            cv_.notify_all();
            // Holds the installation thread here until release() is called. A release that comes
            // first is not lost, because the predicate looks at the stored result before sleeping.
            cv_.wait(lk, [&] { return result_.has_value(); });
            const bool ok = *result_;
            // The completion takes the installer's own lock and logs, so it runs without this one
            // held.
            lk.unlock();
            completion(ok);
            lk.lock();
            // Set after the completion has returned, so wait_finished() also means that the
            // installer has dealt with the result.
            finished_ = true;
            cv_.notify_all();
        };
    }
    void release(bool ok) {
        std::lock_guard lk(mu_);
        result_ = ok;
        cv_.notify_all();
    }
    bool wait_finished() {
        std::unique_lock lk(mu_);
        // False when the step has not ended within the limit, so a stuck installation fails the
        // test and does not hang it.
        return cv_.wait_for(lk, kWaitLimit, [&] { return finished_; });
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool started_ = false;
    bool finished_ = false;
    // Empty until release(), which keeps "not decided yet" apart from a reported failure.
    std::optional<bool> result_;
};

class EngineInstallerTest : public testing::MgmtSimSuite {
protected:
    void SetUp() override {
        MgmtSimSuite::SetUp();
        // With nothing offered, the service refuses address requests with a null error, which the
        // installer logs as "unknown". Tests that need a package set one afterwards.
        sim_->set_state({{"sdk_package", nullptr}, {"sdk_download_url", nullptr}, {"downloads", nlohmann::json::object()}});
        data_dir_ = get_data_dir();
        env_dir_ = data_dir_ / "prod";
        create_private_directories(env_dir_);
        create_private_directories(get_resources_dir());
        // The installer options point at this bundle, so it has to hold the simulator's CA for the
        // connections to be accepted.
        std::filesystem::copy_file(sim_->ca_path(), get_ca_bundle_path());
        enrol();
    }

    void TearDown() override {
        // The order matters: a retry loop ends only once the driver is gone. Waiting for the count
        // to reach 0 then keeps the block from using the main queue after the fixture is
        // destroyed.
        driver_.reset();
        if (installer_) testing::eventually([&] { return installer_->active_installations() == 0; });
    }

    // A key pair and a certificate issued by the service, stored where the driver's folders say.
    void enrol() {
        auto keys = generate_key_rsa_pair();
        ASSERT_TRUE(keys);
        // No client certificate is passed, since this request is the one that obtains it.
        HttpClient plain(sim_->base_url(), sim_->ca_path().string(), true, std::nullopt, testing::sim_client_options());
        HttpRequest request;
        request.path = "api/endpoint-registration/registration/start";
        const nlohmann::json body{{"token", "t"}, {"agentID", "engine-test"}, {"publicKey", *pubkey_to_pem(keys->public_key.get())}};
        const auto reply = plain.send_body_request(request, HttpMethod::Post, body.dump());
        ASSERT_EQ(reply.status, 200);
        // The passphrase comes from the same secrets file that installer_options() reads, so the
        // key stored here can be opened there.
        const ClientCertificate certificate(data_dir_, env_dir_, load_or_create_secrets(data_dir_).key_passphrase);
        ASSERT_TRUE(certificate.store_certificate(
            *keys, nlohmann::json::parse(reply.body).at("certificate").get<std::string>(), false));
    }

    // What the program hands the installer: the enrolled certificate, the CA bundle, peer verification.
    EngineInstallerOptions installer_options() {
        EngineInstallerOptions o;
        o.certificate = ClientCertificate(data_dir_, env_dir_, load_or_create_secrets(data_dir_).key_passphrase);
        o.ca_bundle = get_ca_bundle_path();
        o.verify_peer = true;
        return o;
    }

    EPSDKWrapperOptions driver_options() {
        EPSDKWrapperOptions o;
        o.library_checks = 2;
        o.sleep = [](std::chrono::milliseconds) {};
        // The library is copied by the test itself and so belongs to the user running it.
        o.trusted_library_owner = ::getuid();
        // Short, so that tests on the real clock reach a second attempt quickly; the 20 s limit
        // below is long enough that only the time-out case, which lowers it, is meant to reach its
        // end.
        o.download_retry_wait = 20ms;
        o.install_timeout = 20s;
        return o;
    }

    void make_driver(EngineInstallerOptions installer_options, EPSDKWrapperOptions options) {
        // The test keeps its own reference to the installer, so the count of running installations
        // can still be read after the driver was released.
        installer_ = std::make_shared<EngineInstaller>(std::move(installer_options));
        driver_ = EPSDKWrapper::create(data_dir_.string(), env_dir_.string(), sim_->base_url(), nullptr, main_queue_,
                                       std::move(options), installer_);
    }

    InstallCompletion completion() {
        // Captures the fixture, so it must not run after the test has ended; TearDown waits for
        // the block that would post it.
        return [this](std::uint64_t state, const std::optional<EPSDKError>& error) {
            std::lock_guard lk(mu_);
            outcomes_.push_back({state, error, std::this_thread::get_id()});
        };
    }

    // Pumps the main queue until a completion arrived.
    std::optional<Outcome> wait_outcome() {
        // Returns the oldest outcome and leaves it in the list, so a test that runs several
        // installations clears the list between them.
        std::optional<Outcome> outcome;
        testing::eventually([&] {
            {
                std::lock_guard lk(mu_);
                if (!outcomes_.empty()) outcome = outcomes_.front();
            }
            // Pumped with mu_ released, because the completion that runs inside this call locks
            // mu_ itself.
            if (!outcome) main_queue_.run_one(20ms);
            return outcome.has_value();
        });
        return outcome;
    }

    std::size_t outcome_count() {
        std::lock_guard lk(mu_);
        return outcomes_.size();
    }

    static void place_library() {
        const auto lib = epsdk_library_path();
        std::filesystem::create_directories(lib.parent_path());
        // copy_file fails when the target exists, so this works once per temporary root.
        std::filesystem::copy_file(ZELK_EPSDK_STANDIN_PATH, lib);
        std::filesystem::permissions(lib, std::filesystem::perms(0755));
    }

    // Offers a file as the package.
    void offer_package(const std::filesystem::path& file) {
        // The first entry maps a file name to the file served under /downloads, and the second
        // names the entry offered as the package.
        sim_->set_state({{"downloads", {{"engine.zip", file.string()}}}, {"sdk_package", "engine.zip"}});
    }

    testing::LogCapture logs_;  // first: the driver looks its logger up when it is built
    testing::TempRoot root_;
    // Declared before the installer and the driver and so destroyed after them, since a run keeps
    // a plain pointer to it.
    os::MainQueue main_queue_;
    std::filesystem::path data_dir_;
    std::filesystem::path env_dir_;
    std::shared_ptr<EngineInstaller> installer_;
    std::shared_ptr<EPSDKWrapper> driver_;
    std::mutex mu_;
    std::vector<Outcome> outcomes_;
};

TEST_F(EngineInstallerTest, PresentLibraryIsLoadedWithoutAskingTheService) {
    // With the file in place the block takes the load branch at once, which is why no address
    // request may be recorded below.
    place_library();
    make_driver(installer_options(), driver_options());
    driver_->install_and_register(completion());
    const auto outcome = wait_outcome();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->state, state_value(EPSDKState::Registered));
    EXPECT_FALSE(outcome->error);
    EXPECT_EQ(outcome->thread, std::this_thread::get_id());  // the main queue, pumped here
    EXPECT_TRUE(driver_->is_registered());
    EXPECT_TRUE(sim_->requests_to(kUrlPath).empty());

    // Registered for good: a new request is refused at once, on the caller's thread.
    bool refused = false;
    // The queue is not pumped after this call, so the flag can be set only if the refusal is
    // delivered before the call returns.
    driver_->install_and_register([&](std::uint64_t state, const std::optional<EPSDKError>& error) {
        refused = state == kEPSDKStateRefused && error &&
                  error->localized_description == "installAndRegisterWithCompletionHandler: called multiple times";
    });
    EXPECT_TRUE(refused);
    EXPECT_EQ(driver_->state(), EPSDKState::Registered);
}

TEST_F(EngineInstallerTest, FailingAddressRequestsRetryUntilTheDriverIsReleased) {
    auto clock = std::make_shared<FakeClock>();
    auto options = installer_options();
    options.clock = clock;  // the pause between attempts ends only when the test moves the clock
    make_driver(options, [&] {
        auto o = driver_options();
        o.download_retry_wait = 150ms;
        return o;
    }());
    driver_->install_and_register(completion());
    EXPECT_EQ(driver_->get_status().status, ModuleStatus::Starting);

    // A second request while busy is answered at once and changes nothing.
    std::optional<std::uint64_t> second;
    driver_->install_and_register([&](std::uint64_t state, const std::optional<EPSDKError>&) { second = state; });
    EXPECT_EQ(second, std::optional<std::uint64_t>(kEPSDKStateRefused));

    // The state goes Downloading, DownloadFailed, and again once the pause has passed on the clock.
    std::vector<EPSDKState> seen;
    // Adds a state when it differs from the last one seen, so polling the same state repeatedly
    // counts once. InstallRequested is skipped because whether a poll catches it depends on
    // timing. The list is kept between calls, so the wanted size is a running total.
    const auto states_seen = [&](std::size_t wanted) {
        return testing::eventually([&] {
            const auto s = driver_->state();
            if (s != EPSDKState::InstallRequested && (seen.empty() || seen.back() != s)) seen.push_back(s);
            return seen.size() >= wanted;
        });
    };
    ASSERT_TRUE(states_seen(2));
    EXPECT_EQ(sim_->requests_to(kUrlPath).size(), 1u);  // the clock stands: the pause has not ended
    clock->advance(150ms);
    // Two rounds of Downloading and DownloadFailed make four entries.
    ASSERT_TRUE(states_seen(4));
    EXPECT_EQ(seen, (std::vector<EPSDKState>{EPSDKState::Downloading, EPSDKState::DownloadFailed,
                                             EPSDKState::Downloading, EPSDKState::DownloadFailed}));
    EXPECT_TRUE(logs_.contains("Endpoint SDK is not yet installed, first download it"));
    EXPECT_TRUE(logs_.contains("Failed to download Brightwall SDK download url using URL suffix "
                               "get-sdk-download-url?processorType=" + EPSDKWrapperHelper::get_machine_hardware_type() +
                               "&sdkVersion=7.16.42.480011 with error unknown"));
    EXPECT_TRUE(logs_.contains("Download of Brightwall SDK failed trying again in 10 seconds"));
    const auto requests = sim_->requests_to(kUrlPath);
    // One request for each round; the certificate check below shows that the enrolled certificate
    // was presented.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_FALSE(requests[0]["client_cert"].is_null());

    // Releasing the driver (a warm reset) during the pause ends the loop: the installation ends without a
    // further attempt, although the pause is long over on the clock.
    driver_.reset();
    clock->advance(10 * 150ms);
    EXPECT_TRUE(testing::eventually([&] { return installer_->active_installations() == 0; }));
    EXPECT_EQ(sim_->requests_to(kUrlPath).size(), 2u);
    // A released driver ends the run without calling the completion.
    EXPECT_EQ(outcome_count(), 0u);
    // Nothing of the attempts is left behind.
    EXPECT_TRUE(std::filesystem::is_empty(data_dir_ / data_file_name(DataFile::engine_download)));
}

TEST_F(EngineInstallerTest, AddressRequestUsesWhatTheProgramHandsOver) {
    struct Made {
        std::string base_url;
        std::optional<std::string> ca_bundle;
        bool verify_peer;
        std::optional<std::string> certificate_path;
    };
    // Shared with the installer's thread, whose retry may still make a client after the test body ends.
    struct Record {
        std::mutex mu;
        std::vector<Made> made;
    };
    auto record = std::make_shared<Record>();
    auto options = installer_options();
    options.verify_peer = false;
    // Records the arguments and then builds a working client from them, so the request still
    // reaches the simulator and its side of the connection can be checked too.
    options.make_http_client = [record](const std::string& base_url, std::optional<std::string> ca_bundle,
                                        bool verify_peer, std::optional<ClientCertificate> certificate) {
        {
            std::lock_guard lk(record->mu);
            record->made.push_back({base_url, ca_bundle, verify_peer,
                                    certificate ? std::optional(certificate->certificate_path) : std::nullopt});
        }
        return HttpClient(base_url, std::move(ca_bundle), verify_peer, std::move(certificate),
                          testing::sim_client_options());
    };
    // The installer reads no secrets itself: a read would create the file again.
    std::filesystem::remove(data_dir_ / "secrets.ini");
    make_driver(options, driver_options());
    driver_->install_and_register(completion());
    // This line is logged after an attempt has failed, so at least one client was made and its
    // request has been handled.
    ASSERT_TRUE(logs_.wait_for("Download of Brightwall SDK failed trying again in 10 seconds"));

    std::vector<Made> made;
    {
        // Copied under the lock because a retry may be adding another entry at the same time.
        std::lock_guard lk(record->mu);
        made = record->made;
    }
    ASSERT_FALSE(made.empty());
    EXPECT_EQ(made[0].base_url, sim_->base_url() + "/api/epp-config");
    EXPECT_EQ(made[0].ca_bundle, std::optional(get_ca_bundle_path().string()));
    EXPECT_FALSE(made[0].verify_peer);
    EXPECT_EQ(made[0].certificate_path, std::optional(options.certificate->certificate_path));
    // Turning peer verification off does not drop the client certificate; the service still
    // received it.
    EXPECT_FALSE(sim_->requests_to(kUrlPath).at(0)["client_cert"].is_null());
    EXPECT_FALSE(std::filesystem::exists(data_dir_ / "secrets.ini"));
}

TEST_F(EngineInstallerTest, UnreadableReplyCountsAsAFailedAttempt) {
    sim_->add_reply({{"method", "GET"}, {"path", kUrlPath}, {"body", "not json"}});
    make_driver(installer_options(), driver_options());
    driver_->install_and_register(completion());
    EXPECT_TRUE(logs_.wait_for("Download of Brightwall SDK failed trying again in 10 seconds"));
    // Matched by its beginning, since the rest is the JSON library's own message.
    EXPECT_TRUE(logs_.contains_substring("JSON parsing failed: "));
}

// An answer that names no address is a failed attempt too, logged with its reason.
TEST_F(EngineInstallerTest, AnAnswerWithoutAnAddressCountsAsAFailedAttempt) {
    const std::string suffix = "get-sdk-download-url?processorType=" + EPSDKWrapperHelper::get_machine_hardware_type() +
                               "&sdkVersion=7.16.42.480011";
    struct Case {
        const char* name;
        nlohmann::json answer;
        std::string line;
    };
    // The first reason, "no package for this version", has 27 characters, and the log shows that
    // length in place of the text. In the last case the absent "error" field makes at() throw
    // before the address is read, so the answer counts as unreadable although it names one.
    const Case cases[] = {
        {"refused with the service's reason",
         {{"isSuccessful", false}, {"error", "no package for this version"}, {"downloadUrl", nullptr}},
         "Failed to download Brightwall SDK download url using URL suffix " + suffix +
             " with error a text of 27 bytes"},
        {"accepted without an address", {{"isSuccessful", true}, {"error", nullptr}, {"downloadUrl", nullptr}},
         "Received reponse without URL"},
        {"a field missing", {{"isSuccessful", true}, {"downloadUrl", "https://example.invalid/engine.zip"}},
         "JSON parsing failed: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, the retry line logged by the previous case would satisfy the wait below at
        // once.
        logs_.clear();
        sim_->add_reply({{"method", "GET"}, {"path", kUrlPath}, {"json", c.answer}});
        make_driver(installer_options(), driver_options());
        driver_->install_and_register(completion());
        // The reason is logged inside the attempt and this line after it, so the reason can be
        // checked without another wait.
        ASSERT_TRUE(logs_.wait_for("Download of Brightwall SDK failed trying again in 10 seconds"));
        EXPECT_TRUE(logs_.contains_substring(c.line)) << c.line;
        driver_.reset();
        // The next case replaces the installer and adds its own reply; a loop still running from
        // this case could consume that reply.
        ASSERT_TRUE(testing::eventually([&] { return installer_->active_installations() == 0; }));
    }
}

TEST_F(EngineInstallerTest, PackageInstallationFailureOrTimeOutIsFinal) {
    TempDir files;
    const auto package = files.path() / "engine.zip";
    // The content does not matter, because the replaced installation step does not open the file.
    write_file(package.string(), "package bytes");
    offer_package(package);

    struct Case {
        const char* name;
        bool time_out;
        const char* error;
    };
    for (const Case c : {Case{"installer fails", false, "BrightWall SDK installation failed"},
                         Case{"installer hangs", true, "Timed out while waiting for BrightWall SDK to be installed"}}) {
        SCOPED_TRACE(c.name);
        logs_.clear();
        {
            std::lock_guard lk(mu_);
            // wait_outcome() returns the first entry, which would otherwise be the one from the
            // previous case.
            outcomes_.clear();
        }
        HeldStep held;
        auto options = installer_options();
        options.install_step = held.step();
        auto driver_opts = driver_options();
        // The step is not released before the outcome arrives, so the wait wakes after about 50
        // ms, finds no result and gives up at about 100 ms.
        if (c.time_out) driver_opts.install_timeout = 100ms;
        make_driver(options, driver_opts);
        driver_->install_and_register(completion());
        // May run before the step has started, even before the download has finished; the held
        // step keeps the answer until it needs it.
        if (!c.time_out) held.release(false);

        const auto outcome = wait_outcome();
        ASSERT_TRUE(outcome);
        EXPECT_EQ(outcome->state, state_value(EPSDKState::Failed));
        ASSERT_TRUE(outcome->error);
        EXPECT_EQ(outcome->error->localized_description, c.error);
        EXPECT_EQ(outcome->error->code, 0);
        EXPECT_EQ(driver_->get_status().status, ModuleStatus::Error);
        EXPECT_TRUE(logs_.contains("Brightwall SDK successfully downloaded"));
        EXPECT_TRUE(logs_.contains(std::string("Installation failed with error ") + c.error));
        // Logged when the installation step is over, whatever its outcome, so it appears next to
        // the failure line.
        EXPECT_TRUE(logs_.contains("BrightWall installation completed"));

        if (c.time_out) {
            // A result after the wait only logs: state and handed-over error stay.
            held.release(true);
            // By now the late report has passed through the installer's callback, so its log line
            // can be checked directly.
            ASSERT_TRUE(held.wait_finished());
            EXPECT_TRUE(logs_.contains("BrightWall SDK installed"));
            // Runs anything still queued, so that a second completion would show up in the count.
            main_queue_.run_until_idle();
            EXPECT_EQ(outcome_count(), 1u);
            EXPECT_EQ(driver_->state(), EPSDKState::Failed);
        } else {
            // Keeps the held step alive until the installation thread has left it.
            ASSERT_TRUE(held.wait_finished());
        }
        // Final: a new request is refused.
        std::optional<std::uint64_t> again;
        // The state stayed Failed and did not return to Idle, so the idle check refuses this
        // request.
        driver_->install_and_register([&](std::uint64_t state, const std::optional<EPSDKError>&) { again = state; });
        EXPECT_EQ(again, std::optional<std::uint64_t>(kEPSDKStateRefused));
        EXPECT_FALSE(driver_->is_registered());
        driver_.reset();
    }
}

TEST_F(EngineInstallerTest, LoadFailureAfterInstallLeavesTheDriverIdle) {
    TempDir files;
    const auto package = files.path() / "engine.zip";
    write_file(package.string(), "package bytes");
    offer_package(package);
    auto options = installer_options();
    // "Installs" without putting the library in place.
    options.install_step = [](const std::filesystem::path&, std::function<void(bool)> completion) { completion(true); };
    make_driver(options, driver_options());
    driver_->install_and_register(completion());
    const auto outcome = wait_outcome();
    ASSERT_TRUE(outcome);
    // The package step succeeded, so the error comes from the load step, and run_load_block moves
    // the state from there back to Idle. That differs from a failed package step, which leaves
    // Failed.
    EXPECT_EQ(outcome->state, state_value(EPSDKState::Idle));
    ASSERT_TRUE(outcome->error);
    EXPECT_EQ(outcome->error->localized_description, "BrightWall SDK not found");
    EXPECT_EQ(driver_->state(), EPSDKState::Idle);
    // The status is set in the main queue closure just before the completion is called, so it is
    // in place once the outcome has been seen.
    EXPECT_EQ(driver_->get_status().status, ModuleStatus::Error);
    EXPECT_TRUE(logs_.contains("BrightWall SDK installed"));
}

TEST_F(EngineInstallerTest, EmptyRootGetsTheSignedEngineFromTheService) {
    TempDir vendor_dir;
    VendorPackages vendor(vendor_dir.path());
    std::ifstream lib(ZELK_EPSDK_STANDIN_PATH, std::ios::binary);
    const std::string library((std::istreambuf_iterator<char>(lib)), {});
    // The package holds this single file with mode 0755, which is why the installer's log is
    // expected to count one file.
    const auto package = vendor.build("engine", {{"AVP/product/lib/epsdk.so", library, 0755}});
    offer_package(package);
    write_file((get_resources_dir() / "installer.xml").string(), "<installer/>\n");
    // Makes sure the run takes the download branch; with the file present the service would not be
    // asked at all.
    ASSERT_FALSE(std::filesystem::exists(epsdk_library_path()));

    auto options = installer_options();
    // The trust data is captured by value because the step runs on the installation thread. It has
    // to come from the same vendor object that built the package, or the signature would not
    // match.
    options.install_step = [trust = vendor.trust()](const std::filesystem::path& pkg, std::function<void(bool)> done) {
        EPSDKWrapperHelperOptions helper;
        helper.trust = trust;
        helper.installer_program = ZELK_PKG_INSTALLER_BUILD_PATH;
        EPSDKWrapperHelper(helper).install_bwsdk_from(pkg, done);
    };
    make_driver(options, driver_options());
    driver_->install_and_register(completion());
    const auto outcome = wait_outcome();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->state, state_value(EPSDKState::Registered)) << (outcome->error ? outcome->error->localized_description : "");
    EXPECT_FALSE(outcome->error);
    EXPECT_TRUE(driver_->is_registered());
    EXPECT_TRUE(std::filesystem::is_regular_file(epsdk_library_path()));
    EXPECT_TRUE(logs_.contains("BrightWall SDK installed"));
    EXPECT_TRUE(logs_.contains("Successfully regiserted with Endpoint SDK instance"));
    EXPECT_TRUE(logs_.contains_substring("Download progress: "));
    // One request for the file shows that the first attempt succeeded and no retry followed.
    ASSERT_EQ(sim_->requests_to("/downloads/engine.zip").size(), 1u);
    const auto log = read_file(root_.path() / "var/log/zelkbwinstall.log");
    ASSERT_TRUE(log);
    EXPECT_NE(log->find("Installed 1 file(s)"), std::string::npos) << *log;
    // The download folder was removed after the installation.
    EXPECT_TRUE(testing::eventually([&] { return std::filesystem::is_empty(data_dir_ / data_file_name(DataFile::engine_download)); }));
}

}  // namespace
}  // namespace zelk
