#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace zelk::cs {

enum class BypassCodeTypes : std::int64_t { upgrade = 0, uninstall = 1, alwaysOn = 2 };

// Nothing outside 0 to 2.
std::optional<BypassCodeTypes> makeBypassCodeType(std::int64_t raw);

// Names the key under which the seed of each kind of bypass code is stored; stores and checks nothing.
class BypassCodeHelper {
public:
    static std::string storageKeyFor(BypassCodeTypes type);
    // For a kind passed as a plain integer: no key for anything outside 0 to 2.
    static std::optional<std::string> storageKeyFor(std::int64_t raw);
};

}  // namespace zelk::cs
