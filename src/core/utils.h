#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <ios>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

namespace zelk {

// Clock readings in the units the rest of the system uses.
std::int64_t steady_now_seconds();
void steady_now(std::chrono::steady_clock::time_point& out);
std::int64_t steady_elapsed(std::chrono::steady_clock::time_point since);  // nanoseconds
std::int64_t unix_time_seconds();
std::int64_t unix_time_milliseconds();
// Microsecond ticks since the Unix epoch.
using SystemTimePoint = std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>;
SystemTimePoint system_now();
std::int64_t file_last_write_unix_seconds(const std::filesystem::path& path);
std::string get_local_time_iso8601();

// Whole-file helpers; they never throw for I/O.
std::optional<std::string> read_file(const std::filesystem::path& path,
                                     std::ios::openmode mode = std::ios::in | std::ios::binary);
// May leave a partly written file behind; files that must survive a crash use write_file_durable.
bool write_file(const std::filesystem::path& path, std::string_view text,
                std::ios::openmode mode = std::ios::out | std::ios::binary);
std::optional<std::uint64_t> get_file_size(const std::filesystem::path& path);
std::pair<std::FILE*, int> open_c_file(const std::filesystem::path& path, const char* mode);
void trim_oldest_files_in_directory(const std::filesystem::path& directory, std::size_t limit);

// Text helpers.
enum class HexLetters { Lower, Upper };
// The one hexadecimal writer: two digits per byte, high half first.
std::string hex_encode(const void* bytes, std::size_t length, HexLetters letters = HexLetters::Lower);
// The bytes that hex_encode wrote (either case); nothing for an odd length or a character that is no digit.
std::optional<std::string> hex_decode(std::string_view hex);
// Upper-case hex_encode.
std::string to_hex_string(const unsigned char* bytes, std::size_t length);
std::string int_to_hex_string(std::int32_t value);
std::string to_lower(const char* text, std::size_t length);
bool is_slash(std::string_view text);
void set_enabled_flag(nlohmann::json& json, bool value);
std::string enabled_json_string(bool value);

// Compact JSON with members in byte order; invalid UTF-8 in outside text is replaced, never thrown on.
std::string dump_json(const nlohmann::json& json);

}  // namespace zelk
