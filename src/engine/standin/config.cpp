/*
 * Finds the folder the library was loaded from and turns the JSON file there into the engine's
 * settings. library_dir supplies the folder, and load_config starts from the defaults and replaces
 * them member by member. It works on a local Config and moves it to the caller only at the end, so
 * a refused file changes nothing there. The code keeps no state between calls.
 */
#include "engine/standin/config.h"

#include "engine/standin/fs_util.h"

#include <dlfcn.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>

namespace zelk::standin {

std::string library_dir() {
    Dl_info info{};
    // dladdr names the loaded object that contains the given address, here this function's own.
    // Its path is cut at the last slash: "/opt/x/lib.so" gives "/opt/x", "/lib.so" gives "/", and
    // a bare "lib.so" gives ".".
    if (dladdr(reinterpret_cast<void*>(&library_dir), &info) == 0 || info.dli_fname == nullptr) return {};
    std::string path = info.dli_fname;
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

namespace {

bool read_string_list(const nlohmann::json& doc, const char* key, std::vector<std::string>& out, std::string& error) {
    // An absent key is fine and leaves the list empty, but an explicit null is present and not an
    // array, so it is refused.
    if (!doc.contains(key)) return true;
    const auto& v = doc.at(key);
    if (!v.is_array()) {
        error = std::string("\"") + key + "\" must be an array of strings";
        return false;
    }
    for (const auto& e : v) {
        if (!e.is_string()) {
            error = std::string("\"") + key + "\" must be an array of strings";
            return false;
        }
        out.push_back(e.get<std::string>());
    }
    return true;
}

}  // namespace

bool load_config(const std::string& lib_dir, Config& out, std::string& error) {
    Config cfg;
    cfg.quarantine_dir = lib_dir + "/quarantine";
    const std::string path = lib_dir + "/standin.json";
    // Cleared so that an ENOENT left by an earlier call cannot make an unreadable file look like a
    // missing one.
    errno = 0;
    auto text = read_small_file(path);
    if (!text) {
        if (errno == ENOENT) {
            out = std::move(cfg);
            return true;
        }
        error = "cannot read " + path;
        return false;
    }
    nlohmann::json doc = nlohmann::json::parse(*text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) {
        error = path + " is not a JSON object";
        return false;
    }
    if (!read_string_list(doc, "watch", cfg.watch, error) ||
        !read_string_list(doc, "blocklist_sha256", cfg.blocklist_sha256, error)) {
        return false;
    }
    for (const auto& w : cfg.watch) {
        if (w.empty() || w.front() != '/') {
            error = "watched folders must be absolute paths";
            return false;
        }
    }
    for (auto& h : cfg.blocklist_sha256) {
        // Digests may be written in either case: "AB12" is kept as "ab12". The unsigned char
        // parameter matters, as tolower is undefined for negative values other than EOF.
        std::transform(h.begin(), h.end(), h.begin(), [](unsigned char c) { return std::tolower(c); });
    }
    if (doc.contains("quarantine_dir")) {
        const auto& q = doc.at("quarantine_dir");
        // The order counts: get would throw on a value that is not a string, and front needs a
        // string that is not empty.
        if (!q.is_string() || q.get<std::string>().empty() || q.get<std::string>().front() != '/') {
            error = "\"quarantine_dir\" must be an absolute path";
            return false;
        }
        cfg.quarantine_dir = q.get<std::string>();
    }
    if (doc.contains("catch_up_limit")) {
        const auto& limit = doc.at("catch_up_limit");
        // The parser stores -5 as signed and 2.5 as a float, so both fail the first test; 0 is
        // unsigned and needs the second.
        if (!limit.is_number_unsigned() || limit.get<std::uint64_t>() == 0) {
            error = "\"catch_up_limit\" must be a positive whole number";
            return false;
        }
        cfg.catch_up_limit = static_cast<std::size_t>(limit.get<std::uint64_t>());
    }
    out = std::move(cfg);
    return true;
}

}  // namespace zelk::standin
