#pragma once

// Downloads one file over HTTPS to "installer.pkg" in a private folder, blocking the caller until the
// transfer has ended; the transfer is HttpClient's, with peer verification always on. One download per
// instance. Log lines go to the creator's callback.

#include "core/clock.h"
#include "core/http/http_client.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace zelk {

// (level, text); levels: 0 debug, 1 info, 2 warning, 3 error.
using DownloaderLogger = std::function<void(int level, const std::string& text)>;

struct FileDownloaderOptions {
    // The file lands in this folder as "installer.pkg" (the folder should be private to the daemon).
    std::filesystem::path destination_dir;
    // Trusted besides the system store (the configured CA bundle).
    std::optional<std::filesystem::path> extra_ca_bundle;
    std::filesystem::path system_ca_dir = "/etc/ssl/certs";
    // A host that does not answer within this time fails the attempt.
    std::chrono::seconds connect_timeout{30};
    // A transfer slower than this many bytes per second for `low_speed_time` is given up; there is no
    // limit on the whole transfer, large packages just take long.
    long low_speed_limit = 1024;
    std::chrono::seconds low_speed_time{60};
    // Larger files (announced or received) are refused: far above any engine package.
    std::uint64_t max_size = kMaxDownloadBytes;
    // Polled during the transfer (at least once a second); true aborts it.
    std::function<bool()> cancelled;
    std::shared_ptr<IClock> clock = SystemClock::instance();
};

class FileDownloader {
public:
    static constexpr const char* kDestinationName = "installer.pkg";

    FileDownloader(DownloaderLogger logger, FileDownloaderOptions options);
    FileDownloader(const FileDownloader&) = delete;
    FileDownloader& operator=(const FileDownloader&) = delete;

    // Downloads the https address; the local file, or none when the download failed. A second call on
    // the same instance fails at once.
    std::optional<std::filesystem::path> download_file_synchronously_from(const std::string& url);

    // Transfer callbacks (public so that the progress rule can be exercised on its own).
    // `expected` is negative when the size is unknown.
    void on_progress(std::int64_t written, std::int64_t expected);
    // The data is complete in `temporary`: moves it to the destination.
    std::optional<std::filesystem::path> on_finished(const std::filesystem::path& temporary);

    void set_logger(DownloaderLogger logger) { logger_ = std::move(logger); }

private:
    void log(int level, const std::string& text) const;

    DownloaderLogger logger_;
    FileDownloaderOptions options_;
    std::atomic<bool> used_{false};
    double last_known_progress_ = 0;
    std::optional<std::chrono::steady_clock::time_point> last_progress_update_;  // none: the distant past
};

}  // namespace zelk
