/*
 * Repeats read, write, pread and pwrite until the whole request is done, so that callers need not
 * handle short transfers or interrupted calls. Failures come back as Error values, from errno or
 * with a fixed code. read_all and write_all move the descriptor's offset, while pread_exact and
 * pwrite_all leave it alone. The descriptor stays the caller's to close.
 */
#include "os/files/file_io.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace zelk {
// Call it straight after the failed call, before anything else can change errno.
std::unexpected<Error> last_system_error() { return fail(std::error_code(errno, std::generic_category())); }

void wipe_text(std::string& text) noexcept {
    if (!text.empty()) {
        ::explicit_bzero(text.data(), text.size());
    }
    // Must come after the overwriting: once the size is 0, there would be no bytes left to cover.
    text.clear();
}

Result<std::string> read_all(int fd, std::size_t max_size, Wipe wipe, std::size_t expected_size) {
    std::string content;
    // Reserved up front, so that a secret is not copied about in memory as the string grows.
    content.reserve(std::min(expected_size, max_size) + 1);
    char buffer[8192];
    // Wipes whatever `wipe` says. The error is built before this runs, so wiping cannot disturb
    // errno.
    const auto failed = [&](std::unexpected<Error> error) {
        wipe_text(content);
        ::explicit_bzero(buffer, sizeof buffer);
        return error;
    };
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return failed(last_system_error());
        }
        if (n == 0) {
            break;
        }
        const auto got = static_cast<std::size_t>(n);
        // Checked before the append, so content never passes max_size. With a limit of 20000,
        // 16384 bytes held and 3617 more read make 20001 and fail.
        if (content.size() + got > max_size) {
            return failed(fail("file too large (more than " + std::to_string(max_size) + " bytes)",
                               std::make_error_code(std::errc::file_too_large)));
        }
        if (wipe == Wipe::yes && content.size() + got > content.capacity()) {
            // Grown by hand: the old storage is wiped before it is freed.
            std::string larger;
            // With a capacity of 10001, 8192 bytes held and 8192 more read, doubling gives 20002,
            // which a max_size of 20000 cuts to 20000, plus one. The cut never goes below the
            // need, which was checked above.
            larger.reserve(std::min(std::max(content.capacity() * 2, content.size() + got), max_size) + 1);
            larger.append(content);
            wipe_text(content);
            content = std::move(larger);
        }
        content.append(buffer, got);
    }
    if (wipe == Wipe::yes) {
        ::explicit_bzero(buffer, sizeof buffer);
    }
    return content;
}

Result<void> write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return last_system_error();
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

Result<void> pwrite_all(int fd, std::string_view data, off_t offset) {
    while (!data.empty()) {
        const ssize_t n = ::pwrite(fd, data.data(), data.size(), offset);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return last_system_error();
        }
        // No progress with bytes left would otherwise loop for ever.
        if (n == 0) {
            return fail(std::make_error_code(std::errc::no_space_on_device));
        }
        data.remove_prefix(static_cast<std::size_t>(n));
        offset += n;
    }
    return {};
}

Result<void> pread_exact(int fd, char* out, std::size_t size, off_t offset) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pread(fd, out + done, size - done, offset + static_cast<off_t>(done));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return last_system_error();
        }
        // Bytes read before the end was met stay in `out`.
        if (n == 0) {
            return fail("the file ends before the bytes asked for", std::make_error_code(std::errc::no_message_available));
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

}  // namespace zelk
