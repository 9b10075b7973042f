#include "storage/events/unjournaled_events.h"

#include "os/bounded_json.h"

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

bool pwrite_all(int fd, std::string_view data, off_t offset) {
    while (!data.empty()) {
        const ssize_t n = ::pwrite(fd, data.data(), data.size(), offset);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
        offset += n;
    }
    return true;
}

bool pread_all(int fd, char* out, std::size_t size, off_t offset) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pread(fd, out + done, size - done, offset + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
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
    if (reserve_fd_ < 0) {
        return;
    }
    const bool current = load_reserve();
    allocate_reserve();
    if (!current && reserve_size_ >= kHeader) {
        write_file_header();
    }
}

UnjournaledEvents::~UnjournaledEvents() {
    std::lock_guard lock(mutex_);
    if (events_ > 0) {
        for (auto& h : held_) {
            if (!h.in_file) {
                write_record(h);
            }
        }
        const std::size_t kept = events_in_file();
        if (kept > 0) {
            logger_->warn("{} event(s) that the database did not take are kept in the reserve file for the next start",
                          kept);
        }
        if (kept < events_) {
            logger_->error("{} event(s) that waited in memory for the event journal are lost", events_ - kept);
        }
    }
    if (reserve_fd_ >= 0) {
        ::close(reserve_fd_);
    }
}

