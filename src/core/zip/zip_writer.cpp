/*
 * Writes zip archives through minizip, from streams, single files or whole folders. Files and
 * streams end up in write_entry, which pulls data in chunks from a reader function and compresses
 * it into one entry. The add functions throw on failure, while their try_ forms log it and answer
 * false. An entry that breaks off while being written sets incomplete_, which lasts for the life
 * of the writer and makes close() answer false even if the other entries are good. Callers should
 * call close() themselves, since only its answer tells whether the archive is whole.
 */
#include "core/zip/zip_writer.h"

#include "core/logging.h"
#include "os/files/unique_fd.h"

#include <minizip/zip.h>
#include <zlib.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <limits>
#include <stdexcept>
#include <system_error>

namespace zelk {
namespace {

// Size of the buffer each entry is copied through; memory use does not depend on the size of the
// file.
constexpr std::size_t kChunkSize = 8192;

std::shared_ptr<spdlog::logger> zip_logger() {
    return get_logger("zip-utils");
}

zipFile as_zip(void* handle) {
    return static_cast<zipFile>(handle);
}

// The last component, also for a folder given with a trailing slash.
std::string last_component(const std::filesystem::path& path) {
    auto normal = path.lexically_normal();
    // "/var/log/" has an empty filename because of its trailing slash; its parent path is
    // "/var/log", which gives "log".
    if (normal.filename().empty()) {
        normal = normal.parent_path();
    }
    return normal.filename().string();
}

}  // namespace

// The compressed size may pass the 32-bit limit before the plain size does, so a file slightly
// under 4 GiB already counts. The limit itself is included, because zip uses that value to mark a
// zip64 size.
bool zip_entry_needs_zip64(std::uint64_t size) {
    // Deflate can grow incompressible data slightly; zlib's bound covers it.
    return compressBound(static_cast<uLong>(size)) >= std::numeric_limits<std::uint32_t>::max();
}

// Starts a new archive, replacing a file already at the path. When this throws, the destructor
// does not run, so close() never sees a null handle from here.
ZipWriter::ZipWriter(const std::filesystem::path& path) : zip_(zipOpen64(path.c_str(), APPEND_STATUS_CREATE)) {
    if (zip_ == nullptr) {
        throw std::runtime_error("failed to create zip file");
    }
}

// Opens an archive that already exists and adds entries behind the ones it has.
ZipWriter::ZipWriter(const std::filesystem::path& path, AddToExisting)
    : zip_(zipOpen64(path.c_str(), APPEND_STATUS_ADDINZIP)) {
    if (zip_ == nullptr) {
        throw std::runtime_error("failed to create zip file");
    }
}

// Finishes the archive if the caller did not, but the outcome is only logged; a caller who needs
// it must call close() first.
ZipWriter::~ZipWriter() {
    if (!closed_) {
        close();
    }
}

// The reader fills the buffer and returns the number of bytes, 0 at the end or a negative value on
// failure. The size only decides on zip64; the data is read until the reader reports its end, not
// up to that size. Each failure after the entry was opened sets incomplete_ before throwing, so
// close() still knows about it when the caller swallows the exception.
template <typename Reader>
void ZipWriter::write_entry(const std::string& entry_name, std::optional<std::uint64_t> size, Reader&& read) {
    zip_fileinfo info{};
    // An unknown size may turn out large: only then is the zip64 extension written up front.
    const int zip64 = !size || zip_entry_needs_zip64(*size) ? 1 : 0;
    if (zipOpenNewFileInZip64(as_zip(zip_), entry_name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                              Z_DEFAULT_COMPRESSION, zip64) != ZIP_OK) {
        throw std::runtime_error("failed to open new file in zip");
    }
    std::array<char, kChunkSize> buffer{};
    while (true) {
        const std::ptrdiff_t got = read(buffer.data(), buffer.size());
        if (got < 0) {
            // What was written so far stays as a truncated entry: the archive can no longer be trusted.
            incomplete_ = true;
            zipCloseFileInZip(as_zip(zip_));
            throw std::runtime_error("failed to read file received to zip");
        }
        if (got == 0) {
            break;
        }
        // The cast loses nothing, since a reader returns at most the buffer's 8192 bytes.
        if (zipWriteInFileInZip(as_zip(zip_), buffer.data(), static_cast<unsigned>(got)) != ZIP_OK) {
            incomplete_ = true;
            zipCloseFileInZip(as_zip(zip_));
            throw std::runtime_error("failed to write to new file in zip");
        }
    }
    if (zipCloseFileInZip(as_zip(zip_)) != ZIP_OK) {
        incomplete_ = true;
        throw std::runtime_error("failed to close new file in zip");
    }
}

// Adds what is left of the stream from its current position. The size is found by seeking to the
// end and back: at position 100 of 500 bytes it is 400. A stream that cannot seek, such as a pipe,
// leaves it empty, and write_entry then prepares for a large entry.
void ZipWriter::add_stream(std::istream& stream, const std::string& entry_name) {
    std::optional<std::uint64_t> size;
    if (auto* buffer = stream.rdbuf()) {
        const auto here = buffer->pubseekoff(0, std::ios::cur, std::ios::in);
        if (here != std::streampos(-1)) {
            const auto end = buffer->pubseekoff(0, std::ios::end, std::ios::in);
            // Goes back before anything is read; otherwise the entry would start at the end of the
            // stream and be empty.
            buffer->pubseekpos(here, std::ios::in);
            if (end != std::streampos(-1) && end >= here) {
                size = static_cast<std::uint64_t>(end - here);
            }
        }
    }
    write_entry(entry_name, size, [&stream](char* data, std::size_t capacity) -> std::ptrdiff_t {
        // The last short read sets the fail and end bits but still delivers its bytes through
        // gcount. The next call lands here and answers 0, or -1 if the stream broke.
        if (!stream) {
            return stream.bad() ? -1 : 0;
        }
        stream.read(data, static_cast<std::streamsize>(capacity));
        if (stream.bad()) {
            return -1;
        }
        return static_cast<std::ptrdiff_t>(stream.gcount());
    });
}

void ZipWriter::add_file_impl(const std::filesystem::path& path, const std::string& entry_name, Follow follow) {
    // Non-blocking so that a FIFO in a log folder cannot stall the walk; only regular files are read.
    int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
    if (follow == Follow::No) {
        flags |= O_NOFOLLOW;
    }
    const os::UniqueFd fd(::open(path.c_str(), flags));
    struct stat st{};
    // The check is made on the open descriptor, so it concerns the very file that is read
    // afterwards. It comes before any entry is opened: a file refused here leaves the archive
    // whole.
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        throw std::runtime_error("failed to open file received to zip");
    }
    const int descriptor = fd.get();
    write_entry(entry_name, static_cast<std::uint64_t>(st.st_size),
                [descriptor](char* data, std::size_t capacity) -> std::ptrdiff_t {
                    while (true) {
                        const ssize_t got = ::read(descriptor, data, capacity);
                        // A read interrupted by a signal is repeated; treating it as an error
                        // would cut the entry short and mark the archive incomplete.
                        if (got >= 0 || errno != EINTR) {
                            return got;
                        }
                    }
                });
}

