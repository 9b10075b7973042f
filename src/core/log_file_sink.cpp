#include "core/log_file_sink.h"

#include "core/console_output.h"

#include "os/files/file_io.h"
#include "os/files/nofollow.h"

#include <spdlog/details/file_helper.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
    if (current_size_ + formatted.size() > max_size_ && current_size_ >= retry_at_) {
        struct stat st {};
        if (::fstat(fd_.get(), &st) == 0 && st.st_size > 0) {
            if (auto rotated = rotate(); rotated) {
                rotation_failed_ = false;
                retry_at_ = 0;
            } else {
                // Bounded: a name that cannot be moved is not tried for every line.
                retry_at_ = current_size_ + std::max<std::size_t>(max_size_ / 16, 1);
                tell_rotation_failed(msg, rotated.error());
            }
        }
    }
    if (auto written = write_all(fd_.get(), std::string_view(formatted.data(), formatted.size())); !written) {
        throw spdlog::spdlog_ex("cannot write the log file: " + written.error().message);
    }
    current_size_ += formatted.size();
}

Result<void> RotatingLogFileSink::rotate() {
    if (max_files_ == 0) {
        // Kept alone: emptied, so that it does not grow beyond its limit.
        return open(true);
    }
    // Names are moved, never written through: a link at one moves as a link. The lowest free name takes the ones
    // below it; only when none is free does the oldest go.
    std::size_t free = 0;
    std::error_code ec;
    while (free < max_files_ &&
           std::filesystem::exists(std::filesystem::symlink_status(rotated_name(file_, free), ec))) {
        ++free;
    }
    if (free == max_files_) {
        std::filesystem::remove(rotated_name(file_, max_files_), ec);
    }
    for (std::size_t i = free; i > 0; --i) {
        const auto src = rotated_name(file_, i - 1);
        const auto target = rotated_name(file_, i);
        if (::rename(src.c_str(), target.c_str()) != 0) {
            // Those moved up so far leave a free name, which the next try fills first: no older file goes twice.
            const std::error_code code(errno, std::generic_category());
            return fail("cannot move " + src.string() + " to " + target.string() + ": " + code.message(), code);
        }
    }
    // Until the new file is open, the lines go on into the one open so far, under its new name.
    if (auto opened = open(true); !opened) {
        return fail("cannot open the log file anew: " + opened.error().message, opened.error().code);
    }
    return {};
}

void RotatingLogFileSink::tell_rotation_failed(const spdlog::details::log_msg& msg, const Error& error) {
    if (std::exchange(rotation_failed_, true)) {
        return;
    }
    const std::string text = "Cannot rotate the log file " + file_.string() + ": " + error.message +
                             "; the lines go on into the file open so far, beyond its limit of " + std::to_string(max_size_) +
                             " bytes, and the rotation is tried again every " +
                             std::to_string(std::max<std::size_t>(max_size_ / 16, 1)) + " bytes";
    print_stderr_line(spdlog::level::err, text);
    const spdlog::details::log_msg told(msg.source, msg.logger_name, spdlog::level::err, text);
    spdlog::memory_buf_t formatted;
    formatter_->format(told, formatted);
    if (write_all(fd_.get(), std::string_view(formatted.data(), formatted.size()))) {
        current_size_ += formatted.size();
    }
}

}  // namespace zelk
