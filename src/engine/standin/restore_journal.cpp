#include "engine/standin/restore_journal.h"

#include "engine/standin/checked_record.h"
#include "engine/standin/fs_util.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

namespace zelk::standin {

namespace {

constexpr std::size_t kMaxJournalRecord = 64 * 1024;

std::string record_name(const std::string& tag) { return std::string(RestoreJournal::kPrefix) + tag; }

// Whether the first `size` bytes of `a` are those of `b`, and `a` holds no more.
bool same_start(int a, int b, std::uint64_t size) {
    char x[64 * 1024];
    char y[sizeof x];
    for (std::uint64_t at = 0;;) {
        const ssize_t n = ::pread(a, x, sizeof x, static_cast<off_t>(at));
        if (n < 0) return false;
        if (n == 0) return at == size;
        if (at + static_cast<std::uint64_t>(n) > size) return false;
        for (ssize_t got = 0; got < n;) {
            const ssize_t m = ::pread(b, y + got, static_cast<std::size_t>(n - got), static_cast<off_t>(at) + got);
            if (m <= 0) return false;
            got += m;
        }
        if (std::memcmp(x, y, static_cast<std::size_t>(n)) != 0) return false;
        at += static_cast<std::uint64_t>(n);
    }
}


constexpr char kJournalKind = 'R';

std::string entry_body(const RestoreJournal::Entry& entry) {
    // Paths are bytes: kept as hex, so that any name survives the JSON.
    return nlohmann::json{{"temporaryHex", bytes_to_hex(entry.temporary_path)},
                          {"creator", entry.creator},
                          {"owner", entry.owner},
                          {"size", entry.size},
                          {"item", entry.item_id},
                          {"leafHex", bytes_to_hex(entry.leaf)},
                          {"backupHex", bytes_to_hex(entry.backup)}}
        .dump();
}

bool parse_entry(const std::string& body, RestoreJournal::Entry& entry) {
    const auto j = nlohmann::json::parse(body, nullptr, false);
    if (!j.is_object() || !j.contains("temporaryHex") || !j["temporaryHex"].is_string() ||
        !j.contains("creator") || !j["creator"].is_number_unsigned() || !j.contains("owner") ||
        !j["owner"].is_number_unsigned() || !j.contains("size") || !j["size"].is_number_unsigned() ||
        !j.contains("item") || !j["item"].is_string() || !j.contains("leafHex") || !j["leafHex"].is_string() ||
        !j.contains("backupHex") || !j["backupHex"].is_string()) {
        return false;
    }
    const auto path = hex_to_bytes(j["temporaryHex"].get<std::string>());
    if (!path || path->empty() || path->front() != '/') return false;
    const auto plain_name = [](const std::string& n) { return n != "." && n != ".." && n.find('/') == std::string::npos; };
    const auto leaf = hex_to_bytes(j["leafHex"].get<std::string>());
    const auto backup = hex_to_bytes(j["backupHex"].get<std::string>());
    const std::string item = j["item"].get<std::string>();
    if (!leaf || leaf->empty() || !plain_name(*leaf) || !backup || (!backup->empty() && !plain_name(*backup)) ||
        item.empty() || !plain_name(item)) {
        return false;
    }
    entry.item_id = item;
    entry.leaf = *leaf;
    entry.backup = *backup;
    entry.temporary_path = *path;
    entry.creator = j["creator"].get<uid_t>();
    entry.owner = j["owner"].get<uid_t>();
    entry.size = j["size"].get<std::uint64_t>();
    return true;
}

}  // namespace

std::string RestoreJournal::encode(const Entry& entry) { return checked_record::line(kJournalKind, entry_body(entry)); }

bool RestoreJournal::decode(const std::string& text, Entry& entry) {
    const auto record = checked_record::decode(text, kJournalKind, checked_record::sha256_form);
    return record.state == checked_record::State::kSound && parse_entry(record.payload, entry);
}

bool RestoreJournal::begin(const std::string& tag, const Entry& entry) {
    return checked_record::write_file(dir_, record_name(tag), kJournalKind, entry_body(entry));
}

bool RestoreJournal::update(const std::string& tag, const Entry& entry) {
    return checked_record::write_file(dir_, record_name(tag), kJournalKind, entry_body(entry));
}

void RestoreJournal::end(const std::string& tag) {
    // Not synced: a record that outlives a crash names a temporary that is gone or already renamed into place,
    // which the next opening finds and leaves.
    ::unlinkat(dir_, record_name(tag).c_str(), 0);
}

bool RestoreJournal::ours(int parent, const std::string& leaf, const struct stat& st, const Entry& entry) const {
    // Only a plain file is opened at all (opening a device or a FIFO as root may act on it).
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || (st.st_uid != entry.creator && st.st_uid != entry.owner) ||
        static_cast<std::uint64_t>(st.st_size) > entry.size) {
        return false;
    }
    Fd file(::openat(parent, leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    Fd item(::openat(dir_, entry.item_id.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat opened {};
    struct stat item_st {};
    if (!file || !item || ::fstat(file.get(), &opened) != 0 || opened.st_dev != st.st_dev ||
        opened.st_ino != st.st_ino || ::fstat(item.get(), &item_st) != 0 || !S_ISREG(item_st.st_mode) ||
        item_st.st_size < opened.st_size) {
        return false;
    }
    // Its bytes are the start of the item's: removing it loses nothing the quarantine does not hold.
    if (!same_start(file.get(), item.get(), static_cast<std::uint64_t>(opened.st_size))) return false;
    // Still the same file at the name just before it goes.
    struct stat now {};
    return ::fstatat(parent, leaf.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == st.st_dev &&
           now.st_ino == st.st_ino && now.st_nlink == 1;
}

RestoreJournal::Settled RestoreJournal::settle() {
    Settled settled;
    for (const auto& name : folder_names(dir_)) {
        if (!name.starts_with(kPrefix)) continue;
        if (name.find(".tmp-") != std::string::npos) {
            // A record being written when a kill came: no record yet, so its restore had not begun.
            ::unlinkat(dir_, name.c_str(), 0);
            continue;
        }
        Entry entry;
        const auto record =
            checked_record::read_file(dir_, name, kJournalKind, kMaxJournalRecord, checked_record::sha256_form);
        if (record.state == checked_record::State::kMissing) continue;
        if (record.state != checked_record::State::kSound || !parse_entry(record.payload, entry)) {
            // What it named is not known: nothing in a user's folder is touched on its word.
            ++settled.damaged;
            ::unlinkat(dir_, name.c_str(), 0);
            continue;
        }
        std::string leaf;
        Fd parent = open_parent_nofollow(entry.temporary_path, leaf);
        struct stat st {};
        if (parent && ::fstatat(parent.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            if (ours(parent.get(), leaf, st, entry) && ::unlinkat(parent.get(), leaf.c_str(), 0) == 0) {
                ::fsync(parent.get());
                ++settled.removed;
            } else {
                ++settled.kept;
            }
        }
        // Cut short between moving what stood at the name aside and renaming the restored file into place: what
        // was there goes back, never over anything that took the name since.
        if (parent && !entry.backup.empty() &&
            ::fstatat(parent.get(), entry.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT &&
            ::renameat2(parent.get(), entry.backup.c_str(), parent.get(), entry.leaf.c_str(), RENAME_NOREPLACE) == 0) {
            ::fsync(parent.get());
            ++settled.put_back;
        }
        ::unlinkat(dir_, name.c_str(), 0);
    }
    return settled;
}

}  // namespace zelk::standin
