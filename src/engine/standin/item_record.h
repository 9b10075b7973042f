#pragma once

// A quarantine item's record: its fields, its stored text, and the check that every stored form of it carries.
//
// Each record is stored with its check (checked_record.h), so that one changed byte costs that record alone, never
// becomes another path or another item.
//
// The copy of its record that each quarantine item carries, from which an item whose record the index lost is
// taken back: the extended attribute "user.zelk.item" of the item file, or, for a record too long for the file
// system's attribute space (or a file system without extended attributes), the file "<id>.record" beside it.
// The attribute "user.zelk.delivered" notes that the item's detection was handed over, so that an item taken
// back is not reported again.

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zelk::standin {

struct QuarantineItem {
    std::string id;
    std::string path;     // where the file was
    std::string threat;
    std::string sha256;
    double time = 0;      // seconds since 1970-01-01 UTC
    std::uint32_t mode = 0600;
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    // Quarantined, and its detection not yet handed to the notification handler: reported again at the next
    // start until it is. An on-demand scan's items name their task and its profile.
    bool undelivered = false;
    std::string task_id;
    std::string policy;
    // Whether `path` holds the original's exact bytes. Not so for an item an earlier version stored with its
    // name made UTF-8, nor for one taken back from its file alone (its path is empty): neither is restored.
    bool exact_path = true;
};

// An item file's name: 32 lower-case hex digits, the item's id.
bool is_item_file_name(const std::string& name);

// The hex of the item's path when "filePath", which is for display (bytes that are not UTF-8 become U+FFFD), cannot
// carry it exactly; nothing for a path that it carries, or that is not exact already (an earlier version's).
std::optional<std::string> exact_path_hex(const QuarantineItem& item);

namespace item_record {

// The record of an item as stored, and read back: false for text that is not a sound record.
std::string record_text(const QuarantineItem& item);
bool parse_record(std::string_view text, QuarantineItem& out);
bool from_json(const nlohmann::json& record, QuarantineItem& out);

// The record as an item file's copy carries it: checked like a log line, so that a flipped digit of its path
// makes no copy rather than another path to restore to. A copy of the earlier form (the bare record) is read as
// it stands.
std::string checked_copy(const QuarantineItem& item);
std::optional<std::string> verified_copy(std::string_view copy);

constexpr const char* kAttribute = "user.zelk.item";
constexpr const char* kDeliveredAttribute = "user.zelk.delivered";
constexpr const char* kFileSuffix = ".record";
// No record comes near this: a path of 4096 bytes is 8192 in hex.
constexpr std::size_t kMaxRecord = 64 * 1024;

// Writes the copy for the item file open as `item` in the folder open as `dir`, synced. False when neither form
// could be written.
bool write(int dir, int item, const std::string& id, const std::string& record);
// The copy, if the item has one.
std::optional<std::string> read(int dir, int item, const std::string& id);
// Removes the file form of the copy, if there is one.
void remove_file(int dir, const std::string& id);
// Whether `name` is the file form of the copy of the item `id`.
bool is_record_file(const std::string& name, std::string& id);

void mark_delivered(int dir, const std::string& id);
bool delivered(int item);

}  // namespace item_record
}  // namespace zelk::standin
