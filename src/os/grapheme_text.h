#pragma once

#include <string>
#include <string_view>

namespace zelk::os {

// Removes `suffix` from the end of `text` (both UTF-8) when `text` ends with it. Counts user-perceived
// characters (grapheme clusters) and compares them under canonical equivalence, so a precomposed
// letter matches the same letter written with a combining mark. Otherwise `text` comes back unchanged.
std::string remove_grapheme_suffix(std::string_view text, std::string_view suffix);

// Number of grapheme clusters in a UTF-8 text.
std::size_t grapheme_count(std::string_view text);

}  // namespace zelk::os
