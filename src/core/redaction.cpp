#include "core/redaction.h"

#include "core/utils.h"
#include "os/bounded_json.h"
#include "runtime/escaped_text.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>

namespace zelk {
namespace {

// JSON written into a string value, written into another one...: a few levels are looked into, no more.
constexpr int kMaxInnerTexts = 4;

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

bool is_word_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
}

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xc0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xe0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
    } else {
        out.push_back(static_cast<char>(0xf0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
    }
}

// Four hexadecimal digits at `at`, or nothing.
std::optional<char32_t> hex4(std::string_view text, std::size_t at) {
    if (at + 4 > text.size()) {
        return std::nullopt;
    }
    char32_t value = 0;
    for (std::size_t k = 0; k < 4; ++k) {
        const char c = text[at + k];
        const int digit = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                          : (c >= 'a' && c <= 'f')                    ? c - 'a' + 10
                          : (c >= 'A' && c <= 'F')                    ? c - 'A' + 10
                                                                      : -1;
        if (digit < 0) {
            return std::nullopt;
        }
        value = (value << 4) | static_cast<char32_t>(digit);
    }
    return value;
}

// The content of a JSON string (between its quotes) with its escapes decoded, leniently: a broken escape keeps
// what follows the backslash.
std::string decoded_string(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '\\' || i + 1 >= raw.size()) {
            if (raw[i] != '\\') out.push_back(raw[i]);
            continue;
        }
        const char e = raw[++i];
        switch (e) {
            case 'b': out.push_back('\b'); break;
            case 'f': out.push_back('\f'); break;
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 't': out.push_back('\t'); break;
            case 'u': {
                auto unit = hex4(raw, i + 1);
                if (!unit) {
                    out.push_back('u');
                    break;
                }
                i += 4;
                char32_t c = *unit;
                if (c >= 0xd800 && c <= 0xdbff && i + 2 < raw.size() && raw[i + 1] == '\\' && raw[i + 2] == 'u') {
                    if (auto low = hex4(raw, i + 3); low && *low >= 0xdc00 && *low <= 0xdfff) {
                        c = 0x10000 + ((c - 0xd800) << 10) + (*low - 0xdc00);
                        i += 6;
                    }
                }
                append_utf8(out, (c >= 0xd800 && c <= 0xdfff) ? char32_t{0xfffd} : c);
                break;
            }
            default: out.push_back(e); break;  // '"', '\\', '/' and anything else
        }
    }
    return out;
}

// The end of the JSON string whose opening quote is at `open`: the position of its closing quote, or the text's
// size when it has none.
std::size_t string_end(std::string_view text, std::size_t open) {
    std::size_t at = open + 1;
    while (at < text.size() && text[at] != '"') {
        at += text[at] == '\\' ? 2 : 1;
    }
    return std::min(at, text.size());
}

std::string mask_text(std::string_view text, int inner);

// A double quote as an HTML page writes it.
constexpr std::string_view kHtmlQuote = "&quot;";

// Appends the masked value that starts at `at` (after a sensitive name and its ':' or '='), with the blanks before
// it; answers where the text goes on.
std::size_t mask_value(std::string_view text, std::size_t at, std::string& out) {
    while (at < text.size() && is_blank(text[at])) {
        out.push_back(text[at++]);
    }
    if (at >= text.size()) {
        return at;
    }
    if (text[at] == '"') {
        const std::size_t end = string_end(text, at);
        out += '"';
        out += kMaskedValue;
        if (end < text.size()) {
            out += '"';
            return end + 1;
        }
        return end;
    }
    // A value quoted as a dump ('x') or a page (&quot;x&quot;) writes it: masked to its closing quote, or the end.
    for (const std::string_view quote : {std::string_view("'"), kHtmlQuote}) {
        if (text.substr(at).starts_with(quote)) {
            const std::size_t end = text.find(quote, at + quote.size());
            out.append(quote);
            out += kMaskedValue;
            if (end == std::string_view::npos) {
                return text.size();
            }
            out.append(quote);
            return end + quote.size();
        }
    }
    if (text[at] == '{' || text[at] == '[') {
        // The whole container, to its matching end or the end of the text.
        int depth = 0;
        while (at < text.size()) {
            const char c = text[at];
            if (c == '"') {
                at = string_end(text, at) + 1;
                continue;
            }
            depth += (c == '{' || c == '[') ? 1 : (c == '}' || c == ']') ? -1 : 0;
            ++at;
            if (depth == 0) break;
        }
        out += kMaskedValue;
        return std::min(at, text.size());
    }
    // A bare value (a number, a word of a form or a page) runs to a separator or a blank.
    const std::size_t begin = at;
    while (at < text.size() && !is_blank(text[at]) && std::string_view(",;&}]<>\"'").find(text[at]) == std::string_view::npos) {
        ++at;
    }
    if (at > begin) {
        out += kMaskedValue;
    }
    return at;
}