// Follows a symbolic link to its file, but without an entry name the entry is called after the
// link, not its target.
void ZipWriter::add_file(const std::filesystem::path& path, const std::optional<std::string>& entry_name) {
    add_file_impl(path, entry_name ? *entry_name : last_component(path), Follow::Yes);
}

bool ZipWriter::try_add_file_impl(const std::filesystem::path& path, const std::string& entry_name,
                                  Follow follow) noexcept {
    try {
        add_file_impl(path, entry_name, follow);
        return true;
    } catch (const std::exception& e) {
        // Logging can throw as well, and an exception leaving a noexcept function would end the
        // program; the failure is then reported by the return value alone.
        try {
            auto logger = zip_logger();
            SPDLOG_LOGGER_WARN(logger, "failed to add file '{}' to the zip. reason: {}", path.string(), e.what());
        } catch (...) {
        }
        return false;
    }
}

bool ZipWriter::try_add_file(const std::filesystem::path& path,
                             const std::optional<std::string>& entry_name) noexcept {
    std::string name;
    // Building the name allocates memory and may throw, so it needs its own guard inside this
    // noexcept function.
    try {
        name = entry_name ? *entry_name : last_component(path);
    } catch (...) {
        return false;
    }
    return try_add_file_impl(path, name, Follow::Yes);
}

