/*
 * Holds event groups in memory, each with a copy in the reserve file while that has room. add
 * appends to held_ and tries the file; claim hands out copies, which the caller later gives to
 * remove, which drops the entries, or to release, which lets them be claimed again. The
 * constructor takes back what the file holds, and the destructor tries once more to write what is
 * in memory alone. One mutex guards the state; the private helpers do not lock, so they run under
 * a caller's lock or in the constructor.
 */
#include "storage/events/unjournaled_events.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <utility>

namespace zelk {
namespace {

// Counts the event texts alone, not the quarantine items; claim measures its byte limit with this.
std::size_t text_bytes(const JournalGroup& group) {
    std::size_t bytes = 0;
    for (const auto& e : group.events) {
        bytes += e.raw_event.size();
    }
    return bytes;
}

// Places in the reserve file for a log line: the first few, and how many more.
constexpr std::size_t kPlacesShown = 8;

// For 11 places the answer is ", and 3 more"; for 8 or fewer it is empty.
std::string more_text(std::size_t total) {
    return total > kPlacesShown ? fmt::format(", and {} more", total - kPlacesShown) : std::string();
}

// Offsets 24 and 134 give "at offset 24, at offset 134".
std::string offsets_text(const std::vector<std::size_t>& offsets) {
    std::string text;
    for (std::size_t i = 0; i < std::min(offsets.size(), kPlacesShown); ++i) {
        text += fmt::format("{}at offset {}", i == 0 ? "" : ", ", offsets[i]);
    }
    return text + more_text(offsets.size());
}

std::string damage_text(const std::vector<ReserveFile::Damage>& damaged) {
    std::string text;
    for (std::size_t i = 0; i < std::min(damaged.size(), kPlacesShown); ++i) {
        text += fmt::format("{}{} bytes at offset {}", i == 0 ? "" : ", ", damaged[i].bytes, damaged[i].offset);
    }
    return text + more_text(damaged.size());
}

}  // namespace

// Without a path no reserve file is opened, and entries are held in memory alone.
UnjournaledEvents::UnjournaledEvents(std::shared_ptr<spdlog::logger> logger, Options options)
    : logger_(std::move(logger)), options_(options) {}

// The file is loaded before allocate extends it, so a cut file is reported with the size it was
// found at. The header comes last, as it needs room in the file.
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
    // A failure here is only a warning: the blocks the file already has stay usable.
    if (auto allocated = reserve_->allocate(); !allocated) {
        logger_->warn("The reserve file for events holds {} of {} bytes: no room for more now ({})", reserve_->size(),
                      options_.reserve_bytes, allocated.error().message);
    }
    // A failed read counts as a header that is not current, so the header is written then too.
    if (!current.value_or(false)) {
        if (auto written = reserve_->write_header(); !written) {
            logger_->error("Cannot write the reserve file for events: {}", written.error().message);
        }
    }
}

UnjournaledEvents::~UnjournaledEvents() {
    std::lock_guard lock(mutex_);
    if (events_ > 0) {
        // Entries that found no room earlier get another try, as records removed since may have
        // left some.
        write_unsaved();
        const std::size_t kept = events_in_file();
        if (kept > 0) {
            logger_->warn("{} event(s) that the database did not take are kept in the reserve file for the next start",
                          kept);
        }
        // Both numbers count events, not entries: with 10 held and 7 of them in the file, 7 are
        // told as kept and 3 as lost.
        if (kept < events_) {
            logger_->error("{} event(s) that waited in memory for the event journal are lost", events_ - kept);
        }
    }
}

// Leaves reserve_ empty when the file cannot be opened. An oversized file is told apart from that
// failure, since both can happen in one call.
void UnjournaledEvents::open_reserve() {
    std::optional<ReserveFile::Oversized> oversized;
    auto opened = ReserveFile::open(reserve_path_, options_.reserve_bytes, oversized);
    if (oversized) {
        if (!oversized->aside) {
            logger_->error(
                "The reserve file for events {} holds {} bytes, more than its {}, and cannot be set aside: {}",
                reserve_path_.string(), oversized->size, options_.reserve_bytes, oversized->aside.error().message);
        } else {
            logger_->error("The reserve file for events {} holds {} bytes, more than its {}: not read, set aside as "
                           "{}, made anew",
                           reserve_path_.string(), oversized->size, options_.reserve_bytes,
                           oversized->aside->string());
        }
    }
    if (!opened) {
        if (oversized) {
            logger_->error("Cannot make the reserve file for events anew: {}", opened.error().message);
        } else {
            logger_->error("Cannot use the reserve file for events: {}", opened.error().message);
        }
        return;
    }
    reserve_.emplace(std::move(*opened));
}

