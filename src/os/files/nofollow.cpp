/*
 * Opens files and folders without following a link in the last part of the path, and judges what
 * stands there before handing it over. open_nofollow does this for a descriptor, and
 * read_file_nofollow reads through it. make_private_folder and check_private_path look at the path
 * themselves but share the same owner check and refusal texts. Each refusal carries one of the
 * four codes below, which is how is_untrusted knows it later, so the codes must stay distinct from
 * that of a missing file.
 */
#include "os/files/nofollow.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace zelk {
namespace {

// The codes of a refusal; is_untrusted reads them back.
const std::error_code kLink = std::make_error_code(std::errc::too_many_symbolic_link_levels);
const std::error_code kOtherKind = std::make_error_code(std::errc::wrong_protocol_type);
const std::error_code kNotOurs = std::make_error_code(std::errc::operation_not_permitted);
const std::error_code kSecondName = std::make_error_code(std::errc::too_many_links);

std::unexpected<Error> refused(const std::filesystem::path& path, const std::string& why, std::error_code code) {
    return fail("'" + path.string() + "' " + why, code);
}

// Takes the errno value as an argument, so that a caller can save it before making further calls.
std::unexpected<Error> system_failure(const std::filesystem::path& path, int error) {
    return fail("'" + path.string() + "': " + std::error_code(error, std::generic_category()).message(),
                std::error_code(error, std::generic_category()));
}

std::string kind_of(mode_t mode) {
    if (S_ISLNK(mode)) return "a symbolic link";
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISREG(mode)) return "a regular file";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    // Character and block devices are what remains.
    return "a device";
}

// Why what stands at `path` is refused, once it could not be opened or was found of the wrong kind.
std::unexpected<Error> refusal_of(const std::filesystem::path& path, const struct stat& st, bool folder) {
    if (S_ISLNK(st.st_mode)) {
        return refused(path, "is a symbolic link; refusing to trust it", kLink);
    }
    // A folder found where a file was wanted gives "is a folder, not a regular file".
    return refused(path, "is " + kind_of(st.st_mode) + ", not " + (folder ? "a folder" : "a regular file"),
                   kOtherKind);
}

// Private: the daemon user's; with one name when `one_name`.
Result<void> check_owner_and_names(const std::filesystem::path& path, const struct stat& st, bool one_name) {
    const uid_t own = ::geteuid();
    if (st.st_uid != own) {
        return refused(path,
                       "is owned by uid " + std::to_string(st.st_uid) + ", not by the daemon's user (uid " +
                           std::to_string(own) + "); refusing to trust it",
                       kNotOurs);
    }
    // Folders are left out because their link count can exceed 1 without any second name. A file
    // with a count of 2 is reported as having 1 other name.
    if (one_name && S_ISREG(st.st_mode) && st.st_nlink > 1) {
        return refused(path,
                       "has " + std::to_string(st.st_nlink - 1) +
                           " other name(s) (hard links); refusing a private file that another name reaches",
                       kSecondName);
    }
    return {};
}

}  // namespace

Result<os::UniqueFd> open_nofollow(const std::filesystem::path& path, int flags, Sharing sharing, mode_t mode,
                                   struct stat& st) {
    const bool folder = (flags & O_DIRECTORY) != 0;
    // O_TRUNC waits for the checks: a file refused (another's, a second name of it) is left as it was.
    const bool truncate = (flags & O_TRUNC) != 0;
    os::UniqueFd fd(::open(path.c_str(), (flags & ~O_TRUNC) | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, mode));
    if (!fd) {
        // Saved first, since the lstat below may overwrite errno.
        const int error = errno;
        // O_DIRECTORY answers ENOTDIR for a link; lstat tells what stands there.
        struct stat there {};
        // Serves only to explain the failure: the open has already failed, so no descriptor is
        // returned whatever is found here.
        if (error != ENOENT && ::lstat(path.c_str(), &there) == 0 &&
            (S_ISLNK(there.st_mode) || (folder ? !S_ISDIR(there.st_mode) : !S_ISREG(there.st_mode)))) {
            return refusal_of(path, there, folder);
        }
        if (error == ENOENT) {
            return fail("'" + path.string() + "': no such file", std::error_code(error, std::generic_category()));
        }
        return system_failure(path, error);
    }
    if (::fstat(fd.get(), &st) != 0) {
        return system_failure(path, errno);
    }
    // A successful open does not prove the kind: with O_NONBLOCK a FIFO opens for reading at once.
    if (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) {
        return refusal_of(path, st, folder);
    }
    if (sharing == Sharing::private_file) {
        if (auto checked = check_owner_and_names(path, st, true); !checked) {
            return std::unexpected(std::move(checked.error()));
        }
    }
    // Carries out the O_TRUNC held back above. A descriptor opened only for reading is left out,
    // as ftruncate fails on it.
    if (truncate && (flags & O_ACCMODE) != O_RDONLY && !folder) {
        if (::ftruncate(fd.get(), 0) != 0) {
            return system_failure(path, errno);
        }
        // The status was taken before the file was emptied, so the caller's copy is brought up to
        // date.
        st.st_size = 0;
    }
    return fd;
}

Result<os::UniqueFd> open_nofollow(const std::filesystem::path& path, int flags, Sharing sharing, mode_t mode) {
    struct stat st {};
    return open_nofollow(path, flags, sharing, mode, st);
}

