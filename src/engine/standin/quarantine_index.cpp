#include "engine/standin/quarantine_index.h"

#include "engine/epsdk_api.h"
#include "engine/standin/item_record.h"

#include <fcntl.h>
#include <sys/xattr.h>
#include <sys/stat.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <map>
#include <charconv>
#include <cstdio>
#include <optional>
#include <random>

namespace zelk::standin {

namespace {

using nlohmann::json;

const char* const kSnapshotName = "index.json";
const char* const kLogName = "index.log";
constexpr std::string_view kSnapshotHead = "{\"generation\":";
constexpr std::string_view kSnapshotItems = ",\"items\":[";
constexpr std::string_view kSnapshotEnd = "]}";
// No record comes near this (a path is at most 4096 bytes); a longer line is damage.
constexpr std::size_t kMaxLine = 1u << 20;
// The one-document index of earlier versions is read whole.
constexpr std::size_t kMaxLegacySize = 64u << 20;
// "<8 hex> <kind> " before the payload of a log line.
constexpr std::size_t kLogPrefix = 11;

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

std::string log_line(char kind, std::string_view payload) {
    std::string body;
    body.reserve(payload.size() + 2);
    body += kind;
    body += ' ';
    body += payload;
    char crc[9];
    std::snprintf(crc, sizeof crc, "%08x", crc32(body));
    std::string line(crc, 8);
    line += ' ';
    line += body;
    line += '\n';
    return line;
}

// Splits a complete log line into its kind and payload; false when its check sum does not match.
bool decode_log_line(std::string_view line, char& kind, std::string_view& payload) {
    if (line.size() < kLogPrefix || line[8] != ' ' || line[10] != ' ') return false;
    std::uint32_t crc = 0;
    auto [end, ec] = std::from_chars(line.data(), line.data() + 8, crc, 16);
    if (ec != std::errc() || end != line.data() + 8) return false;
    if (crc32(line.substr(9)) != crc) return false;
    kind = line[9];
    payload = line.substr(kLogPrefix);
    return true;
}

bool parse_generation(std::string_view text, std::uint64_t& out) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size() && out > 0;
}

std::string temporary_name(const char* name) {
    std::random_device rd;
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, ".tmp-%08x", static_cast<unsigned>(rd()));
    return std::string(name) + suffix;
}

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

}  // namespace

namespace {
// U+FFFD, which stands for bytes that are not UTF-8 where a name was stored as text.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
}  // namespace

std::optional<std::string> exact_path_hex(const QuarantineItem& item) {
    if (!item.exact_path || (is_valid_utf8_name(item.path) && item.path.find(kReplacement) == std::string::npos)) {
        return std::nullopt;
    }
    return bytes_to_hex(item.path);
}

namespace {

json record_json(const QuarantineItem& it) {
    json record{{"itemId", it.id},     {"filePath", it.path}, {"threatName", it.threat},
                {"sha256", it.sha256}, {"quarantinedTime", it.time}, {"mode", it.mode},
                {"uid", it.uid},       {"gid", it.gid}};
    if (auto hex = exact_path_hex(it)) record["filePathHex"] = std::move(*hex);
    if (it.undelivered) record["undelivered"] = true;
    if (!it.task_id.empty()) {
        record["taskId"] = it.task_id;
        record["policy"] = it.policy;
    }
    return record;
}
}  // namespace

std::string QuarantineIndex::checked_copy(const QuarantineItem& item) {
    std::string line = log_line('C', record_text(item));
    line.pop_back();  // no line break: one copy, one record
    return line;
}

std::optional<std::string> QuarantineIndex::verified_copy(std::string_view copy) {
    if (copy.starts_with('{')) return std::string(copy);
    char kind = 0;
    std::string_view payload;
    if (!decode_log_line(copy, kind, payload) || kind != 'C') return std::nullopt;
    return std::string(payload);
}

std::string QuarantineIndex::record_text(const QuarantineItem& it) {
    return record_json(it).dump(-1, ' ', false, json::error_handler_t::replace);
}

