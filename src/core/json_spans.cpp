/*
 * Walks a JSON text once by recursive descent and records the byte offsets where each value begins
 * and ends, building a tree of spans without decoding anything. The scanner holds the text and one
 * cursor shared by its methods: the first byte of a value picks the method that reads it, which on
 * success leaves the cursor just past the last byte. A false return is final: it passes up through
 * the enclosing containers, and the caller gets no partial tree. The spans hold offsets only, so
 * they have meaning only together with the text that was scanned.
 */
#include "core/json_spans.h"

#include "runtime/utf8.h"

#include <string>
#include <utility>

namespace zelk {
namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The four hexadecimal digits of a \u escape at `at`, or nothing.
std::optional<unsigned> utf16_unit_at(std::string_view text, std::size_t at) {
    // The first test keeps the unsigned subtraction from wrapping around when `at` lies past the
    // end.
    if (at > text.size() || text.size() - at < 4) return std::nullopt;
    unsigned value = 0;
    for (std::size_t k = 0; k < 4; ++k) {
        const int digit = hex_value(text[at + k]);
        if (digit < 0) return std::nullopt;
        // Each digit moves the earlier ones up four bits: 00e9 gives 0, 0, 14, then 14 * 16 + 9 =
        // 233.
        value = (value << 4) | static_cast<unsigned>(digit);
    }
    return value;
}

class SpanScanner {
public:
    explicit SpanScanner(std::string_view text) : t_(text) {}

    std::optional<JsonSpan> document() {
        // Offsets count the mark too: with it before {}, the root spans 3 to 5.
        if (t_.starts_with("\xef\xbb\xbf")) i_ = 3;
        JsonSpan root;
        skip_blanks();
        if (!value(root, 0)) return std::nullopt;
        skip_blanks();
        // Only blanks may follow the root: in "1 2" the cursor stops at 2 of 3, so the text is
        // refused.
        if (i_ != t_.size()) return std::nullopt;
        return root;
    }

private:
    bool at(char c) const { return i_ < t_.size() && t_[i_] == c; }

    void skip_blanks() {
        while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\n' || t_[i_] == '\r')) ++i_;
    }

    // A container is one level deeper than its parent, the root container having depth 1; strings
    // and scalars add no level.
    bool value(JsonSpan& node, int depth) {
        if (i_ >= t_.size()) return false;
        node.begin = i_;
        bool ok = false;
        switch (t_[i_]) {
            case '{': ok = object(node, depth + 1); break;
            case '[': ok = array(node, depth + 1); break;
            case '"': node.kind = JsonSpan::Kind::string; ok = string(); break;
            default: ok = scalar(node); break;
        }
        node.end = i_;
        return ok;
    }

    // After an item of a container: true to read the next one, false at its end; `ok` false on anything else.
    bool next_item(char close, bool& ok) {
        skip_blanks();
        // A comma demands another item, so [1,] fails: the next read meets the bracket, which
        // starts no value.
        if (at(',')) {
            ++i_;
            return true;
        }
        ok = at(close);
        if (ok) ++i_;
        return false;
    }

    bool open(JsonSpan& node, JsonSpan::Kind kind, char close, int depth, bool& empty) {
        node.kind = kind;
        // Tested before anything inside is read, this bounds the recursion: depth 64 passes, 65
        // fails.
        if (depth > kMaxSpanDepth) return false;
        ++i_;
        skip_blanks();
        empty = at(close);
        // An empty container is closed here, so the caller must skip its item loop.
        if (empty) ++i_;
        return true;
    }

    bool object(JsonSpan& node, int depth) {
        bool empty = false;
        if (!open(node, JsonSpan::Kind::object, '}', depth, empty)) return false;
        bool ok = true;
        for (bool more = !empty; more;) {
            skip_blanks();
            JsonSpanMember member;
            member.name.kind = JsonSpan::Kind::string;
            member.name.begin = i_;
            if (!at('"') || !string()) return false;
            member.name.end = i_;
            skip_blanks();
            if (!at(':')) return false;
            ++i_;
            skip_blanks();
            if (!value(member.value, depth)) return false;
            // Names are not compared: a repeated one stays as a further member, in text order.
            node.members.push_back(std::move(member));
            more = next_item('}', ok);
        }
        return ok;
    }

    bool array(JsonSpan& node, int depth) {
        bool empty = false;
        if (!open(node, JsonSpan::Kind::array, ']', depth, empty)) return false;
        bool ok = true;
        for (bool more = !empty; more;) {
            skip_blanks();
            JsonSpan item;
            if (!value(item, depth)) return false;
            node.items.push_back(std::move(item));
            more = next_item(']', ok);
        }
        return ok;
    }

    bool unicode_escape() {
        const auto unit = utf16_unit_at(t_, i_ + 2);
        if (!unit || (*unit >= 0xdc00 && *unit <= 0xdfff)) return false;
        i_ += 6;
        if (*unit < 0xd800 || *unit > 0xdbff) return true;
        if (!(at('\\') && i_ + 1 < t_.size() && t_[i_ + 1] == 'u')) return false;
        const auto low = utf16_unit_at(t_, i_ + 2);
        if (!low || *low < 0xdc00 || *low > 0xdfff) return false;
        i_ += 6;
        return true;
    }

    // A string from its opening quote.
    bool string() {
        ++i_;
        while (i_ < t_.size()) {
            // Where char is signed, bytes from 0x80 up would be negative without the cast and be
            // refused below as control characters.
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
                    if (!unicode_escape()) return false;
                    continue;
                }
                if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) return false;
                // Both bytes are passed together, so an escaped quote does not end the string.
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

    bool scalar(JsonSpan& node) {
        for (const auto& [word, kind] : {std::pair{std::string_view("true"), JsonSpan::Kind::boolean},
                                         std::pair{std::string_view("false"), JsonSpan::Kind::boolean},
                                         std::pair{std::string_view("null"), JsonSpan::Kind::null}}) {
            // Only the prefix is matched: in truex the x is left over, and the caller refuses it.
            if (t_.substr(i_).starts_with(word)) {
                node.kind = kind;
                i_ += word.size();
                return true;
            }
        }
        node.kind = JsonSpan::Kind::number;
        if (at('-')) ++i_;
        // A leading zero stands alone: 01 leaves the 1 unread, which no caller accepts after a
        // value. In fractions and exponents zeros may lead.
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

}  // namespace

std::optional<JsonSpan> scan_json_spans(std::string_view text) {
    return SpanScanner(text).document();
}

}  // namespace zelk
