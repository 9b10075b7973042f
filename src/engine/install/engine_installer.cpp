/*
 * Takes an engine driver from Idle to a loaded, registered library, fetching and installing the
 * package first when the library file is absent. A request claims the driver by changing its state
 * under a lock, copies what it needs into a shared Run and queues one block on the driver's queue.
 * That block goes straight to the load step, or loops over download attempts, hands the package to
 * a detached thread and waits for its result within a time limit. While it downloads or waits it
 * holds the driver weakly, so releasing the driver ends the run without a report. Otherwise the
 * completion, if there is one, is posted to the main queue.
 */
#include "engine/install/engine_installer.h"

#include "core/data_files.h"

#include "core/logging.h"
#include "core/paths.h"
#include "core/redaction.h"
#include "engine/install/epsdk_wrapper_helper.h"
#include "os/dispatch_common.h"
#include "os/bounded_json.h"

#include <stdlib.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace zelk {
namespace {

using namespace std::chrono_literals;
// The longest stretch a waiting installation goes without looking at its driver again, so a
// release is noticed within about 50 ms rather than at the end of the whole pause or time limit.
constexpr auto kPollSlice = 50ms;

// Waits `duration` on the clock, giving up early when the driver is gone; false when it is.
bool wait_while_alive(const std::weak_ptr<EPSDKWrapper>& driver, std::chrono::milliseconds duration,
                      const IClock& clock) {
    // The deadline is read from the given clock, but the sleeping below is real. With the system
    // clock a 120 ms pause sleeps about 50, 50 and 20 ms; with a clock that stands still the loop
    // keeps taking 50 ms slices until that clock is moved or the driver goes.
    const auto deadline = clock.steady_now() + duration;
    // Checked ahead of the deadline on every pass, so a driver that went away during the last
    // slice gives false even when the time is up as well.
    while (!driver.expired()) {
        const auto now = clock.steady_now();
        if (now >= deadline) return true;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(deadline - now, kPollSlice));
    }
    return false;
}

// The outcome of one package installation, shared with its thread. Once the waiter gave up, a late
// result is only logged.
struct InstallWait {
    // Guards the three flags below, which the waiter and the installation thread both use.
    std::mutex mu;
    std::condition_variable cv;
    // Set by the first report and kept, so that a step reporting twice cannot change the outcome.
    bool done = false;
    bool ok = false;
    // Set by the waiter under mu when it leaves without a result; a report that finds it set
    // leaves ok untouched.
    bool gave_up = false;
};

// A fresh private folder for one download attempt.
std::optional<std::filesystem::path> make_attempt_folder(const std::string& data_dir,
                                                         const std::shared_ptr<spdlog::logger>& logger) {
    try {
        const auto base = std::filesystem::path(data_dir) / data_file_name(DataFile::engine_download);
        create_private_directories(base);
        // mkdtemp replaces the six X characters in place, so the template has to be a writable
        // string; after the call it holds the name of the folder that was created.
        std::string templ = (base / "dl-XXXXXX").string();
        if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error(std::strerror(errno));
        return std::filesystem::path(templ);
    } catch (const std::exception& e) {
        SPDLOG_LOGGER_ERROR(logger, "Cannot create a folder for the Brightwall SDK download: {}", e.what());
        return std::nullopt;
    }
}

void remove_folder(const std::filesystem::path& folder) {
    // The error_code overload reports file system errors without throwing. This also runs at the
    // end of the detached installation thread, where an escaping exception would end the process.
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
}

// The engine package's address in the service's answer to `path`, or why there is none.
Result<std::string> engine_download_url(const std::string& answer, const std::string& path) {
    bool successful = false;
    std::string refusal = "unknown";
    std::optional<std::string> url;
    try {
        // at() throws on a missing key, so all three fields must be present even when their value
        // is null. A missing field, a wrong type and a body that is not JSON all end in the
        // parsing failure below.
        const auto body = parse_json(answer);
        successful = body.at("isSuccessful").get<bool>();
        // The service's text is described, never shown: this reason reaches the log at error.
        if (const auto& e = body.at("error"); !e.is_null()) refusal = text_description(e.get<std::string>());
        if (const auto& u = body.at("downloadUrl"); !u.is_null()) url = u.get<std::string>();
    } catch (const std::exception& e) {
        return fail(fmt::format("JSON parsing failed: {}", e.what()));
    }
    // The success flag is judged before the address, so a refusal that carries an address is still
    // a refusal. A null error leaves the reason at "unknown".
    if (!successful) {
        return fail(fmt::format("Failed to download Brightwall SDK download url using URL suffix {} with error {}",
                                path, refusal));
    }
    if (!url) {
        return fail("Received reponse without URL");
    }
    return std::move(*url);
}

}  // namespace