namespace {
bool item_from_json(const json& e, QuarantineItem& it) {
    try {
        it.id = e.at("itemId").get<std::string>();
        it.path = e.at("filePath").get<std::string>();
        it.threat = e.at("threatName").get<std::string>();
        it.sha256 = e.at("sha256").get<std::string>();
        it.time = e.at("quarantinedTime").get<double>();
        it.mode = e.at("mode").get<std::uint32_t>();
        it.uid = e.at("uid").get<std::uint32_t>();
        it.gid = e.at("gid").get<std::uint32_t>();
        it.undelivered = e.value("undelivered", false);
        it.task_id = e.value("taskId", std::string());
        it.policy = e.value("policy", std::string());
        if (e.contains("filePathHex")) {
            auto raw = hex_to_bytes(e.at("filePathHex").get<std::string>());
            if (!raw || raw->empty()) return false;
            it.path = std::move(*raw);
            it.exact_path = true;
        } else {
            // Without the hex, U+FFFD may stand for bytes an earlier version could not store; an empty path is
            // one that was never known.
            it.exact_path = !it.path.empty() && it.path.find(kReplacement) == std::string::npos;
        }
    } catch (const json::exception&) {
        return false;
    }
    return !it.id.empty();
}
}  // namespace

bool QuarantineIndex::parse_record(std::string_view text, QuarantineItem& out) {
    const json e = json::parse(text, nullptr, false);
    return !e.is_discarded() && e.is_object() && item_from_json(e, out);
}

void QuarantineIndex::insert(const QuarantineItem& item, const Place& place, bool undelivered) {
    erase(item.id);
    const TimeKey key{item.time, ~next_order_++};
    const bool path_unknown = item.path.empty();
    auto [it, inserted] = slots_.emplace(item.id, Slot{key, place, undelivered, undelivered, path_unknown});
    by_time_.emplace(key, &it->first);
    if (undelivered) ++undelivered_;
    if (path_unknown) ++path_unknown_;
}

void QuarantineIndex::erase(const std::string& id) {
    auto it = slots_.find(id);
    if (it == slots_.end()) return;
    if (it->second.undelivered) --undelivered_;
    if (it->second.path_unknown) --path_unknown_;
    by_time_.erase(it->second.key);
    slots_.erase(it);
}

int QuarantineIndex::open(int dir) {
    dir_ = dir;
    repair_ = Repair{};
    Fd snapshot(::openat(dir_, kSnapshotName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!snapshot) {
        if (errno != ENOENT) return EPSDK_E_IO;
        struct stat st {};
        if (::fstatat(dir_, kLogName, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) return EPSDK_E_IO;
            std::vector<Place> none;
            if (int rc = write_snapshot(1, 0, nullptr, none); rc != EPSDK_OK) return rc;
            return start_log(generation_);
        }
        // A log without its snapshot is damage, not a new quarantine: what the log holds is kept.
        snapshot_damaged_ = true;
    } else {
        if (int rc = load_snapshot(snapshot.get()); rc != EPSDK_OK) return rc;
        if (log_usable_) return EPSDK_OK;  // migrated: a new snapshot and log are in place
        if (!snapshot_) snapshot_ = std::move(snapshot);  // else migrated, with a log to read yet
    }
    if (int rc = load_log(); rc != EPSDK_OK) return rc;
    if (snapshot_damaged_ || log_damaged_) return rebuild(snapshot_damaged_ && snapshot_, log_damaged_);
    return EPSDK_OK;
}

int QuarantineIndex::load_snapshot(int fd) {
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
        if (int rc = load_legacy(fd); rc != EPSDK_E_BAD_BATCH) return rc;
        // Neither form: read as this form with a broken head.
    }
    return load_lines(fd);
}

