/*
 * Extracts the host by narrowing a view of the URL step by step: check the scheme, cut the
 * authority at the path, query or fragment, drop the user information, then strip the brackets or
 * the port. Nothing is decoded or changed in case, and a failed step gives nullopt.
 */
#include "clientshared/url_host.h"

#include <cctype>

namespace zelk::cs {
namespace {

bool valid_scheme(std::string_view s) {
    // The character functions are undefined for negative values, hence the cast to unsigned char.
    if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) {
        return false;
    }
    for (char c : s) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
            return false;
        }
    }
    return true;
}

bool valid_host_char(char c) {
    const auto u = static_cast<unsigned char>(c);
    // Bytes from 0x80 up pass, so a host in UTF-8 is accepted; blanks and control characters are
    // not.
    return u > 0x20 && u != 0x7f && c != '<' && c != '>' && c != '"' && c != '\\' && c != '^' && c != '`' &&
           c != '{' && c != '|' && c != '}';
}

}  // namespace

std::optional<std::string> url_host(std::string_view url) {
    const auto sep = url.find("://");
    if (sep == std::string_view::npos || !valid_scheme(url.substr(0, sep))) {
        return std::nullopt;
    }
    std::string_view authority = url.substr(sep + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        authority.remove_prefix(at + 1);
    }
    std::string_view host;
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) {
            return std::nullopt;
        }
        // In "[::1]:443" the closing bracket is at 4, so three characters from 1 give "::1".
        // Cutting at the first colon would leave no usable address.
        host = authority.substr(1, close - 1);
    } else {
        host = authority.substr(0, authority.find(':'));
    }
    if (host.empty()) {
        return std::nullopt;
    }
    for (char c : host) {
        if (!valid_host_char(c)) {
            return std::nullopt;
        }
    }
    return std::string(host);
}

}  // namespace zelk::cs
