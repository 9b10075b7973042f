#pragma once

// Opening the daemon's own files: never through a symbolic link in their place, only regular files (or folders
// where one is asked for), and, for a file private to the daemon, only its user's file with no second name (a hard
// link made elsewhere would let whoever holds the other name read or change it). One descriptor serves the checks
// and the work, so nothing can be swapped in between.

#include "os/error.h"
#include "os/files/file_io.h"
#include "os/files/unique_fd.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>

namespace zelk {

enum class Sharing {
    any,           // read or written wherever it is regular: owner and names are not checked
    private_file,  // owned by the daemon's user and with one name only
};

// Opens `path` with `flags` (O_RDONLY, O_RDWR | O_CREAT, ...; O_DIRECTORY for a folder) and O_NOFOLLOW,
// O_CLOEXEC, O_NOCTTY and O_NONBLOCK (a FIFO in its place must not hang the open). Fails, naming the path, when a
// link, another kind of file or (private) another user's file or a second name stands there; `mode` is for a new
// file.
Result<os::UniqueFd> open_nofollow(const std::filesystem::path& path, int flags, Sharing sharing = Sharing::any,
                                   mode_t mode = 0600);
// The same with the status the checks read.
Result<os::UniqueFd> open_nofollow(const std::filesystem::path& path, int flags, Sharing sharing, mode_t mode,
                                   struct stat& status);

// The whole of a small file opened as above; more than `max_size` bytes fail.
Result<std::string> read_file_nofollow(const std::filesystem::path& path, std::size_t max_size,
                                       Sharing sharing = Sharing::any, Wipe wipe = Wipe::no);

// Creates a folder (and its missing parents) 0700; a link, a file or another user's folder in its place fails.
Result<void> make_private_folder(const std::filesystem::path& folder);

// What check_private_path found.
enum class PrivateState {
    missing,    // nothing there: left alone
    fine,
    tightened,  // ours, but writable by group or others: set to 0700 (folder) or 0600
    tightened_readable,  // a secret of ours, readable (not writable) by group or others: set to 0600
};

// Who may read what check_private_path finds: anyone, or (a secret) only the daemon's user.
enum class Readers { anyone, owner };

// A file or folder the daemon trusts must be its user's and writable by nobody else, reached through no link and,
// where `sharing` is private, a file with one name only. Fails naming the path and the reason (see is_untrusted).
// `kind` names what must stand there when something does.
enum class Kind { any, file, folder };
Result<PrivateState> check_private_path(const std::filesystem::path& path, Sharing sharing = Sharing::private_file,
                                        Kind kind = Kind::any, Readers readers = Readers::anyone);

// Whether a failure of the calls above is a missing file.
bool is_missing(const Error& error);
// Whether it is a refusal of what stands there (a link, another kind of file, another user's, a second name),
// which no retry mends, rather than a failing system.
bool is_untrusted(const Error& error);
bool is_untrusted(const std::error_code& code);

}  // namespace zelk