// Everything one installation needs, copied from the driver when the request is made, so that the
// block can work between its short locks of the driver.
struct EngineInstaller::Run {
    std::weak_ptr<EPSDKWrapper> driver;
    InstallCompletion completion;
    // Not owned: the queue has to outlive the run, which posts the completion to it.
    os::MainQueue* main_queue = nullptr;
    std::shared_ptr<spdlog::logger> logger;
    SdkDownloadContext context;
    std::chrono::milliseconds retry_wait{};
    std::chrono::milliseconds install_timeout{};
    std::optional<EPSDKError> error;  // the installation's error slot
};

EngineInstaller::EngineInstaller(EngineInstallerOptions options) : options_(std::move(options)) {
    // The pause between attempts dereferences the clock, so a null one from the caller is replaced
    // here.
    if (!options_.clock) options_.clock = SystemClock::instance();
    if (!options_.make_http_client) {
        options_.make_http_client = [](const std::string& base_url, std::optional<std::string> ca_bundle,
                                       bool verify_peer, std::optional<ClientCertificate> certificate) {
            return HttpClient(base_url, std::move(ca_bundle), verify_peer, std::move(certificate));
        };
    }
    if (!options_.install_step) {
        options_.install_step = [](const std::filesystem::path& package, std::function<void(bool)> completion) {
            EPSDKWrapperHelper().install_bwsdk_from(package, completion);
        };
    }
}

void EngineInstaller::install_and_register(EPSDKWrapper& driver, InstallCompletion completion) {
    {
        std::lock_guard lk(request_mu_);
        // Anything but Idle is refused, which covers a running installation, a registered driver
        // and one that ended in Failed. The refusal is delivered before this call returns, on the
        // caller's thread and not through the main queue.
        if (driver.state() != EPSDKState::Idle) {
            if (completion) {
                completion(kEPSDKStateRefused,
                           EPSDKError::driver_failure("installAndRegisterWithCompletionHandler: called multiple times"));
            }
            return;
        }
        driver.set_state(EPSDKState::InstallRequested);
    }
    driver.set_on_access_status_value(ModuleStatus::Starting);

    auto run = std::make_shared<Run>();
    auto self = driver.shared_from_this();
    run->driver = self;
    run->completion = std::move(completion);
    run->main_queue = &driver.main_queue();
    run->logger = driver.logger();
    // The last member lets the downloader ask whether the driver is gone; it captures the weak
    // reference, so a long download does not keep the driver alive.
    run->context = SdkDownloadContext{driver.data_dir(), driver.env_dir(), driver.config_url(), driver.logger(),
                                      [weak = run->driver] { return weak.expired(); }};
    run->retry_wait = driver.options().download_retry_wait;
    run->install_timeout = driver.options().install_timeout;

    // Counted before the block is queued, so active_installations() does not read 0 while the
    // block is still waiting for its turn.
    ++active_;
    // The block holds the installer by shared_from_this(), so the installer must be owned by a
    // shared_ptr, and it lives until the block has ended even if its other owners let go.
    driver.queue().async([installer = shared_from_this(), run] {
        installer->run_installation(run);
        --installer->active_;
    });
    driver.queue().async_barrier([logger = run->logger] {
        SPDLOG_LOGGER_DEBUG(logger, "Barrier block after install block");
    });
}

