#include "engine/standin/restored_files.h"

#include "engine/standin/fs_util.h"
#include "engine/standin/checked_record.h"

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>
#include <utility>
#include <vector>

namespace zelk::standin {

// {"restored":[
// {"check":"<crc>","entry":{"pathHex":"<the path's bytes in hex>","sha256":"<hex>"}},
// ...
// ]}
// one checked entry a line (checked_record.h), oldest first. The version before wrote the same document on one line
// without checks; it is read as it stands.
namespace {
using nlohmann::json;
constexpr std::string_view kRestoredHead = "{\"restored\":[";
constexpr std::string_view kRestoredEnd = "]}";
constexpr std::string_view kRestoredKey = "entry";
}  // namespace

std::string RestoredFiles::key_of(const Entry& e) {
    return e.ino != 0 ? "i" + std::to_string(e.dev) + ":" + std::to_string(e.ino) : "p" + e.path;
}

bool RestoredFiles::take_entry(const json& e, Entries& into, std::uint64_t& order) {
    if (!e.is_object() || !e.contains("pathHex") || !e["pathHex"].is_string() || !e.contains("sha256") ||
        !e["sha256"].is_string()) {
        return false;
    }
    auto path = hex_to_bytes(e["pathHex"].get<std::string>());
    if (!path || path->empty()) return false;
    Entry entry{*path, e["sha256"].get<std::string>(), 0, 0, "", true, order++};
    // The identity and the item are there since restores follow the file; without them the entry stands for its path.
    if (e.contains("ino")) {
        if (!e["ino"].is_number_unsigned() || !e.contains("dev") || !e["dev"].is_number_unsigned() ||
            !e.contains("item") || !e["item"].is_string() || !e.contains("exempt") || !e["exempt"].is_boolean() ||
            e["ino"].get<std::uint64_t>() == 0) {
            return false;
        }
        entry.dev = static_cast<dev_t>(e["dev"].get<std::uint64_t>());
        entry.ino = static_cast<ino_t>(e["ino"].get<std::uint64_t>());
        entry.item_id = e["item"].get<std::string>();
        entry.exempt = e["exempt"].get<bool>();
    }
    into[key_of(entry)] = std::move(entry);
    return true;
}

// Reads the checked form, whose first line is its head: a damaged head costs no entry.
void RestoredFiles::load_lines(std::string_view text, Loaded& into, std::uint64_t& order) {
    checked_record::DocumentReader document({
        kRestoredKey,
        kRestoredEnd,
        [](std::string_view head) { return head == kRestoredHead; },
        [&](std::string_view payload, std::uint64_t, bool checked) {
            return checked && take_entry(json::parse(payload, nullptr, false), into.entries, order);
        },
    });
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t nl = text.find('\n', pos);
        document.line(text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos), pos,
                      nl != std::string_view::npos, false);
        pos = nl == std::string_view::npos ? text.size() : nl + 1;
    }
    into.skipped += document.damaged() + (document.ended() ? 0 : 1);
}

RestoredFiles::Loaded RestoredFiles::load_file(const char* name) {
    Loaded loaded;
    const std::string file = dir_ + "/" + name;
    struct stat st {};
    const bool exists = ::lstat(file.c_str(), &st) == 0;
    if (!exists && errno == ENOENT) return loaded;
    loaded.state = Loaded::State::kDamaged;
    // Never followed: a link or another kind of file in its place is damage, whatever it points at.
    const auto text = exists && S_ISREG(st.st_mode) ? read_small_file(file) : std::nullopt;
    std::uint64_t order = 0;
    // The earlier form is one document on one line; the checked form has a line for its head, each entry and its
    // end.
    if (text && std::count(text->begin(), text->end(), '\n') >= 2) {
        load_lines(*text, loaded, order);
    } else {
        const json doc = text ? json::parse(*text, nullptr, false) : json();
        if (!doc.is_object() || !doc.contains("restored") || !doc["restored"].is_array()) {
            loaded.skipped = 1;
            return loaded;
        }
        loaded.earlier_form = true;
        for (const auto& e : doc["restored"]) {
            if (!take_entry(e, loaded.entries, order)) ++loaded.skipped;  // one bad entry costs only itself
        }
    }
    if (loaded.skipped == 0) loaded.state = Loaded::State::kSound;
    loaded.text = *text;
    return loaded;
}

