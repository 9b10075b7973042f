#include "storage/events/reserve_file.h"

#include "os/bounded_json.h"
#include "os/files/file_io.h"
#include "os/files/nofollow.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <utility>

namespace zelk {
namespace {

using nlohmann::json;

// The file: a header of 24 bytes "<magic 8><0 8><check sum 8>", then records from offset 24 on, each
// "<record magic 8><state 8><id 8><length 8><body check sum 8><head check sum 8>" and its body, a JSON group. The
// head's check sum covers all of it but the state, which a removal overwrites alone. The record magic holds a
// NUL byte and a byte 1, which no JSON text holds: a reader that lost its place finds the next record by its magic,
// one damaged byte of it included (either half of it is then whole), and the head's check sum tells a record whose
// magic alone was hit. The used part is followed by the zeros the blocks were made of.
// The files of older versions: the header "<magic of version 1><body length 8><check sum 8>" and one JSON array of
// groups as its body.
constexpr char kMagic[8] = {'Z', 'E', 'V', 'R', 'S', 'V', '0', '2'};
constexpr char kMagicSingleBody[8] = {'Z', 'E', 'V', 'R', 'S', 'V', '0', '1'};
constexpr char kRecordMagic[8] = {'\0', 'Z', 'E', 'V', 'R', 'E', 'C', '\1'};
constexpr std::size_t kHeader = ReserveFile::kHeaderBytes;
constexpr std::size_t kRecordHead = 48;
constexpr std::uint64_t kLive = 0x2045564c2045564cull;  // "LIVE LIVE" read little end first
constexpr std::uint64_t kGone = 0;
// A run of zeros that no record holds (a head has far fewer in a row, a body none): where the used part ends.
constexpr char kUnusedZeros[32] = {};

std::uint64_t checksum(std::string_view data, std::uint64_t h = 1469598103934665603ull) {
    for (unsigned char c : data) {  // FNV-1a
        h = (h ^ c) * 1099511628211ull;
    }
    return h;
}

std::uint64_t read_u64(const char* at) {
    std::uint64_t v = 0;
    std::memcpy(&v, at, 8);
    return v;
}

void put_u64(std::string& out, std::size_t at, std::uint64_t v) { std::memcpy(out.data() + at, &v, 8); }

std::uint64_t head_checksum(const char* head) {
    return checksum(std::string_view(head + 16, 24), checksum(std::string_view(head, 8)));
}

// How many of the 8 bytes differ from the record magic.
std::size_t magic_differences(const char* at) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < sizeof kRecordMagic; ++i) {
        n += at[i] != kRecordMagic[i];
    }
    return n;
}

std::size_t find_in(std::string_view text, std::string_view bytes, std::size_t from) {
    if (from >= text.size()) {
        return std::string_view::npos;
    }
    const void* found = ::memmem(text.data() + from, text.size() - from, bytes.data(), bytes.size());
    return found == nullptr ? std::string_view::npos
                            : static_cast<std::size_t>(static_cast<const char*>(found) - text.data());
}

// Reads the file in pieces, so that the start holds a piece and the records it keeps, never the whole reserve.
class PieceReader {
public:
    static constexpr std::size_t kPiece = 64 * 1024;

    PieceReader(int fd, std::size_t size) : fd_(fd), size_(size) {}

    std::size_t size() const { return size_; }

    // The bytes [at, at + n), n at most kPiece, from the piece in memory or a new one starting at `at`.
    Result<std::string_view> view(std::size_t at, std::size_t n) {
        if (at + n > size_) {
            return fail("beyond the end of the file");
        }
        if (at < piece_at_ || at + n > piece_at_ + piece_.size()) {
            piece_.resize(std::min(kPiece, size_ - at));
            piece_at_ = at;
            if (auto read = pread_exact(fd_, piece_.data(), piece_.size(), static_cast<off_t>(at)); !read) {
                piece_.clear();
                return std::unexpected(std::move(read.error()));
            }
        }
        return std::string_view(piece_).substr(at - piece_at_, n);
    }

    // Bytes that may not fit a piece (a record's body), read on their own.
    Result<std::string> read(std::size_t at, std::size_t n) {
        std::string out(n, '\0');
        if (auto read = pread_exact(fd_, out.data(), n, static_cast<off_t>(at)); !read) {
            return std::unexpected(std::move(read.error()));
        }
        return out;
    }