void EngineInstaller::run_installation(const std::shared_ptr<Run>& run) {
    const auto& logger = run->logger;
    {
        // This strong reference is either moved into the load step or dropped at the end of the
        // scope, before the download starts.
        auto driver = run->driver.lock();
        if (!driver) return;
        if (driver->library_file_exists()) {
            run_load_block(run, std::move(driver));
            return;
        }
    }
    SPDLOG_LOGGER_WARN(logger, "Endpoint SDK is not yet installed, first download it");

    // No driver reference is held while downloading or waiting: a driver that is released (warm reset)
    // ends the loop.
    std::optional<std::filesystem::path> package;
    std::filesystem::path folder;
    // Leaves with a package, or without one when the driver is gone. A failed attempt goes from
    // Downloading to DownloadFailed, pauses and starts over; the number of attempts has no limit.
    while (true) {
        if (auto driver = run->driver.lock()) {
            driver->set_state(EPSDKState::Downloading);
        } else {
            break;
        }
        if (auto made = make_attempt_folder(run->context.data_dir, logger)) {
            folder = *made;
            package = download_bwsdk(run->context, folder);
            if (package) break;
            // Each failed attempt removes its own folder, so repeated failures do not pile up
            // partial downloads. The folder of the successful attempt stays for the installation
            // thread.
            remove_folder(folder);
        }
        SPDLOG_LOGGER_ERROR(logger, "Download of Brightwall SDK failed trying again in 10 seconds");
        if (auto driver = run->driver.lock()) {
            driver->set_state(EPSDKState::DownloadFailed);
        } else {
            break;
        }
        // The pause lasts run->retry_wait on the clock from the options, and a false result means
        // the driver went away meanwhile.
        if (!wait_while_alive(run->driver, run->retry_wait, *options_.clock)) break;
    }
    if (!package) {
        SPDLOG_LOGGER_WARN(logger, "Engine installation stopped: the engine driver was released");
        return;
    }
    SPDLOG_LOGGER_INFO(logger, "Brightwall SDK successfully downloaded");

    // Shared, not on the stack, because the thread may still report after this function has given
    // up and returned.
    auto wait = std::make_shared<InstallWait>();
    // Detached so that an installer that hangs cannot hold the driver's queue beyond the time
    // limit. The thread works on copies and removes the folder once the step returns, so the step
    // must have finished with the package by then.
    std::thread([step = options_.install_step, package = *package, folder, wait, logger] {
        os::set_current_thread_name(kInstallQueueName);
        step(package, [wait, logger](bool ok) {
            std::lock_guard lk(wait->mu);
            if (wait->done) return;  // reported already
            if (ok) {
                SPDLOG_LOGGER_INFO(logger, "BrightWall SDK installed");
            } else {
                SPDLOG_LOGGER_ERROR(logger, "BrightWall SDK installation failed");
            }
            wait->done = true;
            if (wait->gave_up) return;  // too late: the outcome was handed over without it
            wait->ok = ok;
            wait->cv.notify_all();
        });
        remove_folder(folder);
    }).detach();

    bool timed_out = false;
    bool abandoned = false;
    {
        std::unique_lock lk(wait->mu);
        // Real time, not the clock from the options, because the condition variable below sleeps
        // in real time.
        const auto deadline = std::chrono::steady_clock::now() + run->install_timeout;
        // The flag is tested before the deadline, so a result that arrives just as the time runs
        // out still counts.
        while (!wait->done) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline) {
                timed_out = true;
                break;
            }
            if (run->driver.expired()) {
                abandoned = true;
                break;
            }
            // Wakes at least once per slice to look at the driver; an early wake-up only repeats
            // the checks.
            wait->cv.wait_until(lk, std::min<std::chrono::steady_clock::time_point>(deadline, now + kPollSlice));
        }
        // Done under the same lock as the last look at the flag, so either the result was seen
        // here or the late report sees gave_up.
        if (!wait->done) wait->gave_up = true;
    }
    auto driver = run->driver.lock();
    if (abandoned || !driver) {
        SPDLOG_LOGGER_WARN(logger, "Engine installation stopped: the engine driver was released");
        return;
    }
    // Past this branch done was seen under the lock, and later reports return before touching ok,
    // so ok is read below without locking.
    if (timed_out) {
        SPDLOG_LOGGER_ERROR(logger, "Timed out while waiting for BrightWall SDK to be installed");
        driver->set_state(EPSDKState::Failed);
        run->error = EPSDKError::driver_failure("Timed out while waiting for BrightWall SDK to be installed");
    } else if (!wait->ok) {
        driver->set_state(EPSDKState::Failed);
        run->error = EPSDKError::driver_failure("BrightWall SDK installation failed");
    }
    if (run->error) SPDLOG_LOGGER_ERROR(logger, "Installation failed with error {}", run->error->localized_description);
    SPDLOG_LOGGER_INFO(logger, "BrightWall installation completed");

    if (driver->state() == EPSDKState::Failed) {
        finish_failed(run, std::move(driver));
        return;
    }
    run_load_block(run, std::move(driver));
}

