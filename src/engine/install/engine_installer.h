#pragma once

// The engine installation: when the engine library is missing, asks the configuration service for the
// installer package's address, downloads it (retrying every 10 seconds), installs it with the signed
// package installer (waiting at most 120 seconds), then runs the driver's load step. Reports once, on the
// main queue.

#include "core/clock.h"
#include "core/crypto/client_certificate.h"
#include "core/http/http_client.h"
#include "engine/epsdk_wrapper.h"
#include "engine/install/file_downloader.h"

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace zelk {

// Installs the package at the path and reports whether it worked; runs on the installation thread.
using PackageInstallStep =
    std::function<void(const std::filesystem::path& package, std::function<void(bool)> completion)>;

// Builds the client of one address request: (base address, CA bundle, peer verification, client certificate).
using InstallerHttpClientFactory =
    std::function<HttpClient(const std::string& base_url, std::optional<std::string> ca_bundle, bool verify_peer,
                             std::optional<ClientCertificate> certificate)>;

struct EngineInstallerOptions {
    std::string engine_version = "7.16.42.480011";
    // How the configuration service is reached: the daemon's client certificate, CA bundle and
    // "general.ssl_verify_peer". The bundle is also trusted, besides the system store, for the download.
    std::optional<ClientCertificate> certificate;
    std::optional<std::filesystem::path> ca_bundle;
    bool verify_peer = true;
    // Empty: an HttpClient with those.
    InstallerHttpClientFactory make_http_client;
    // Reads the pause between download attempts.
    std::shared_ptr<IClock> clock = SystemClock::instance();
    // Empty: an EPSDKWrapperHelper with the build's trust, installer program and engine folder.
    PackageInstallStep install_step;
    // Limits and clock of the installer download (destination, CA and cancellation are set per attempt).
    FileDownloaderOptions download;
};

// What a download attempt needs of the driver; copied so that the attempt does not keep the driver alive.
struct SdkDownloadContext {
    std::string data_dir;
    std::string env_dir;
    std::string config_url;
    std::shared_ptr<spdlog::logger> logger;
    std::function<bool()> cancelled;
};

class EngineInstaller final : public IEpsdkInstaller, public std::enable_shared_from_this<EngineInstaller> {
public:
    static constexpr const char* kInstallQueueName = "com.zelknetworks.ep-install";

    explicit EngineInstaller(EngineInstallerOptions options = {});

    void install_and_register(EPSDKWrapper& driver, InstallCompletion completion) override;

    // One attempt: asks for the address, then downloads the package into `folder` (private). The local
    // package, or none.
    std::optional<std::filesystem::path> download_bwsdk(const SdkDownloadContext& context,
                                                        const std::filesystem::path& folder) const;

    // Installations whose block has not ended yet.
    int active_installations() const { return active_.load(); }

private:
    struct Run;
    void run_installation(const std::shared_ptr<Run>& run);
    void run_load_block(const std::shared_ptr<Run>& run, std::shared_ptr<EPSDKWrapper> driver);
    void finish_failed(const std::shared_ptr<Run>& run, std::shared_ptr<EPSDKWrapper> driver);

    EngineInstallerOptions options_;
    std::mutex request_mu_;  // makes the idle check and the move to InstallRequested one step
    std::atomic<int> active_{0};
};

}  // namespace zelk