int QuarantineIndex::load_lines(int fd) {
    if (::lseek(fd, 0, SEEK_SET) != 0) return EPSDK_E_IO;
    LineReader reader(fd);
    std::string_view line;
    std::uint64_t offset = 0;
    bool complete = false;
    // Snapshots are put in place whole: anything out of shape is damage.
    const auto damage = [&] {
        ++repair_.skipped;
        snapshot_damaged_ = true;
    };
    bool first = true;
    bool ended = false;
    while (reader.next(line, offset, complete)) {
        if (first) {
            first = false;
            const bool head = complete && !reader.overlong() && line.starts_with(kSnapshotHead) &&
                              line.ends_with(kSnapshotItems) &&
                              parse_generation(line.substr(kSnapshotHead.size(), line.size() - kSnapshotHead.size() -
                                                                                    kSnapshotItems.size()),
                                               generation_);
            if (!head) {
                // The head is lost; the log's tells the generation.
                generation_ = 0;
                damage();
            }
            continue;
        }
        if (reader.overlong() || !complete || ended) {
            damage();
            continue;
        }
        if (line == kSnapshotEnd) {
            ended = true;
            continue;
        }
        if (line.ends_with(',')) line.remove_suffix(1);
        QuarantineItem item;
        if (!parse_record(line, item) || contains(item.id)) {
            damage();
            continue;
        }
        insert(item, Place{offset, static_cast<std::uint32_t>(line.size()), false}, item.undelivered);
    }
    if (reader.failed()) return EPSDK_E_IO;
    if (!ended) snapshot_damaged_ = true;
    return EPSDK_OK;
}

// EPSDK_E_BAD_BATCH when the file is not a document of the older form at all.
int QuarantineIndex::load_legacy(int fd) {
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
            if (item_from_json(parsed, item)) {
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
        repair_.skipped += bad_items + (whole ? 0 : 1);
        if (!set_aside(kSnapshotName)) return EPSDK_E_IO;
    }
    // Migrates: the same items in a snapshot of this form.
    std::vector<Place> places;
    const int rc = write_snapshot(
        1, items.size(),
        [&](std::size_t i, std::string& record) {
            record = record_text(items[i]);
            return true;
        },
        places);
    if (rc != EPSDK_OK) return rc;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (!contains(items[i].id)) insert(items[i], places[i], false);
    }
    if (!whole || bad_items != 0) repair_.rebuilt = true;
    // The log is read next; without one, a new one starts here.
    if (legacy_with_log_) return EPSDK_OK;
    return start_log(generation_);
}

int QuarantineIndex::load_log() {
    Fd log(::openat(dir_, kLogName, O_RDWR | O_APPEND | O_NOFOLLOW | O_CLOEXEC));
    if (!log) {
        if (errno != ENOENT) return EPSDK_E_IO;
        if (snapshot_damaged_) return EPSDK_OK;  // rebuilt whole
        return start_log(generation_);
    }
    LineReader reader(log.get());
    std::string_view line;
    std::uint64_t offset = 0;
    bool complete = false;
    char kind = 0;
    std::string_view payload;
    const auto damage = [&] {
        ++repair_.skipped;
        log_damaged_ = true;
    };
    bool head = false;
    const bool got = reader.next(line, offset, complete);
    if (reader.failed()) return EPSDK_E_IO;
    if (got && complete && !reader.overlong() && decode_log_line(line, kind, payload)) {
        if (kind == 'H') {
            const json h = json::parse(payload, nullptr, false);
            head = h.is_object() && h.contains("generation") && h["generation"].is_number_unsigned();
            if (head) log_generation_ = h["generation"].get<std::uint64_t>();
            if (!head) damage();
        } else {
            // The head is missing and the first line is a change: read again as one.
            if (::lseek(log.get(), 0, SEEK_SET) != 0) return EPSDK_E_IO;
            reader = LineReader(log.get());
        }
    } else if (got) {
        damage();
    }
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

    std::optional<std::uint64_t> torn_at;
    std::size_t records = 0;
    while (reader.next(line, offset, complete)) {
        if (reader.overlong()) {
            damage();
            continue;
        }
        if (!complete) {
            // Only ever the last line: an append cut short.
            torn_at = offset;
            continue;
        }
        if (!decode_log_line(line, kind, payload)) {
            damage();
            continue;
        }
        if (kind == 'A') {
            QuarantineItem item;
            if (!parse_record(payload, item)) {
                damage();
                continue;
            }
            insert(item, Place{offset + kLogPrefix, static_cast<std::uint32_t>(payload.size()), true},
                   item.undelivered);
            delivered_unknown_.erase(item.id);
        } else if (kind == 'D' || kind == 'R') {
            const json id = json::parse(payload, nullptr, false);
            if (!id.is_string()) {
                damage();
                continue;
            }
            if (kind == 'D') {
                erase(id.get<std::string>());
                removed_.insert(id.get<std::string>());
            } else if (auto it = slots_.find(id.get<std::string>()); it == slots_.end()) {
                delivered_unknown_.insert(id.get<std::string>());
            } else if (it->second.undelivered) {
                it->second.undelivered = false;
                --undelivered_;
            }
        } else {
            damage();
            continue;
        }
        ++records;
    }
    if (reader.failed()) return EPSDK_E_IO;
    log_size_ = reader.offset();
    log_ = std::move(log);
    log_records_ = records;
    if (snapshot_damaged_ || log_damaged_) return EPSDK_OK;  // rebuilt whole; the torn line stays in the copy
    if (torn_at) {
        // The batch it belonged to was never reported stored: its files are still where they were.
        if (::ftruncate(log_.get(), static_cast<off_t>(*torn_at)) != 0 || ::fsync(log_.get()) != 0) {
            return EPSDK_E_IO;
        }
        log_size_ = *torn_at;
    }
    log_usable_ = true;
    return EPSDK_OK;
}

