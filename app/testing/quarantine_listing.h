#pragma once

// What the stand-in engine's quarantine folder lists, read the way a person would check it: its snapshot
// ("index.json", one record a line with its check) and the changes since ("index.log", adds and removals).

#include "core/utils.h"

#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <array>
#include <tuple>

#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>

namespace zelk::testing {

// The items the quarantine in `dir` lists from one reading of its two files, which a running engine may be
// replacing (a compaction, the repair at its start) while they are read.
inline std::map<std::string, std::string> quarantined_items_once(const std::filesystem::path& dir) {
    using nlohmann::json;
    std::map<std::string, std::string> by_id;
    const auto take = [&](std::string_view text) {
        const json record = json::parse(text, nullptr, false);
        if (!record.is_object() || !record.contains("itemId")) return;
        std::string path = record.value("filePath", "");
        if (record.contains("filePathHex")) {
            const std::string hex = record["filePathHex"];
            path.clear();
            for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
                path.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
            }
        }
        by_id[record["itemId"]] = path;
    };
    std::istringstream snapshot(read_file(dir / "index.json").value_or(""));
    for (std::string line; std::getline(snapshot, line);) {
        if (line.ends_with(',')) line.pop_back();
        // A record with its check: {"check":"<crc>","item":<record>}.
        const json entry = json::parse(line, nullptr, false);
        if (entry.is_object() && entry.contains("item")) {
            take(entry["item"].dump());
        } else {
            take(line);
        }
    }
    std::istringstream changes(read_file(dir / "index.log").value_or(""));
    for (std::string line; std::getline(changes, line);) {
        if (line.size() < 11) continue;
        if (line[9] == 'A') take(std::string_view(line).substr(11));
        if (line[9] == 'D') {
            const json id = json::parse(line.substr(11), nullptr, false);
            if (id.is_string()) by_id.erase(id.get<std::string>());
        }
    }
    return by_id;
}

// The items the quarantine in `dir` lists: their ids and original paths (exactly their bytes: a name that is not
// UTF-8 is stored in hex beside the path shown). Read again until neither file changed during the reading, so a
// snapshot is never paired with the log of another generation.
inline std::map<std::string, std::string> quarantined_items(const std::filesystem::path& dir) {
    using Stamp = std::array<std::tuple<ino_t, off_t, long, long, long, long>, 2>;
    const auto stamp = [&] {
        Stamp out{};
        std::size_t i = 0;
        for (const char* name : {"index.json", "index.log"}) {
            struct stat st{};
            if (::lstat((dir / name).c_str(), &st) == 0) {
                out[i] = {st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ctim.tv_sec,
                          st.st_ctim.tv_nsec};
            }
            ++i;
        }
        return out;
    };
    for (;;) {
        const Stamp before = stamp();
        auto items = quarantined_items_once(dir);
        if (stamp() == before) return items;
    }
}

// The original paths of the items the quarantine in `dir` lists.
inline std::set<std::string> quarantined_paths(const std::filesystem::path& dir) {
    std::set<std::string> paths;
    for (const auto& [id, path] : quarantined_items(dir)) paths.insert(path);
    return paths;
}

}  // namespace zelk::testing
