/*
 * Gathers small helpers for clock readings, whole files, hexadecimal and other text, and JSON
 * output. They keep no state between calls. Reading, sizing and decoding report failure through an
 * empty optional, so an empty file or text stays distinct from a failed one. The hexadecimal
 * functions for bytes go through one encoder, and the JSON text goes through dump_json.
 */
#include "core/utils.h"

#include "core/logging.h"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <fstream>
#include <nlohmann/json.hpp>
#include <vector>

namespace zelk {

// The steady clock has no fixed starting point, so only the difference between two readings means
// something. Fractions of a second are cut off.
std::int64_t steady_now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void steady_now(std::chrono::steady_clock::time_point& out) {
    out = std::chrono::steady_clock::now();
}

std::int64_t steady_elapsed(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - since).count();
}

// Follows the system clock, which can be set back or forward; steady_elapsed is the one for
// measuring durations.
std::int64_t unix_time_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::int64_t unix_time_milliseconds() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

SystemTimePoint system_now() {
    // The cast fixes the tick at a microsecond whatever the library's own clock uses, dropping the
    // finer part.
    return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
}

std::int64_t file_last_write_unix_seconds(const std::filesystem::path& path) {
    auto ftime = std::filesystem::last_write_time(path);
    // The file clock may count from another epoch, so the file's age is carried over to the system
    // clock: a file 90 seconds old when the system clock reads 1000 gives 910. The two clocks are
    // read one after the other, so the result can be off by the moment between them. A missing
    // file has already thrown above.
    auto sys = std::chrono::system_clock::now() +
               std::chrono::duration_cast<std::chrono::system_clock::duration>(
                   ftime - std::filesystem::file_time_type::clock::now());
    return std::chrono::duration_cast<std::chrono::seconds>(sys.time_since_epoch()).count();
}

std::string get_local_time_iso8601() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char buffer[64];
    // The offset is written without a colon, as in +0200. With a four-digit year the text takes 24
    // characters, well within the buffer, and n leaves out the terminator.
    auto n = std::strftime(buffer, sizeof buffer, "%FT%T%z", &local);
    return std::string(buffer, n);
}