    // Where the next record magic lies at or after `from`, one of its bytes damaged or none; the file's size when
    // none does.
    Result<std::size_t> find_magic(std::size_t from) {
        constexpr std::string_view magic(kRecordMagic, sizeof kRecordMagic);
        while (from + magic.size() <= size_) {
            const std::size_t n = std::min(kPiece, size_ - from);
            auto piece = view(from, n);
            if (!piece) {
                return std::unexpected(std::move(piece.error()));
            }
            for (std::size_t pos = 0;;) {
                // One damaged byte leaves one half whole.
                const std::size_t front = find_in(*piece, magic.substr(0, 4), pos);
                const std::size_t back = find_in(*piece, magic.substr(4), pos + 4);
                const std::size_t candidate = std::min(front, back == std::string_view::npos ? back : back - 4);
                if (candidate == std::string_view::npos || candidate + magic.size() > piece->size()) {
                    break;
                }
                if (magic_differences(piece->data() + candidate) <= 1) {
                    return from + candidate;
                }
                pos = candidate + 1;
            }
            if (from + n >= size_) {
                break;
            }
            from += n - (magic.size() - 1);  // a magic across two pieces is found in the next
        }
        return size_;
    }

    // Where the bytes first lie at or after `from`; the file's size when they do not.
    Result<std::size_t> find(std::size_t from, std::string_view bytes) {
        while (from + bytes.size() <= size_) {
            const std::size_t n = std::min(kPiece, size_ - from);
            auto piece = view(from, n);
            if (!piece) {
                return std::unexpected(std::move(piece.error()));
            }
            if (const void* found = ::memmem(piece->data(), piece->size(), bytes.data(), bytes.size())) {
                return from + static_cast<std::size_t>(static_cast<const char*>(found) - piece->data());
            }
            if (from + n >= size_) {
                break;
            }
            from += n - (bytes.size() - 1);  // bytes across two pieces are found in the next
        }
        return size_;
    }

private:
    int fd_;
    std::size_t size_;
    std::string piece_;
    std::size_t piece_at_ = 0;
};

// The body of a record whose head fails its check, when the body passes its own: a flipped bit in the head must
// not lose a held event. Tried at the stored length (the head's check sum passing with the body's own sum in it
// tells that only that sum was hit), then at each length up to the first NUL byte, which no body holds: the next
// record's magic or the unused zeros end every body. Bounded by the file.
Result<std::optional<std::string>> body_behind_damaged_head(PieceReader& file, std::size_t at, const char* head) {
    const std::uint64_t length = read_u64(head + 24);
    const std::uint64_t sum = read_u64(head + 32);
    const std::size_t body_at = at + kRecordHead;
    if (length <= file.size() - body_at) {
        auto body = file.read(body_at, length);
        if (!body) {
            return std::unexpected(std::move(body.error()));
        }
        std::string mended(head, kRecordHead);
        put_u64(mended, 32, checksum(*body));
        if (checksum(*body) == sum || head_checksum(mended.data()) == read_u64(head + 40)) {
            return std::optional<std::string>(std::move(*body));
        }
    }
    auto end = file.find(body_at, std::string_view("\0", 1));
    if (!end) {
        return std::unexpected(std::move(end.error()));
    }
    auto text = file.read(body_at, *end - body_at);
    if (!text) {
        return std::unexpected(std::move(text.error()));
    }
    std::uint64_t h = checksum({});
    for (std::size_t n = 0;; ++n) {
        if (h == sum) {
            text->resize(n);
            return std::optional<std::string>(std::move(*text));
        }
        if (n == text->size()) {
            return std::optional<std::string>();
        }
        h = checksum(std::string_view(text->data() + n, 1), h);
    }
}

std::string file_header() {
    std::string h(kHeader, '\0');
    std::memcpy(h.data(), kMagic, 8);
    put_u64(h, 16, checksum(std::string_view(h.data(), 16)));
    return h;
}

json group_json(const JournalGroup& group) {
    json events = json::array();
    for (const auto& e : group.events) {
        events.push_back(json::array({e.type_id, e.timestamp_micro, e.raw_event}));
    }
    return json{{"items", group.quarantine_items}, {"events", std::move(events)}};
}

JournalGroup group_from_json(const json& j) {
    JournalGroup group;
    group.quarantine_items = j.at("items").get<std::vector<std::string>>();
    for (const auto& e : j.at("events")) {
        group.events.push_back(NewEvent{e.at(0).get<std::int32_t>(), e.at(2).get<std::string>(),
                                        e.at(1).get<std::int64_t>()});
    }
    return group;
}

