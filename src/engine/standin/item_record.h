#pragma once

// The copy of its record that each quarantine item carries, from which an item whose record the index lost is
// taken back: the extended attribute "user.zelk.item" of the item file, or, for a record too long for the file
// system's attribute space (or a file system without extended attributes), the file "<id>.record" beside it.
// The attribute "user.zelk.delivered" notes that the item's detection was handed over, so that an item taken
// back is not reported again.

#include <optional>
#include <string>

namespace zelk::standin::item_record {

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

}  // namespace zelk::standin::item_record
