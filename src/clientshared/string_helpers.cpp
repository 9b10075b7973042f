/*
 * Wraps a text as a throwable error pointer and strips suffixes by whole graphemes through the os
 * layer.
 */
#include "clientshared/string_helpers.h"

#include "os/grapheme_text.h"

namespace zelk::cs {

std::exception_ptr makeStringError(std::string text) { return std::make_exception_ptr(StringError(std::move(text))); }

std::string removingSuffix(std::string_view text, std::string_view suffix) {
    return os::remove_grapheme_suffix(text, suffix);
}

}  // namespace zelk::cs
