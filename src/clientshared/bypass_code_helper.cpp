/*
 * Maps a kind of bypass code to the name of the storage key for its seed; a raw integer is
 * range-checked first and then uses the same table.
 */
#include "clientshared/bypass_code_helper.h"

namespace zelk::cs {

std::optional<BypassCodeTypes> makeBypassCodeType(std::int64_t raw) {
    if (raw < 0 || raw > 2) {
        return std::nullopt;
    }
    return static_cast<BypassCodeTypes>(raw);
}

std::string BypassCodeHelper::storageKeyFor(BypassCodeTypes type) {
    switch (type) {
        case BypassCodeTypes::upgrade: return "upgradeBypassSeed";
        case BypassCodeTypes::uninstall: return "uninstallBypassSeed";
        case BypassCodeTypes::alwaysOn: return "alwaysOnBypassSeed";
    }
    // Reached only by a cast value outside the enum.
    return {};
}

std::optional<std::string> BypassCodeHelper::storageKeyFor(std::int64_t raw) {
    const auto type = makeBypassCodeType(raw);
    if (!type) {
        return std::nullopt;
    }
    return storageKeyFor(*type);
}

}  // namespace zelk::cs
