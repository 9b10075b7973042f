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

bool RestoredFiles::take_entry(const json& e) {
    if (!e.is_object() || !e.contains("pathHex") || !e["pathHex"].is_string() || !e.contains("sha256") ||
        !e["sha256"].is_string()) {
        return false;
    }
    auto path = hex_to_bytes(e["pathHex"].get<std::string>());
    if (!path || path->empty()) return false;
    Entry entry{*path, e["sha256"].get<std::string>(), 0, 0, "", true, next_order_++};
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
    entries_[key_of(entry)] = std::move(entry);
    return true;
}

// Reads the checked form, whose first line is its head: a damaged head costs no entry.
void RestoredFiles::load_lines(std::string_view text) {
    checked_record::DocumentReader document({
        kRestoredKey,
        kRestoredEnd,
        [](std::string_view head) { return head == kRestoredHead; },
        [&](std::string_view payload, std::uint64_t, bool checked) {
            return checked && take_entry(json::parse(payload, nullptr, false));
        },
    });
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t nl = text.find('\n', pos);
        document.line(text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos), pos,
                      nl != std::string_view::npos, false);
        pos = nl == std::string_view::npos ? text.size() : nl + 1;
    }
    skipped_ += document.damaged() + (document.ended() ? 0 : 1);
}

void RestoredFiles::load_locked() {
    if (loaded_) return;
    loaded_ = true;
    const std::string file = dir_ + "/" + kFileName;
    const auto text = read_small_file(file);
    struct stat st {};
    const bool exists = ::lstat(file.c_str(), &st) == 0;
    if (!text && !exists && errno == ENOENT) return;
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const std::string kept =
        file + ".damaged-" + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now).count()) + "-" +
        random_tag();
    const bool regular = exists && S_ISREG(st.st_mode);
    // The earlier form is one document on one line; the checked form has a line for its head, each entry and its
    // end.
    const bool lines = text && regular && std::count(text->begin(), text->end(), '\n') >= 2;
    if (lines) {
        load_lines(*text);
        if (skipped_ == 0) return;
        // The damaged file as it was is kept beside the sound one written from its good entries.
        if (::link(file.c_str(), kept.c_str()) == 0) {
            set_aside_ = kept;
            store_locked();  // else the next store writes it
        } else {
            unusable_ = true;
        }
        return;
    }
    const json doc = text && regular ? json::parse(*text, nullptr, false) : json();
    if (!doc.is_object() || !doc.contains("restored") || !doc["restored"].is_array()) {
        // Unreadable, damaged, a link or another kind of file: kept aside as it was, never written over unread;
        // until it is, nothing is stored.
        skipped_ = 1;
        if (::rename(file.c_str(), kept.c_str()) == 0) {
            set_aside_ = kept;
        } else {
            unusable_ = true;
        }
        return;
    }
    for (const auto& e : doc["restored"]) {
        if (!take_entry(e)) ++skipped_;  // one bad entry costs only itself
    }
}

bool RestoredFiles::store_locked() {
    if (unusable_) return false;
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
    return make_private_dir(dir_) && write_file_atomic(dir_ + "/" + kFileName, text);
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
