#pragma once

// The engine installation: when the engine library is missing, asks the configuration service for the
// installer package's address, downloads it (retrying every 10 seconds), installs it with the signed
// package installer (waiting at most 120 seconds), then runs the driver's load step. Reports once, on the
// main queue.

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

struct EngineInstallerOptions {
    std::string engine_version = "7.16.42.480011";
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
    static constexpr const char* kDownloadFolder = "engine-download";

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
    std::mutex request_mu_;  // makes the idle check and the move to state 3 one step
    std::atomic<int> active_{0};
};

}  // namespace zelk
