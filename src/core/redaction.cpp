#include "core/redaction.h"

#include "runtime/escaped_text.h"
#include "runtime/utf8.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <optional>
#include <vector>

namespace zelk {
namespace {

constexpr std::array<std::string_view, 7> kSensitiveNames = {"password", "uninstall", "upgrade",   "passphrase",
                                                            "secret",   "token",     "privatekey"};

// Nesting the JSON scanner follows, as the bounded reader does; a deeper document is masked as text.
constexpr int kMaxScanDepth = 64;
// JSON written into a string value, written into another one...: looked into this many levels; deeper, a string
// is masked as free text.
constexpr int kMaxInnerTexts = 8;
// Rounds of unescaping a text gets before its names are looked for (text escaped within text...).
constexpr int kMaxDecodeRounds = 8;

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// `count` hexadecimal digits at `at`, or nothing.
std::optional<char32_t> hex_at(std::string_view text, std::size_t at, std::size_t count) {
    if (at > text.size() || text.size() - at < count) {
        return std::nullopt;
    }
    char32_t value = 0;
    for (std::size_t k = 0; k < count; ++k) {
        const int digit = hex_digit(text[at + k]);
        if (digit < 0) {
            return std::nullopt;
        }
        value = (value << 4) | static_cast<char32_t>(digit);
    }
    return value;
}

void append_utf8(std::string& out, char32_t c) {
    if (c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) {
        c = 0xfffd;
    }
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

// Code points that show nothing or only mark the letter before them (default-ignorables, format characters,
// combining marks): a name written with one inside is still the name.
bool is_invisible(char32_t c) {
    return rt::is_default_ignorable(c) || rt::is_format_character(c) || rt::is_combining_mark(c);
}

// The ASCII letter or digit a compatibility form stands for (as NFKC reads it: fullwidth forms, mathematical
// letters and digits, circled and parenthesized letters, the letter-like symbols), or 0.
char ascii_of_compatibility_form(char32_t c) {
    const auto letter = [](char32_t n) { return static_cast<char>('a' + n % 26); };
    if (c >= 0xff01 && c <= 0xff5e) return static_cast<char>(c - 0xfee0);
    if (c >= 0x1d400 && c <= 0x1d6a3) return letter((c - 0x1d400) % 52);
    if (c >= 0x1d7ce && c <= 0x1d7ff) return static_cast<char>('0' + (c - 0x1d7ce) % 10);
    if (c >= 0x249c && c <= 0x24b5) return letter(c - 0x249c);
    if (c >= 0x24b6 && c <= 0x24e9) return letter((c - 0x24b6) % 26);
    static constexpr std::array<std::pair<char32_t, char>, 30> kLetterLike = {{
        {0x2102, 'c'}, {0x210a, 'g'}, {0x210b, 'h'}, {0x210c, 'h'}, {0x210d, 'h'}, {0x210e, 'h'}, {0x210f, 'h'},
        {0x2110, 'i'}, {0x2111, 'i'}, {0x2112, 'l'}, {0x2113, 'l'}, {0x2115, 'n'}, {0x2119, 'p'}, {0x211a, 'q'},
        {0x211b, 'r'}, {0x211c, 'r'}, {0x211d, 'r'}, {0x2124, 'z'}, {0x2128, 'z'}, {0x212c, 'b'}, {0x212d, 'c'},
        {0x212f, 'e'}, {0x2130, 'e'}, {0x2131, 'f'}, {0x2133, 'm'}, {0x2134, 'o'}, {0x2139, 'i'}, {0x2145, 'd'},
        {0x2146, 'd'}, {0x2147, 'e'},
    }};
    for (const auto& [form, ascii] : kLetterLike) {
        if (form == c) return ascii;
    }
    return 0;
}

// --- names read through escapes ---------------------------------------------------------------------------------

// A text as its names are looked for in it: each byte with the position in the original text where the escape (or
// the byte) it came from starts.
struct View {
    std::string text;
    std::vector<std::size_t> origin;
    // Where an escape is left that the rounds of unescaping did not reach (escaped more often than they undo).
    std::optional<std::size_t> undone;

    void push(char c, std::size_t from) {
        text.push_back(c);
        origin.push_back(from);
    }
    void push_code_point(char32_t c, std::size_t from) {
        std::string bytes;
        append_utf8(bytes, c);
        for (const char b : bytes) push(b, from);
    }
};

// A JSON (or C) escape at `at` (a backslash): the code point and its length.
std::optional<std::pair<char32_t, std::size_t>> backslash_escape(std::string_view t, std::size_t at) {
    if (at + 1 >= t.size()) {
        return std::nullopt;
    }
    switch (t[at + 1]) {
        case 'u': {
            const auto unit = hex_at(t, at + 2, 4);
            if (!unit) return std::nullopt;
            if (*unit >= 0xd800 && *unit <= 0xdbff && at + 7 < t.size() && t[at + 6] == '\\' && t[at + 7] == 'u') {
                if (const auto low = hex_at(t, at + 8, 4); low && *low >= 0xdc00 && *low <= 0xdfff) {
                    return std::pair{0x10000 + ((*unit - 0xd800) << 10) + (*low - 0xdc00), std::size_t{12}};
                }
            }
            return std::pair{*unit, std::size_t{6}};
        }
        case 'x': {
            const auto byte = hex_at(t, at + 2, 2);
            if (!byte) return std::nullopt;
            return std::pair{*byte, std::size_t{4}};
        }
        case 'n': return std::pair{char32_t{'\n'}, std::size_t{2}};
        case 't': return std::pair{char32_t{'\t'}, std::size_t{2}};
        case 'r': return std::pair{char32_t{'\r'}, std::size_t{2}};
        case 'b': return std::pair{char32_t{'\b'}, std::size_t{2}};
        case 'f': return std::pair{char32_t{'\f'}, std::size_t{2}};
        case '"':
        case '\'':
        case '\\':
        case '/': return std::pair{static_cast<char32_t>(t[at + 1]), std::size_t{2}};
        default: return std::nullopt;
    }
}

// An HTML character reference at `at` (an ampersand): "&#34;", "&#x22;", "&quot;" (the semicolon may be left out).
std::optional<std::pair<char32_t, std::size_t>> html_reference(std::string_view t, std::size_t at) {
    std::size_t i = at + 1;
    if (i < t.size() && t[i] == '#') {
        ++i;
        const bool hex = i < t.size() && (t[i] == 'x' || t[i] == 'X');
        if (hex) ++i;
        const std::size_t digits = i;
        char32_t value = 0;
        while (i < t.size() && i - digits < 8) {
            const int digit = hex ? hex_digit(t[i]) : (std::isdigit(static_cast<unsigned char>(t[i])) ? t[i] - '0' : -1);
            if (digit < 0) break;
            value = value * (hex ? 16 : 10) + static_cast<char32_t>(digit);
            ++i;
        }
        if (i == digits) return std::nullopt;
        if (i < t.size() && t[i] == ';') ++i;
        return std::pair{value, i - at};
    }
    static constexpr std::array<std::pair<std::string_view, char>, 9> kNamed = {{{"quot", '"'},
                                                                                  {"apos", '\''},
                                                                                  {"amp", '&'},
                                                                                  {"lt", '<'},
                                                                                  {"gt", '>'},
                                                                                  {"colon", ':'},
                                                                                  {"equals", '='},
                                                                                  {"lowbar", '_'},
                                                                                  {"nbsp", ' '}}};
    for (const auto& [name, c] : kNamed) {
        if (t.size() - i >= name.size()) {
            const std::string_view word = t.substr(i, name.size());
            if (std::equal(word.begin(), word.end(), name.begin(), [](char a, char b) {
                    return std::tolower(static_cast<unsigned char>(a)) == b;
                })) {
                std::size_t end = i + name.size();
                if (end < t.size() && t[end] == ';') ++end;
                return std::pair{static_cast<char32_t>(c), end - at};
            }
        }
    }
    return std::nullopt;
}

// A named HTML reference the decoder does not know ("&shy;", "&ZeroWidthSpace;"): its length, with the semicolon.
std::optional<std::size_t> unknown_named_reference(std::string_view t, std::size_t at) {
    std::size_t i = at + 1;
    while (i < t.size() && i - at <= 32 && std::isalnum(static_cast<unsigned char>(t[i])) != 0) ++i;
    if (i - at < 3 || i >= t.size() || t[i] != ';' || std::isalpha(static_cast<unsigned char>(t[at + 1])) == 0) {
        return std::nullopt;
    }
    return i + 1 - at;
}

// One round of unescaping: backslash escapes, percent escapes, HTML character references; a named reference it does
// not know reads as nothing (most that may sit inside a word show nothing). Answers where in the original text the
// first escape undone lies, nothing when nothing changed.
std::optional<std::size_t> decode_round(const View& in, View& out) {
    out.text.clear();
    out.origin.clear();
    std::optional<std::size_t> first;
    const std::string_view t = in.text;
    for (std::size_t i = 0; i < t.size();) {
        const std::size_t from = in.origin[i];
        std::optional<std::pair<char32_t, std::size_t>> escape;
        if (t[i] == '\\') {
            escape = backslash_escape(t, i);
        } else if (t[i] == '&') {
            escape = html_reference(t, i);
            if (!escape) {
                if (const auto length = unknown_named_reference(t, i)) {
                    i += *length;
                    if (!first) first = from;
                    continue;
                }
            }
        } else if (t[i] == '%') {
            if (const auto byte = hex_at(t, i + 1, 2)) {
                // A byte, not a code point: percent escapes spell UTF-8 byte by byte.
                out.push(static_cast<char>(*byte), from);
                i += 3;
                if (!first) first = from;
                continue;
            }
        }
        if (escape) {
            out.push_code_point(escape->first, from);
            i += escape->second;
            if (!first) first = from;
            continue;
        }
        out.push(t[i], from);
        ++i;
    }
    return first;
}

// The text unescaped (a few rounds), without invisible characters and controls, ASCII letters in lower case.
View matching_view(std::string_view text) {
    View current;
    current.text.assign(text);
    current.origin.resize(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) current.origin[i] = i;
    View next;
    View out;
    for (int round = 0;; ++round) {
        const auto changed = decode_round(current, next);
        if (!changed) break;
        if (round == kMaxDecodeRounds) {
            out.undone = changed;  // still escaped: shown up to there only
            break;
        }
        std::swap(current, next);
    }
    out.text.reserve(current.text.size());
    out.origin.reserve(current.text.size());
    const std::string_view t = current.text;
    for (std::size_t i = 0; i < t.size();) {
        const std::size_t length = rt::utf8_sequence_length(t, i);
        if (length == 0) {
            out.push(t[i], current.origin[i]);
            ++i;
            continue;
        }
        const char32_t c = rt::utf8_code_point(t, i, length);
        if (const char ascii = ascii_of_compatibility_form(c); ascii != 0) {
            out.push(static_cast<char>(std::tolower(static_cast<unsigned char>(ascii))), current.origin[i]);
        } else if (!is_invisible(c) && c >= 0x20 && c != 0x7f) {
            for (std::size_t k = 0; k < length; ++k) {
                out.push(static_cast<char>(std::tolower(static_cast<unsigned char>(t[i + k]))), current.origin[i + k]);
            }
        }
        i += length;
    }
    return out;
}

// Where the first sensitive name ends in the original text (after its last byte or escape), if there is one.
std::optional<std::size_t> end_of_first_name(std::string_view text) {
    // Nothing can spell a name without one of its letters, an escape or a letter written otherwise.
    if (text.find_first_of("pPuUsStT\\%&") == std::string_view::npos &&
        std::none_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
        return std::nullopt;
    }
    const View view = matching_view(text);
    std::size_t first = std::string::npos;
    std::size_t length = 0;
    for (const auto name : kSensitiveNames) {
        const std::size_t at = view.text.find(name);
        if (at < first) {
            first = at;
            length = name.size();
        }
    }
    if (first == std::string::npos) {
        return view.undone;
    }
    const std::size_t after = first + length;
    const std::size_t end = after < view.text.size() ? view.origin[after] : text.size();
    return view.undone ? std::min(end, *view.undone) : end;
}

// --- JSON as it came --------------------------------------------------------------------------------------------

struct Member;

// A value of a JSON document: its place in the text and, for a container, its parts.
struct Node {
    enum class Kind : std::uint8_t { object, array, string, scalar };
    Kind kind = Kind::scalar;
    std::size_t begin = 0;
    std::size_t end = 0;
    std::vector<Member> members;
    std::vector<Node> items;
};

struct Member {
    Node key;
    Node value;
};

// A strict JSON reader that keeps where each value lies; nothing is decoded or copied.
class Scanner {
public:
    explicit Scanner(std::string_view text) : t_(text) {}

    // The document, or nothing when the text is not one JSON document within the nesting bound.
    std::optional<Node> document(bool allow_bom) {
        if (allow_bom && t_.starts_with("\xef\xbb\xbf")) i_ = 3;
        Node root;
        skip_blanks();
        if (!value(root, 0)) return std::nullopt;
        skip_blanks();
        if (i_ != t_.size()) return std::nullopt;
        return root;
    }

private:
    bool at(char c) const { return i_ < t_.size() && t_[i_] == c; }

    void skip_blanks() {
        while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\n' || t_[i_] == '\r')) ++i_;
    }

    bool value(Node& node, int depth) {
        if (i_ >= t_.size()) return false;
        node.begin = i_;
        bool ok = false;
        switch (t_[i_]) {
            case '{': ok = object(node, depth + 1); break;
            case '[': ok = array(node, depth + 1); break;
            case '"': node.kind = Node::Kind::string; ok = string(); break;
            default: node.kind = Node::Kind::scalar; ok = scalar(); break;
        }
        node.end = i_;
        return ok;
    }

    bool object(Node& node, int depth) {
        node.kind = Node::Kind::object;
        if (depth > kMaxScanDepth) return false;
        ++i_;
        skip_blanks();
        if (at('}')) {
            ++i_;
            return true;
        }
        while (true) {
            skip_blanks();
            Member member;
            member.key.kind = Node::Kind::string;
            member.key.begin = i_;
            if (!at('"') || !string()) return false;
            member.key.end = i_;
            skip_blanks();
            if (!at(':')) return false;
            ++i_;
            skip_blanks();
            if (!value(member.value, depth)) return false;
            node.members.push_back(std::move(member));
            skip_blanks();
            if (at(',')) {
                ++i_;
                continue;
            }
            if (!at('}')) return false;
            ++i_;
            return true;
        }
    }

    bool array(Node& node, int depth) {
        node.kind = Node::Kind::array;
        if (depth > kMaxScanDepth) return false;
        ++i_;
        skip_blanks();
        if (at(']')) {
            ++i_;
            return true;
        }
        while (true) {
            skip_blanks();
            Node item;
            if (!value(item, depth)) return false;
            node.items.push_back(std::move(item));
            skip_blanks();
            if (at(',')) {
                ++i_;
                continue;
            }
            if (!at(']')) return false;
            ++i_;
            return true;
        }
    }

    // A string from its opening quote; escapes and UTF-8 checked as the JSON library checks them.
    bool string() {
        ++i_;
        while (i_ < t_.size()) {
            const auto c = static_cast<unsigned char>(t_[i_]);
            if (c == '"') {
                ++i_;
                return true;
            }
            if (c < 0x20) return false;
            if (c == '\\') {
                if (i_ + 1 >= t_.size()) return false;
                const char e = t_[i_ + 1];
                if (e == 'u') {
                    const auto unit = hex_at(t_, i_ + 2, 4);
                    if (!unit || (*unit >= 0xdc00 && *unit <= 0xdfff)) return false;
                    i_ += 6;
                    if (*unit >= 0xd800 && *unit <= 0xdbff) {
                        if (!(at('\\') && i_ + 1 < t_.size() && t_[i_ + 1] == 'u')) return false;
                        const auto low = hex_at(t_, i_ + 2, 4);
                        if (!low || *low < 0xdc00 || *low > 0xdfff) return false;
                        i_ += 6;
                    }
                    continue;
                }
                if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) return false;
                i_ += 2;
                continue;
            }
            if (c >= 0x80) {
                const std::size_t length = rt::utf8_sequence_length(t_, i_);
                if (length == 0) return false;
                i_ += length;
                continue;
            }
            ++i_;
        }
        return false;
    }

    bool digits() {
        const std::size_t start = i_;
        while (i_ < t_.size() && t_[i_] >= '0' && t_[i_] <= '9') ++i_;
        return i_ > start;
    }

    bool scalar() {
        for (const std::string_view word : {"true", "false", "null"}) {
            if (t_.substr(i_).starts_with(word)) {
                i_ += word.size();
                return true;
            }
        }
        if (at('-')) ++i_;
        if (at('0')) {
            ++i_;
        } else if (!digits()) {
            return false;
        }
        if (at('.')) {
            ++i_;
            if (!digits()) return false;
        }
        if (at('e') || at('E')) {
            ++i_;
            if (at('+') || at('-')) ++i_;
            if (!digits()) return false;
        }
        return true;
    }

    std::string_view t_;
    std::size_t i_ = 0;
};

// The content of a JSON string the scanner accepted (with its quotes), decoded.
std::string decoded_string(std::string_view quoted) {
    const std::string_view raw = quoted.substr(1, quoted.size() - 2);
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size();) {
        if (raw[i] != '\\') {
            out.push_back(raw[i++]);
            continue;
        }
        const auto escape = backslash_escape(raw, i);
        append_utf8(out, escape ? escape->first : 0xfffd);
        i += escape ? escape->second : 2;
    }
    return out;
}

// A text as a JSON string: quotes, backslashes and controls escaped, the rest as it is.
std::string as_json_string(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(c);
        } else if (static_cast<unsigned char>(c) < 0x20) {
            out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
        } else {
            out.push_back(c);
        }
    }
    out.push_back('"');
    return out;
}

