#include "engine/install/file_downloader.h"

#include <curl/curl.h>
#include <fcntl.h>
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

struct FileDownloader::Transfer {
    FileDownloader* self = nullptr;
    CURL* curl = nullptr;
    int fd = -1;
    std::int64_t written = 0;
    std::string refusal;  // why the transfer was stopped by us
};

FileDownloader::FileDownloader(DownloaderLogger logger, FileDownloaderOptions options)
    : logger_(std::move(logger)), options_(std::move(options)) {
    if (!options_.clock) options_.clock = SystemClock::instance();
}

void FileDownloader::log(int level, const std::string& text) const {
    if (logger_) logger_(level, text);
}

void FileDownloader::on_progress(std::int64_t written, std::int64_t expected) {
    const auto now = options_.clock->steady_now();
    const bool interval_passed = !last_progress_update_ || now - *last_progress_update_ >= kProgressInterval;
    if (expected <= 0) {
        // Unknown size: bytes so far, every 5 seconds.
        if (!interval_passed) return;
        last_progress_update_ = now;
        ZELK_DOWNLOAD_LOG(kInfo, fmt::format("Download progress: {} bytes", written));
        return;
    }
    const double percent = static_cast<double>(written) * 100.0 / static_cast<double>(expected);
    if (percent - last_known_progress_ < 1 && !interval_passed) return;
    last_progress_update_ = now;
    last_known_progress_ = percent;
    ZELK_DOWNLOAD_LOG(kInfo, fmt::format("Download progress: {}%", percent));
}

std::optional<std::filesystem::path> FileDownloader::on_finished(const std::filesystem::path& temporary) {
    const auto destination = options_.destination_dir / kDestinationName;
    std::error_code ec;
    std::filesystem::remove(destination, ec);  // a failure shows in the move below
    if (::rename(temporary.c_str(), destination.c_str()) != 0) {
        ZELK_DOWNLOAD_LOG(kError, std::string("Error moving file: ") + std::strerror(errno));
        return std::nullopt;
    }
    ZELK_DOWNLOAD_LOG(kInfo, "File moved to: " + destination.string());
    return destination;
}

std::size_t FileDownloader::write_data(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t total = size * count;
    if (static_cast<std::uint64_t>(t->written) + total > t->self->options_.max_size) {
        t->refusal = fmt::format("the file exceeds the size limit of {} bytes", t->self->options_.max_size);
        return 0;
    }
    for (std::size_t off = 0; off < total;) {
        const ssize_t w = ::write(t->fd, data + off, total - off);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            t->refusal = std::string("cannot write the download: ") + std::strerror(errno);
            return 0;
        }
        off += static_cast<std::size_t>(w);
    }
    t->written += static_cast<std::int64_t>(total);
    curl_off_t expected = -1;
    if (curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &expected) != CURLE_OK) expected = -1;
    t->self->on_progress(t->written, expected);
    return total;
}

int FileDownloader::transfer_info(void* user, std::int64_t, std::int64_t, std::int64_t, std::int64_t) {
    auto* t = static_cast<Transfer*>(user);
    if (t->self->options_.cancelled && t->self->options_.cancelled()) {
        t->refusal = "the download was cancelled";
        return 1;
    }
    return 0;
}

std::optional<std::filesystem::path> FileDownloader::download_file_synchronously_from(const std::string& url) {
    if (used_.exchange(true)) {
        log(kError, "File download already in progress - create a new instance of FileDownloader");
        return std::nullopt;
    }

    // The transfer lands in a fresh temporary file beside the destination, renamed at the end.
    std::string temp = (options_.destination_dir / "installer.pkg.part-XXXXXX").string();
    Transfer t;
    t.self = this;
    t.fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (t.fd < 0) {
        ZELK_DOWNLOAD_LOG(kError, std::string("Download failed: cannot create the download file: ") +
                                      std::strerror(errno));
        return std::nullopt;
    }

    CURL* curl = curl_easy_init();
    t.curl = curl;
    CURLcode rc = CURLE_FAILED_INIT;
    char error_buffer[CURL_ERROR_SIZE] = {};
    if (curl != nullptr) {
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
        curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
        curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
        // The system store keeps working for the vendor's host; the configured bundle is added to it.
        std::error_code ec;
        if (std::filesystem::is_directory(options_.system_ca_dir, ec)) {
            curl_easy_setopt(curl, CURLOPT_CAPATH, options_.system_ca_dir.c_str());
        }
        if (options_.extra_ca_bundle && std::filesystem::is_regular_file(*options_.extra_ca_bundle, ec)) {
            curl_easy_setopt(curl, CURLOPT_CAINFO, options_.extra_ca_bundle->c_str());
        }
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count() * 1000));
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, options_.low_speed_limit);
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options_.low_speed_time.count()));
        curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options_.max_size));
        // An error page is not the file.
        curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &FileDownloader::write_data);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &FileDownloader::transfer_info);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
        rc = curl_easy_perform(curl);
        curl_easy_cleanup(curl);
    }
    const bool synced = ::fsync(t.fd) == 0;
    ::close(t.fd);

    std::optional<std::filesystem::path> result;
    if (rc == CURLE_OK && synced) {
        result = on_finished(temp);
        ZELK_DOWNLOAD_LOG(kInfo, "Download succeeded.");
    } else {
        std::string reason = !t.refusal.empty()   ? t.refusal
                             : rc == CURLE_OK     ? std::string("cannot write the download")
                             : error_buffer[0] != 0 ? std::string(error_buffer)
                                                  : std::string(curl_easy_strerror(rc));
        ZELK_DOWNLOAD_LOG(kError, "Download failed: " + reason);
    }
    if (!result) ::unlink(temp.c_str());
    return result;
}

}  // namespace zelk