void EngineInstaller::finish_failed(const std::shared_ptr<Run>& run, std::shared_ptr<EPSDKWrapper> driver) {
    // The state stays Failed: later requests are refused until a new driver is built.
    driver->set_on_access_status_value(ModuleStatus::Error);
    if (!run->completion) return;
    // The error travels by value in the closure, and the access status was set before it was
    // queued, so the status is already Error when the completion runs.
    run->main_queue->async([completion = run->completion, error = run->error] {
        completion(state_value(EPSDKState::Failed), error);
    });
}

void EngineInstaller::run_load_block(const std::shared_ptr<Run>& run, std::shared_ptr<EPSDKWrapper> driver) {
    if (auto error = driver->load_and_register()) run->error = std::move(error);
    if (!run->completion) return;
    // Unlike a failed package installation, a failed load returns the driver to Idle, which lets a
    // later request pass the idle check.
    if (driver->state() != EPSDKState::Registered) driver->set_state(EPSDKState::Idle);
    // The closure owns the driver until it has run, so the state can be read at the moment of
    // reporting.
    run->main_queue->async([driver = std::move(driver), completion = run->completion, error = run->error] {
        if (error) driver->set_on_access_status_value(ModuleStatus::Error);
        completion(state_value(driver->state()), error);
    });
}

std::optional<std::filesystem::path> EngineInstaller::download_bwsdk(const SdkDownloadContext& context,
                                                                    const std::filesystem::path& folder) const {
    const auto& logger = context.logger;
    const std::string base = fmt::format("{}/api/epp-config", context.config_url);
    const std::string path = fmt::format("get-sdk-download-url?processorType={}&sdkVersion={}",
                                         EPSDKWrapperHelper::get_machine_hardware_type(), options_.engine_version);

    SPDLOG_LOGGER_INFO(logger, "Attempting to download Brightwall SDK download url for version {}",
                       options_.engine_version);
    HttpResponse response;
    // Building the client, sending the request and checking the reply share one handler, so an
    // exception from any of them is a failed attempt that the caller retries.
    try {
        std::optional<std::string> ca_bundle;
        if (options_.ca_bundle) ca_bundle = options_.ca_bundle->string();
        auto client = options_.make_http_client(base, std::move(ca_bundle), options_.verify_peer, options_.certificate);
        response = client.get_request(path);
        require_success(response);
    } catch (const std::exception& e) {
        SPDLOG_LOGGER_ERROR(logger, "Request for the Brightwall SDK download url failed: {}", e.what());
        return std::nullopt;
    }

    const auto url = engine_download_url(response.body, path);
    if (!url) {
        SPDLOG_LOGGER_ERROR(logger, "{}", url.error().message);
        return std::nullopt;
    }

    // Copied because the method is const and each attempt sets its own folder and cancellation
    // check.
    FileDownloaderOptions download = options_.download;
    download.destination_dir = folder;
    download.extra_ca_bundle = options_.ca_bundle;
    download.cancelled = context.cancelled;
    FileDownloader downloader(
        [logger](int level, const std::string& text) {
            // Level 1 and any number not listed here are logged as info.
            switch (level) {
                case 0: SPDLOG_LOGGER_DEBUG(logger, "{}", text); break;
                case 2: SPDLOG_LOGGER_WARN(logger, "{}", text); break;
                case 3: SPDLOG_LOGGER_ERROR(logger, "{}", text); break;
                default: SPDLOG_LOGGER_INFO(logger, "{}", text); break;
            }
        },
        std::move(download));
    return downloader.download_file_synchronously_from(*url);
}

}  // namespace zelk
