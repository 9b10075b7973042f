#include "engine/standin/restore_journal.h"

#include "engine/standin/fs_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

namespace zelk::standin {

namespace {

constexpr std::size_t kMaxJournalRecord = 64 * 1024;

std::string record_name(const std::string& tag) { return std::string(RestoreJournal::kPrefix) + tag; }

}  // namespace

std::string RestoreJournal::encode(const Entry& entry) {
    // Paths are bytes: kept as hex, so that any name survives the JSON.
    const std::string body = nlohmann::json{{"temporaryHex", bytes_to_hex(entry.temporary_path)},
                                            {"creator", entry.creator},
                                            {"owner", entry.owner},
                                            {"size", entry.size}}
                                 .dump();
    return sha256_hex(body) + " " + body + "\n";
}

bool RestoreJournal::decode(const std::string& text, Entry& entry) {
    constexpr std::size_t kCheck = 64;
    if (text.size() < kCheck + 2 || text[kCheck] != ' ' || text.back() != '\n') return false;
    const std::string body = text.substr(kCheck + 1, text.size() - kCheck - 2);
    if (sha256_hex(body) != text.substr(0, kCheck)) return false;
    const auto j = nlohmann::json::parse(body, nullptr, false);
    if (!j.is_object() || !j.contains("temporaryHex") || !j["temporaryHex"].is_string() ||
        !j.contains("creator") || !j["creator"].is_number_unsigned() || !j.contains("owner") ||
        !j["owner"].is_number_unsigned() || !j.contains("size") || !j["size"].is_number_unsigned()) {
        return false;
    }
    const auto path = hex_to_bytes(j["temporaryHex"].get<std::string>());
    if (!path || path->empty() || path->front() != '/') return false;
    entry.temporary_path = *path;
    entry.creator = j["creator"].get<uid_t>();
    entry.owner = j["owner"].get<uid_t>();
    entry.size = j["size"].get<std::uint64_t>();
    return true;
}

bool RestoreJournal::begin(const std::string& tag, const Entry& entry) {
    const std::string name = record_name(tag);
    Fd f(::openat(dir_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!f) return false;
    if (!write_all(f.get(), encode(entry)) || ::fsync(f.get()) != 0 || ::fsync(dir_) != 0) {
        ::unlinkat(dir_, name.c_str(), 0);
        return false;
    }
    return true;
}

void RestoreJournal::end(const std::string& tag) {
    // Not synced: a record that outlives a crash names a temporary that is gone or already renamed into place,
    // which the next opening finds and leaves.
    ::unlinkat(dir_, record_name(tag).c_str(), 0);
}

RestoreJournal::Settled RestoreJournal::settle() {
    Settled settled;
    for (const auto& name : folder_names(dir_)) {
        if (!name.starts_with(kPrefix)) continue;
        Entry entry;
        const auto text = read_regular_at(dir_, name, kMaxJournalRecord);
        if (!text || !decode(*text, entry)) {
            // What it named is not known: nothing in a user's folder is touched on its word.
            ++settled.damaged;
            ::unlinkat(dir_, name.c_str(), 0);
            continue;
        }
        std::string leaf;
        Fd parent = open_parent_nofollow(entry.temporary_path, leaf);
        struct stat st {};
        if (parent && ::fstatat(parent.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            const bool ours = S_ISREG(st.st_mode) && st.st_nlink == 1 &&
                              (st.st_uid == entry.creator || st.st_uid == entry.owner) &&
                              static_cast<std::uint64_t>(st.st_size) <= entry.size;
            if (ours && ::unlinkat(parent.get(), leaf.c_str(), 0) == 0) {
                ::fsync(parent.get());
                ++settled.removed;
            } else {
                ++settled.kept;
            }
        }
        ::unlinkat(dir_, name.c_str(), 0);
    }
    return settled;
}

}  // namespace zelk::standin
