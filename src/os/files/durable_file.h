#pragma once

#include "os/error.h"

#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

namespace zelk {

// Replaces a file so that a crash leaves either the old or the new content, never a torn file:
// temporary file in the same folder (O_EXCL|O_NOFOLLOW, mode 0600), write, fsync, rename, fsync the folder.
// On failure the old file stays as it was and no temporary file is left behind.
Result<void> write_file_durable(const std::filesystem::path& path, std::string_view content, unsigned mode = 0600);

// Several files that must change together (a key pair with its certificate): every new content is
// written to a temporary file first; only when all were written are they renamed into place, one after
// the other. A failed write leaves every old file as it was; the renames themselves are not one step, so a
// crash between two of them can leave a mix of old and new files.
struct DurableFileContent {
    std::filesystem::path path;
    std::string_view content;
};
Result<void> write_files_durable(std::span<const DurableFileContent> files, unsigned mode = 0600);

// Removes a file (a missing one is no error), then syncs its folder so that the removal survives a crash.
Result<void> remove_file_durable(const std::filesystem::path& path);

// Removes temporary files that an interrupted durable write left beside `path`.
void remove_durable_leftovers(const std::filesystem::path& path);

}  // namespace zelk
