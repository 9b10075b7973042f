#pragma once

// The GUI's log archive as the daemon takes it: the path the GUI handed over, opened once without following a
// link, checked (a regular file of the sending user, within the size cap), and then read only from that
// descriptor and only up to the size seen at the check. A file that grows afterwards yields no more than was
// checked; one that shrinks yields what is left of it.

#include "os/error.h"
#include "os/files/unique_fd.h"

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <istream>
#include <memory>
#include <streambuf>
#include <string>

namespace zelk {

// A log archive that the GUI handed over, with the user id of the process that sent the path.
struct GuiLogArchive {
    std::filesystem::path path;
    uid_t owner_uid = 0;
};

// The GUI's archive is taken only up to this size.
inline constexpr std::uint64_t kMaxGuiLogArchiveBytes = std::uint64_t(512) << 20;

class CheckedGuiArchive {
public:
    // Opens and checks the archive; fails with the reason when it is refused.
    static Result<std::unique_ptr<CheckedGuiArchive>> open(const GuiLogArchive& archive,
                                                           std::uint64_t max_bytes = kMaxGuiLogArchiveBytes);
    CheckedGuiArchive(const CheckedGuiArchive&) = delete;
    CheckedGuiArchive& operator=(const CheckedGuiArchive&) = delete;

    // The size seen at the check.
    std::uint64_t size() const { return size_; }
    // The checked bytes, read once from the checked descriptor; a read error makes the stream bad.
    std::istream& stream() { return stream_; }

private:
    class Buffer final : public std::streambuf {
    public:
        Buffer(int fd, std::uint64_t limit) : fd_(fd), limit_(limit), left_(limit) {}

    protected:
        int_type underflow() override;
        // Tells the position and the end (the checked size) without moving, so a reader can learn the size.
        pos_type seekoff(off_type offset, std::ios_base::seekdir dir, std::ios_base::openmode which) override;
        pos_type seekpos(pos_type position, std::ios_base::openmode which) override;

    private:
        std::uint64_t position() const;

        int fd_;
        std::uint64_t limit_;
        std::uint64_t left_;
        char data_[64 * 1024];
    };

    CheckedGuiArchive(os::UniqueFd fd, std::uint64_t size);

    os::UniqueFd fd_;
    std::uint64_t size_;
    Buffer buffer_;
    std::istream stream_;
};

}  // namespace zelk
