/*
 * Turns a quarantine item into JSON text and back, and keeps a copy of that text with the item's
 * own file. On the way out, record_text makes the JSON, checked_copy wraps it in a checked line
 * and write stores it; read, verified_copy and parse_record undo these steps in turn. Nothing is
 * shared between calls: the caller passes the open folder and item, and a missing or unsound copy
 * comes back as nothing or false.
 */
#include "engine/standin/item_record.h"

#include "engine/standin/checked_record.h"
#include "engine/standin/fs_util.h"

#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>

namespace zelk::standin {

// Four times "%08x" in new_item_id makes the 4 * 8 = 32 digits; upper-case digits are refused.
bool is_item_file_name(const std::string& name) {
    return name.size() == 32 && std::all_of(name.begin(), name.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

namespace {
// U+FFFD, which stands for bytes that are not UTF-8 where a name was stored as text.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
}  // namespace

// A valid path that itself contains U+FFFD gets its hex too, since from_json takes that character
// without hex for lost bytes.
std::optional<std::string> exact_path_hex(const QuarantineItem& item) {
    if (!item.exact_path || (is_valid_utf8_name(item.path) && item.path.find(kReplacement) == std::string::npos)) {
        return std::nullopt;
    }
    return bytes_to_hex(item.path);
}

namespace item_record {

namespace {

using nlohmann::json;

json record_json(const QuarantineItem& it) {
    json record{{"itemId", it.id},     {"filePath", it.path}, {"threatName", it.threat},
                {"sha256", it.sha256}, {"quarantinedTime", it.time}, {"mode", it.mode},
                {"uid", it.uid},       {"gid", it.gid}};
    if (auto hex = exact_path_hex(it)) record["filePathHex"] = std::move(*hex);
    if (it.undelivered) record["undelivered"] = true;
    // The policy is stored only beside a task id; without one it reads back empty.
    if (!it.task_id.empty()) {
        record["taskId"] = it.task_id;
        record["policy"] = it.policy;
    }
    return record;
}

}  // namespace

std::string record_text(const QuarantineItem& it) {
    // The default error handler would throw on a path that is not UTF-8; this one puts U+FFFD in
    // its place.
    return record_json(it).dump(-1, ' ', false, json::error_handler_t::replace);
}

// A missing required field or a wrong type throws inside and ends as false, with `it` perhaps
// partly filled, so its contents count only on true.
bool from_json(const json& e, QuarantineItem& it) {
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
            // Bad hex fails the whole record: falling back to "filePath" would pass off the
            // display form as the path.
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

bool parse_record(std::string_view text, QuarantineItem& out) {
    const json e = json::parse(text, nullptr, false);
    return !e.is_discarded() && e.is_object() && from_json(e, out);
}

std::string checked_copy(const QuarantineItem& item) {
    std::string line = checked_record::line('C', record_text(item));
    line.pop_back();  // no line break: one copy, one record
    return line;
}

std::optional<std::string> verified_copy(std::string_view copy) {
    // The first byte tells the two forms apart: a bare record is a JSON object and opens with a
    // brace.
    if (copy.starts_with('{')) return std::string(copy);
    char kind = 0;
    std::string_view payload;
    // Only kind 'C' counts, so a sound line of another kind is not taken for a copy.
    if (!checked_record::decode_line(copy, kind, payload) || kind != 'C') return std::nullopt;
    return std::string(payload);
}

bool write(int dir, int item, const std::string& id, const std::string& record) {
    if (::fsetxattr(item, kAttribute, record.data(), record.size(), 0) == 0) return true;
    // Too long for the attribute space, or no extended attributes here: a file beside the item.
    const std::string name = id + kFileSuffix;
    // O_TRUNC drops an older copy; a link at this name makes the open fail, and with it the write.
    Fd f(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    return f && write_all(f.get(), record) && ::fsync(f.get()) == 0;
}

std::optional<std::string> read(int dir, int item, const std::string& id) {
    std::string text(kMaxRecord, '\0');
    // A missing, empty or over-long attribute gives no positive size, and the file form is tried
    // instead.
    const ssize_t n = ::fgetxattr(item, kAttribute, text.data(), text.size());
    if (n > 0) {
        text.resize(static_cast<std::size_t>(n));
        return text;
    }
    const std::string name = id + kFileSuffix;
    // O_NONBLOCK keeps a FIFO under this name from blocking the open; the S_ISREG check then
    // refuses it.
    Fd f(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!f || ::fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return read_all(f.get(), kMaxRecord);
}

void remove_file(int dir, const std::string& id) { ::unlinkat(dir, (id + kFileSuffix).c_str(), 0); }

// `id` is overwritten once the suffix matches, even when the answer is false.
bool is_record_file(const std::string& name, std::string& id) {
    const std::string suffix = kFileSuffix;
    if (!name.ends_with(suffix)) return false;
    id = name.substr(0, name.size() - suffix.size());
    return is_item_file_name(id);
}

void mark_delivered(int dir, const std::string& id) {
    Fd f(::openat(dir, id.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    // Not synced, like the index's own note: one lost with a crash only reports the detection twice.
    if (f) ::fsetxattr(f.get(), kDeliveredAttribute, "1", 1, 0);
}

bool delivered(int item) {
    // A longer value does not fit the one-byte buffer and fails the call, so it reads as not
    // delivered.
    char flag = 0;
    return ::fgetxattr(item, kDeliveredAttribute, &flag, 1) == 1 && flag == '1';
}

}  // namespace item_record
}  // namespace zelk::standin
