#include "engine/standin/restored_files.h"

#include "engine/standin/fs_util.h"

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>
#include <vector>

namespace zelk::standin {

namespace {
using nlohmann::json;
}  // namespace

// {"restored":[{"pathHex":"<the path's bytes in hex>","sha256":"<hex>"}, ...]}, oldest first.
void RestoredFiles::load_locked() {
    if (loaded_) return;
    loaded_ = true;
    const std::string file = dir_ + "/" + kFileName;
    const auto text = read_small_file(file);
    struct stat st {};
    if (!text && ::lstat(file.c_str(), &st) != 0 && errno == ENOENT) return;
    const json doc = text ? json::parse(*text, nullptr, false) : json();
    if (!doc.is_object() || !doc.contains("restored") || !doc["restored"].is_array()) {
        // Unreadable or damaged: kept aside as it was, never written over unread; until it is, nothing is stored.
        const auto now = std::chrono::system_clock::now().time_since_epoch();
        const std::string kept =
            file + ".damaged-" + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now).count());
        if (::rename(file.c_str(), kept.c_str()) == 0) {
            set_aside_ = kept;
        } else {
            unusable_ = true;
        }
        return;
    }
    for (const auto& e : doc["restored"]) {
        if (!e.is_object() || !e.contains("pathHex") || !e["pathHex"].is_string() || !e.contains("sha256") ||
            !e["sha256"].is_string()) {
            continue;  // one bad entry costs only itself
        }
        auto path = hex_to_bytes(e["pathHex"].get<std::string>());
        if (!path || path->empty()) continue;
        entries_[*path] = Entry{e["sha256"].get<std::string>(), next_order_++};
    }
}

bool RestoredFiles::store_locked() {
    if (unusable_) return false;
    std::vector<std::pair<std::uint64_t, const std::string*>> order;
    order.reserve(entries_.size());
    for (const auto& [path, entry] : entries_) order.emplace_back(entry.order, &path);
    std::sort(order.begin(), order.end());
    json list = json::array();
    for (const auto& [n, path] : order) {
        list.push_back({{"pathHex", bytes_to_hex(*path)}, {"sha256", entries_.at(*path).sha256}});
    }
    return make_private_dir(dir_) &&
           write_file_atomic(dir_ + "/" + kFileName,
                             json{{"restored", std::move(list)}}.dump(-1, ' ', false, json::error_handler_t::replace));
}

bool RestoredFiles::add(const std::string& path, const std::string& sha256) {
    std::lock_guard lk(mu_);
    load_locked();
    const auto previous = entries_.find(path);
    const std::optional<Entry> before = previous == entries_.end() ? std::nullopt : std::optional(previous->second);
    entries_[path] = Entry{sha256, next_order_++};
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
        entries_[path] = *before;
    } else {
        entries_.erase(path);
    }
    if (evicted) entries_.insert(*evicted);
    return false;
}

void RestoredFiles::remove(const std::string& path, const std::string& sha256) {
    std::lock_guard lk(mu_);
    load_locked();
    const auto it = entries_.find(path);
    if (it == entries_.end() || it->second.sha256 != sha256) return;
    entries_.erase(it);
    store_locked();
}

bool RestoredFiles::exempt(const std::string& path, const std::string& sha256) {
    std::lock_guard lk(mu_);
    load_locked();
    const auto it = entries_.find(path);
    if (it == entries_.end()) return false;
    if (it->second.sha256 == sha256) return true;
    // Changed since its restore: scanned like any other file from now on.
    entries_.erase(it);
    store_locked();
    return false;
}

}  // namespace zelk::standin
