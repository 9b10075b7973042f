/*
 * Turns a manifest's JSON text into a checked list of files, or throws at the first thing wrong,
 * so that a caller gets the whole list or nothing. Each entry has to pass the path rule, then the
 * checks of its mode, size and digest; a last pass compares the paths with each other. The path
 * rule works on the text alone and does not look at the file system, so links in a target folder
 * are beyond it.
 */
#include "core/package/package_manifest.h"

#include "os/bounded_json.h"
#include "runtime/escaped_text.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <set>
#include <stdexcept>

namespace zelk {
namespace {

constexpr std::size_t kMaxPath = 1024;
constexpr std::size_t kMaxComponent = 255;
constexpr std::size_t kMaxFiles = 100000;

// Never returns, which is what lets the code after a failed check's call rely on the value being
// good.
[[noreturn]] void refuse(const std::string& text) { throw std::runtime_error("invalid package manifest: " + text); }

bool is_hex_digest(const std::string& s) {
    return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

}  // namespace

bool is_safe_package_path(std::string_view path) {
    if (path.empty() || path.size() > kMaxPath || path.front() == '/') return false;
    // A NUL would end the name early in system calls that take C strings, so the path used would
    // not be the path checked.
    if (path.find('\0') != std::string_view::npos || path.find('\\') != std::string_view::npos) return false;
    // A name is written into the installation log as it stands: controls, direction marks or bytes that are not
    // UTF-8 have no place in it.
    if (rt::needs_escaping(path)) return false;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = path.find('/', start);
        // For "a//b" the second round starts at 2 and finds the slash at 2, giving an empty part;
        // for "a/" it starts at the end of the text and gets an empty part too. Both are refused.
        const std::string_view part = path.substr(start, end == std::string_view::npos ? end : end - start);
        if (part.empty() || part == "." || part == ".." || part.size() > kMaxComponent) return false;
        if (end == std::string_view::npos) return true;
        start = end + 1;
    }
}

PackageManifest parse_package_manifest(std::string_view json) {
    nlohmann::json doc;
    try {
        doc = parse_json(json);
    } catch (const std::exception& e) {
        refuse(fmt::format("not JSON: {}", e.what()));
    }
    if (!doc.is_object() || !doc.contains("files") || !doc["files"].is_array()) refuse("no \"files\" array");
    if (doc["files"].size() > kMaxFiles) refuse("too many files");

    PackageManifest manifest;
    std::set<std::string> paths;
    for (const auto& item : doc["files"]) {
        if (!item.is_object()) refuse("a file entry is not an object");
        const auto path = item.find("path");
        const auto mode = item.find("mode");
        const auto size = item.find("size");
        const auto digest = item.find("sha256");
        if (path == item.end() || !path->is_string()) refuse("a file entry has no path");
        PackageFile file;
        file.path = path->get<std::string>();
        // The path has not passed the rule here, so it is escaped for the message. The later
        // messages can print it as it stands.
        if (!is_safe_package_path(file.path)) refuse(fmt::format("unsafe path \"{}\"", rt::escaped_name(file.path)));
        // The unsigned test turns away negative numbers and fractions; the limit turns away
        // setuid, setgid and sticky bits.
        if (mode == item.end() || !mode->is_number_unsigned() || mode->get<std::uint64_t>() > 0777) {
            refuse(fmt::format("bad mode for \"{}\"", file.path));
        }
        if (size == item.end() || !size->is_number_unsigned()) refuse(fmt::format("bad size for \"{}\"", file.path));
        if (digest == item.end() || !digest->is_string()) refuse(fmt::format("no digest for \"{}\"", file.path));
        file.mode = static_cast<std::uint32_t>(mode->get<std::uint64_t>());
        file.size = size->get<std::uint64_t>();
        file.sha256 = digest->get<std::string>();
        // Digests in capitals are accepted but stored in lower case, the only form is_hex_digest
        // knows.
        std::transform(file.sha256.begin(), file.sha256.end(), file.sha256.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (!is_hex_digest(file.sha256)) refuse(fmt::format("bad digest for \"{}\"", file.path));
        if (!paths.insert(file.path).second) refuse(fmt::format("\"{}\" is listed twice", file.path));
        manifest.files.push_back(std::move(file));
    }
    // A file may not also be the folder of another one ("a" and "a/b").
    for (const auto& p : paths) {
        // Looks up each leading folder: for "a/b/c" first "a", then "a/b". It runs once all paths
        // are known, so the order of the entries does not matter.
        for (std::size_t slash = p.find('/'); slash != std::string::npos; slash = p.find('/', slash + 1)) {
            if (paths.count(p.substr(0, slash)) != 0) refuse(fmt::format("\"{}\" is both a file and a folder", p.substr(0, slash)));
        }
    }
    return manifest;
}

}  // namespace zelk