// Answers whether the header is current, or the failure that stopped the reading. Damage is only
// logged and does not make the load fail.
Result<bool> UnjournaledEvents::load_reserve() {
    auto loaded = reserve_->load();
    for (const auto& error : loaded.unmarked) {
        logger_->error("Cannot write to the reserve file for events: {}", error.message);
    }
    if (!loaded.mended.empty()) {
        logger_->warn("{} record(s) in the reserve file for events had a damaged magic ({}); their events were taken "
                      "back by their head's check sum",
                      loaded.mended.size(), offsets_text(loaded.mended));
    }
    if (!loaded.untrusted.empty()) {
        logger_->warn("{} record(s) in the reserve file for events had a damaged head ({}); their events were taken "
                      "back by their body's check sum",
                      loaded.untrusted.size(), offsets_text(loaded.untrusted));
    }
    if (!loaded.damaged.empty()) {
        logger_->error("{} damaged record(s) in the reserve file for events were skipped, their events are lost ({})",
                       loaded.damaged.size(), damage_text(loaded.damaged));
    }
    if (loaded.cut) {
        logger_->error("The reserve file for events ends at {} bytes, short of its {}, inside its records: it was cut "
                       "there, and the events of records past its end are lost",
                       reserve_->size(), options_.reserve_bytes);
    }
    // Must be above every id taken back, since release and remove find entries by id alone.
    next_id_ = loaded.next_id;
    for (auto& r : loaded.records) {
        events_ += r.group.events.size();
        // Nothing is claimed after a start. A record may come without a place; write_unsaved tries
        // to write it again.
        held_.push_back(Held{Entry{r.id, std::move(r.group)}, false, r.in_file});
    }
    if (events_ > 0) {
        logger_->info("{} event(s) that a previous run kept in the reserve file wait to be journaled", events_);
    }
    // Checked last, so that the records read before the failure are held all the same.
    if (!loaded.read) {
        return std::unexpected(std::move(loaded.read.error()));
    }
    return loaded.current;
}

// Goes from the oldest entry on and stops at the first that fails or finds no room; smaller ones
// behind it are not tried.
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

// True when the record has a place in the file, false when there is no file or no room, an error
// when the write failed.
Result<bool> UnjournaledEvents::write_record(Held& held) {
    if (!reserve_) {
        return false;
    }
    // Lists the entries that may be moved to make room. The pointers lead into held_, so that
    // moved records get their new places there; held_ must not change until write returns.
    auto placed = reserve_->write(held.entry.id, held.entry.group, [this] {
        std::vector<ReserveFile::Kept> in_file;
        for (auto& h : held_) {
            if (h.in_file) {
                in_file.push_back(ReserveFile::Kept{h.entry.id, &h.entry.group, &*h.in_file});
            }
        }
        return in_file;
    });
    if (!placed) {
        return std::unexpected(std::move(placed.error()));
    }
    if (!*placed) {
        // Warns once, then stays quiet until remove has emptied held_.
        if (!std::exchange(full_told_, true)) {
            logger_->warn("The reserve file for events has no room for more; later events wait in memory alone");
        }
        return false;
    }
    held.in_file = **placed;
    return true;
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
    // A group is taken whole or not at all: with a limit of 100 and 98 held, a group of 2 fits and
    // one of 3 is refused. False means only this.
    if (events_ + group.events.size() > options_.max_events) {
        return false;
    }
    events_ += group.events.size();
    // Ids rise in the order of adding, under the lock, so held_ stays oldest first.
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
    // all_of answers true for an empty list, which would claim that nothing is held here.
    if (items.empty()) {
        return false;
    }
    std::lock_guard lock(mutex_);
    // The items may be spread over several groups, and claimed entries count too.
    return std::all_of(items.begin(), items.end(), [&](const std::string& item) {
        return std::any_of(held_.begin(), held_.end(), [&](const Held& h) {
            const auto& own = h.entry.group.quarantine_items;
            return std::find(own.begin(), own.end(), item) != own.end();
        });
    });
}

// Takes unclaimed entries from the oldest on; a limit of 0 means none.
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
        // The first entry is taken even when it alone exceeds a limit, or it would block those
        // behind it for good. With a limit of 10 events and groups of 6, 3 and 4, the first two
        // are taken and the third, making 13, ends the claim.
        if (!claimed.empty() && ((max_events > 0 && events + n > max_events) || (max_bytes > 0 && bytes + b > max_bytes))) {
            break;
        }
        h.claimed = true;
        events += n;
        bytes += b;
        // A copy: the entry stays held, counted and in the file until remove.
        claimed.push_back(h.entry);
    }
    return claimed;
}

void UnjournaledEvents::release(const std::vector<Entry>& entries) {
    std::lock_guard lock(mutex_);
    for (const auto& e : entries) {
        for (auto& h : held_) {
            // Entries no longer held match nothing and are passed over.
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
        // An id already removed is skipped, so events_ is lowered once per entry.
        if (it == held_.end()) {
            continue;
        }
        events_ -= it->entry.group.events.size();
        if (it->in_file) {
            // Without a sync: should the mark not reach the disk, the next start sends the entry once more.
            if (auto marked = reserve_->mark_gone(*it->in_file); !marked) {
                logger_->error("Cannot write to the reserve file for events: {}", marked.error().message);
            }
        }
        held_.erase(it);
    }
    // Only an empty held_ allows this: with an entry left, starting over could overwrite its
    // record.
    if (held_.empty()) {
        // Every record is marked gone: the file is used from its start again.
        if (reserve_) {
            reserve_->all_gone();
        }
        // The next time the file fills up is worth a new warning.
        full_told_ = false;
    }
}

// Answers all events that have a place in the file, not just those written by this call.
std::size_t UnjournaledEvents::save() {
    std::lock_guard lock(mutex_);
    write_unsaved();
    return events_in_file();
}

}  // namespace zelk