// Whether the name at hand is followed (after the quote that closes it, written ' or &quot; as in a dump or a page,
// and blanks) by ':' (or '=' when `equals` is allowed): the position after it.
std::optional<std::size_t> separator_after(std::string_view text, std::size_t at, bool equals) {
    if (at < text.size() && text[at] == '\'') {
        ++at;
    } else if (text.substr(std::min(at, text.size())).starts_with(kHtmlQuote)) {
        at += kHtmlQuote.size();
    }
    while (at < text.size() && is_blank(text[at])) ++at;
    if (at < text.size() && (text[at] == ':' || (equals && text[at] == '='))) {
        return at + 1;
    }
    return std::nullopt;
}

// Text that is not a JSON document, masked piece by piece: quoted names with their escapes decoded, bare words,
// and what is written inside quoted texts.
std::string mask_text(std::string_view text, int inner) {
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size()) {
        const char c = text[at];
        if (c == '"') {
            const std::size_t end = string_end(text, at);
            const std::size_t after = std::min(end + 1, text.size());
            const std::string decoded = decoded_string(text.substr(at + 1, end - at - 1));
            if (is_sensitive_key(decoded)) {
                if (const auto value_at = separator_after(text, after, true)) {
                    out.append(text.substr(at, *value_at - at));
                    at = mask_value(text, *value_at, out);
                    continue;
                }
            }
            std::string masked;
            if (inner < kMaxInnerTexts && (masked = mask_text(decoded, inner + 1)) != decoded) {
                out += nlohmann::json(masked).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
            } else {
                out.append(text.substr(at, after - at));
            }
            at = after;
            continue;
        }
        if (is_word_char(c) && (at == 0 || !is_word_char(text[at - 1]))) {
            std::size_t end = at;
            while (end < text.size() && is_word_char(text[end])) ++end;
            out.append(text.substr(at, end - at));
            if (is_sensitive_key(text.substr(at, end - at))) {
                if (const auto value_at = separator_after(text, end, true)) {
                    out.append(text.substr(end, *value_at - end));
                    at = mask_value(text, *value_at, out);
                    continue;
                }
            }
            at = end;
            continue;
        }
        out.push_back(c);
        ++at;
    }
    return out;
}

void redact_members(nlohmann::json& value) {
    if (value.is_object()) {
        for (auto& [name, member] : value.items()) {
            if (is_sensitive_key(name)) {
                member = kMaskedValue;
            } else {
                redact_members(member);
            }
        }
    } else if (value.is_array()) {
        for (auto& item : value) {
            redact_members(item);
        }
    } else if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        if (std::string masked = mask_text(text, 1); masked != text) {
            value = std::move(masked);
        }
    }
}

}  // namespace

bool is_sensitive_key(std::string_view name) {
    static constexpr std::array<std::string_view, 7> kNames = {"password", "uninstall", "upgrade",   "passphrase",
                                                               "secret",   "token",     "privatekey"};
    while (!name.empty() && is_blank(name.front())) name.remove_prefix(1);
    while (!name.empty() && is_blank(name.back())) name.remove_suffix(1);
    return std::any_of(kNames.begin(), kNames.end(), [&](std::string_view known) {
        return known.size() == name.size() &&
               std::equal(known.begin(), known.end(), name.begin(), [](char a, char b) {
                   return a == std::tolower(static_cast<unsigned char>(b));
               });
    });
}

void redact_sensitive_members(nlohmann::json& document) {
    redact_members(document);
}

std::string redact_sensitive_json_values(std::string_view text) {
    // The JSON reader ends the text at a NUL byte: what follows would be lost from the line.
    if (text.find('\0') == std::string_view::npos) {
        auto document = parse_json_or_discarded(text);
        if (!document.is_discarded()) {
            redact_members(document);
            return dump_json(document);
        }
    }
    return mask_text(text, 0);
}

std::string body_excerpt(std::string_view body, std::size_t limit) {
    const std::string masked = redact_sensitive_json_values(body);
    std::string out;
    bool blank = false;  // blanks were passed since the last character shown
    std::size_t at = 0;
    while (at < masked.size()) {
        if (is_blank(masked[at]) && masked[at] != '\f' && masked[at] != '\v') {
            blank = !out.empty();
            ++at;
            continue;
        }
        const std::size_t length = std::max<std::size_t>(rt::utf8_sequence_length(masked, at), 1);
        const std::string shown = rt::escaped_text(std::string_view(masked).substr(at, length));
        if (out.size() + (blank ? 1 : 0) + shown.size() > limit) {
            out += fmt::format(" ... ({} bytes)", body.size());
            return out;
        }
        if (blank) out.push_back(' ');
        blank = false;
        out += shown;
        at += length;
    }
    return out;
}

}  // namespace zelk
