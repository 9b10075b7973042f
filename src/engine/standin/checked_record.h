#pragma once

// The one form of every file the engine keeps beside its quarantine: each record carries the CRC-32 of its own
// bytes, so that one changed byte costs that record alone and is never read as another value.
//   a line        "<crc> <kind> <payload>\n": the CRC-32 of "<kind> <payload>" as 8 hex digits. A file of one
//                 record ("watched.mark", "catchup.progress", "scan-again-*", "restoring-*") holds one such line;
//                 "index.log" holds one a change.
//   a document    the JSON documents "index.json" and "restored.json": a head line, one entry a line
//                 {"check":"<crc>","<key>":<payload>} (the CRC-32 of the payload's bytes), a comma after all but
//                 the last, and an end line. DocumentReader reads them, taking back records that a flipped line
//                 feed joined.
// Files are written whole: a temporary beside them, synced, renamed into place, the folder synced.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zelk::standin::checked_record {

std::uint32_t crc32(std::string_view data);

// "<8 hex> <kind> " before the payload of a line.
constexpr std::size_t kLinePrefix = 11;
// A checked line, with its line feed. The payload must hold no line feed.
std::string line(char kind, std::string_view payload);
// Splits a checked line (without its line feed) into its kind and payload; false when its check does not match.
bool decode_line(std::string_view line, char& kind, std::string_view& payload);

// A record inside a JSON document: {"check":"<crc>","<key>":<payload>}.
std::string entry(std::string_view key, std::string_view payload);
// Where the payload of such an entry starts within `entry`, when its check matches. `entry` has no trailing comma.
std::optional<std::size_t> entry_payload(std::string_view entry, std::string_view key);
// Whether `entry` is meant to be a checked entry (then one that fails is damage, never read as it stands): a bare
// record of the earlier form starts with its first key ("filePath", "pathHex").
bool looks_checked(std::string_view entry);

// A file of one record.
enum class State {
    kSound,      // its record passed its check (or was of an earlier form that `earlier` took)
    kMissing,    // nothing under its name
    kDamaged,    // a regular file whose record fails its check, is of another kind, or is cut or overlong
    kWrongKind,  // a folder, a link, a FIFO or anything else under its name: not opened, never followed
    kError,      // it could not be read
};
struct Read {
    State state = State::kMissing;
    std::string payload;
    bool earlier_form = false;  // read through `earlier`: to be written anew in this form
};
// A reader of an earlier version's form of a file: the payload it stands for, or nothing.
using EarlierForm = std::function<std::optional<std::string>(const std::string& text)>;
// The body of a file in the form an earlier version wrote its files of one record: "<SHA-256 of the body> <body>\n".
std::optional<std::string> sha256_form(const std::string& text);
// Reads the text of a file of one record: kSound or kDamaged.
Read decode(const std::string& text, char kind, const EarlierForm& earlier = nullptr);
// Reads the file `name` of the folder open as `dir`: one checked line of `kind`, at most `limit` bytes.
Read read_file(int dir, const std::string& name, char kind, std::size_t limit, const EarlierForm& earlier = nullptr);
// Writes it whole (see above); `sync_dir` false leaves the folder's sync to a caller that writes many.
bool write_file(int dir, const std::string& name, char kind, std::string_view payload, bool sync_dir = true);

// Reads a document line by line (see above). Each line is handed over once, in order, with where it starts.
class DocumentReader {
public:
    struct Form {
        std::string_view key;  // of each entry
        std::string_view end;  // the end line
        // Whether `line` is the head (then it may note what it holds).
        std::function<bool(std::string_view line)> head;
        // A record: `payload` starts at `offset` in the file; `checked` false for a bare record of the earlier
        // form. False when it does not parse or is not wanted: damage.
        std::function<bool(std::string_view payload, std::uint64_t offset, bool checked)> record;
    };
    explicit DocumentReader(Form form) : form_(std::move(form)) {}

    // One line without its line feed; `complete` false for a last line without one; `overlong` for a line too
    // long to be held (its text is not given).
    void line(std::string_view text, std::uint64_t offset, bool complete, bool overlong);
    // Lines that were damage: a broken head, an entry that failed, a line after the end or cut short.
    std::size_t damaged() const { return damaged_; }
    bool head_read() const { return head_read_; }
    bool ended() const { return ended_; }

private:
    bool entry_line(std::string_view text, std::uint64_t offset);
    void pieces(std::string_view text, std::uint64_t offset, bool first);

    Form form_;
    bool first_ = true;
    bool head_read_ = false;
    bool ended_ = false;
    std::size_t damaged_ = 0;
};

}  // namespace zelk::standin::checked_record