std::optional<std::string> read_file(const std::filesystem::path& path, std::ios::openmode mode) {
    // A folder opens as a stream on Linux and then fails on read: treat it as unreadable.
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) {
        return std::nullopt;
    }
    try {
        std::ifstream in(path, mode | std::ios::in);
        if (!in.is_open()) {
            return std::nullopt;
        }
        // The iterators read the stream buffer directly, so what the buffer throws, or a failed
        // allocation while the string grows, is not absorbed by the stream and is turned into
        // nullopt by the catch below.
        std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (in.bad()) {
            return std::nullopt;
        }
        return content;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Truncation is added to whatever mode is passed, so old content is replaced; std::ios::app does
// not combine with it and makes the open fail.
bool write_file(const std::filesystem::path& path, std::string_view text, std::ios::openmode mode) {
    std::ofstream out(path, mode | std::ios::out | std::ios::trunc);
    if (!out.is_open()) {
        return false;
    }
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (!out.good()) {
        return false;
    }
    // Text may still sit in the buffer after a good write. Closing flushes it, so an error such as
    // a full disk may first show here.
    out.close();
    return !out.fail();
}

std::optional<std::uint64_t> get_file_size(const std::filesystem::path& path) {
    try {
        // A missing path answers false here and is logged as a warning; errors such as a denied
        // folder throw and are logged by the catch, as is a file that vanishes before its size is
        // read.
        if (!std::filesystem::is_regular_file(path)) {
            SPDLOG_LOGGER_WARN(get_logger("general-utils"), "file {} does not exist, cannot get file size",
                               path.string());
            return std::nullopt;
        }
        return std::filesystem::file_size(path);
    } catch (const std::filesystem::filesystem_error& e) {
        SPDLOG_LOGGER_ERROR(get_logger("general-utils"), "failed determining file size. {}, {}, {}, {}.",
                            e.path1().string(), e.path2().string(), e.code().message(), e.what());
        return std::nullopt;
    }
}

// The second value is 0 exactly when the file is open; the caller then owns the stream and must
// fclose it. Clearing errno first keeps a stale value from being reported, and EIO stands in when
// fopen fails without setting it.
std::pair<std::FILE*, int> open_c_file(const std::filesystem::path& path, const char* mode) {
    errno = 0;
    std::FILE* f = std::fopen(path.c_str(), mode);
    if (f == nullptr) {
        return {nullptr, errno == 0 ? EIO : errno};
    }
    return {f, 0};
}

// Folders count towards the limit but are not removed. With 9 files, 3 folders and limit 10, the
// count is 12 and the two oldest files go; with 1 file, 5 folders and limit 2, four are too many
// but only the one file can go.
void trim_oldest_files_in_directory(const std::filesystem::path& directory, std::size_t limit) {
    namespace fs = std::filesystem;
    std::size_t count = 0;
    std::vector<std::pair<fs::file_time_type, fs::path>> files;
    for (const auto& entry : fs::directory_iterator(directory)) {
        ++count;
        if (entry.is_regular_file()) {
            files.emplace_back(entry.last_write_time(), entry.path());
        }
    }
    // Must come before the subtraction below, which is unsigned and would wrap round when count is
    // under the limit.
    if (count <= limit) {
        return;
    }
    std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    const std::size_t excess = std::min(count - limit, files.size());
    for (std::size_t i = 0; i < excess; ++i) {
        fs::remove(files[i].second);
        SPDLOG_LOGGER_INFO(get_logger("general-utils"), "Deleted old file {}", files[i].second.string());
    }
}

std::string hex_encode(const void* bytes, std::size_t length, HexLetters letters) {
    const char* digits = letters == HexLetters::Upper ? "0123456789ABCDEF" : "0123456789abcdef";
    // Read as unsigned so that bytes from 0x80 up do not become negative indexes. 0xAB gives
    // digits[10] and digits[11], "ab".
    const auto* in = static_cast<const unsigned char*>(bytes);
    std::string out;
    out.reserve(length * 2);
    for (std::size_t i = 0; i < length; ++i) {
        out.push_back(digits[in[i] >> 4]);
        out.push_back(digits[in[i] & 0x0F]);
    }
    return out;
}

std::optional<std::string> hex_decode(std::string_view hex) {
    // The even length keeps hex[i + 1] within the text in the loop below.
    if (hex.size() % 2 != 0) return std::nullopt;
    const auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int high = digit(hex[i]);
        const int low = digit(hex[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        // For "ab" this is 10 << 4 | 11 = 171. The result holds raw bytes and may contain zeros,
        // so its size counts, not a terminator.
        out.push_back(static_cast<char>(high << 4 | low));
    }
    return out;
}

std::string to_hex_string(const unsigned char* bytes, std::size_t length) {
    return hex_encode(bytes, length, HexLetters::Upper);
}

std::string int_to_hex_string(std::int32_t value) {
    // The unsigned cast prints the bit pattern: -1 gives "ffffffff" instead of "-1". There is no
    // padding, so 255 gives "ff".
    return fmt::format("{:x}", static_cast<std::uint32_t>(value));
}

std::string to_lower(const char* text, std::size_t length) {
    std::string out(text, length);
    for (auto& c : out) {
        // std::tolower is undefined for negative values other than EOF, which a plain char above
        // 0x7F may be.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

// Tells whether the text starts with a slash, not whether it is one: "/x" is true, "x/" is false.
// The empty check guards front().
bool is_slash(std::string_view text) {
    return !text.empty() && text.front() == '/';
}

void set_enabled_flag(nlohmann::json& json, bool value) {
    // Adds or overwrites the member, and turns a null value into an object; an array, number or
    // string makes the library throw.
    json["enabled"] = value;
}

std::string enabled_json_string(bool value) {
    nlohmann::json j = nlohmann::json::object();
    set_enabled_flag(j, value);
    return dump_json(j);
}

std::string dump_json(const nlohmann::json& json) {
    return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace zelk
