/*
 * Fetches one URL into a fixed-name file in the destination folder and reports through the logger
 * callback. download_file_synchronously_from claims the instance, builds the transfer settings and
 * blocks while HttpClient writes a ".part" file and feeds on_progress; on_finished then renames
 * that file into place. An instance serves a single attempt, and the progress fields carry state
 * from one callback to the next.
 */
#include "engine/install/file_downloader.h"

#include "core/http/http_client.h"

#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <system_error>

// Every line but the "already in progress" one carries where it was logged.
#define ZELK_DOWNLOAD_LOG(level, text) log((level), fmt::format("[{}:{} {}] {}", __FILE__, __LINE__, __func__, (text)))

namespace zelk {

namespace {
constexpr int kInfo = 1;
constexpr int kError = 3;
constexpr auto kProgressInterval = std::chrono::seconds(5);
}  // namespace

FileDownloader::FileDownloader(DownloaderLogger logger, FileDownloaderOptions options)
    : logger_(std::move(logger)), options_(std::move(options)) {
    if (!options_.clock) options_.clock = SystemClock::instance();
}

void FileDownloader::log(int level, const std::string& text) const {
    if (logger_) logger_(level, text);
}

void FileDownloader::on_progress(std::int64_t written, std::int64_t expected) {
    const auto now = options_.clock->steady_now();
    // With no earlier report the interval counts as passed, so the first call is logged at once.
    const bool interval_passed = !last_progress_update_ || now - *last_progress_update_ >= kProgressInterval;
    if (expected <= 0) {
        // Unknown size: bytes so far, every 5 seconds.
        if (!interval_passed) return;
        last_progress_update_ = now;
        ZELK_DOWNLOAD_LOG(kInfo, fmt::format("Download progress: {} bytes", written));
        return;
    }
    const double percent = static_cast<double>(written) * 100.0 / static_cast<double>(expected);
    // Either a full percentage point or five seconds is enough. After a line at 10%, 10.6% two
    // seconds later is dropped and 11% is logged, while a slow 10.6% is logged once five seconds
    // have gone by.
    if (percent - last_known_progress_ < 1 && !interval_passed) return;
    last_progress_update_ = now;
    last_known_progress_ = percent;
    ZELK_DOWNLOAD_LOG(kInfo, fmt::format("Download progress: {}%", percent));
}

std::optional<std::filesystem::path> FileDownloader::on_finished(const std::filesystem::path& temporary) {
    const auto destination = options_.destination_dir / kDestinationName;
    std::error_code ec;
    std::filesystem::remove(destination, ec);  // a failure shows in the move below
    // rename cannot cross filesystems; the temporary file lies in the destination folder itself,
    // so the move needs no copying.
    if (::rename(temporary.c_str(), destination.c_str()) != 0) {
        ZELK_DOWNLOAD_LOG(kError, std::string("Error moving file: ") + std::strerror(errno));
        return std::nullopt;
    }
    ZELK_DOWNLOAD_LOG(kInfo, "File moved to: " + destination.string());
    return destination;
}

std::optional<std::filesystem::path> FileDownloader::download_file_synchronously_from(const std::string& url) {
    // exchange sets the flag and returns the old value in one step, so of two simultaneous callers
    // only one goes on. No path here clears it, so a later call is refused too, even after a
    // failed download.
    if (used_.exchange(true)) {
        log(kError, "File download already in progress - create a new instance of FileDownloader");
        return std::nullopt;
    }

    HttpDownloadOptions transfer;
    transfer.timeout = std::chrono::milliseconds(0);  // large packages just take long
    transfer.connect_timeout = options_.connect_timeout;
    transfer.low_speed_limit = options_.low_speed_limit;
    transfer.low_speed_time = options_.low_speed_time;
    transfer.max_size = options_.max_size;
    transfer.https_only = true;
    transfer.cancelled = options_.cancelled;
    transfer.progress = [this](std::int64_t written, std::int64_t expected) { on_progress(written, expected); };
    // The system store keeps working for the vendor's host; the configured bundle is added to it.
    std::error_code ec;
    // If the folder is missing or cannot be examined, ca_dir just stays unset and the download
    // goes on; the extra bundle below is treated the same way.
    if (std::filesystem::is_directory(options_.system_ca_dir, ec)) transfer.ca_dir = options_.system_ca_dir;
    std::optional<std::string> bundle;
    if (options_.extra_ca_bundle && std::filesystem::is_regular_file(*options_.extra_ca_bundle, ec)) {
        bundle = options_.extra_ca_bundle->string();
    }

    // The transfer lands beside the destination and is moved there once complete.
    const auto temp = options_.destination_dir / (std::string(kDestinationName) + ".part");
    try {
        HttpClient client("", bundle, /*verify_peer=*/true, std::nullopt);
        client.download_url(url, temp, transfer);
    } catch (const std::exception& e) {
        // The caller sees only an empty result, so the log is where the reason for the failure is
        // kept.
        ZELK_DOWNLOAD_LOG(kError, std::string("Download failed: ") + e.what());
        return std::nullopt;
    }
    auto result = on_finished(temp);
    ZELK_DOWNLOAD_LOG(kInfo, "Download succeeded.");
    // After a failed move the finished ".part" file would otherwise stay behind in the destination
    // folder.
    if (!result) ::unlink(temp.c_str());
    return result;
}

}  // namespace zelk
