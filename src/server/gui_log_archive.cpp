/*
 * Opens a log archive by path, checks its owner and size once, and serves its bytes as a
 * forward-only input stream. The opening call fills in the stat data, and the same descriptor is
 * kept for reading, so the checks describe the file that is read later. The nested buffer fetches
 * blocks on demand and counts down the bytes still allowed. Position queries are answered, but a
 * request to move elsewhere fails.
 */
#include "server/gui_log_archive.h"

#include "os/files/nofollow.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

namespace zelk {

Result<std::unique_ptr<CheckedGuiArchive>> CheckedGuiArchive::open(const GuiLogArchive& archive,
                                                                   std::uint64_t max_bytes) {
    // Non-blocking: a FIFO in the archive's place must not hold up the daemon before the check refuses it.
    struct stat st {};
    auto fd = open_nofollow(archive.path, O_RDONLY, Sharing::any, 0, st);
    if (!fd) {
        return std::unexpected(std::move(fd.error()));
    }
    if (st.st_uid != archive.owner_uid) {
        return fail(fmt::format("owned by uid {}, not by the sender's uid {}", st.st_uid, archive.owner_uid));
    }
    if (static_cast<std::uint64_t>(st.st_size) > max_bytes) {
        return fail(fmt::format("{} bytes exceed the limit of {}", st.st_size, max_bytes));
    }
    return std::unique_ptr<CheckedGuiArchive>(new CheckedGuiArchive(std::move(*fd), static_cast<std::uint64_t>(st.st_size)));
}

// Members are initialised in declaration order, and this needs it: buffer_ borrows the raw
// descriptor that fd_ owns, and stream_ keeps a pointer to buffer_. That pointer is also why the
// object must stay at one address.
CheckedGuiArchive::CheckedGuiArchive(os::UniqueFd fd, std::uint64_t size)
    : fd_(std::move(fd)), size_(size), buffer_(fd_.get(), size), stream_(&buffer_) {}

CheckedGuiArchive::Buffer::int_type CheckedGuiArchive::Buffer::underflow() {
    if (gptr() < egptr()) {
        return traits_type::to_int_type(*gptr());
    }
    if (left_ == 0) {
        return traits_type::eof();
    }
    // With full reads, a 204817-byte archive comes in as three blocks of 65536 and a last one of
    // 8209, however much the file has grown since.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof(data_), left_));
    ssize_t n = 0;
    do {
        n = ::read(fd_, data_, want);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        // The stream turns this into its bad state: the entry is incomplete, not silently short.
        throw std::runtime_error(fmt::format("reading the GUI log archive failed, errno {}", errno));
    }
    // The file ended before the checked size. Clearing left_ makes later calls report the end
    // without another read.
    if (n == 0) {
        left_ = 0;
        return traits_type::eof();
    }
    left_ -= static_cast<std::uint64_t>(n);
    setg(data_, data_, data_ + n);
    return traits_type::to_int_type(*gptr());
}

// Bytes fetched so far minus those still unread in the buffer. After the first full block of a
// 204817-byte archive, that is 204817 - 139281 - 65536 = 0.
std::uint64_t CheckedGuiArchive::Buffer::position() const {
    return limit_ - left_ - static_cast<std::uint64_t>(egptr() - gptr());
}

CheckedGuiArchive::Buffer::pos_type CheckedGuiArchive::Buffer::seekoff(off_type offset, std::ios_base::seekdir dir,
                                                                       std::ios_base::openmode) {
    if (offset == 0 && dir == std::ios_base::cur) return pos_type(static_cast<off_type>(position()));
    if (offset == 0 && dir == std::ios_base::end) return pos_type(static_cast<off_type>(limit_));
    return pos_type(off_type(-1));
}

CheckedGuiArchive::Buffer::pos_type CheckedGuiArchive::Buffer::seekpos(pos_type position_wanted,
                                                                       std::ios_base::openmode) {
    return position_wanted == pos_type(static_cast<off_type>(position())) ? position_wanted : pos_type(off_type(-1));
}

}  // namespace zelk
