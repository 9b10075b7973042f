#include "engine/standin/index_store.h"

#include "engine/epsdk_api.h"
#include "engine/standin/checked_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <charconv>
#include <optional>

namespace zelk::standin {

namespace {

using nlohmann::json;

constexpr std::string_view kSnapshotHead = "{\"generation\":";
constexpr std::string_view kSnapshotItems = ",\"items\":[";
constexpr std::string_view kSnapshotEnd = "]}";
// The key of the record in each checked line of the snapshot.
constexpr std::string_view kSnapshotKey = "item";
// No record comes near this (a path is at most 4096 bytes); a longer line is damage.
constexpr std::size_t kMaxLine = 1u << 20;
// The one-document index of earlier versions is read whole.
constexpr std::size_t kMaxLegacySize = 64u << 20;

bool parse_generation(std::string_view text, std::uint64_t& out) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size() && out > 0;
}

std::string temporary_name(const char* name) { return std::string(name) + ".tmp-" + random_tag(); }

// Reads a file line by line, knowing where each line starts. A line longer than kMaxLine is damage: it is read
// through in chunks and handed over empty with `overlong` set, so that no more than that is ever held.
class LineReader {
public:
    explicit LineReader(int fd) : fd_(fd) {}

    // The next line without its line feed; `complete` is false for a last line that lacks one. False at the
    // end of the file and on a read error (then failed() is true).
    bool next(std::string_view& line, std::uint64_t& offset, bool& complete) {
        overlong_ = false;
        std::optional<std::uint64_t> long_start;
        for (;;) {
            const auto nl = buf_.find('\n', pos_);
            if (nl != std::string::npos) {
                offset = long_start.value_or(base_ + pos_);
                line = long_start ? std::string_view() : std::string_view(buf_).substr(pos_, nl - pos_);
                overlong_ = long_start.has_value();
                complete = true;
                pos_ = nl + 1;
                return true;
            }
            if (!long_start && buf_.size() - pos_ > kMaxLine) long_start = base_ + pos_;
            if (long_start) {
                // Only the line end matters now.
                base_ += buf_.size();
                buf_.clear();
                pos_ = 0;
            }
            if (eof_) {
                if (!long_start && pos_ == buf_.size()) return false;
                offset = long_start.value_or(base_ + pos_);
                line = long_start ? std::string_view() : std::string_view(buf_).substr(pos_);
                overlong_ = long_start.has_value();
                complete = false;
                pos_ = buf_.size();
                return true;
            }
            buf_.erase(0, pos_);
            base_ += pos_;
            pos_ = 0;
            char chunk[64 * 1024];
            ssize_t n = ::read(fd_, chunk, sizeof chunk);
            if (n < 0) {
                if (errno == EINTR) continue;
                failed_ = true;
                return false;
            }
            if (n == 0) eof_ = true;
            buf_.append(chunk, static_cast<std::size_t>(n));
        }
    }
    bool failed() const { return failed_; }
    // The last line was longer than kMaxLine; its text was not kept.
    bool overlong() const { return overlong_; }
    // Where the next line starts.
    std::uint64_t offset() const { return base_ + pos_; }

private:
    int fd_;
    std::string buf_;
    std::size_t pos_ = 0;
    std::uint64_t base_ = 0;
    bool eof_ = false;
    bool failed_ = false;
    bool overlong_ = false;
};

// One of the index's own files, opened without following a link. Anything but a regular file under its name is
// damage.
enum class Own { kOpen, kMissing, kWrongKind, kError };
Own open_own(int dir, const char* name, int flags, Fd& out) {
    out = Fd(::openat(dir, name, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!out) {
        if (errno == ENOENT) return Own::kMissing;
        // A link (ELOOP), or a folder opened for writing.
        return errno == ELOOP || errno == EISDIR ? Own::kWrongKind : Own::kError;
    }
    struct stat st {};
    if (::fstat(out.get(), &st) != 0) return Own::kError;
    if (!S_ISREG(st.st_mode)) {
        out = Fd{};
        return Own::kWrongKind;
    }
    // Read and written as a plain file from here on.
    const int fl = ::fcntl(out.get(), F_GETFL);
    if (fl < 0 || ::fcntl(out.get(), F_SETFL, fl & ~O_NONBLOCK) != 0) return Own::kError;
    return Own::kOpen;
}

// The log's first line: its head, naming the generation of the snapshot it follows. A log whose first line is a
// change lost its head: it is read from its start again, its first line as a change.
enum class LogHead { kRead, kMissing, kDamaged, kError };
LogHead read_log_head(LineReader& lines, int fd, std::uint64_t& generation) {
    std::string_view line;
    std::uint64_t offset = 0;
    bool complete = false;
    const bool got = lines.next(line, offset, complete);
    if (lines.failed()) return LogHead::kError;
    if (!got) return LogHead::kMissing;
    char kind = 0;
    std::string_view payload;
    if (!complete || lines.overlong() || !checked_record::decode_line(line, kind, payload)) return LogHead::kDamaged;
    if (kind != 'H') {
        if (::lseek(fd, 0, SEEK_SET) != 0) return LogHead::kError;
        lines = LineReader(fd);
        return LogHead::kMissing;
    }
    const json h = json::parse(payload, nullptr, false);
    if (!h.is_object() || !h.contains("generation") || !h["generation"].is_number_unsigned()) return LogHead::kDamaged;
    generation = h["generation"].get<std::uint64_t>();
    return LogHead::kRead;
}

}  // namespace

void IndexStore::fit_log_generation(bool head) {
    // Applying a log again to the snapshot it was folded into changes nothing (each record sets or removes
    // an item, or notes a delivery), so whenever it is in doubt which snapshot a log follows, its records are
    // applied: a log is never dropped unread.
    if (!head || legacy_with_log_) {
        log_damaged_ = true;
        if (!head) log_generation_ = generation_;
    } else if (snapshot_damaged_ && generation_ == 0) {
        generation_ = log_generation_;
    } else if (log_generation_ != generation_) {
        // A generation that does not fit (a crash between the two renames of a compaction leaves the log one
        // behind; anything else is damage): both are kept as they are and rewritten from their records.
        log_damaged_ = true;
        snapshot_damaged_ = true;
    }
}

int IndexStore::load(int dir, const Reader& reader, IndexRepair& repair) {
    const int rc = load_files(dir, reader, repair);
    // Each damaged or missing file is named, whether or not anything of it could be kept aside.
    if (snapshot_damaged_) repair.damaged.emplace_back(kSnapshotName);
    if (log_damaged_ || log_incomplete_) repair.damaged.emplace_back(kLogName);
    return rc;
}

int IndexStore::load_files(int dir, const Reader& reader, IndexRepair& repair) {
    dir_ = dir;
    Fd snapshot;
    const Own own = open_own(dir_, kSnapshotName, O_RDONLY, snapshot);
    if (own == Own::kError) return EPSDK_E_IO;
    if (own == Own::kWrongKind) {
        // Moved aside whole: what it points at is not ours to read.
        ++repair.skipped;
        if (!index_repair::set_aside(dir_, kSnapshotName, repair)) return EPSDK_E_IO;
        snapshot_damaged_ = true;
    }
    if (!snapshot) {
        struct stat st {};
        if (::fstatat(dir_, kLogName, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) return EPSDK_E_IO;
            if (snapshot_damaged_) return EPSDK_OK;  // rebuilt whole
            std::vector<IndexPlace> none;
            if (int rc = write_snapshot(1, 0, nullptr, none); rc != EPSDK_OK) return rc;
            return start_log(generation_);
        }
        // A log without its snapshot is damage, not a new quarantine: what the log holds is kept.
        snapshot_damaged_ = true;
    } else {
        if (int rc = load_snapshot(snapshot.get(), reader, repair); rc != EPSDK_OK) return rc;
        if (log_usable_) return EPSDK_OK;  // migrated: a new snapshot and log are in place
        if (!snapshot_) snapshot_ = std::move(snapshot);  // else migrated, with a log to read yet
    }
    return load_log(reader, repair);
}

int IndexStore::load_snapshot(int fd, const Reader& reader, IndexRepair& repair) {
    // The older form is one line; this form has at least a head and an end line. A head that is not this
    // form's is damage, never a reason to read the file as the older form and leave the log unread.
    struct stat st {};
    if (::fstat(fd, &st) != 0) return EPSDK_E_IO;
    LineReader first(fd);
    std::string_view line;
    std::uint64_t offset = 0;
    bool complete = false;
    const bool got = first.next(line, offset, complete);
    if (first.failed()) return EPSDK_E_IO;
    const bool one_line = !got || first.offset() >= static_cast<std::uint64_t>(st.st_size);
    if (one_line && !(got && line.starts_with(kSnapshotHead))) {
        if (int rc = load_legacy(fd, reader, repair); rc != EPSDK_E_BAD_BATCH) return rc;
        // Neither form: read as this form with a broken head.
    }
    return load_lines(fd, reader, repair);
}

int IndexStore::load_lines(int fd, const Reader& reader, IndexRepair& repair) {
    if (::lseek(fd, 0, SEEK_SET) != 0) return EPSDK_E_IO;
    checked_record::DocumentReader document({
        kSnapshotKey,
        kSnapshotEnd,
        [&](std::string_view head) {
            return head.starts_with(kSnapshotHead) && head.ends_with(kSnapshotItems) &&
                   parse_generation(
                       head.substr(kSnapshotHead.size(), head.size() - kSnapshotHead.size() - kSnapshotItems.size()),
                       generation_);
        },
        [&](std::string_view record, std::uint64_t offset, bool checked) {
            // The version before wrote bare records: read as they stand, and written anew with their check.
            QuarantineItem item;
            if (!item_record::parse_record(record, item) || reader.listed(item.id)) return false;
            if (!checked) ++unchecked_;
            reader.snapshot_record(item, IndexPlace{offset, static_cast<std::uint32_t>(record.size()), false});
            return true;
        },
    });
    LineReader lines(fd);
    std::string_view line;
    std::uint64_t offset = 0;
    bool complete = false;
    while (lines.next(line, offset, complete)) document.line(line, offset, complete, lines.overlong());
    if (lines.failed()) return EPSDK_E_IO;
    // Snapshots are put in place whole: anything out of shape is damage. Without its head, the log's tells the
    // generation.
    if (!document.head_read()) generation_ = 0;
    repair.skipped += document.damaged();
    if (document.damaged() != 0 || !document.ended()) snapshot_damaged_ = true;
    return EPSDK_OK;
}

// EPSDK_E_BAD_BATCH when the file is not a document of the older form at all.
int IndexStore::load_legacy(int fd, const Reader& reader, IndexRepair& repair) {
    if (::lseek(fd, 0, SEEK_SET) != 0) return EPSDK_E_IO;
    auto read = read_all(fd, kMaxLegacySize);
    if (!read) return EPSDK_E_BAD_BATCH;
    std::string text = std::move(*read);
    // Items are taken out as they are parsed, so the whole document never sits in memory at once.
    std::vector<QuarantineItem> items;
    std::size_t bad_items = 0;
    std::string top_key;
    json::parser_callback_t take = [&](int depth, json::parse_event_t event, json& parsed) {
        if (event == json::parse_event_t::key && depth == 1) top_key = parsed.get<std::string>();
        if (event == json::parse_event_t::object_end && depth == 2 && top_key == "items") {
            QuarantineItem item;
            if (item_record::from_json(parsed, item)) {
                items.push_back(std::move(item));
            } else {
                ++bad_items;
            }
            return false;
        }
        return true;
    };
    const json doc = json::parse(text, take, false);
    text = std::string();
    const bool whole = !doc.is_discarded() && doc.is_object() && doc.contains("items") && doc["items"].is_array() &&
                       doc["items"].empty();
    if (!whole && items.empty()) return EPSDK_E_BAD_BATCH;
    // A log beside it was written by this form: the snapshot it followed was replaced by this document, which
    // is damage. Both are kept, and the log's records are applied to these items.
    struct stat log_st {};
    if (::fstatat(dir_, kLogName, &log_st, AT_SYMLINK_NOFOLLOW) == 0) {
        legacy_with_log_ = true;
    } else if (errno != ENOENT) {
        return EPSDK_E_IO;
    }
    // A damaged one keeps what could be read before the damage, and is kept itself.
    if (!whole || bad_items != 0 || legacy_with_log_) {
        repair.skipped += bad_items + (whole ? 0 : 1);
        if (!index_repair::set_aside(dir_, kSnapshotName, repair)) return EPSDK_E_IO;
    }
    // Migrates: the same items in a snapshot of this form.
    std::vector<IndexPlace> places;
    const int rc = write_snapshot(
        1, items.size(),
        [&](std::size_t i, std::string& record) {
            record = item_record::record_text(items[i]);
            return true;
        },
        places);
    if (rc != EPSDK_OK) return rc;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (!reader.listed(items[i].id)) {
            QuarantineItem item = items[i];
            item.undelivered = false;
            reader.snapshot_record(item, places[i]);
        }
    }
    if (!whole || bad_items != 0) repair.rebuilt = true;
    // The log is read next; without one, a new one starts here.
    if (legacy_with_log_) return EPSDK_OK;
    return start_log(generation_);
}

