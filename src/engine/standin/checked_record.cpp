/*
 * Frames records with a CRC-32 of their bytes, so that a reader can tell sound data from damaged.
 * A record in a file of its own goes out through write_file and line, and comes back through
 * read_file, decode and decode_line, with the caller's earlier form tried when the current one
 * fails. A document of many entries goes through DocumentReader, where entry_line checks one entry
 * and pieces retries what a failed line still holds. The reader keeps its place and its damage
 * count between calls, so lines must be given in file order.
 */
#include "engine/standin/checked_record.h"

#include "engine/standin/fs_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <utility>

namespace zelk::standin::checked_record {

namespace {

constexpr std::string_view kCheckHead = "{\"check\":\"";

std::string crc_hex(std::string_view data) {
    // Eight digits and the terminating NUL. The zero padding (0x1a gives "0000001a") keeps the
    // width fixed, which the offsets in decode_line and entry_payload rely on.
    char crc[9];
    std::snprintf(crc, sizeof crc, "%08x", crc32(data));
    return std::string(crc, 8);
}

bool parse_crc(std::string_view hex, std::uint32_t& crc) {
    auto [end, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), crc, 16);
    // from_chars takes upper-case digits too: only the form written is the form read.
    for (char c : hex) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return hex.size() == 8 && ec == std::errc() && end == hex.data() + hex.size();
}

}  // namespace