std::string record_text(std::uint64_t id, const JournalGroup& group) {
    const std::string body = group_json(group).dump(-1, ' ', false, json::error_handler_t::replace);
    std::string record(kRecordHead, '\0');
    std::memcpy(record.data(), kRecordMagic, 8);
    put_u64(record, 8, kLive);
    put_u64(record, 16, id);
    put_u64(record, 24, body.size());
    put_u64(record, 32, checksum(body));
    put_u64(record, 40, head_checksum(record.data()));
    return record + body;
}

// "<file>.oversized-<UTC time>", or with "-2", "-3" … when that is taken: an earlier one is never overwritten.
std::filesystem::path oversized_name(const std::filesystem::path& file) {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    char stamp[32] = "unknown-time";
    if (gmtime_r(&now, &utc) != nullptr) {
        std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
    }
    std::filesystem::path candidate = file.string() + ".oversized-" + stamp;
    std::error_code ec;
    for (int n = 2; std::filesystem::exists(std::filesystem::symlink_status(candidate, ec)); ++n) {
        candidate = file.string() + ".oversized-" + stamp + "-" + std::to_string(n);
    }
    return candidate;
}

}  // namespace

Result<ReserveFile> ReserveFile::open(const std::filesystem::path& path, std::size_t capacity,
                                      std::optional<Oversized>& oversized) {
    // The daemon's own file: no link followed, no second name, so that nobody else reads the held events or points
    // their writes elsewhere.
    struct stat st {};
    auto opened = open_nofollow(path, O_RDWR | O_CREAT, Sharing::private_file, 0600, st);
    if (!opened) {
        return std::unexpected(std::move(opened.error()));
    }
    if (static_cast<std::uint64_t>(st.st_size) <= capacity) {
        return ReserveFile(std::move(*opened), static_cast<std::size_t>(st.st_size), capacity);
    }
    // Never read: this file is not one that the daemon wrote (nor a sparse giant's holes brought into memory).
    opened->reset();
    oversized = Oversized{static_cast<std::size_t>(st.st_size), oversized_name(path)};
    std::error_code ec;
    std::filesystem::rename(path, *oversized->aside, ec);
    if (ec) {
        oversized->aside = fail(ec);
    }
    auto made = open_nofollow(path, O_RDWR | O_CREAT | O_EXCL, Sharing::private_file);
    if (!made) {
        return std::unexpected(std::move(made.error()));
    }
    return ReserveFile(std::move(*made), 0, capacity);
}

Result<void> ReserveFile::allocate() {
    if (size_ >= capacity_) {
        return {};
    }
    // Real blocks, written now while there is room: a full disk cannot refuse writes over them later.
    const std::string zeros(64 * 1024, '\0');
    std::size_t at = size_;
    Result<void> written;
    while (at < capacity_) {
        const std::size_t n = std::min(zeros.size(), capacity_ - at);
        if (written = pwrite_all(fd_.get(), std::string_view(zeros).substr(0, n), static_cast<off_t>(at));
            !written) {
            break;
        }
        at += n;
    }
    if (::fsync(fd_.get()) == 0) {
        size_ = at;
    }
    if (at < capacity_) {
        return written ? fail("not synced") : written;
    }
    return {};
}

ReserveFile::Loaded ReserveFile::load() {
    Loaded loaded;
    used_end_ = kHeader;
    if (size_ < kHeader) {
        loaded.cut = size_ > 0;  // the blocks are made whole before the header is written
        return loaded;
    }
    char head[kHeader];
    if (auto read = pread_exact(fd_.get(), head, kHeader, 0); !read) {
        loaded.read = std::unexpected(std::move(read.error()));
        return loaded;
    }
    loaded.current =
        std::memcmp(head, kMagic, 8) == 0 && read_u64(head + 16) == checksum(std::string_view(head, 16));
    // An earlier version's body has a length; this version's header a zero there, so that one damaged byte of its
    // magic does not make its records read as an empty body.
    if (std::memcmp(head, kMagicSingleBody, 8) == 0 && read_u64(head + 8) != 0) {
        load_single_body(read_u64(head + 8), read_u64(head + 16), loaded);
    } else {
        // A damaged header hides no record: they are found by their own magic.
        scan_records(loaded);
    }
    return loaded;
}