std::string mask_text(std::string_view text, int inner);

// Writes a document again with its masked values in place; every other byte is copied from the text.
class Masker {
public:
    Masker(std::string_view text, int inner) : t_(text), inner_(inner) {}

    std::string masked(const Node& root) {
        emit(root, false);
        out_.append(t_.substr(cursor_));
        return std::move(out_);
    }

private:
    std::string decoded(const Node& string) const { return decoded_string(t_.substr(string.begin, string.end - string.begin)); }

    // A string that names a sensitive member: a name ("upgrade", "anti_tamper_upgrade_seed") holding a sensitive
    // name, read through its escapes.
    bool names_member(const Node& node) const {
        if (node.kind != Node::Kind::string) return false;
        const View view = matching_view(decoded(node));
        std::string_view text = view.text;
        while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
        while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
        const bool a_name = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-' || c == '.';
        });
        return a_name && std::any_of(kSensitiveNames.begin(), kSensitiveNames.end(),
                                     [&](std::string_view name) { return text.find(name) != std::string_view::npos; });
    }

    // A member that names the entry of a key-value list: a string that names a member, or any text that names a
    // secret under a name that labels an entry ({"name":"Upgrade password","value":...}).
    bool labels_secret(const Member& member) const {
        static constexpr std::array<std::string_view, 10> kLabels = {"key",   "name",  "k",     "n",        "id",
                                                                     "field", "label", "param", "property", "setting"};
        if (names_member(member.value)) return true;
        if (member.value.kind != Node::Kind::string) return false;
        const View key = matching_view(decoded(member.key));
        return std::find(kLabels.begin(), kLabels.end(), std::string_view(key.text)) != kLabels.end() &&
               names_a_secret(decoded(member.value));
    }

    void replace(const Node& node, std::string_view with) {
        out_.append(t_.substr(cursor_, node.begin - cursor_));
        out_.append(with);
        cursor_ = node.end;
    }

    void emit(const Node& node, bool sensitive) {
        if (sensitive) {
            replace(node, fmt::format("\"{}\"", kMaskedValue));
            return;
        }
        switch (node.kind) {
            case Node::Kind::object: {
                const bool listed = std::any_of(node.members.begin(), node.members.end(),
                                                [&](const Member& m) { return labels_secret(m); });
                for (const auto& member : node.members) {
                    const bool named_here = labels_secret(member);
                    emit_name(member.key);
                    emit(member.value, names_a_secret(decoded(member.key)) || (listed && !named_here));
                }
                break;
            }
            case Node::Kind::array: {
                const bool listed = std::any_of(node.items.begin(), node.items.end(),
                                                [&](const Node& item) { return names_member(item); });
                for (const auto& item : node.items) {
                    emit(item, listed && !names_member(item));
                }
                break;
            }
            case Node::Kind::string: emit_string(node); break;
            case Node::Kind::scalar: break;
        }
    }

    // A member's name as it came when it is a plain identifier ("upgradeSeed"), else masked as free text.
    void emit_name(const Node& node) {
        const std::string text = decoded(node);
        const bool plain = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-' || c == '.';
        });
        if (!plain) {
            emit_string(node);
        }
    }

    void emit_string(const Node& node) {
        const std::string text = decoded(node);
        if (std::string masked = mask_text(text, inner_ + 1); masked != text) {
            replace(node, as_json_string(masked));
        }
    }

    std::string_view t_;
    int inner_;
    std::string out_;
    std::size_t cursor_ = 0;
};

