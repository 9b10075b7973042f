#include "engine/standin/scan_again.h"

#include "engine/standin/fs_util.h"

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

namespace zelk::standin::scan_again {

namespace {

// A path is at most 4 KiB; its hex and the check fit well within this.
constexpr std::size_t kMaxNote = 64 * 1024;
constexpr std::size_t kCheck = 64;

}  // namespace

std::string encode(const std::string& path) {
    // Paths are bytes: kept as hex, so that any name survives the JSON.
    const std::string body = nlohmann::json{{"pathHex", bytes_to_hex(path)}}.dump();
    return sha256_hex(body) + " " + body + "\n";
}

bool decode(const std::string& text, std::string& path) {
    if (text.size() < kCheck + 2 || text[kCheck] != ' ' || text.back() != '\n') return false;
    const std::string body = text.substr(kCheck + 1, text.size() - kCheck - 2);
    if (sha256_hex(body) != text.substr(0, kCheck)) return false;
    const auto j = nlohmann::json::parse(body, nullptr, false);
    if (!j.is_object() || !j.contains("pathHex") || !j["pathHex"].is_string()) return false;
    const auto bytes = hex_to_bytes(j["pathHex"].get<std::string>());
    if (!bytes || bytes->empty() || bytes->front() != '/') return false;
    path = *bytes;
    return true;
}

bool note(int dir, const std::string& id, const std::string& path) {
    const std::string name = kPrefix + id;
    const std::string tmp = name + ".tmp-" + random_tag();
    Fd f(::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!f) return false;
    // Whole or not at all under its name: a note cut by a kill would only be counted as damaged.
    if (!write_all(f.get(), encode(path)) || ::fsync(f.get()) != 0 ||
        ::renameat(dir, tmp.c_str(), dir, name.c_str()) != 0) {
        ::unlinkat(dir, tmp.c_str(), 0);
        return false;
    }
    return true;
}

Notes read(int dir) {
    Notes out;
    for (const auto& name : folder_names(dir)) {
        if (!name.starts_with(kPrefix)) continue;
        if (name.find(".tmp-") != std::string::npos) {
            // A note a kill cut short: its item is still listed, and the next open writes it again.
            ::unlinkat(dir, name.c_str(), 0);
            continue;
        }
        std::string path;
        const auto text = read_regular_at(dir, name, kMaxNote);
        if (text && decode(*text, path)) {
            out.notes.push_back(Note{name, std::move(path)});
        } else {
            ++out.damaged;
            ::unlinkat(dir, name.c_str(), 0);
        }
    }
    return out;
}

void done(int dir, const std::vector<Note>& notes) {
    // Not synced: a note that outlives a crash only has its original scanned once more.
    for (const auto& n : notes) ::unlinkat(dir, n.name.c_str(), 0);
}

}  // namespace zelk::standin::scan_again