void ReserveFile::load_single_body(std::uint64_t length, std::uint64_t sum, Loaded& loaded) {
    if (length == 0) {
        return;
    }
    try {
        if (length > size_ - kHeader) {
            throw std::runtime_error("length beyond the file");
        }
        auto body = PieceReader(fd_.get(), size_).read(kHeader, length);
        if (!body) {
            throw std::runtime_error(body.error().message);
        }
        if (checksum(*body) != sum) {
            throw std::runtime_error("check sum does not match");
        }
        std::vector<JournalGroup> groups;
        for (const auto& g : parse_json(*body)) {
            groups.push_back(group_from_json(g));
        }
        for (auto& group : groups) {
            loaded.records.push_back(Record{loaded.next_id++, std::move(group), std::nullopt});
        }
    } catch (const std::exception& e) {
        // One body, one check sum: nothing of it can be trusted.
        loaded.read = fail(std::string("its events are lost: ") + e.what());
        return;
    }
    // Written as records behind the old body, which counts until the new header is written over it: none may move
    // over it meanwhile. What does not fit waits in memory alone.
    used_end_ = kHeader + length;
    for (auto& r : loaded.records) {
        const std::string text = record_text(r.id, r.group);
        if (used_end_ + text.size() <= size_) {
            auto written = write_at_end(text);
            if (!written) {
                loaded.read = std::unexpected(std::move(written.error()));
                return;
            }
            r.in_file = *written;
        }
    }
    ::fdatasync(fd_.get());
}

void ReserveFile::scan_records(Loaded& loaded) {
    PieceReader file(fd_.get(), size_);
    auto& records = loaded.records;
    std::vector<Span> copies;  // a second record of one entry, left by a move that a kill cut short
    std::vector<Record> untrusted;  // taken back by their body alone
    std::size_t at = kHeader;
    bool ended_in_zeros = false;
    Result<void>& read = loaded.read;
    // A record that cannot be taken back: the reading goes on at the next magic, and the bytes up to it (or up to
    // the unused zeros) are named.
    const auto lose = [&](std::size_t lost) {
        auto next = file.find_magic(lost + 1);
        auto zeros = next ? file.find(lost, std::string_view(kUnusedZeros, sizeof kUnusedZeros)) : next;
        if (!zeros) {
            read = std::unexpected(std::move(zeros.error()));
            return false;
        }
        loaded.damaged.push_back(Damage{lost, std::min(*next, *zeros) - lost});
        at = *next;
        return true;
    };
    while (at + kRecordHead <= file.size()) {
        auto head_bytes = file.view(at, kRecordHead);
        if (!head_bytes) {
            read = std::unexpected(std::move(head_bytes.error()));
            break;
        }
        std::string head(*head_bytes);
        const std::size_t magic_damage = magic_differences(head.data());
        if (magic_damage > 1) {
            // Zeros where a record would start: the used part ends here (records are written one after the other).
            if (head.find_first_not_of('\0') == std::string::npos) {
                ended_in_zeros = true;
                break;
            }
            auto next = file.find_magic(at + 1);
            if (!next) {
                read = std::unexpected(std::move(next.error()));
                break;
            }
            at = *next;
            continue;
        }
        // A magic with one damaged byte is read as the magic: the head's check sum tells whether it was one.
        std::memcpy(head.data(), kRecordMagic, sizeof kRecordMagic);
        const std::uint64_t id = read_u64(head.data() + 16);
        const std::uint64_t length = read_u64(head.data() + 24);
        const std::uint64_t state = read_u64(head.data() + 8);
        const bool head_ok = head_checksum(head.data()) == read_u64(head.data() + 40) &&
                             length <= file.size() - at - kRecordHead;
        if (state == kGone) {
            if (head_ok) {
                loaded.next_id = std::max(loaded.next_id, id + 1);
                at += kRecordHead + static_cast<std::size_t>(length);
            } else {
                ++at;  // its events went: look for the next record
            }
            continue;
        }
        // Any state but gone counts as live: an event sent twice does no harm, a held one lost does.
        if (!head_ok) {
            auto body = body_behind_damaged_head(file, at, head.data());
            if (!body) {
                read = std::unexpected(std::move(body.error()));
                break;
            }
            if (!*body) {
                // Its length cannot be trusted: the next record is looked for from its head on.
                if (!lose(at)) {
                    break;
                }
                continue;
            }
            const Span span{at, kRecordHead + (*body)->size()};
            at += span.size;
            try {
                // Its id cannot be trusted: a new one is given once the others' are known.
                untrusted.push_back(Record{0, group_from_json(parse_json(**body)), span});
                loaded.untrusted.push_back(span.offset);
            } catch (const std::exception&) {
                loaded.damaged.push_back(Damage{span.offset, span.size});
            }
            continue;
        }
        const Span span{at, kRecordHead + static_cast<std::size_t>(length)};
        loaded.next_id = std::max(loaded.next_id, id + 1);
        auto body = file.read(at + kRecordHead, length);
        if (!body) {
            read = std::unexpected(std::move(body.error()));
            break;
        }
        if (checksum(*body) != read_u64(head.data() + 32)) {
            // A body cut short or changed: the records its length would cover are looked for by their magic, so
            // that one damaged record costs no other.
            if (!lose(at)) {
                break;
            }
            continue;
        }
        at += span.size;
        if (magic_damage > 0) {
            loaded.mended.push_back(span.offset);
        }
        if (std::any_of(records.begin(), records.end(), [&](const Record& r) { return r.id == id; })) {
            copies.push_back(span);
            continue;
        }
        try {
            records.push_back(Record{id, group_from_json(parse_json(*body)), span});
        } catch (const std::exception&) {
            loaded.damaged.push_back(Damage{span.offset, span.size});
        }
    }
    // The blocks are made zeros up to the capacity before any record is written, so a file short of it whose
    // records run to its end was cut there (or a head hangs over it).
    loaded.cut = read && !ended_in_zeros && size_ < capacity_;
    for (const auto& span : copies) {
        if (auto marked = mark_gone(span); !marked) {
            loaded.unmarked.push_back(std::move(marked.error()));
        }
    }
    std::sort(records.begin(), records.end(), [](const Record& a, const Record& b) { return a.id < b.id; });
    for (auto& r : untrusted) {
        r.id = loaded.next_id++;
        records.push_back(std::move(r));
    }
    for (const auto& r : records) {
        used_end_ = std::max(used_end_, r.in_file->offset + r.in_file->size);
    }
}

