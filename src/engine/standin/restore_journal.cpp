#include "engine/standin/restore_journal.h"

#include "engine/standin/checked_record.h"
#include "engine/standin/fs_util.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace zelk::standin {

namespace {

constexpr std::size_t kMaxJournalRecord = 64 * 1024;

std::string record_name(const std::string& tag) { return std::string(RestoreJournal::kPrefix) + tag; }

bool decode_body(const std::string& body, RestoreJournal::Entry& entry);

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

}  // namespace

namespace {

constexpr char kJournalKind = 'R';

std::string entry_body(const RestoreJournal::Entry& entry) {
    // Paths are bytes: kept as hex, so that any name survives the JSON.
    return nlohmann::json{{"temporaryHex", bytes_to_hex(entry.temporary_path)},
                          {"creator", entry.creator},
                          {"owner", entry.owner},
                          {"size", entry.size},
                          {"item", entry.item_id},
                          {"leafHex", bytes_to_hex(entry.leaf)},
                          {"backupHex", bytes_to_hex(entry.backup)},
                          {"dev", static_cast<std::uint64_t>(entry.dev)},
                          {"ino", static_cast<std::uint64_t>(entry.ino)},
                          {"keep", entry.keep}}
        .dump();
}

// The body of a record that failed its check, in either form a version wrote: only a hint of where to look.
std::string unchecked_body(const std::string& text) {
    std::string body;
    if (text.size() > checked_record::kLinePrefix && text[8] == ' ' && text[10] == ' ') {
        body = text.substr(checked_record::kLinePrefix);
    } else if (text.size() > 65 && text[64] == ' ') {
        body = text.substr(65);
    }
    if (!body.empty() && body.back() == '\n') body.pop_back();
    return body;
}

}  // namespace

std::string RestoreJournal::encode(const Entry& entry) { return checked_record::line(kJournalKind, entry_body(entry)); }

bool RestoreJournal::decode(const std::string& text, Entry& entry) {
    const auto record = checked_record::decode(text, kJournalKind, checked_record::sha256_form);
    return record.state == checked_record::State::kSound && decode_body(record.payload, entry);
}

namespace {

// The body of a record, whether its check passed or not.
bool decode_body(const std::string& body, RestoreJournal::Entry& entry) {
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
    // Records of the version before tell no identity: their temporaries are judged by their bytes alone.
    const auto number = [&](const char* key) {
        return j.contains(key) && j[key].is_number_unsigned() ? j[key].get<std::uint64_t>() : 0;
    };
    entry.dev = static_cast<dev_t>(number("dev"));
    entry.ino = static_cast<ino_t>(number("ino"));
    entry.keep = j.contains("keep") && j["keep"].is_boolean() && j["keep"].get<bool>();
    return true;
}

}  // namespace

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

std::string RestoreJournal::temporary_name(const std::string& leaf, const std::string& tag) {
    const std::string suffix = ".restore-" + tag;
    const std::size_t room = NAME_MAX - 1 - suffix.size();
    return "." + leaf.substr(0, room) + suffix;
}

bool RestoreJournal::ours(int parent, const std::string& leaf, const struct stat& st, const Entry& entry) const {
    // Only a plain file is opened at all (opening a device or a FIFO as root may act on it).
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || (st.st_uid != entry.creator && st.st_uid != entry.owner) ||
        static_cast<std::uint64_t>(st.st_size) > entry.size) {
        return false;
    }
    // Once created it has its identity on record; before that (or in a record of the version before) only bytes
    // tell, and an empty file tells nothing: it may be anyone's.
    if (entry.ino != 0 ? st.st_dev != entry.dev || st.st_ino != entry.ino : st.st_size == 0) return false;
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

