#pragma once

// The daemon's log file, rotated by size: "epp.log" is written, "epp.1.log" .. "epp.<max_files>.log" hold the older
// lines (spdlog's rotating sink's names and rule; a free name takes the names below it and keeps the older ones).
// The file is opened, at the start and after every rotation, through the file room: no link followed, no second
// name, so that a link planted in its place never sends the root daemon's writes elsewhere. A rotation that fails
// loses no line: the lines go on into the file they went to, beyond its limit, the failure is told once (stderr and
// the log), and the rotation is tried again each time the file has grown by a sixteenth of its limit.

#include "os/error.h"
#include "os/files/unique_fd.h"

#include <spdlog/sinks/base_sink.h>

#include <cstddef>
#include <filesystem>
#include <mutex>

namespace zelk {

class RotatingLogFileSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    // Opens the file for appending (made 0600). Throws std::filesystem::filesystem_error when it cannot be opened
    // as the daemon's own.
    RotatingLogFileSink(std::filesystem::path file, std::size_t max_size, std::size_t max_files);

    // The name of the index-th older file; the file itself for 0.
    static std::filesystem::path rotated_name(const std::filesystem::path& file, std::size_t index);

protected:
    // A line that would take the file beyond max_size moves the files one name up first, unless the file is
    // empty.
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override {}  // written as each line comes

private:
    Result<void> open(bool truncate);
    // Moves the names up and opens the file anew; on failure the lines go on into the file open before.
    Result<void> rotate();
    // Says once, until a rotation works again, that this one failed: on stderr and in the file, before `msg`.
    void tell_rotation_failed(const spdlog::details::log_msg& msg, const Error& error);

    const std::filesystem::path file_;
    const std::size_t max_size_;
    const std::size_t max_files_;
    os::UniqueFd fd_;
    std::size_t current_size_ = 0;
    bool rotation_failed_ = false;  // told; the lines go on beyond the limit
    std::size_t retry_at_ = 0;      // size of the file at which a failed rotation is tried again
};

}  // namespace zelk