Result<void> ReserveFile::write_header() {
    if (size_ < kHeader) {
        return {};
    }
    if (auto written = pwrite_all(fd_.get(), file_header(), 0); !written) {
        return written;
    }
    if (::fdatasync(fd_.get()) != 0) {
        return last_system_error();
    }
    return {};
}

Result<std::optional<ReserveFile::Span>> ReserveFile::write(std::uint64_t id, const JournalGroup& group,
                                                             const std::function<std::vector<Kept>()>& in_file) {
    const std::string text = record_text(id, group);
    if (used_end_ + text.size() > size_) {
        auto room = make_room(in_file(), text.size());
        if (!room) {
            return std::unexpected(std::move(room.error()));
        }
        if (!*room) {
            return std::optional<Span>();
        }
    }
    return write_at_end(text);
}

Result<std::optional<ReserveFile::Span>> ReserveFile::write_at_end(const std::string& text) {
    if (auto written = pwrite_all(fd_.get(), text, static_cast<off_t>(used_end_)); !written) {
        return std::unexpected(std::move(written.error()));
    }
    if (::fdatasync(fd_.get()) != 0) {
        return last_system_error();
    }
    const Span span{used_end_, text.size()};
    used_end_ += text.size();
    return span;
}

Result<bool> ReserveFile::make_room(std::vector<Kept> in_file, std::size_t needed) {
    std::size_t first = size_;
    std::size_t total = 0;
    for (const Kept& k : in_file) {
        first = std::min(first, k.in_file->offset);
        total += k.in_file->size;
    }
    // The copies go where they overwrite none of the records they copy: a kill in the middle leaves each entry
    // whole at least once, and the next start keeps one of two.
    if (kHeader + total + needed > first) {
        return false;
    }
    std::string copies;
    for (const Kept& k : in_file) {
        copies += record_text(k.id, *k.group);
    }
    if (auto written = pwrite_all(fd_.get(), copies, kHeader); !written) {
        return std::unexpected(std::move(written.error()));
    }
    if (::fdatasync(fd_.get()) != 0) {
        return last_system_error();
    }
    std::size_t at = kHeader;
    for (const Kept& k : in_file) {
        if (auto marked = mark_gone(*k.in_file); !marked) {
            return std::unexpected(std::move(marked.error()));
        }
        *k.in_file = Span{at, k.in_file->size};
        at += k.in_file->size;
    }
    used_end_ = at;
    return true;
}

Result<void> ReserveFile::mark_gone(const Span& span) {
    std::string gone(8, '\0');
    put_u64(gone, 0, kGone);
    return pwrite_all(fd_.get(), gone, static_cast<off_t>(span.offset + 8));
}

}  // namespace zelk
