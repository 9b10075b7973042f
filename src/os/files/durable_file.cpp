/*
 * Replaces and removes files so that the change survives a crash. New content goes to a temporary
 * file in the target's folder, is synced there and then renamed over the target. The folder is
 * synced last, because a rename or removal changes the folder and not the file's data. A single
 * write is a batch of one, so it gets the same checks and clean-up as a larger one.
 */
#include "os/files/durable_file.h"

#include "os/files/file_io.h"
#include "os/files/unique_fd.h"

#include <cerrno>
#include <fcntl.h>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace zelk {
namespace {

// Shared by write_temporary, which builds names with it, and remove_durable_leftovers, which
// searches for it. After a change, files left under the old marker would no longer be found.
constexpr std::string_view kTempMarker = ".tmp-";

// A bare name such as a.json has an empty parent path, which cannot be opened, so the current
// folder stands in.
std::filesystem::path folder_of(const std::filesystem::path& path) {
    auto parent = path.parent_path();
    return parent.empty() ? std::filesystem::path(".") : parent;
}

Result<void> fsync_folder(const std::filesystem::path& folder) {
    const os::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) {
        return last_system_error();
    }
    if (::fsync(fd.get()) != 0) {
        return last_system_error();
    }
    return {};
}

std::string random_suffix() {
    thread_local std::mt19937_64 rng{std::random_device{}()};
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string s;
    auto v = rng();
    // Each digit uses up four bits, so 12 digits take the low 48 of the 64 random bits.
    for (int i = 0; i < 12; ++i) {
        s.push_back(kDigits[v & 0xF]);
        v >>= 4;
    }
    return s;
}

// Writes the content to a new temporary file beside `path`; answers its name.
Result<std::filesystem::path> write_temporary(const std::filesystem::path& path, std::string_view content,
                                              unsigned mode) {
    for (int attempt = 0; attempt < 16; ++attempt) {
        // For prefs/standard.json this gives prefs/.standard.json.tmp- and 12 hex digits. Staying
        // in the same folder matters because rename cannot move a file between file systems.
        auto temp = folder_of(path) / ("." + path.filename().string() + std::string(kTempMarker) + random_suffix());
        os::UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        if (!fd) {
            // Only a name already taken is worth another try with a new suffix; any other error
            // would come back.
            if (errno == EEXIST) {
                continue;
            }
            return last_system_error();
        }
        Result<void> written;
        // open reduces the mode by the process's umask, so the exact bits are set here: 0644 under
        // a umask of 077 would otherwise end as 0600.
        if (::fchmod(fd.get(), mode) != 0) {
            written = last_system_error();
        }
        if (written) {
            written = write_all(fd.get(), content);
        }
        // The data must be on disk before the rename, or a crash could leave the target's name on
        // an empty or partial file.
        if (written && ::fsync(fd.get()) != 0) {
            written = last_system_error();
        }
        // The close is tried in every case, but its error counts only when no earlier step failed,
        // so the first cause is the one reported.
        if (!fd.close() && written) {
            written = last_system_error();
        }
        if (!written) {
            ::unlink(temp.c_str());
            return std::unexpected(std::move(written.error()));
        }
        return temp;
    }
    return fail(std::make_error_code(std::errc::file_exists));
}

}  // namespace

Result<void> write_file_durable(const std::filesystem::path& path, std::string_view content, unsigned mode) {
    DurableFileContent one{path, content};
    return write_files_durable(std::span<const DurableFileContent>(&one, 1), mode);
}

Result<void> write_files_durable(std::span<const DurableFileContent> files, unsigned mode) {
    std::vector<std::filesystem::path> temps;
    auto discard = [&] {
        for (auto& t : temps) {
            ::unlink(t.c_str());
        }
    };
    for (const auto& file : files) {
        // A folder or a link in the target's place must not be replaced silently.
        struct stat st{};
        // lstat looks at a link itself, not at what it points to. A missing target passes, since
        // the file may be new.
        if (::lstat(file.path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
            discard();
            return fail(std::make_error_code(S_ISDIR(st.st_mode) ? std::errc::is_a_directory
                                                                 : std::errc::operation_not_permitted));
        }
        auto temp = write_temporary(file.path, file.content, mode);
        if (!temp) {
            discard();
            return std::unexpected(std::move(temp.error()));
        }
        temps.push_back(std::move(*temp));
    }
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (::rename(temps[i].c_str(), files[i].path.c_str()) != 0) {
            // Taken before the clean-up, because unlink may overwrite errno.
            auto renamed = last_system_error();
            // Files before i are already in place and stay so; only the temporary files from i on
            // still exist.
            for (std::size_t j = i; j < temps.size(); ++j) {
                ::unlink(temps[j].c_str());
            }
            return renamed;
        }
    }
    // Every folder is synced; the first failure is the answer.
    Result<void> synced;
    for (const auto& file : files) {
        // The renames are done by now, so a failure here means that the new content is visible but
        // may not survive a crash.
        if (auto folder = fsync_folder(folder_of(file.path)); !folder && synced) {
            synced = std::move(folder);
        }
    }
    return synced;
}

Result<void> remove_file_durable(const std::filesystem::path& path) {
    if (::unlink(path.c_str()) != 0) {
        // Nothing was removed, so there is no folder change to sync.
        if (errno == ENOENT) {
            return {};
        }
        return last_system_error();
    }
    return fsync_folder(folder_of(path));
}

void remove_durable_leftovers(const std::filesystem::path& path) {
    std::error_code ec;
    const std::string prefix = "." + path.filename().string() + std::string(kTempMarker);
    for (auto it = std::filesystem::directory_iterator(folder_of(path), ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        auto name = it->path().filename().string();
        // Any suffix matches, so this must not run during a write to the same path: it would take
        // that write's temporary file too.
        if (name.starts_with(prefix)) {
            std::error_code ignored;
            std::filesystem::remove(it->path(), ignored);
        }
    }
}

}  // namespace zelk