void RestoredFiles::load_locked() {
    if (loaded_) return;
    loaded_ = true;
    using State = Loaded::State;
    Loaded main = load_file(kFileName);
    Loaded copy = load_file(kCopyName);
    if (main.state == State::kMissing && copy.state == State::kMissing) return;  // nothing restored yet
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const std::string stamp =
        ".damaged-" + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now).count()) + "-";
    bool rewrite = main.text != copy.text;  // a copy behind (a stop between the two writes) is written anew too
    for (const auto& [loaded, name] : {std::pair{&main, kFileName}, std::pair{&copy, kCopyName}}) {
        if (loaded->state == State::kSound) continue;
        // The version before kept no copy: not damage.
        if (loaded == &copy && copy.state == State::kMissing && main.state == State::kSound && main.earlier_form) {
            continue;
        }
        damage_.files.emplace_back(name);
        damage_.skipped += loaded->skipped;
        if (loaded->state != State::kDamaged) continue;
        // The damaged file as it was is kept aside: a regular one by a second name, so that a store that fails
        // leaves it in place to be read again; anything else is moved aside whole. Never written over unkept.
        const std::string file = dir_ + "/" + name;
        const std::string kept = file + stamp + random_tag();
        struct stat st {};
        const bool regular = ::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode);
        if ((regular ? ::link(file.c_str(), kept.c_str()) : ::rename(file.c_str(), kept.c_str())) == 0) {
            damage_.kept_as.push_back(kept);
        } else {
            unusable_ = true;
        }
    }
    if (main.state == State::kSound) {
        entries_ = std::move(main.entries);
    } else {
        // What restored.json lost is taken from its copy; where both hold an entry, restored.json's is the newer.
        entries_ = std::move(copy.entries);
        std::uint64_t after = 0;
        for (const auto& [key, entry] : entries_) {
            damage_.recovered += main.entries.count(key) == 0 ? 1 : 0;
            after = std::max(after, entry.order + 1);
        }
        for (auto& [key, entry] : main.entries) {
            const auto it = entries_.find(key);
            if (it == entries_.end()) {
                entry.order = after + entry.order;
                entries_.emplace(key, std::move(entry));
            } else {
                entry.order = it->second.order;
                it->second = std::move(entry);
            }
        }
    }
    for (const auto& [key, entry] : entries_) next_order_ = std::max(next_order_, entry.order + 1);
    if (rewrite || !damage_.files.empty()) store_locked();  // else the next store writes them
}

std::string RestoredFiles::text_locked() const {
    std::vector<std::pair<std::uint64_t, const Entry*>> order;
    order.reserve(entries_.size());
    for (const auto& [key, entry] : entries_) order.emplace_back(entry.order, &entry);
    std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string text = std::string(kRestoredHead) + "\n";
    for (std::size_t i = 0; i < order.size(); ++i) {
        const Entry& e = *order[i].second;
        json entry{{"pathHex", bytes_to_hex(e.path)}, {"sha256", e.sha256}};
        if (e.ino != 0) {
            entry["dev"] = static_cast<std::uint64_t>(e.dev);
            entry["ino"] = static_cast<std::uint64_t>(e.ino);
            entry["item"] = e.item_id;
            entry["exempt"] = e.exempt;
        }
        text += checked_record::entry(kRestoredKey, entry.dump(-1, ' ', false, json::error_handler_t::replace));
        text += i + 1 < order.size() ? ",\n" : "\n";
    }
    text += kRestoredEnd;
    text += '\n';
    return text;
}

