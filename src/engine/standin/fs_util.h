#pragma once

// File helpers of the stand-in engine. It is a vendor library of its own, so it carries its own
// small helpers instead of using the daemon's.

#include <sys/stat.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelk::standin {

// An owned file descriptor.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd();
    Fd(Fd&& o) noexcept : fd_(o.release()) {}
    Fd& operator=(Fd&& o) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    int release() {
        int f = fd_;
        fd_ = -1;
        return f;
    }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// Lower-case hex SHA-256 of everything readable from fd (from its current offset).
std::optional<std::string> sha256_fd(int fd);
std::string sha256_hex(std::string_view data);

// The engine library keeps its own helpers below (it links none of the daemon's code); their names differ from
// the runtime's (rt::valid_utf8 repairs a text, this one only tells).
// Lower-case hex of bytes, and back: nullopt for text that is not the hex of whole bytes.
std::string bytes_to_hex(std::string_view bytes);
std::optional<std::string> hex_to_bytes(std::string_view hex);
// Whether `text` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_valid_utf8_name(std::string_view text);

// Opens the folder that holds `path` (absolute) by walking every component from "/" with
// O_NOFOLLOW, so no symbolic link anywhere on the way is followed. Stores the last component in
// `leaf`. Returns an invalid Fd (errno set) on failure; a path without a leaf fails with EINVAL.
Fd open_parent_nofollow(const std::string& path, std::string& leaf);

// Creates `dir` and missing parents with mode 0700; the last folder must not be a symbolic link.
bool make_private_dir(const std::string& dir);

// Replaces `path` so that a crash leaves the old or the new content: temporary file beside it,
// write, fsync, rename, fsync the folder.
bool write_file_atomic(const std::string& path, std::string_view content, mode_t mode = 0600);
// The same for `name` in the folder open as `dir`; `sync_dir` false leaves the folder's sync to the caller.
bool write_file_atomic_at(int dir, const std::string& name, std::string_view content, mode_t mode = 0600,
                          bool sync_dir = true);

// Reads a whole small file; nullopt when it cannot be read.
std::optional<std::string> read_small_file(const std::string& path);
// Reads what is left of fd; nullopt on a read error or when it is longer than `limit`.
std::optional<std::string> read_all(int fd, std::size_t limit);
// Reads the regular file `name` of the folder open as `dir`, never through a link; nullopt when it is not one, cannot
// be read or is longer than `limit`.
std::optional<std::string> read_regular_at(int dir, const std::string& name, std::size_t limit);

// The names in the open folder `dir_fd` ("." and ".." left out), read through a copy of the descriptor;
// empty when it cannot be read.
std::vector<std::string> folder_names(int dir_fd);

// Eight random hex digits, to make a name of a temporary or kept file unique.
std::string random_tag();

// Writes all of data to fd; false on error.
bool write_all(int fd, std::string_view data);

}  // namespace zelk::standin
