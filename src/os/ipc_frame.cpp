#include "os/ipc_frame.h"

#include "os/unix_socket.h"

#include <array>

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
        value = (value << 8) | in[i];
    }
    return value;
}

bool known_kind(std::uint8_t kind) { return kind >= 1 && kind <= 4; }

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

FrameReadResult read_frame(int fd, std::size_t max_body) {
    FrameReadResult result;
    std::array<unsigned char, kFrameHeaderSize> header{};
    if (!read_exact(fd, header.data(), header.size())) {
        return result;
    }
    const std::uint64_t length = get_be(header.data(), 4);
    const std::uint8_t kind = header[4];
    const std::uint8_t flags = header[5];
    if (!known_kind(kind) || (flags & ~kNilBody) != 0 || ((flags & kNilBody) != 0 && length != 0)) {
        result.status = FrameReadStatus::Malformed;
        return result;
    }
    if (length > max_body) {
        result.status = FrameReadStatus::TooLarge;
        return result;
    }
    result.frame.kind = static_cast<FrameKind>(kind);
    result.frame.id = get_be(header.data() + 6, 8);
    if ((flags & kNilBody) == 0) {
        std::string body(static_cast<std::size_t>(length), '\0');
        if (length > 0 && !read_exact(fd, body.data(), body.size())) {
            return result;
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