bool QuarantineIndex::set_aside(const char* name) {
    struct stat st {};
    if (::fstatat(dir_, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    const std::string prefix = std::string(name) + ".damaged-";
    // Kept already by an earlier attempt that could not finish the repair.
    for (const auto& other_name : folder_names(dir_)) {
        struct stat other {};
        if (other_name.starts_with(prefix) &&
            ::fstatat(dir_, other_name.c_str(), &other, AT_SYMLINK_NOFOLLOW) == 0 && other.st_ino == st.st_ino &&
            other.st_dev == st.st_dev) {
            repair_.set_aside.push_back(other_name);
            return true;
        }
    }
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    char suffix[64];
    std::snprintf(suffix, sizeof suffix, "%lld-%s",
                  static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(now).count()),
                  temporary_name("").substr(5).c_str());
    const std::string kept = prefix + suffix;
    if (::linkat(dir_, name, dir_, kept.c_str(), 0) != 0) return false;
    repair_.set_aside.push_back(kept);
    return ::fsync(dir_) == 0;
}

void QuarantineIndex::prune_set_aside() {
    // Set aside means linked under its name: nothing changes the file after that, so its status time orders them.
    struct Copy {
        std::string name;
        std::pair<long long, long> time;
        std::uint64_t size = 0;
    };
    const auto newest_first = [](const Copy& a, const Copy& b) {
        return a.time != b.time ? a.time > b.time : a.name > b.name;
    };
    std::map<std::string, std::vector<Copy>> by_file;
    for (const auto& name : folder_names(dir_)) {
        for (const char* file : {kSnapshotName, kLogName}) {
            const std::string prefix = std::string(file) + ".damaged-";
            struct stat st {};
            if (!name.starts_with(prefix) || ::fstatat(dir_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            by_file[file].push_back(Copy{name, {st.st_ctim.tv_sec, st.st_ctim.tv_nsec}, static_cast<std::uint64_t>(st.st_size)});
        }
    }
    // The copies this repair set aside stay whatever their times (a clock step may make them look older).
    const auto current = [&](const std::string& name) {
        return std::find(repair_.set_aside.begin(), repair_.set_aside.end(), name) != repair_.set_aside.end();
    };
    std::uint64_t total = 0;
    std::vector<Copy> older;
    std::vector<std::string> over;
    for (auto& [file, copies] : by_file) {
        std::sort(copies.begin(), copies.end(), newest_first);
        total += copies.front().size;
        for (std::size_t i = 1; i < copies.size(); ++i) {
            if (i < kKeptCopies) {
                older.push_back(copies[i]);
            } else {
                over.push_back(copies[i].name);
            }
        }
    }
    std::sort(older.begin(), older.end(), newest_first);
    for (const auto& copy : older) {
        if (total + copy.size <= kKeptBytes) {
            total += copy.size;
        } else {
            over.push_back(copy.name);
        }
    }
    std::erase_if(over, current);
    if (over.empty()) return;
    // While an item listed without a record is here, an older copy may be the only record of its path.
    if (path_unknown_ != 0) {
        repair_.kept_for_unknown_paths = over.size();
        return;
    }
    for (const auto& name : over) {
        if (::unlinkat(dir_, name.c_str(), 0) == 0) repair_.removed.push_back(name);
    }
}

int QuarantineIndex::rebuild(bool snapshot_damaged, bool log_damaged) {
    // The damaged files stay as they are under another name before anything replaces them.
    if (snapshot_damaged && !set_aside(kSnapshotName)) return EPSDK_E_IO;
    if (log_damaged && log_ && !set_aside(kLogName)) return EPSDK_E_IO;
    prune_set_aside();
    // A listed item without its file was removed, and the record of its removal lost.
    std::vector<std::string> gone;
    for (const auto& [id, slot] : slots_) {
        struct stat st {};
        if (::fstatat(dir_, id.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) gone.push_back(id);
    }
    for (const auto& id : gone) erase(id);
    repair_.dropped += gone.size();
    generation_ = std::max(generation_, log_generation_);
    if (int rc = compact(); rc != EPSDK_OK) return rc;
    repair_.rebuilt = true;
    return EPSDK_OK;
}

bool is_item_file_name(const std::string& name) {
    return name.size() == 32 && std::all_of(name.begin(), name.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

int QuarantineIndex::start_log(std::uint64_t generation) {
    log_usable_ = false;
    const std::string tmp = temporary_name(kLogName);
    Fd f(::openat(dir_, tmp.c_str(), O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!f) return EPSDK_E_IO;
    const std::string head = log_line('H', json{{"generation", generation}}.dump());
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

int QuarantineIndex::write_snapshot(std::uint64_t generation, std::size_t count,
                                    const std::function<bool(std::size_t, std::string&)>& record,
                                    std::vector<Place>& places) {
    const std::string tmp = temporary_name(kSnapshotName);
    Fd f(::openat(dir_, tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!f) return EPSDK_E_IO;
    places.assign(count, Place{});
    std::string out = std::string(kSnapshotHead) + std::to_string(generation) + std::string(kSnapshotItems) + "\n";
    std::uint64_t flushed = 0;
    bool ok = true;
    std::string text;
    for (std::size_t i = 0; ok && i < count; ++i) {
        ok = record(i, text) && text.find('\n') == std::string::npos;
        if (!ok) break;
        places[i] = Place{flushed + out.size(), static_cast<std::uint32_t>(text.size()), false};
        out += text;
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

int QuarantineIndex::append(const std::string& lines, bool sync) {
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

int QuarantineIndex::add(const std::vector<QuarantineItem>& items) {
    if (!log_usable_) {
        if (int rc = compact(); rc != EPSDK_OK) return rc;
    }
    std::string lines;
    std::vector<std::uint64_t> starts;
    std::vector<std::string> texts;
    for (const auto& item : items) {
        texts.push_back(record_text(item));
        starts.push_back(lines.size() + kLogPrefix);
        lines += log_line('A', texts.back());
    }
    const std::uint64_t base = log_size_;
    if (int rc = append(lines); rc != EPSDK_OK) return rc;
    for (std::size_t i = 0; i < items.size(); ++i) {
        insert(items[i], Place{base + starts[i], static_cast<std::uint32_t>(texts[i].size()), true},
               items[i].undelivered);
    }
    log_records_ += items.size();
    compact_if_due();
    return EPSDK_OK;
}

int QuarantineIndex::remove(const std::string& id) {
    if (!contains(id)) return EPSDK_E_NOT_FOUND;
    if (!log_usable_) {
        if (int rc = compact(); rc != EPSDK_OK) return rc;
    }
    if (int rc = append(log_line('D', json(id).dump(-1, ' ', false, json::error_handler_t::replace)));
        rc != EPSDK_OK) {
        return rc;
    }
    erase(id);
    ::unlinkat(dir_, id.c_str(), 0);
    item_record::remove_file(dir_, id);
    ++log_records_;
    compact_if_due();
    return EPSDK_OK;
}

int QuarantineIndex::mark_delivered(const std::vector<std::string>& ids) {
    std::string lines;
    std::vector<Slot*> slots;
    for (const auto& id : ids) {
        auto it = slots_.find(id);
        if (it == slots_.end() || !it->second.undelivered) continue;
        lines += log_line('R', json(id).dump(-1, ' ', false, json::error_handler_t::replace));
        slots.push_back(&it->second);
    }
    if (slots.empty()) return EPSDK_OK;
    if (!log_usable_) {
        if (int rc = compact(); rc != EPSDK_OK) return rc;
    }
    if (int rc = append(lines, false); rc != EPSDK_OK) return rc;
    // On the item files too: an item taken back from its file after the index lost its record is not reported
    // again.
    for (const auto& id : ids) item_record::mark_delivered(dir_, id);
    for (auto* slot : slots) slot->undelivered = false;
    undelivered_ -= slots.size();
    log_records_ += slots.size();
    compact_if_due();
    return EPSDK_OK;
}

int QuarantineIndex::undelivered(std::vector<QuarantineItem>& out) const {
    out.clear();
    if (undelivered_ == 0) return EPSDK_OK;
    for (const auto& [key, id] : by_time_) {
        const Slot& slot = slots_.at(*id);
        if (!slot.undelivered) continue;
        QuarantineItem item;
        if (!read_item(slot, item)) return EPSDK_E_IO;
        out.push_back(std::move(item));
    }
    return EPSDK_OK;
}

bool QuarantineIndex::read_item(const Slot& slot, QuarantineItem& out) const {
    std::string text;
    if (!read_place(slot.place, text) || !parse_record(text, out)) return false;
    out.undelivered = slot.undelivered;
    return true;
}

bool QuarantineIndex::read_place(const Place& place, std::string& text) const {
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

int QuarantineIndex::get(const std::string& id, QuarantineItem& out) const {
    auto it = slots_.find(id);
    if (it == slots_.end()) return EPSDK_E_NOT_FOUND;
    return read_item(it->second, out) ? EPSDK_OK : EPSDK_E_IO;
}

int QuarantineIndex::list(std::uint64_t start, std::uint64_t count, std::vector<QuarantineItem>& out) const {
    out.clear();
    if (start >= slots_.size()) return EPSDK_OK;
    const std::uint64_t left = slots_.size() - start;
    out.reserve(count == 0 ? left : std::min(count, left));
    auto it = by_time_.rbegin();
    std::advance(it, static_cast<std::ptrdiff_t>(start));
    for (; it != by_time_.rend() && (count == 0 || out.size() < count); ++it) {
        QuarantineItem item;
        if (!read_item(slots_.at(*it->second), item)) return EPSDK_E_IO;
        out.push_back(std::move(item));
    }
    return EPSDK_OK;
}

int QuarantineIndex::compact() {
    std::vector<const std::string*> order;
    order.reserve(by_time_.size());
    for (const auto& [key, id] : by_time_) order.push_back(id);
    std::vector<Place> places;
    const int rc = write_snapshot(
        generation_ + 1, order.size(),
        [&](std::size_t i, std::string& text) {
            const Slot& slot = slots_.at(*order[i]);
            if (slot.undelivered == slot.undelivered_text) return read_place(slot.place, text);
            // Delivered since its record was written: the snapshot records that.
            QuarantineItem item;
            if (!read_item(slot, item)) return false;
            text = record_text(item);
            return true;
        },
        places);
    if (rc != EPSDK_OK) return rc;
    for (std::size_t i = 0; i < order.size(); ++i) {
        Slot& slot = slots_.at(*order[i]);
        slot.place = places[i];
        slot.undelivered_text = slot.undelivered;
    }
    // The old log is stale now; until a new one is in place nothing may be appended.
    log_usable_ = false;
    return start_log(generation_);
}

void QuarantineIndex::compact_if_due() {
    if (log_records_ <= std::max(compact_after_, slots_.size())) return;
    if (compact() != EPSDK_OK && log_usable_) {
        // Not now (the disk may be full): try again after as many changes more.
        log_records_ = 0;
    }
}

}  // namespace zelk::standin
