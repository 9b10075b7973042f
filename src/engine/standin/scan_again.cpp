#include "engine/standin/scan_again.h"

#include "engine/standin/checked_record.h"
#include "engine/standin/fs_util.h"

#include <unistd.h>

#include <nlohmann/json.hpp>

namespace zelk::standin::scan_again {

namespace {

// A path is at most 4 KiB; its hex and the check fit well within this.
constexpr std::size_t kMaxNote = 64 * 1024;
constexpr char kNoteKind = 'S';

bool parse_note(const std::string& body, std::string& path) {
    const auto j = nlohmann::json::parse(body, nullptr, false);
    if (!j.is_object() || !j.contains("pathHex") || !j["pathHex"].is_string()) return false;
    const auto bytes = hex_to_bytes(j["pathHex"].get<std::string>());
    if (!bytes || bytes->empty() || bytes->front() != '/') return false;
    path = *bytes;
    return true;
}

std::string note_body(const std::string& path) {
    // Paths are bytes: kept as hex, so that any name survives the JSON.
    return nlohmann::json{{"pathHex", bytes_to_hex(path)}}.dump();
}

}  // namespace

std::string encode(const std::string& path) { return checked_record::line(kNoteKind, note_body(path)); }

bool decode(const std::string& text, std::string& path) {
    const auto record = checked_record::decode(text, kNoteKind, checked_record::sha256_form);
    return record.state == checked_record::State::kSound && parse_note(record.payload, path);
}

bool note(int dir, const std::string& id, const std::string& path) {
    // Whole or not at all under its name: a note cut by a kill would only be counted as damaged.
    return checked_record::write_file(dir, kPrefix + id, kNoteKind, note_body(path), false);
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
        const auto note = checked_record::read_file(dir, name, kNoteKind, kMaxNote, checked_record::sha256_form);
        if (note.state == checked_record::State::kSound && parse_note(note.payload, path)) {
            out.notes.push_back(Note{name, std::move(path)});
        } else if (note.state != checked_record::State::kMissing) {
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