Result<std::string> read_file_nofollow(const std::filesystem::path& path, std::size_t max_size, Sharing sharing,
                                       Wipe wipe) {
    struct stat st {};
    auto fd = open_nofollow(path, O_RDONLY, sharing, 0, st);
    if (!fd) {
        return std::unexpected(std::move(fd.error()));
    }
    // The size from the status only decides how much to reserve. read_all counts the bytes it
    // gets, so a file that grows meanwhile still meets the limit.
    auto content = read_all(fd->get(), max_size, wipe, static_cast<std::size_t>(st.st_size));
    if (!content) {
        // read_all knows no path, so it is added here; the code is kept so that callers can still
        // tell a file that is too large.
        return fail("'" + path.string() + "': " + content.error().message, content.error().code);
    }
    return content;
}

Result<void> make_private_folder(const std::filesystem::path& folder) {
    struct stat st {};
    // lstat rather than stat, so that a link is refused even when it leads to a folder.
    if (::lstat(folder.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) {
            return refusal_of(folder, st, true);
        }
        // An existing folder is judged by its owner alone; tightening its mode is the work of
        // check_private_path.
        return check_owner_and_names(folder, st, false);
    }
    if (errno != ENOENT) {
        return system_failure(folder, errno);
    }
    // Missing parents one by one, so that each new folder gets 0700.
    const auto parent = folder.parent_path();
    // For a/b/c with only a present, the call for c first calls itself for b, then makes c. A
    // parent that exists is taken as it is, even if it is a link. The root is its own parent_path,
    // which the comparison with `folder` catches.
    if (!parent.empty() && parent != folder && ::lstat(parent.c_str(), &st) != 0) {
        if (auto made = make_private_folder(parent); !made) {
            return made;
        }
    }
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        const int error = errno;
        // A link above leads nowhere (its target was removed, or is not mounted): no folder can be made through it.
        for (auto above = folder.parent_path(); error == ENOENT && !above.empty() && above != above.root_path();
             above = above.parent_path()) {
            struct stat target {};
            // lstat sees the link and stat follows it, so success of the first with failure of the
            // second marks a link whose target cannot be reached. The walk starts at the nearest
            // parent and names the first such link.
            if (::lstat(above.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && ::stat(above.c_str(), &target) != 0) {
                std::error_code ec;
                // With `ec` a failed read of the link does not throw, and the message says "a
                // path" instead.
                const auto to = std::filesystem::read_symlink(above, ec);
                return refused(above, "is a symbolic link to " + (ec ? std::string("a path") : "'" + to.string() + "'") +
                                          ", which does not exist; cannot make " + folder.string() + " through it",
                               kLink);
            }
        }
        return system_failure(folder, error);
    }
    return {};
}

// Works on an open descriptor where it can get one and falls back to lstat where it cannot. The
// order is kind, owner and names, then mode, so the mode is changed only on something that passed
// the other checks.
Result<PrivateState> check_private_path(const std::filesystem::path& path, Sharing sharing, Kind kind,
                                        Readers readers) {
    os::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st {};
    if (!fd) {
        const int error = errno;
        if (error == ENOENT) {
            return PrivateState::missing;
        }
        if (::lstat(path.c_str(), &st) != 0) {
            return system_failure(path, error);
        }
        // O_NOFOLLOW makes the open fail on a link, so a link turns up in this branch and not
        // after a successful open.
        if (S_ISLNK(st.st_mode)) {
            return refusal_of(path, st, false);
        }
        // Cannot be opened (a socket, say): its owner still decides whether it can be trusted.
    } else if (::fstat(fd.get(), &st) != 0) {
        return system_failure(path, errno);
    }
    if ((kind == Kind::folder && !S_ISDIR(st.st_mode)) || (kind == Kind::file && !S_ISREG(st.st_mode))) {
        return refusal_of(path, st, kind == Kind::folder);
    }
    // Unlike in open_nofollow, the owner is checked for Sharing::any too; only the rule on second
    // names is dropped.
    if (auto checked = check_owner_and_names(path, st, sharing == Sharing::private_file); !checked) {
        return std::unexpected(std::move(checked.error()));
    }
    const bool writable = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    // The masks include the execute bits, so with Readers::owner a mode of 0611 counts as readable
    // as well.
    const bool readable = readers == Readers::owner && (st.st_mode & (S_IRWXG | S_IRWXO)) != 0;
    if (!fd || (!writable && !readable)) {
        return PrivateState::fine;
    }
    // Acts on the descriptor, so the mode changes on the very file that was checked, even if the
    // path now names another.
    if (::fchmod(fd.get(), S_ISDIR(st.st_mode) ? 0700 : 0600) != 0) {
        const int error = errno;
        return fail("'" + path.string() + "' is " + (writable ? "writable" : "readable") +
                        " by group or others and cannot be tightened: " +
                        std::error_code(error, std::generic_category()).message(),
                    std::error_code(error, std::generic_category()));
    }
    // Writable takes precedence: 0662 is both, and is reported as tightened.
    return writable ? PrivateState::tightened : PrivateState::tightened_readable;
}

bool is_missing(const Error& error) { return error.code == std::errc::no_such_file_or_directory; }

// A new reason for refusal needs its code listed here, or callers would take it for a failing
// system.
bool is_untrusted(const std::error_code& code) {
    return code == kLink || code == kOtherKind || code == kNotOurs || code == kSecondName;
}

bool is_untrusted(const Error& error) { return is_untrusted(error.code); }

}  // namespace zelk