bool RestoredFiles::store_locked() {
    if (unusable_) return false;
    const std::string text = text_locked();
    if (!make_private_dir(dir_) || !write_file_atomic(dir_ + "/" + kFileName, text)) return false;
    // Stored once it is in restored.json; a copy that could not be written is written anew at the next load.
    write_file_atomic(dir_ + "/" + kCopyName, text);
    return true;
}

bool RestoredFiles::put_locked(Entry entry) {
    load_locked();
    entry.order = next_order_++;
    const std::string key = key_of(entry);
    const auto previous = entries_.find(key);
    const std::optional<Entry> before = previous == entries_.end() ? std::nullopt : std::optional(previous->second);
    entries_[key] = std::move(entry);
    std::optional<std::pair<std::string, Entry>> evicted;
    if (entries_.size() > kMaxEntries) {
        const auto oldest = std::min_element(entries_.begin(), entries_.end(),
                                             [](const auto& a, const auto& b) { return a.second.order < b.second.order; });
        evicted.emplace(oldest->first, oldest->second);
        entries_.erase(oldest);
    }
    if (store_locked()) return true;
    // Not stored: as it was.
    if (before) {
        entries_[key] = *before;
    } else {
        entries_.erase(key);
    }
    if (evicted) entries_.insert(*evicted);
    return false;
}

void RestoredFiles::erase_locked(const std::string& key) {
    if (entries_.erase(key) != 0) store_locked();
}

bool RestoredFiles::add(const Restored& r) {
    std::lock_guard lk(mu_);
    if (r.ino == 0) return false;
    return put_locked(Entry{r.path, r.sha256, r.dev, r.ino, r.item_id, r.exempt, 0});
}

bool RestoredFiles::add(const std::string& path, const std::string& sha256) {
    std::lock_guard lk(mu_);
    return put_locked(Entry{path, sha256, 0, 0, "", true, 0});
}

void RestoredFiles::forget(dev_t dev, ino_t ino) {
    std::lock_guard lk(mu_);
    load_locked();
    if (ino == 0) return;
    Entry probe;
    probe.dev = dev;
    probe.ino = ino;
    erase_locked(key_of(probe));
}

bool RestoredFiles::done(const std::string& item_id, dev_t& dev, ino_t& ino) {
    std::lock_guard lk(mu_);
    load_locked();
    if (item_id.empty()) return false;
    const Entry* newest = nullptr;
    for (const auto& [key, e] : entries_) {
        if (e.item_id == item_id && (newest == nullptr || e.order > newest->order)) newest = &e;
    }
    if (newest == nullptr) return false;
    dev = newest->dev;
    ino = newest->ino;
    return true;
}

void RestoredFiles::remove(const std::string& path, const std::string& sha256) {
    std::lock_guard lk(mu_);
    load_locked();
    const auto it = entries_.find("p" + path);
    if (it == entries_.end() || it->second.sha256 != sha256) return;
    erase_locked(it->first);
}

bool RestoredFiles::exempt(const std::string& path, const std::string& sha256) {
    std::lock_guard lk(mu_);
    load_locked();
    const auto it = entries_.find("p" + path);
    if (it == entries_.end()) return false;
    if (it->second.sha256 == sha256) return true;
    // Changed since its restore: scanned like any other file from now on.
    erase_locked(it->first);
    return false;
}

bool RestoredFiles::exempt(const std::string& path, const struct stat& st, const std::string& sha256) {
    {
        std::lock_guard lk(mu_);
        load_locked();
        Entry probe;
        probe.dev = st.st_dev;
        probe.ino = st.st_ino;
        if (const auto it = entries_.find(key_of(probe)); it != entries_.end()) {
            if (it->second.sha256 == sha256) return it->second.exempt;
            // The restored file's content changed: its exemption is over, and so is what it told of its restore.
            erase_locked(it->first);
            return false;
        }
    }
    // Not a restored file: an entry of the version before may stand for the path.
    return exempt(path, sha256);
}

}  // namespace zelk::standin