std::uint32_t crc32(std::string_view data) {
    static const auto table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    std::uint32_t c = 0xFFFFFFFFu;
    for (unsigned char b : data) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

// The CRC covers the kind and its space as well as the payload, so a changed kind fails too. Kind
// 'r' with payload "{}" gives 8 digits, a space, "r {}" and a line feed: 14 bytes.
std::string line(char kind, std::string_view payload) {
    std::string body;
    body.reserve(payload.size() + 2);
    body += kind;
    body += ' ';
    body += payload;
    std::string out = crc_hex(body);
    out += ' ';
    out += body;
    out += '\n';
    return out;
}

// Takes the line without its line feed. On success the payload is a view into the text, so the
// text must outlive it; on failure neither output is set.
bool decode_line(std::string_view text, char& kind, std::string_view& payload) {
    if (text.size() < kLinePrefix || text[8] != ' ' || text[10] != ' ') return false;
    std::uint32_t crc = 0;
    if (!parse_crc(text.substr(0, 8), crc) || crc32(text.substr(9)) != crc) return false;
    kind = text[9];
    payload = text.substr(kLinePrefix);
    return true;
}

// Key and payload go in as they are, without escaping, and the CRC covers the payload alone;
// entry_payload compares the key byte for byte instead.
std::string entry(std::string_view key, std::string_view payload) {
    std::string out(kCheckHead);
    out += crc_hex(payload);
    out += "\",\"";
    out += key;
    out += "\":";
    out += payload;
    out += '}';
    return out;
}

std::optional<std::size_t> entry_payload(std::string_view text, std::string_view key) {
    // {"check":"<8 hex>","<key>":<payload>}
    const std::size_t start = kCheckHead.size() + 8 + 3 + key.size() + 2;
    // The size test comes first so that the fixed offsets below stay inside the text. With a
    // one-byte key the payload starts at 10 + 8 + 3 + 1 + 2 = 24.
    if (text.size() <= start || !text.starts_with(kCheckHead) || !text.ends_with('}')) return std::nullopt;
    const std::string_view between = text.substr(kCheckHead.size() + 8, 3 + key.size() + 2);
    if (between.substr(0, 3) != "\",\"" || between.substr(3, key.size()) != key ||
        between.substr(3 + key.size()) != "\":") {
        return std::nullopt;
    }
    std::uint32_t crc = 0;
    if (!parse_crc(text.substr(kCheckHead.size(), 8), crc)) return std::nullopt;
    if (crc32(text.substr(start, text.size() - start - 1)) != crc) return std::nullopt;
    return start;
}

// Anything without one of these two openings counts as checked, so an entry whose first bytes were
// damaged has to pass the CRC and is not taken unchecked.
bool looks_checked(std::string_view text) {
    return !text.starts_with("{\"filePath") && !text.starts_with("{\"pathHex");
}

std::optional<std::string> sha256_form(const std::string& text) {
    constexpr std::size_t kCheck = 64;
    if (text.size() < kCheck + 2 || text[kCheck] != ' ' || text.back() != '\n') return std::nullopt;
    std::string body = text.substr(kCheck + 1, text.size() - kCheck - 2);
    if (body.find('\n') != std::string::npos || sha256_hex(body) != text.substr(0, kCheck)) return std::nullopt;
    return body;
}

Read decode(const std::string& text, char kind, const EarlierForm& earlier) {
    Read out;
    char got = 0;
    std::string_view payload;
    if (text.ends_with('\n') && decode_line(std::string_view(text).substr(0, text.size() - 1), got, payload) &&
        got == kind && payload.find('\n') == std::string_view::npos) {
        out.state = State::kSound;
        out.payload = std::string(payload);
        return out;
    }
    if (earlier) {
        if (auto taken = earlier(text)) {
            out.state = State::kSound;
            out.payload = std::move(*taken);
            out.earlier_form = true;
            return out;
        }
    }
    out.state = State::kDamaged;
    return out;
}

Read read_file(int dir, const std::string& name, char kind, std::size_t limit, const EarlierForm& earlier) {
    Read out;
    // O_NONBLOCK keeps the open from hanging on a FIFO with no writer, and O_NOFOLLOW makes a
    // symbolic link fail here.
    Fd f(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st {};
    if (!f) {
        if (errno == ENOENT) return out;
        // A link (ELOOP); anything else that cannot be opened is told by its kind.
        if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            // The name can vanish between the two calls, which is a missing file and not an error.
            out.state = errno == ENOENT ? State::kMissing : State::kError;
            return out;
        }
        out.state = S_ISREG(st.st_mode) ? State::kError : State::kWrongKind;
        return out;
    }
    if (::fstat(f.get(), &st) != 0) {
        out.state = State::kError;
        return out;
    }
    if (!S_ISREG(st.st_mode)) {
        out.state = State::kWrongKind;
        return out;
    }
    const auto text = read_all(f.get(), limit);
    if (!text) {
        // Longer than any record of its kind is damage; a read error is not.
        out.state = static_cast<std::uint64_t>(st.st_size) > limit ? State::kDamaged : State::kError;
        return out;
    }
    return decode(*text, kind, earlier);
}

bool write_file(int dir, const std::string& name, char kind, std::string_view payload, bool sync_dir) {
    // decode refuses a payload with a line feed, so one is never written.
    if (payload.find('\n') != std::string_view::npos) return false;
    return write_file_atomic_at(dir, name, line(kind, payload), 0600, sync_dir);
}

bool DocumentReader::entry_line(std::string_view text, std::uint64_t offset) {
    if (text.ends_with(',')) text.remove_suffix(1);
    if (!looks_checked(text)) return form_.record(text, offset, false);
    const auto at = entry_payload(text, form_.key);
    // The offset passed on is that of the payload: an entry at 100 whose payload starts at 24 is
    // recorded at 124. The last byte dropped is the closing brace.
    return at && form_.record(text.substr(*at, text.size() - *at - 1), offset + *at, true);
}

void DocumentReader::pieces(std::string_view text, std::uint64_t offset, bool first) {
    // A line that fails may be lines joined by a flipped line feed (the head or the end among them): each piece
    // that passes is taken. The byte before each entry's start is the separator that was hit.
    std::size_t piece = 0;
    // The search starts at 1 so that an entry opening the text is not found as its own successor.
    for (std::size_t next = text.find(kCheckHead, 1);; next = text.find(kCheckHead, next + 1)) {
        const auto part = text.substr(piece, next == std::string_view::npos ? next : next - 1 - piece);
        if (first && piece == 0) {
            head_read_ = form_.head(part);
        } else if (!entry_line(part, offset + piece) && part.size() > form_.end.size() + 1 &&
                   part.ends_with(form_.end)) {
            // The last entry may be joined to the end line: the end and the one byte before it are
            // cut off, and the rest is tried again.
            entry_line(part.substr(0, part.size() - form_.end.size() - 1), offset + piece);
        }
        if (next == std::string_view::npos) return;
        piece = next;
    }
}

void DocumentReader::line(std::string_view text, std::uint64_t offset, bool complete, bool overlong) {
    // The first line is the head's place whatever it holds, so a damaged head is not tried as a
    // plain entry line.
    if (std::exchange(first_, false)) {
        if (complete && !overlong && form_.head(text)) {
            head_read_ = true;
            return;
        }
        ++damaged_;
        // Damage is counted once for the line, however many of its pieces fail.
        if (!overlong) pieces(text, offset, true);
        return;
    }
    if (overlong || !complete || ended_) {
        ++damaged_;  // too long for any record, cut short, or after the end
        return;
    }
    if (text == form_.end) {
        ended_ = true;
    } else if (!entry_line(text, offset)) {
        ++damaged_;  // one bad entry costs only itself
        pieces(text, offset, false);
        // The end may be joined to this line; lines after it then count as damage, just as after
        // an end on a line of its own.
        ended_ = text.ends_with(form_.end);
    }
}

}  // namespace zelk::standin::checked_record