void UnjournaledEvents::open_reserve() {
    const auto open = [&](int extra) {
        return ::open(reserve_path_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | extra, 0600);
    };
    reserve_fd_ = open(0);
    if (reserve_fd_ < 0) {
        logger_->error("Cannot open the reserve file for events {}: {}", reserve_path_.string(), std::strerror(errno));
        return;
    }
    struct stat st {};
    if (::fstat(reserve_fd_, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        logger_->error("The reserve file for events {} is not our regular file; not used", reserve_path_.string());
        ::close(reserve_fd_);
        reserve_fd_ = -1;
        return;
    }
    reserve_size_ = static_cast<std::size_t>(st.st_size);
    if (static_cast<std::uint64_t>(st.st_size) <= options_.reserve_bytes) {
        return;
    }
    // Never read: this file is not one that the daemon wrote (nor a sparse giant's holes brought into memory).
    ::close(reserve_fd_);
    reserve_fd_ = -1;
    set_aside_oversized(static_cast<std::size_t>(st.st_size));
    reserve_fd_ = open(O_EXCL);
    if (reserve_fd_ < 0) {
        logger_->error("Cannot make the reserve file for events {} anew: {}", reserve_path_.string(),
                       std::strerror(errno));
    }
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
    while (at < options_.reserve_bytes) {
        const std::size_t n = std::min(zeros.size(), options_.reserve_bytes - at);
        if (!pwrite_all(reserve_fd_, std::string_view(zeros).substr(0, n), static_cast<off_t>(at))) {
            break;
        }
        at += n;
    }
    if (::fsync(reserve_fd_) == 0) {
        reserve_size_ = at;
    }
    if (at < options_.reserve_bytes) {
        logger_->warn("The reserve file for events holds {} of {} bytes: no room for more now", reserve_size_,
                      options_.reserve_bytes);
    }
}

bool UnjournaledEvents::load_reserve() {
    used_end_ = kHeader;
    std::string content(reserve_size_, '\0');
    if (reserve_size_ < kHeader || !pread_all(reserve_fd_, content.data(), content.size(), 0)) {
        if (reserve_size_ >= kHeader) {
            logger_->error("Cannot read the reserve file for events: {}", std::strerror(errno));
        }
        content.clear();
    }
    const std::string head = content.substr(0, std::min(content.size(), kHeader));
    const bool current = head.size() == kHeader && std::memcmp(head.data(), kMagic, 8) == 0 &&
                         read_u64(head.data() + 16) == checksum(std::string_view(head.data(), 16));
    if (head.size() == kHeader && std::memcmp(head.data(), kMagicSingleBody, 8) == 0) {
        load_single_body(content);
    } else if (!content.empty()) {
        // A damaged header hides no record: they are found by their own magic.
        scan_records(content);
    }
    if (events_ > 0) {
        logger_->info("{} event(s) that a previous run kept in the reserve file wait to be journaled", events_);
    }
    return current;
}

bool UnjournaledEvents::load_single_body(const std::string& content) {
    const std::uint64_t length = read_u64(content.data() + 8);
    const std::uint64_t sum = read_u64(content.data() + 16);
    if (length == 0) {
        return true;
    }
    try {
        if (length > content.size() - kHeader) {
            throw std::runtime_error("length beyond the file");
        }
        const std::string_view body(content.data() + kHeader, length);
        if (checksum(body) != sum) {
            throw std::runtime_error("check sum does not match");
        }
        std::vector<JournalGroup> groups;
        for (const auto& g : parse_json(body)) {
            groups.push_back(group_from_json(g));
        }
        for (auto& group : groups) {
            events_ += group.events.size();
            held_.push_back(Held{Entry{next_id_++, std::move(group)}, false, std::nullopt});
        }
    } catch (const std::exception& e) {
        // One body, one check sum: nothing of it can be trusted.
        logger_->error("The reserve file for events cannot be read, its events are lost: {}", e.what());
        return false;
    }
    // Written as records behind the old body, which counts until the new header is written over it: none may move
    // over it meanwhile. What does not fit waits in memory alone.
    used_end_ = kHeader + length;
    for (auto& h : held_) {
        if (used_end_ + record_text(h.entry.id, h.entry.group).size() <= reserve_size_) {
            write_record(h);
        }
    }
    ::fdatasync(reserve_fd_);
    return true;
}

void UnjournaledEvents::scan_records(const std::string& content) {
    std::size_t damaged = 0;
    std::vector<Span> copies;  // a second record of one entry, left by a move that a kill cut short
    std::size_t at = kHeader;
    while (at + kRecordHead <= content.size()) {
        const char* head = content.data() + at;
        if (std::memcmp(head, kRecordMagic, 8) != 0) {
            const void* next = ::memmem(content.data() + at + 1, content.size() - at - 1, kRecordMagic, 8);
            if (next == nullptr) {
                break;
            }
            at = static_cast<std::size_t>(static_cast<const char*>(next) - content.data());
            continue;
        }
        const std::uint64_t id = read_u64(head + 16);
        const std::uint64_t length = read_u64(head + 24);
        if (head_checksum(head) != read_u64(head + 40) || length > content.size() - at - kRecordHead) {
            ++damaged;
            ++at;  // its length cannot be trusted: look for the next record
            continue;
        }
        const Span span{at, kRecordHead + static_cast<std::size_t>(length)};
        at += span.size;
        next_id_ = std::max(next_id_, id + 1);
        const std::uint64_t state = read_u64(head + 8);
        if (state == kGone) {
            continue;
        }
        const std::string_view body(head + kRecordHead, length);
        if (state != kLive || checksum(body) != read_u64(head + 32)) {
            ++damaged;
            continue;
        }
        if (std::any_of(held_.begin(), held_.end(), [&](const Held& h) { return h.entry.id == id; })) {
            copies.push_back(span);
            continue;
        }
        try {
            JournalGroup group = group_from_json(parse_json(body));
            events_ += group.events.size();
            held_.push_back(Held{Entry{id, std::move(group)}, false, span});
        } catch (const std::exception&) {
            ++damaged;
        }
    }
    for (const auto& span : copies) {
        mark_gone(span);
    }
    std::sort(held_.begin(), held_.end(), [](const Held& a, const Held& b) { return a.entry.id < b.entry.id; });
    for (const auto& h : held_) {
        used_end_ = std::max(used_end_, h.in_file->offset + h.in_file->size);
    }
    if (damaged > 0) {
        logger_->error("{} damaged record(s) in the reserve file for events were skipped, their events are lost",
                       damaged);
    }
}

void UnjournaledEvents::write_file_header() {
    if (!pwrite_all(reserve_fd_, file_header(), 0) || ::fdatasync(reserve_fd_) != 0) {
        logger_->error("Cannot write the reserve file for events: {}", std::strerror(errno));
    }
}

bool UnjournaledEvents::write_record(Held& held) {
    if (reserve_fd_ < 0) {
        return false;
    }
    const std::string text = record_text(held.entry.id, held.entry.group);
    if (used_end_ + text.size() > reserve_size_ && !make_room(text.size())) {
        if (!std::exchange(full_told_, true)) {
            logger_->warn("The reserve file for events has no room for more; later events wait in memory alone");
        }
        return false;
    }
    if (!pwrite_all(reserve_fd_, text, static_cast<off_t>(used_end_)) || ::fdatasync(reserve_fd_) != 0) {
        logger_->error("Cannot write to the reserve file for events: {}", std::strerror(errno));
        return false;
    }
    held.in_file = Span{used_end_, text.size()};
    used_end_ += text.size();
    return true;
}

bool UnjournaledEvents::make_room(std::size_t needed) {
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
    if (!pwrite_all(reserve_fd_, copies, kHeader) || ::fdatasync(reserve_fd_) != 0) {
        logger_->error("Cannot write to the reserve file for events: {}", std::strerror(errno));
        return false;
    }
    std::size_t at = kHeader;
    for (Held* h : in_file) {
        mark_gone(*h->in_file);
        h->in_file = Span{at, h->in_file->size};
        at += h->in_file->size;
    }
    used_end_ = at;
    return true;
}

void UnjournaledEvents::mark_gone(const Span& span) {
    std::string gone(8, '\0');
    put_u64(gone, 0, kGone);
    if (!pwrite_all(reserve_fd_, gone, static_cast<off_t>(span.offset + 8))) {
        logger_->error("Cannot write to the reserve file for events: {}", std::strerror(errno));
    }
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
    write_record(held_.back());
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
            mark_gone(*it->in_file);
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
    for (auto& h : held_) {
        if (!h.in_file) {
            write_record(h);
        }
    }
    return events_in_file();
}

}  // namespace zelk