// A text masked: as a JSON document when it is one (and not too deep inside other texts), else as free text.
std::string mask_text(std::string_view text, int inner) {
    if (inner <= kMaxInnerTexts) {
        Scanner scanner(text);
        if (const auto root = scanner.document(inner == 0)) {
            return Masker(text, inner).masked(*root);
        }
    }
    return mask_free_text(text);
}

}  // namespace

bool is_sensitive_key(std::string_view name) {
    const View view = matching_view(name);
    if (view.undone) return true;
    std::string_view text = view.text;
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
    return std::find(kSensitiveNames.begin(), kSensitiveNames.end(), text) != kSensitiveNames.end();
}

bool names_a_secret(std::string_view text) {
    return end_of_first_name(text).has_value();
}

std::string mask_free_text(std::string_view text) {
    const auto end = end_of_first_name(text);
    if (!end) {
        return std::string(text);
    }
    std::string out(text.substr(0, *end));
    if (*end < text.size()) {
        out += kMaskedValue;
    }
    return out;
}

std::string redact_sensitive_json_values(std::string_view text) {
    return mask_text(text, 0);
}

std::string escaped_excerpt(std::string_view masked, std::size_t limit, std::size_t size, bool cut_before) {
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
        const std::string shown = rt::escaped_text(masked.substr(at, length));
        if (out.size() + (blank ? 1 : 0) + shown.size() > limit) {
            out += fmt::format(" ... ({} bytes)", size);
            return out;
        }
        if (blank) out.push_back(' ');
        blank = false;
        out += shown;
        at += length;
    }
    if (cut_before) {
        out += fmt::format(" ... ({} bytes)", size);
    }
    return out;
}

