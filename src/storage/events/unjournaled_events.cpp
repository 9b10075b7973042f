#include "storage/events/unjournaled_events.h"

#include "os/bounded_json.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace zelk {
namespace {

using nlohmann::json;

// "<magic 8><length 8><check sum 8>" and then the body: a JSON array of groups.
constexpr char kMagic[8] = {'Z', 'E', 'V', 'R', 'S', 'V', '0', '1'};
constexpr std::size_t kHeader = 24;

std::uint64_t checksum(std::string_view data) {
    std::uint64_t h = 1469598103934665603ull;  // FNV-1a
    for (unsigned char c : data) {
        h = (h ^ c) * 1099511628211ull;
    }
    return h;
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

std::string header(std::uint64_t length, std::uint64_t sum) {
    std::string h(kHeader, '\0');
    std::memcpy(h.data(), kMagic, 8);
    std::memcpy(h.data() + 8, &length, 8);
    std::memcpy(h.data() + 16, &sum, 8);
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

}  // namespace

UnjournaledEvents::UnjournaledEvents(std::shared_ptr<spdlog::logger> logger, Options options)
    : logger_(std::move(logger)), options_(options) {}

UnjournaledEvents::UnjournaledEvents(std::shared_ptr<spdlog::logger> logger, std::filesystem::path reserve_file,
                                     Options options)
    : logger_(std::move(logger)), options_(options), reserve_path_(std::move(reserve_file)) {
    reserve_fd_ = ::open(reserve_path_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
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
    load_reserve();
    if (reserve_size_ < options_.reserve_bytes) {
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
}

UnjournaledEvents::~UnjournaledEvents() {
    std::lock_guard lock(mutex_);
    if (events_ > 0) {
        const std::size_t kept = save_locked();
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

void UnjournaledEvents::load_reserve() {
    if (reserve_size_ < kHeader) {
        return;
    }
    std::string head(kHeader, '\0');
    if (!pread_all(reserve_fd_, head.data(), kHeader, 0) || std::memcmp(head.data(), kMagic, 8) != 0) {
        return;  // a new file, or one cleared
    }
    std::uint64_t length = 0;
    std::uint64_t sum = 0;
    std::memcpy(&length, head.data() + 8, 8);
    std::memcpy(&sum, head.data() + 16, 8);
    if (length == 0) {
        return;
    }
    std::string body;
    try {
        if (length > reserve_size_ - kHeader) {
            throw std::runtime_error("length beyond the file");
        }
        body.resize(length);
        if (!pread_all(reserve_fd_, body.data(), body.size(), kHeader) || checksum(body) != sum) {
            throw std::runtime_error("check sum does not match");
        }
        for (const auto& g : parse_json(body)) {
            JournalGroup group = group_from_json(g);
            events_ += group.events.size();
            held_.push_back(Held{Entry{next_id_++, std::move(group)}, false, true});
        }
        from_reserve_ = held_.size();
        logger_->info("{} event(s) that a previous run kept in the reserve file wait to be journaled", events_);
    } catch (const std::exception& e) {
        // Torn by a crash while it was written: nothing of it can be trusted.
        logger_->error("The reserve file for events cannot be read, its events are lost: {}", e.what());
        held_.clear();
        events_ = 0;
        clear_reserve();
    }
}

void UnjournaledEvents::clear_reserve() {
    if (reserve_fd_ < 0) {
        return;
    }
    if (!pwrite_all(reserve_fd_, header(0, 0), 0) || ::fdatasync(reserve_fd_) != 0) {
        logger_->error("Cannot clear the reserve file for events: {}", std::strerror(errno));
    }
}

bool UnjournaledEvents::add(JournalGroup group) {
    std::lock_guard lock(mutex_);
    if (events_ + group.events.size() > options_.max_events) {
        return false;
    }
    events_ += group.events.size();
    held_.push_back(Held{Entry{next_id_++, std::move(group)}});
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
    const std::size_t reserve_before = from_reserve_;
    for (const auto& e : entries) {
        const auto it = std::find_if(held_.begin(), held_.end(), [&](const Held& h) { return h.entry.id == e.id; });
        if (it == held_.end()) {
            continue;
        }
        events_ -= it->entry.group.events.size();
        if (it->from_reserve) {
            --from_reserve_;
        }
        held_.erase(it);
    }
    if (reserve_before > 0 && from_reserve_ == 0) {
        // Everything the previous run kept is elsewhere now: the next start must not take it again.
        clear_reserve();
    }
}

std::size_t UnjournaledEvents::save() {
    std::lock_guard lock(mutex_);
    return save_locked();
}

std::size_t UnjournaledEvents::save_locked() {
    if (reserve_fd_ < 0 || reserve_size_ <= kHeader) {
        return 0;
    }
    const std::size_t room = reserve_size_ - kHeader;
    json body = json::array();
    std::size_t used = 2;
    std::size_t kept = 0;
    for (const auto& h : held_) {
        json g = group_json(h.entry.group);
        const std::size_t size = g.dump(-1, ' ', false, json::error_handler_t::replace).size() + 1;
        if (used + size > room) {
            break;
        }
        used += size;
        kept += h.entry.group.events.size();
        body.push_back(std::move(g));
    }
    const std::string text = body.dump(-1, ' ', false, json::error_handler_t::replace);
    // The body first, then the header that makes it count: a crash in between leaves the old header's check sum
    // failing or the file empty, never a mix.
    if (!pwrite_all(reserve_fd_, header(0, 0), 0) || ::fdatasync(reserve_fd_) != 0 ||
        !pwrite_all(reserve_fd_, text, kHeader) || ::fdatasync(reserve_fd_) != 0 ||
        !pwrite_all(reserve_fd_, header(text.size(), checksum(text)), 0) || ::fdatasync(reserve_fd_) != 0) {
        logger_->error("Cannot write the reserve file for events: {}", std::strerror(errno));
        return 0;
    }
    // In the file now: once they are all kept elsewhere it is cleared.
    from_reserve_ = 0;
    for (auto& h : held_) {
        h.from_reserve = true;
        ++from_reserve_;
    }
    return kept;
}

}  // namespace zelk
