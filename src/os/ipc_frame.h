#pragma once

// Frames of the local IPC channel. Each frame is a 14-byte header followed by the body:
//   u32 body length (big endian) | u8 kind | u8 flags | u64 id (big endian) | body
// A request carries an id chosen by the client and is answered by a reply with the same id; a push from the
// service carries an id chosen by the service and is answered by a push reply with that id. Flag bit 0 marks a
// nil body (no data at all, as opposed to an empty byte string).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace zelk::os {

enum class FrameKind : std::uint8_t {
    Request = 1,
    Reply = 2,
    Push = 3,
    PushReply = 4,
};

struct Frame {
    FrameKind kind = FrameKind::Request;
    std::uint64_t id = 0;
    std::optional<std::string> body;  // nullopt: nil
    bool operator==(const Frame&) const = default;
};

inline constexpr std::size_t kFrameHeaderSize = 14;
// The default cap of a frame's body; the largest message of the protocol is far smaller.
inline constexpr std::size_t kDefaultMaxFrameBody = 1024 * 1024;

std::string encode_frame(const Frame& frame);

enum class FrameReadStatus {
    Ok,
    Closed,     // end of stream or socket failure before a whole frame
    Malformed,  // unknown kind or flags, or a nil body with a length
    TooLarge,   // body longer than the cap
    TimedOut,   // a frame begun but not completed within the frame time-out
};

struct FrameReadResult {
    FrameReadStatus status = FrameReadStatus::Closed;
    Frame frame;
};

// Reads one whole frame from a blocking socket. Waiting for a frame to begin has no limit; once its first byte
// has arrived, the rest must follow within `frame_timeout` (none: no limit). The body grows with the bytes that
// arrive, never allocated from the length in the header alone.
FrameReadResult read_frame(int fd, std::size_t max_body = kDefaultMaxFrameBody,
                           std::optional<std::chrono::milliseconds> frame_timeout = std::nullopt);

// Writes one frame; false when the socket failed.
bool write_frame(int fd, const Frame& frame);

}  // namespace zelk::os