int IndexStore::load_log(const Reader& reader, IndexRepair& repair) {
    Fd log;
    const Own own = open_own(dir_, kLogName, O_RDWR | O_APPEND, log);
    if (own == Own::kError) return EPSDK_E_IO;
    if (own == Own::kWrongKind) {
        ++repair.skipped;
        if (!index_repair::set_aside(dir_, kLogName, repair)) return EPSDK_E_IO;
        log_damaged_ = true;
        log_generation_ = generation_;
        return EPSDK_OK;  // rebuilt whole
    }
    if (!log) {
        if (snapshot_damaged_) return EPSDK_OK;  // rebuilt whole
        // A snapshot of this form always has its log beside it: the changes since it are lost, and what they added
        // comes back from the item files.
        log_incomplete_ = true;
        return start_log(generation_);
    }
    LineReader lines(log.get());
    const LogHead head = read_log_head(lines, log.get(), log_generation_);
    if (head == LogHead::kError) return EPSDK_E_IO;
    if (head == LogHead::kDamaged) {
        ++repair.skipped;
        log_damaged_ = true;
    }
    fit_log_generation(head == LogHead::kRead);

    std::string_view line;
    std::uint64_t offset = 0;
    bool complete = false;
    char kind = 0;
    std::string_view payload;
    const auto damage = [&] {
        ++repair.skipped;
        log_damaged_ = true;
    };
    std::optional<std::uint64_t> torn_at;
    std::size_t records = 0;
    while (lines.next(line, offset, complete)) {
        if (lines.overlong()) {
            damage();
            continue;
        }
        if (!complete) {
            // Only ever the last line: an append cut short.
            torn_at = offset;
            continue;
        }
        if (!checked_record::decode_line(line, kind, payload)) {
            damage();
            continue;
        }
        const auto handler = reader.log_kinds.find(kind);
        if (handler == reader.log_kinds.end() ||
            !handler->second(payload, IndexPlace{offset + checked_record::kLinePrefix,
                                                 static_cast<std::uint32_t>(payload.size()), true})) {
            damage();
            continue;
        }
        ++records;
    }
    if (lines.failed()) return EPSDK_E_IO;
    log_size_ = lines.offset();
    log_ = std::move(log);
    log_records_ = records;
    if (snapshot_damaged_ || log_damaged_) return EPSDK_OK;  // rebuilt whole; the torn line stays in the copy
    if (torn_at) {
        // The batch it belonged to was never reported stored: its files are still where they were. Named all the
        // same: a cut elsewhere than at an append looks the same, and what it took comes back from the item files.
        log_incomplete_ = true;
        if (::ftruncate(log_.get(), static_cast<off_t>(*torn_at)) != 0 || ::fsync(log_.get()) != 0) {
            return EPSDK_E_IO;
        }
        log_size_ = *torn_at;
    }
    log_usable_ = true;
    return EPSDK_OK;
}

