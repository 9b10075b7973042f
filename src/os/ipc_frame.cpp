/*
 * Turns frames into bytes and reads them back from a stream socket. encode_frame builds header and
 * body in one buffer, which write_frame sends. read_frame goes the other way: it waits for the
 * first bytes without limit, completes the header, checks it, and then collects the body in
 * pieces. One deadline, fixed when the first bytes arrive, covers the rest of the header and the
 * whole body.
 */
#include "os/ipc_frame.h"

#include "os/unix_socket.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>

namespace zelk::os {

namespace {

constexpr std::uint8_t kNilBody = 0x01;

void put_be(std::string& out, std::uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) {
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
    }
}

std::uint64_t get_be(const unsigned char* in, int bytes) {
    std::uint64_t value = 0;
    for (int i = 0; i < bytes; ++i) {
        // The input is unsigned char so that bytes from 0x80 up are not sign-extended. The bytes
        // 00 00 01 02 give 258.
        value = (value << 8) | in[i];
    }
    return value;
}

// Mirrors the values of FrameKind; a kind added there must be admitted here too, or read_frame
// calls it Malformed.
bool known_kind(std::uint8_t kind) { return kind >= 1 && kind <= 4; }

// The body is read in pieces of at most this size, so memory follows the bytes that really arrived.
constexpr std::size_t kReadPiece = 64 * 1024;

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

enum class PartRead { Ok, Closed, TimedOut };

// Some bytes (at most `size`) before the deadline. Waits in poll for readable data only: a reader asleep in
// recv is also woken each time the peer takes bytes this side wrote, for nothing.
PartRead read_some(int fd, char* data, std::size_t size, const Deadline& deadline, std::size_t* got) {
    for (;;) {
        // Tried before the clock is looked at, so bytes that have already arrived are taken even
        // if the deadline has just passed.
        const ssize_t n = ::recv(fd, data, size, MSG_DONTWAIT);
        if (n > 0) {
            *got = static_cast<std::size_t>(n);
            return PartRead::Ok;
        }
        if (n == 0) return PartRead::Closed;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return PartRead::Closed;
        int wait_ms = -1;
        if (deadline) {
            // Rounded up, so 0.4 ms left becomes a wait of 1 ms rather than a zero wait that would
            // spin or an early time-out.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return PartRead::TimedOut;
            // The cap keeps the value within int; a longer wait just goes round the loop and is
            // computed again.
            wait_ms = static_cast<int>(std::min<std::int64_t>(left.count(), 60'000));
        }
        pollfd waiting{fd, POLLIN, 0};
        if (::poll(&waiting, 1, wait_ms) < 0 && errno != EINTR) return PartRead::Closed;
    }
}

PartRead read_all(int fd, char* data, std::size_t size, const Deadline& deadline) {
    // With size 0 the socket is not touched. That happens when the first read already took all 14
    // header bytes, and a recv of zero bytes would look like a closed stream.
    while (size > 0) {
        std::size_t got = 0;
        if (const auto status = read_some(fd, data, size, deadline, &got); status != PartRead::Ok) return status;
        data += got;
        size -= got;
    }
    return PartRead::Ok;
}

FrameReadStatus status_of(PartRead part) {
    return part == PartRead::TimedOut ? FrameReadStatus::TimedOut : FrameReadStatus::Closed;
}

}  // namespace

std::string encode_frame(const Frame& frame) {
    const std::size_t length = frame.body ? frame.body->size() : 0;
    std::string out;
    out.reserve(kFrameHeaderSize + length);
    put_be(out, length, 4);
    out.push_back(static_cast<char>(frame.kind));
    out.push_back(static_cast<char>(frame.body ? 0 : kNilBody));
    put_be(out, frame.id, 8);
    if (frame.body) {
        out += *frame.body;
    }
    return out;
}

FrameReadResult read_frame(int fd, std::size_t max_body, std::optional<std::chrono::milliseconds> frame_timeout) {
    FrameReadResult result;
    std::array<unsigned char, kFrameHeaderSize> header{};
    auto* out = reinterpret_cast<char*>(header.data());
    // The first byte may take as long as the peer likes: an idle GUI keeps its connection open.
    std::size_t got = 0;
    if (read_some(fd, out, header.size(), std::nullopt, &got) != PartRead::Ok) {
        // The status is still its default, Closed.
        return result;
    }
    Deadline deadline;
    if (frame_timeout) deadline = std::chrono::steady_clock::now() + *frame_timeout;
    if (const auto part = read_all(fd, out + got, header.size() - got, deadline); part != PartRead::Ok) {
        result.status = status_of(part);
        return result;
    }
    const std::uint64_t length = get_be(header.data(), 4);
    const std::uint8_t kind = header[4];
    const std::uint8_t flags = header[5];
    // Flags other than bit 0 are refused, so 2 and 3 both fail, and a nil frame must announce
    // length 0.
    if (!known_kind(kind) || (flags & ~kNilBody) != 0 || ((flags & kNilBody) != 0 && length != 0)) {
        result.status = FrameReadStatus::Malformed;
        return result;
    }
    // Checked before any memory is set aside for the body. The body stays unread in the socket, so
    // the stream is no longer at the start of a frame.
    if (length > max_body) {
        result.status = FrameReadStatus::TooLarge;
        return result;
    }
    result.frame.kind = static_cast<FrameKind>(kind);
    result.frame.id = get_be(header.data() + 6, 8);
    // A length of 0 without the nil flag skips the loop and yields an empty string, not nullopt.
    if ((flags & kNilBody) == 0) {
        std::string body;
        while (body.size() < length) {
            const std::size_t have = body.size();
            body.resize(have + std::min<std::size_t>(static_cast<std::size_t>(length) - have, kReadPiece));
            std::size_t piece = 0;
            if (const auto part = read_some(fd, body.data() + have, body.size() - have, deadline, &piece);
                part != PartRead::Ok) {
                result.status = status_of(part);
                return result;
            }
            // Trims the room that was not filled. If 7000 bytes arrive into a 65536-byte piece,
            // the body shrinks to 7000 and the next piece starts there.
            body.resize(have + piece);
        }
        result.frame.body = std::move(body);
    }
    result.status = FrameReadStatus::Ok;
    return result;
}

bool write_frame(int fd, const Frame& frame) {
    const std::string bytes = encode_frame(frame);
    return write_all(fd, bytes.data(), bytes.size());
}

}  // namespace zelk::os
