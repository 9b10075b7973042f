#pragma once

// The pending upgrade, kept in the file "new_version_tag" between the download and the next start.

#include <string>
#include <string_view>

namespace zelk {

struct VersionUpdateInfo {
    std::string new_ver;  // the version being installed
    std::string old_ver;  // the version that ran when the installer was fetched
    bool operator==(const VersionUpdateInfo&) const = default;
};

// {"new_ver": ..., "old_ver": ...}, compact.
std::string to_tag_text(const VersionUpdateInfo& info);
// Both members required, both strings; throws std::exception with the reason otherwise.
VersionUpdateInfo parse_tag_text(std::string_view text);

}  // namespace zelk
