#include "storage/events/unjournaled_events.h"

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
// NUL byte, which no JSON text holds: a reader that lost its place finds the next record by its magic.
// The files of older versions: the header "<magic of version 1><body length 8><check sum 8>" and one JSON array of
// groups as its body.
constexpr char kMagic[8] = {'Z', 'E', 'V', 'R', 'S', 'V', '0', '2'};
constexpr char kMagicSingleBody[8] = {'Z', 'E', 'V', 'R', 'S', 'V', '0', '1'};
constexpr char kRecordMagic[8] = {'\0', 'Z', 'E', 'V', 'R', 'E', 'C', '\1'};
constexpr std::size_t kHeader = 24;
constexpr std::size_t kRecordHead = 48;
constexpr std::uint64_t kLive = 0x2045564c2045564cull;  // "LIVE LIVE" read little end first
constexpr std::uint64_t kGone = 0;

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

    // Where the next record magic lies at or after `from`; the file's size when none does.
    Result<std::size_t> find_magic(std::size_t from) {
        return find(from, std::string_view(kRecordMagic, sizeof kRecordMagic));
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

std::size_t text_bytes(const JournalGroup& group) {
    std::size_t bytes = 0;
    for (const auto& e : group.events) {
        bytes += e.raw_event.size();
    }
    return bytes;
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

UnjournaledEvents::UnjournaledEvents(std::shared_ptr<spdlog::logger> logger, Options options)
    : logger_(std::move(logger)), options_(options) {}

UnjournaledEvents::UnjournaledEvents(std::shared_ptr<spdlog::logger> logger, std::filesystem::path reserve_file,
                                     Options options)
    : logger_(std::move(logger)), options_(options), reserve_path_(std::move(reserve_file)) {
    open_reserve();
    if (!reserve_) {
        return;
    }
    const auto current = load_reserve();
    if (!current) {
        logger_->error("Cannot read the reserve file for events: {}", current.error().message);
    }
    allocate_reserve();
    if (!current.value_or(false) && reserve_size_ >= kHeader) {
        if (auto written = write_file_header(); !written) {
            logger_->error("Cannot write the reserve file for events: {}", written.error().message);
        }
    }
}

UnjournaledEvents::~UnjournaledEvents() {
    std::lock_guard lock(mutex_);
    if (events_ > 0) {
        write_unsaved();
        const std::size_t kept = events_in_file();
        if (kept > 0) {
            logger_->warn("{} event(s) that the database did not take are kept in the reserve file for the next start",
                          kept);
        }
        if (kept < events_) {
            logger_->error("{} event(s) that waited in memory for the event journal are lost", events_ - kept);
        }
    }
}

void UnjournaledEvents::open_reserve() {
    // The daemon's own file: no link followed, no second name, so that nobody else reads the held events or points
    // their writes elsewhere.
    struct stat st {};
    auto opened = open_nofollow(reserve_path_, O_RDWR | O_CREAT, Sharing::private_file, 0600, st);
    if (!opened) {
        logger_->error("Cannot use the reserve file for events: {}", opened.error().message);
        return;
    }
    if (static_cast<std::uint64_t>(st.st_size) <= options_.reserve_bytes) {
        reserve_ = std::move(*opened);
        reserve_size_ = static_cast<std::size_t>(st.st_size);
        return;
    }
    // Never read: this file is not one that the daemon wrote (nor a sparse giant's holes brought into memory).
    opened->reset();
    set_aside_oversized(static_cast<std::size_t>(st.st_size));
    auto made = open_nofollow(reserve_path_, O_RDWR | O_CREAT | O_EXCL, Sharing::private_file);
    if (!made) {
        logger_->error("Cannot make the reserve file for events anew: {}", made.error().message);
        return;
    }
    reserve_ = std::move(*made);
    reserve_size_ = 0;
}

void UnjournaledEvents::set_aside_oversized(std::size_t size) {
    const auto aside = oversized_name(reserve_path_);
    std::error_code ec;
    std::filesystem::rename(reserve_path_, aside, ec);
    if (ec) {
        logger_->error("The reserve file for events {} holds {} bytes, more than its {}, and cannot be set aside: {}",
                       reserve_path_.string(), size, options_.reserve_bytes, ec.message());
        return;
    }
    logger_->error("The reserve file for events {} holds {} bytes, more than its {}: not read, set aside as {}, "
                   "made anew",
                   reserve_path_.string(), size, options_.reserve_bytes, aside.string());
}

void UnjournaledEvents::allocate_reserve() {
    if (reserve_size_ >= options_.reserve_bytes) {
        return;
    }
    // Real blocks, written now while there is room: a full disk cannot refuse writes over them later.
    const std::string zeros(64 * 1024, '\0');
    std::size_t at = reserve_size_;
    Result<void> written;
    while (at < options_.reserve_bytes) {
        const std::size_t n = std::min(zeros.size(), options_.reserve_bytes - at);
        if (written = pwrite_all(reserve_.get(), std::string_view(zeros).substr(0, n), static_cast<off_t>(at));
            !written) {
            break;
        }
        at += n;
    }
    if (::fsync(reserve_.get()) == 0) {
        reserve_size_ = at;
    }
    if (at < options_.reserve_bytes) {
        logger_->warn("The reserve file for events holds {} of {} bytes: no room for more now ({})", reserve_size_,
                      options_.reserve_bytes, written ? "not synced" : written.error().message);
    }
}

Result<bool> UnjournaledEvents::load_reserve() {
    used_end_ = kHeader;
    if (reserve_size_ < kHeader) {
        return false;
    }
    char head[kHeader];
    if (auto read = pread_exact(reserve_.get(), head, kHeader, 0); !read) {
        return std::unexpected(std::move(read.error()));
    }
    const bool current =
        std::memcmp(head, kMagic, 8) == 0 && read_u64(head + 16) == checksum(std::string_view(head, 16));
    Result<void> loaded;
    if (std::memcmp(head, kMagicSingleBody, 8) == 0) {
        loaded = load_single_body(read_u64(head + 8), read_u64(head + 16));
    } else {
        // A damaged header hides no record: they are found by their own magic.
        loaded = scan_records();
    }
    if (events_ > 0) {
        logger_->info("{} event(s) that a previous run kept in the reserve file wait to be journaled", events_);
    }
    if (!loaded) {
        return std::unexpected(std::move(loaded.error()));
    }
    return current;
}

Result<void> UnjournaledEvents::load_single_body(std::uint64_t length, std::uint64_t sum) {
    if (length == 0) {
        return {};
    }
    try {
        if (length > reserve_size_ - kHeader) {
            throw std::runtime_error("length beyond the file");
        }
        auto body = PieceReader(reserve_.get(), reserve_size_).read(kHeader, length);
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
            events_ += group.events.size();
            held_.push_back(Held{Entry{next_id_++, std::move(group)}, false, std::nullopt});
        }
    } catch (const std::exception& e) {
        // One body, one check sum: nothing of it can be trusted.
        return fail(std::string("its events are lost: ") + e.what());
    }
    // Written as records behind the old body, which counts until the new header is written over it: none may move
    // over it meanwhile. What does not fit waits in memory alone.
    used_end_ = kHeader + length;
    for (auto& h : held_) {
        if (used_end_ + record_text(h.entry.id, h.entry.group).size() <= reserve_size_) {
            if (auto written = write_record(h); !written) {
                return std::unexpected(std::move(written.error()));
            }
        }
    }
    ::fdatasync(reserve_.get());
    return {};
}

Result<void> UnjournaledEvents::scan_records() {
    PieceReader file(reserve_.get(), reserve_size_);
    std::size_t damaged = 0;
    std::vector<Span> copies;  // a second record of one entry, left by a move that a kill cut short
    std::vector<Held> untrusted;  // taken back by their body alone
    std::size_t at = kHeader;
    Result<void> read;
    while (at + kRecordHead <= file.size()) {
        auto head_bytes = file.view(at, kRecordHead);
        if (!head_bytes) {
            read = std::unexpected(std::move(head_bytes.error()));
            break;
        }
        const std::string head(*head_bytes);
        if (std::memcmp(head.data(), kRecordMagic, 8) != 0) {
            // Zeros where a record would start: the used part ends here (records are written one after the other).
            if (head.find_first_not_of('\0') == std::string::npos) {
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
        const std::uint64_t id = read_u64(head.data() + 16);
        const std::uint64_t length = read_u64(head.data() + 24);
        const std::uint64_t state = read_u64(head.data() + 8);
        const bool head_ok = head_checksum(head.data()) == read_u64(head.data() + 40) &&
                             length <= file.size() - at - kRecordHead;
        if (state == kGone) {
            if (head_ok) {
                next_id_ = std::max(next_id_, id + 1);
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
                ++damaged;
                ++at;  // its length cannot be trusted: look for the next record
                continue;
            }
            const Span span{at, kRecordHead + (*body)->size()};
            at += span.size;
            try {
                // Its id cannot be trusted: a new one is given once the others' are known.
                untrusted.push_back(Held{Entry{0, group_from_json(parse_json(**body))}, false, span});
            } catch (const std::exception&) {
                ++damaged;
            }
            continue;
        }
        const Span span{at, kRecordHead + static_cast<std::size_t>(length)};
        next_id_ = std::max(next_id_, id + 1);
        auto body = file.read(at + kRecordHead, length);
        if (!body) {
            read = std::unexpected(std::move(body.error()));
            break;
        }
        if (checksum(*body) != read_u64(head.data() + 32)) {
            // A body cut short or changed: the records its length would cover are looked for by their magic, so
            // that one damaged record costs no other.
            ++damaged;
            at += kRecordHead;
            continue;
        }
        at += span.size;
        if (std::any_of(held_.begin(), held_.end(), [&](const Held& h) { return h.entry.id == id; })) {
            copies.push_back(span);
            continue;
        }
        try {
            JournalGroup group = group_from_json(parse_json(*body));
            events_ += group.events.size();
            held_.push_back(Held{Entry{id, std::move(group)}, false, span});
        } catch (const std::exception&) {
            ++damaged;
        }
    }
    for (const auto& span : copies) {
        if (auto marked = mark_gone(span); !marked) {
            logger_->error("Cannot write to the reserve file for events: {}", marked.error().message);
        }
    }
    std::sort(held_.begin(), held_.end(), [](const Held& a, const Held& b) { return a.entry.id < b.entry.id; });
    for (auto& h : untrusted) {
        h.entry.id = next_id_++;
        events_ += h.entry.group.events.size();
        held_.push_back(std::move(h));
    }
    if (!untrusted.empty()) {
        logger_->warn("{} record(s) in the reserve file for events had a damaged head; their events were taken back "
                      "by their body's check sum",
                      untrusted.size());
    }
    for (const auto& h : held_) {
        used_end_ = std::max(used_end_, h.in_file->offset + h.in_file->size);
    }
    if (damaged > 0) {
        logger_->error("{} damaged record(s) in the reserve file for events were skipped, their events are lost",
                       damaged);
    }
    return read;
}

Result<void> UnjournaledEvents::write_file_header() {
    if (auto written = pwrite_all(reserve_.get(), file_header(), 0); !written) {
        return written;
    }
    if (::fdatasync(reserve_.get()) != 0) {
        return last_system_error();
    }
    return {};
}

void UnjournaledEvents::write_unsaved() {
    for (auto& h : held_) {
        if (!h.in_file) {
            if (auto written = write_record(h); !written) {
                logger_->error("Cannot write to the reserve file for events: {}", written.error().message);
                return;
            } else if (!*written) {
                return;
            }
        }
    }
}

Result<bool> UnjournaledEvents::write_record(Held& held) {
    if (!reserve_) {
        return false;
    }
    const std::string text = record_text(held.entry.id, held.entry.group);
    if (used_end_ + text.size() > reserve_size_) {
        auto room = make_room(text.size());
        if (!room) {
            return std::unexpected(std::move(room.error()));
        }
        if (!*room) {
            if (!std::exchange(full_told_, true)) {
                logger_->warn("The reserve file for events has no room for more; later events wait in memory alone");
            }
            return false;
        }
    }
    if (auto written = pwrite_all(reserve_.get(), text, static_cast<off_t>(used_end_)); !written) {
        return std::unexpected(std::move(written.error()));
    }
    if (::fdatasync(reserve_.get()) != 0) {
        return last_system_error();
    }
    held.in_file = Span{used_end_, text.size()};
    used_end_ += text.size();
    return true;
}

Result<bool> UnjournaledEvents::make_room(std::size_t needed) {
    std::vector<Held*> in_file;
    std::size_t first = reserve_size_;
    std::size_t total = 0;
    for (auto& h : held_) {
        if (h.in_file) {
            in_file.push_back(&h);
            first = std::min(first, h.in_file->offset);
            total += h.in_file->size;
        }
    }
    // The copies go where they overwrite none of the records they copy: a kill in the middle leaves each entry
    // whole at least once, and the next start keeps one of two.
    if (kHeader + total + needed > first) {
        return false;
    }
    std::string copies;
    for (const Held* h : in_file) {
        copies += record_text(h->entry.id, h->entry.group);
    }
    if (auto written = pwrite_all(reserve_.get(), copies, kHeader); !written) {
        return std::unexpected(std::move(written.error()));
    }
    if (::fdatasync(reserve_.get()) != 0) {
        return last_system_error();
    }
    std::size_t at = kHeader;
    for (Held* h : in_file) {
        if (auto marked = mark_gone(*h->in_file); !marked) {
            return std::unexpected(std::move(marked.error()));
        }
        h->in_file = Span{at, h->in_file->size};
        at += h->in_file->size;
    }
    used_end_ = at;
    return true;
}

Result<void> UnjournaledEvents::mark_gone(const Span& span) {
    std::string gone(8, '\0');
    put_u64(gone, 0, kGone);
    return pwrite_all(reserve_.get(), gone, static_cast<off_t>(span.offset + 8));
}

std::size_t UnjournaledEvents::events_in_file() const {
    std::size_t events = 0;
    for (const auto& h : held_) {
        if (h.in_file) {
            events += h.entry.group.events.size();
        }
    }
    return events;
}

bool UnjournaledEvents::add(JournalGroup group) {
    std::lock_guard lock(mutex_);
    if (events_ + group.events.size() > options_.max_events) {
        return false;
    }
    events_ += group.events.size();
    held_.push_back(Held{Entry{next_id_++, std::move(group)}, false, std::nullopt});
    if (auto written = write_record(held_.back()); !written) {
        // Held in memory all the same; the file's next write tries again.
        logger_->error("Cannot write to the reserve file for events: {}", written.error().message);
    }
    return true;
}
std::size_t UnjournaledEvents::size() const {
    std::lock_guard lock(mutex_);
    return events_;
}

bool UnjournaledEvents::holds_items(const std::vector<std::string>& items) const {
    if (items.empty()) {
        return false;
    }
    std::lock_guard lock(mutex_);
    return std::all_of(items.begin(), items.end(), [&](const std::string& item) {
        return std::any_of(held_.begin(), held_.end(), [&](const Held& h) {
            const auto& own = h.entry.group.quarantine_items;
            return std::find(own.begin(), own.end(), item) != own.end();
        });
    });
}

std::vector<UnjournaledEvents::Entry> UnjournaledEvents::claim(std::size_t max_events, std::size_t max_bytes) {
    std::lock_guard lock(mutex_);
    std::vector<Entry> claimed;
    std::size_t events = 0;
    std::size_t bytes = 0;
    for (auto& h : held_) {
        if (h.claimed) {
            continue;
        }
        const std::size_t n = h.entry.group.events.size();
        const std::size_t b = text_bytes(h.entry.group);
        if (!claimed.empty() && ((max_events > 0 && events + n > max_events) || (max_bytes > 0 && bytes + b > max_bytes))) {
            break;
        }
        h.claimed = true;
        events += n;
        bytes += b;
        claimed.push_back(h.entry);
    }
    return claimed;
}

void UnjournaledEvents::release(const std::vector<Entry>& entries) {
    std::lock_guard lock(mutex_);
    for (const auto& e : entries) {
        for (auto& h : held_) {
            if (h.entry.id == e.id) {
                h.claimed = false;
            }
        }
    }
}

void UnjournaledEvents::remove(const std::vector<Entry>& entries) {
    std::lock_guard lock(mutex_);
    for (const auto& e : entries) {
        const auto it = std::find_if(held_.begin(), held_.end(), [&](const Held& h) { return h.entry.id == e.id; });
        if (it == held_.end()) {
            continue;
        }
        events_ -= it->entry.group.events.size();
        if (it->in_file) {
            // Without a sync: should the mark not reach the disk, the next start sends the entry once more.
            if (auto marked = mark_gone(*it->in_file); !marked) {
                logger_->error("Cannot write to the reserve file for events: {}", marked.error().message);
            }
        }
        held_.erase(it);
    }
    if (held_.empty()) {
        // Every record is marked gone: the file is used from its start again.
        used_end_ = kHeader;
        full_told_ = false;
    }
}

std::size_t UnjournaledEvents::save() {
    std::lock_guard lock(mutex_);
    write_unsaved();
    return events_in_file();
}

}  // namespace zelk
