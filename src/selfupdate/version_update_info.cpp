/*
 * Converts the pending-version pair to JSON and back; both directions must use the same two key
 * names, because reading looks them up with at(), which throws on a missing key.
 */
#include "selfupdate/version_update_info.h"

#include "core/utils.h"
#include "os/bounded_json.h"

#include <nlohmann/json.hpp>

namespace zelk {

std::string to_tag_text(const VersionUpdateInfo& info) {
    return dump_json(nlohmann::json{{"new_ver", info.new_ver}, {"old_ver", info.old_ver}});
}

VersionUpdateInfo parse_tag_text(std::string_view text) {
    const auto json = parse_json(text);
    return VersionUpdateInfo{.new_ver = json.at("new_ver").get<std::string>(),
                             .old_ver = json.at("old_ver").get<std::string>()};
}

}  // namespace zelk