bool RestoreJournal::placed(int parent, const Entry& entry) const {
    struct stat st {};
    if (entry.ino == 0 || ::fstatat(parent, entry.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode) || st.st_dev != entry.dev || st.st_ino != entry.ino) {
        return false;
    }
    // The item may have left the index already (a kill after its removal): the identity alone tells then.
    Fd item(::openat(dir_, entry.item_id.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!item) return errno == ENOENT;
    Fd file(::openat(parent, entry.leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat item_st {};
    return file && ::fstat(item.get(), &item_st) == 0 && item_st.st_size == st.st_size &&
           same_start(file.get(), item.get(), static_cast<std::uint64_t>(st.st_size));
}

bool RestoreJournal::settle_damaged(const std::string& tag, const std::string& text, const Settling& settling) {
    // The check failed, so nothing the text says is taken on its word: it only tells where to look. What is found
    // there goes only when it carries this restore's tag in its name and its bytes are the item's, so that nothing
    // is lost; anything else is left alone.
    Entry entry;
    const std::string unchecked = unchecked_body(text);
    const bool body = !unchecked.empty() && decode_body(unchecked, entry);
    if (!body) {
        // The item may still be told where the path is not.
        const auto j = nlohmann::json::parse(unchecked, nullptr, false);
        if (j.is_object() && j.contains("item") && j["item"].is_string()) entry.item_id = j["item"].get<std::string>();
    }
    std::optional<std::string> original;
    if (settling.item_path && !entry.item_id.empty() && entry.item_id.find('/') == std::string::npos) {
        original = settling.item_path(entry.item_id);
    }
    if (!original && body && settling.item_at) {
        // The item's id is what was hit: the item restored to the path the record tells.
        const std::string path =
            entry.temporary_path.substr(0, entry.temporary_path.rfind('/') + 1) + entry.leaf;
        if (auto id = settling.item_at(path)) {
            entry.item_id = std::move(*id);
            original = path;
        }
    }
    // Without the item, nothing found can be shown to be its bytes: left alone.
    if (!original) return false;
    const std::string suffix = ".restore-" + tag;
    std::vector<std::string> candidates;
    if (body) candidates.push_back(entry.temporary_path);
    const std::size_t slash = original->rfind('/');
    candidates.push_back(original->substr(0, slash + 1) + temporary_name(original->substr(slash + 1), tag));
    for (const auto& path : candidates) {
        std::string leaf;
        Fd parent = open_parent_nofollow(path, leaf);
        struct stat st {};
        if (!parent || !leaf.ends_with(suffix) || ::fstatat(parent.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            continue;
        }
        Entry judged = entry;
        judged.size = static_cast<std::uint64_t>(st.st_size);
        judged.creator = st.st_uid;
        judged.owner = st.st_uid;
        judged.ino = 0;  // its identity is not known for sure: its bytes must be the item's, and more than none
        if (ours(parent.get(), leaf, st, judged) && ::unlinkat(parent.get(), leaf.c_str(), 0) == 0) {
            ::fsync(parent.get());
            judged.dev = st.st_dev;
            judged.ino = st.st_ino;
            if (settling.withdraw) settling.withdraw(judged);
            return true;
        }
    }
    return false;
}

RestoreJournal::Settled RestoreJournal::settle(const Settling& settling) {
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
        if (record.state != checked_record::State::kSound || !decode_body(record.payload, entry)) {
            ++settled.damaged;
            // Only a regular file's text is looked at: what it tells is a hint, never taken on its word.
            const auto text = record.state == checked_record::State::kDamaged
                                  ? read_regular_at(dir_, name, kMaxJournalRecord)
                                  : std::nullopt;
            if (text && settle_damaged(name.substr(std::string_view(kPrefix).size()), *text, settling)) {
                ++settled.removed;
            }
            ::unlinkat(dir_, name.c_str(), 0);
            continue;
        }
        std::string leaf;
        Fd parent = open_parent_nofollow(entry.temporary_path, leaf);
        if (!parent && errno != ENOENT) {
            // The folder cannot be looked into now: the next opening tries again.
            ++settled.waiting;
            settled.not_removed.push_back(entry.temporary_path);
            continue;
        }
        struct stat st {};
        if (parent && ::fstatat(parent.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            if (!ours(parent.get(), leaf, st, entry)) {
                ++settled.kept;
            } else if (::unlinkat(parent.get(), leaf.c_str(), 0) == 0) {
                ::fsync(parent.get());
                ++settled.removed;
                if (settling.withdraw) settling.withdraw(entry);
            } else {
                // An append-only or read-only folder: the record stays until the temporary is gone.
                ++settled.waiting;
                settled.not_removed.push_back(entry.temporary_path);
                continue;
            }
        }
        // Cut short after the restored file took its name: finished now, not taken again.
        if (parent && placed(parent.get(), entry)) {
            if (settling.finish && !settling.finish(entry)) continue;
            ++settled.finished;
        } else if (parent && !entry.backup.empty() &&
                   ::fstatat(parent.get(), entry.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT &&
                   ::renameat2(parent.get(), entry.backup.c_str(), parent.get(), entry.leaf.c_str(),
                               RENAME_NOREPLACE) == 0) {
            // Cut short between moving what stood at the name aside and renaming the restored file into place: what
            // was there goes back, never over anything that took the name since.
            ::fsync(parent.get());
            ++settled.put_back;
        }
        ::unlinkat(dir_, name.c_str(), 0);
    }
    return settled;
}

}  // namespace zelk::standin