// Walks one folder and calls itself for subfolders, with name growing into the entry path. A file
// that cannot be added is logged and skipped, but a folder that cannot be listed throws and ends
// the whole walk. Folders get no entries of their own, so empty ones leave no trace in the
// archive.
void ZipWriter::add_directory_impl(const std::filesystem::path& folder, const std::string& name, bool recursive,
                                   const EntryFilter& leave_out) {
    const std::string prefix = name + "/";
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        // Asked before anything else, so leaving out a folder leaves out all that lies below it.
        if (leave_out && leave_out(entry)) {
            continue;
        }
        std::error_code ec;
        const auto status = entry.symlink_status(ec);  // an entry gone meanwhile fails below, logged
        const std::string child = entry.path().filename().string();
        // The status is that of the link itself, so a link to a parent folder cannot send the walk
        // in circles. A file swapped for a link after this check is refused by Follow::No when it
        // is opened.
        if (std::filesystem::is_symlink(status)) {
            auto logger = zip_logger();
            SPDLOG_LOGGER_DEBUG(logger, "not following symbolic link '{}'", entry.path().string());
            continue;
        }
        if (std::filesystem::is_directory(status)) {
            if (recursive) {
                add_directory_impl(entry.path(), prefix + child, recursive, leave_out);
            }
            continue;
        }
        try_add_file_impl(entry.path(), prefix + child, Follow::No);
    }
}

// Entry names start with the folder's own name: adding "/var/log/app/" stores its file "old/a.txt"
// as "app/old/a.txt".
void ZipWriter::add_directory(const std::filesystem::path& folder, bool recursive, const EntryFilter& leave_out) {
    if (!std::filesystem::is_directory(folder)) {
        throw std::runtime_error("path is not a directory");
    }
    add_directory_impl(folder, last_component(folder), recursive, leave_out);
}

// True means that the walk reached its end, not that each file went in, as skipped files are only
// logged. Entries added before a failure stay in the archive.
bool ZipWriter::try_add_directory(const std::filesystem::path& folder, bool recursive,
                                  const EntryFilter& leave_out) noexcept {
    try {
        add_directory(folder, recursive, leave_out);
        return true;
    } catch (const std::exception& e) {
        try {
            auto logger = zip_logger();
            SPDLOG_LOGGER_WARN(logger, "failed to add directory '{}' to the zip. reason: {}", folder.string(),
                               e.what());
        } catch (...) {
        }
        return false;
    }
}

// Writes the archive's directory and releases the handle. True means that minizip finished and no
// entry broke off; a further call logs a warning and repeats the first outcome without touching
// the handle.
bool ZipWriter::close() noexcept {
    try {
        auto logger = zip_logger();
        if (closed_) {
            SPDLOG_LOGGER_WARN(logger, "tried to close an already closed zip file");
            return complete_;
        }
        // Set before the handle is released, so that neither a second call nor the destructor can
        // close it again, whatever happens below.
        closed_ = true;
        // minizip releases the handle whatever the outcome.
        const int result = zipClose(as_zip(zip_), nullptr);
        zip_ = nullptr;
        if (result != ZIP_OK) {
            SPDLOG_LOGGER_WARN(logger, "failed to close zip file");
            return false;
        }
        if (incomplete_) {
            SPDLOG_LOGGER_WARN(logger, "zip file is incomplete: an entry failed while it was written");
            return false;
        }
        complete_ = true;
        return true;
    } catch (...) {
        // The handle is still set only if an exception came before zipClose, for example from
        // getting the logger; it is released here so that it does not leak.
        if (zip_ != nullptr) {
            zipClose(as_zip(zip_), nullptr);
            zip_ = nullptr;
        }
        closed_ = true;
        return false;
    }
}

}  // namespace zelk
