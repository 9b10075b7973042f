#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zelk::cs {

// The host of an absolute URL ("scheme://[userinfo@]host[:port]/..."), brackets of an IPv6 literal
// removed; nothing when the text is not such a URL or its host is empty.
std::optional<std::string> url_host(std::string_view url);

}  // namespace zelk::cs
