#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <istream>
#include <optional>
#include <string>

// Writes zip archives entry by entry (deflate at zlib's default level); logs on "zip-utils".
namespace zelk {

class ZipWriter {
public:
    // Answers true for a folder entry that must never go into the archive.
    using EntryFilter = std::function<bool(const std::filesystem::directory_entry&)>;

    // Creates the archive, replacing an existing file. Throws std::runtime_error "failed to create zip file".
    explicit ZipWriter(const std::filesystem::path& path);
    // Opens an existing archive to add entries to it; same error.
    struct AddToExisting {};
    ZipWriter(const std::filesystem::path& path, AddToExisting);
    ~ZipWriter();
    ZipWriter(const ZipWriter&) = delete;
    ZipWriter& operator=(const ZipWriter&) = delete;

    // One entry from the stream, read to its end; a read or write failure throws std::runtime_error and
    // leaves the archive incomplete (close() then answers false).
    void add_stream(std::istream& stream, const std::string& entry_name);
    // One file under entry_name, or under its own file name.
    void add_file(const std::filesystem::path& path, const std::optional<std::string>& entry_name = std::nullopt);
    bool try_add_file(const std::filesystem::path& path,
                      const std::optional<std::string>& entry_name = std::nullopt) noexcept;
    // Every file of the folder under "<folder name>/", with its sub-folders when recursive. Symbolic links
    // inside the folder are not followed; a file that cannot be added is logged and skipped.
    void add_directory(const std::filesystem::path& folder, bool recursive, const EntryFilter& leave_out = {});
    bool try_add_directory(const std::filesystem::path& folder, bool recursive,
                           const EntryFilter& leave_out = {}) noexcept;

    // Finishes the archive. Answers true only when the archive is complete: it closed cleanly and no entry
    // was left half-written. Never throws; a second call only logs and answers as the first did.
    bool close() noexcept;

private:
    enum class Follow { Yes, No };
    void add_file_impl(const std::filesystem::path& path, const std::string& entry_name, Follow follow);
    bool try_add_file_impl(const std::filesystem::path& path, const std::string& entry_name, Follow follow) noexcept;
    void add_directory_impl(const std::filesystem::path& folder, const std::string& name, bool recursive,
                            const EntryFilter& leave_out);
    // Writes one entry from `read` (answers the bytes read, 0 at the end, -1 on a read error).
    template <typename Reader>
    void write_entry(const std::string& entry_name, std::optional<std::uint64_t> size, Reader&& read);

    void* zip_ = nullptr;  // minizip's zipFile
    bool closed_ = false;
    bool incomplete_ = false;
    bool complete_ = false;  // what the first close() found
};

// Whether an entry of this many bytes needs the zip64 extension: its deflated form may reach 4 GiB.
bool zip_entry_needs_zip64(std::uint64_t size);

}  // namespace zelk
