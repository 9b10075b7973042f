#include "core/log_file_sink.h"

#include "os/files/file_io.h"
#include "os/files/nofollow.h"

#include <spdlog/details/file_helper.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <tuple>
#include <utility>

namespace zelk {

RotatingLogFileSink::RotatingLogFileSink(std::filesystem::path file, std::size_t max_size, std::size_t max_files)
    : file_(std::move(file)), max_size_(max_size), max_files_(max_files) {
    if (max_size_ == 0) {
        throw spdlog::spdlog_ex("the log file's size limit cannot be zero");
    }
    if (auto opened = open(false); !opened) {
        throw FileError(opened.error(), file_);
    }
}

std::filesystem::path RotatingLogFileSink::rotated_name(const std::filesystem::path& file, std::size_t index) {
    if (index == 0) {
        return file;
    }
    const auto [base, ext] = spdlog::details::file_helper::split_by_extension(file.string());
    return base + "." + std::to_string(index) + ext;
}

Result<void> RotatingLogFileSink::open(bool truncate) {
    struct stat st {};
    auto opened = open_nofollow(file_, O_WRONLY | O_CREAT | O_APPEND | (truncate ? O_TRUNC : 0),
                                Sharing::private_file, 0600, st);
    if (!opened) {
        return std::unexpected(std::move(opened.error()));
    }
    ::fchmod(opened->get(), 0600);
    fd_ = std::move(*opened);
    current_size_ = static_cast<std::size_t>(st.st_size);
    return {};
}

void RotatingLogFileSink::sink_it_(const spdlog::details::log_msg& msg) {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    if (!fd_) {
        // The last rotation could not open the file anew: tried again for each line.
        if (auto opened = open(false); !opened) {
            throw spdlog::spdlog_ex("cannot open the log file: " + opened.error().message);
        }
    }
    std::size_t new_size = current_size_ + formatted.size();
    if (new_size > max_size_) {
        struct stat st {};
        if (::fstat(fd_.get(), &st) == 0 && st.st_size > 0) {
            rotate();
            new_size = formatted.size();
        }
    }
    if (auto written = write_all(fd_.get(), std::string_view(formatted.data(), formatted.size())); !written) {
        throw spdlog::spdlog_ex("cannot write the log file: " + written.error().message);
    }
    current_size_ = new_size;
}

void RotatingLogFileSink::rotate() {
    fd_.reset();
    for (std::size_t i = max_files_; i > 0; --i) {
        const auto src = rotated_name(file_, i - 1);
        std::error_code ec;
        if (!std::filesystem::exists(std::filesystem::symlink_status(src, ec))) {
            continue;
        }
        // Names are moved, never written through: a link at one moves as a link.
        const auto target = rotated_name(file_, i);
        std::filesystem::remove(target, ec);
        if (::rename(src.c_str(), target.c_str()) != 0) {
            const int error = errno;
            // Emptied all the same, so that it does not grow beyond its limit.
            (void)open(true);
            throw spdlog::spdlog_ex("cannot move the log file " + src.string() + " to " + target.string(), error);
        }
    }
    if (auto opened = open(true); !opened) {
        throw spdlog::spdlog_ex("cannot open the log file anew: " + opened.error().message);
    }
}

}  // namespace zelk
