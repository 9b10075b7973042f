#include "runtime/escaped_text.h"

namespace zelk::rt {
namespace {

// Characters beyond ASCII that a name shows escaped besides: those that show as nothing, join or reorder.
bool escaped_in_name(char32_t c) { return is_format_character(c) || is_default_ignorable(c); }

}  // namespace

std::string escaped_name(std::string_view name) { return detail::escape(name, escaped_in_name); }

}  // namespace zelk::rt