std::string body_excerpt(std::string_view body, std::size_t limit) {
    const bool cut = body.size() > kMaxMaskedBytes;
    return escaped_excerpt(redact_sensitive_json_values(body.substr(0, kMaxMaskedBytes)), limit, body.size(), cut);
}

std::string body_description(std::string_view body, std::string_view content_type) {
    if (body.empty()) {
        return "an empty body";
    }
    // The media type alone ("text/html; charset=utf-8" is "text/html"), shown only when it is a plain token.
    std::string_view type = content_type.substr(0, content_type.find(';'));
    while (!type.empty() && is_blank(type.front())) type.remove_prefix(1);
    while (!type.empty() && is_blank(type.back())) type.remove_suffix(1);
    const bool plain = !type.empty() && type.size() <= 64 && std::all_of(type.begin(), type.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || std::string_view("!#$&^_.+-/").find(c) != std::string_view::npos;
    });
    const std::string size = fmt::format("{} byte{}", body.size(), body.size() == 1 ? "" : "s");
    if (!plain || names_a_secret(type)) {
        return size;
    }
    std::string lower(type);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
    return fmt::format("{} of {}", size, lower);
}

std::string text_description(std::string_view text) {
    return text.empty() ? "an empty text" : fmt::format("a text of {} byte{}", text.size(), text.size() == 1 ? "" : "s");
}

}  // namespace zelk
