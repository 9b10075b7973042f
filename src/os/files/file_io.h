#pragma once

// Whole reads and writes on one descriptor, retried on interruption, and the wiping of secrets read into memory.

#include "os/error.h"

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace zelk {

// Whether what was read is a secret (a private key, the secrets file): every copy that a read leaves in memory,
// on success or failure, is wiped; on success the one answered is the caller's to wipe (wipe_text).
enum class Wipe { no, yes };

// The failure that errno tells.
std::unexpected<Error> last_system_error();

// Overwrites the bytes in a way the compiler keeps, then empties the string.
void wipe_text(std::string& text) noexcept;

// Reads to the end of the descriptor; more than `max_size` bytes fail (EFBIG) with nothing kept.
Result<std::string> read_all(int fd, std::size_t max_size, Wipe wipe = Wipe::no, std::size_t expected_size = 0);

// Writes all of `data` (at the descriptor's offset, or at `offset`).
Result<void> write_all(int fd, std::string_view data);
Result<void> pwrite_all(int fd, std::string_view data, off_t offset);

// Reads exactly `size` bytes at `offset`; the end of the file before them fails (ENODATA).
Result<void> pread_exact(int fd, char* out, std::size_t size, off_t offset);

}  // namespace zelk