int IndexStore::start_log(std::uint64_t generation) {
    log_usable_ = false;
    const std::string tmp = temporary_name(kLogName);
    Fd f(::openat(dir_, tmp.c_str(), O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!f) return EPSDK_E_IO;
    const std::string head = checked_record::line('H', json{{"generation", generation}}.dump());
    if (!write_all(f.get(), head) || ::fsync(f.get()) != 0 || ::renameat(dir_, tmp.c_str(), dir_, kLogName) != 0) {
        ::unlinkat(dir_, tmp.c_str(), 0);
        return EPSDK_E_IO;
    }
    // Renamed: this is the log now. Appending waits until its name is known to be on disk.
    log_ = std::move(f);
    log_size_ = head.size();
    log_records_ = 0;
    if (::fsync(dir_) != 0) return EPSDK_E_IO;
    log_usable_ = true;
    return EPSDK_OK;
}

int IndexStore::write_snapshot(std::uint64_t generation, std::size_t count,
                               const std::function<bool(std::size_t, std::string&)>& record,
                               std::vector<IndexPlace>& places) {
    const std::string tmp = temporary_name(kSnapshotName);
    Fd f(::openat(dir_, tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!f) return EPSDK_E_IO;
    places.assign(count, IndexPlace{});
    std::string out = std::string(kSnapshotHead) + std::to_string(generation) + std::string(kSnapshotItems) + "\n";
    std::uint64_t flushed = 0;
    bool ok = true;
    std::string text;
    for (std::size_t i = 0; ok && i < count; ++i) {
        ok = record(i, text) && text.find('\n') == std::string::npos;
        if (!ok) break;
        const std::string entry = checked_record::entry(kSnapshotKey, text);
        places[i] = IndexPlace{flushed + out.size() + entry.size() - 1 - text.size(),
                               static_cast<std::uint32_t>(text.size()), false};
        out += entry;
        out += i + 1 < count ? ",\n" : "\n";
        if (out.size() >= 64 * 1024) {
            ok = write_all(f.get(), out);
            flushed += out.size();
            out.clear();
        }
    }
    out += kSnapshotEnd;
    out += '\n';
    ok = ok && write_all(f.get(), out) && ::fsync(f.get()) == 0 &&
         ::renameat(dir_, tmp.c_str(), dir_, kSnapshotName) == 0;
    if (!ok) {
        ::unlinkat(dir_, tmp.c_str(), 0);
        return EPSDK_E_IO;
    }
    // Renamed: from here on this is the snapshot, even if the folder's sync fails (it is retried with the next).
    ::fsync(dir_);
    snapshot_ = std::move(f);
    generation_ = generation;
    return EPSDK_OK;
}

int IndexStore::append(const std::string& lines, bool sync) {
    if (!write_all(log_.get(), lines) || (sync && ::fdatasync(log_.get()) != 0)) {
        // Take back whatever landed, so that no later line follows a half one.
        if (::ftruncate(log_.get(), static_cast<off_t>(log_size_)) != 0 || ::fsync(log_.get()) != 0) {
            log_usable_ = false;
        }
        return EPSDK_E_IO;
    }
    log_size_ += lines.size();
    return EPSDK_OK;
}

bool IndexStore::read_place(const IndexPlace& place, std::string& text) const {
    text.resize(place.length);
    const int fd = place.in_log ? log_.get() : snapshot_.get();
    std::size_t done = 0;
    while (done < place.length) {
        ssize_t n = ::pread(fd, text.data() + done, place.length - done, static_cast<off_t>(place.offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace zelk::standin
