/*
 * Turns JSON documents, HTTP trace lines and other outside text into short descriptions or
 * excerpts for log lines. A JSON body is scanned into spans, rewritten by Describer with unlisted
 * values replaced by kind and size, and only then escaped and cut by escaped_excerpt. Trace blocks
 * take a similar path, line by line through trace_line. Redaction has to come before the cut,
 * since a shortened document would no longer scan as JSON and would be described whole.
 */
#include "core/redaction.h"

#include "core/json_spans.h"
#include "runtime/escaped_text.h"
#include "runtime/utf8.h"

#include <fmt/format.h>

#include <algorithm>

namespace zelk {
namespace {

// Longest member name shown as it came.
constexpr std::size_t kMaxShownName = 64;

// A fixed set instead of std::isspace, which depends on the locale and is undefined for negative
// char values.
bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// None of these bytes needs escaping in JSON, so a name made of them can be written between quotes
// as it stands.
bool is_identifier_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.';
}

bool is_identifier(std::string_view text, std::size_t longest) {
    return !text.empty() && text.size() <= longest && std::all_of(text.begin(), text.end(), is_identifier_byte);
}

std::string described(std::string_view kind, std::size_t size) {
    return fmt::format("<{}, {} byte{}>", kind, size, size == 1 ? "" : "s");
}

// A text that holds an address with user information ("https://admin:pw@host"), or an escape where its host is,
// or an address with a query or a fragment (a signed download, a session): shown by kind and size only.
bool holds_hidden_address_part(std::string_view raw) {
    for (std::size_t at = raw.find("://"); at != std::string_view::npos; at = raw.find("://", at + 3)) {
        const std::size_t host = at + 3;
        const std::size_t end = raw.find_first_of("/?# \"", host);
        const std::string_view authority = raw.substr(host, end == std::string_view::npos ? raw.npos : end - host);
        if (authority.find_first_of("@\\%") != std::string_view::npos) return true;
        if (raw.find_first_of("?#", host) != std::string_view::npos) return true;
    }
    return false;
}

// Walks the spans of one document and writes it anew into out_. The text and the model are held by
// view and reference and must outlive the object, and the spans must come from the same text. It
// serves for one call of `shown`, which moves the result out.
class Describer {
public:
    Describer(std::string_view text, const ReplyModel& model) : t_(text), model_(model) {}

    std::string shown(const JsonSpan& root) {
        // The root has no member name that a model could list, so a bare top-level value is
        // described.
        value(root, false);
        return std::move(out_);
    }

private:
    void name(const JsonSpan& span) {
        const std::string_view raw = span.content_in(t_);
        if (is_identifier(raw, kMaxShownName)) {
            out_ += '"';
            out_ += raw;
            out_ += '"';
        } else {
            out_ += described("name", raw.size());
        }
    }

    // The key of a key-value entry, when the object is one.
    std::optional<std::string_view> entry_key(const JsonSpan& object) const {
        // An object counts as an entry only when it has a string "key" and a "value", in either
        // order, which is why the members are searched before any is written. With a repeated
        // "key" the last string one counts.
        std::optional<std::string_view> key;
        bool has_value = false;
        for (const auto& member : object.members) {
            const std::string_view member_name = member.name.content_in(t_);
            if (member_name == "key" && member.value.kind == JsonSpan::Kind::string) {
                key = member.value.content_in(t_);
            }
            has_value = has_value || member_name == "value";
        }
        return has_value ? key : std::nullopt;
    }

    void object(const JsonSpan& node) {
        const auto key = entry_key(node);
        out_ += '{';
        bool first = true;
        for (const auto& member : node.members) {
            if (!first) out_ += ',';
            first = false;
            name(member.name);
            out_ += ':';
            const std::string_view member_name = member.name.content_in(t_);
            bool listed = model_.shows(member_name);
            // In {"key":"mode","value":5} the 5 is shown only if the model lists the entry "mode";
            // otherwise it becomes <number, 1 byte>. Whether the model lists a member called
            // "value" plays no part here.
            if (key && member_name == "value") {
                listed = model_.shows_entry(*key);
            } else if (key && member_name == "key") {
                // An entry's key names a setting: shown as a member's name is.
                listed = is_identifier(*key, kMaxShownName);
            }
            value(member.value, listed);
        }
        out_ += '}';
    }

    // `listed` reaches through arrays to their items but stops at an object, whose members are
    // each judged by their own names.
    void value(const JsonSpan& node, bool listed) {
        switch (node.kind) {
            case JsonSpan::Kind::object: object(node); return;
            case JsonSpan::Kind::array: {
                out_ += '[';
                for (std::size_t i = 0; i < node.items.size(); ++i) {
                    if (i > 0) out_ += ',';
                    value(node.items[i], listed);
                }
                out_ += ']';
                return;
            }
            case JsonSpan::Kind::null: out_ += "null"; return;
            case JsonSpan::Kind::boolean: out_ += listed ? node.in(t_) : "<boolean>"; return;
            case JsonSpan::Kind::number: out_ += listed ? std::string(node.in(t_)) : described("number", node.in(t_).size()); return;
            case JsonSpan::Kind::string: {
                const std::string_view raw = node.content_in(t_);
                // Being listed is not enough for a string: an address with hidden parts is still
                // described. The size counts the content as written, without the quotes.
                out_ += listed && !holds_hidden_address_part(raw) ? std::string(node.in(t_)) : described("text", raw.size());
                return;
            }
        }
    }

    std::string_view t_;
    const ReplyModel& model_;
    std::string out_;
};

}  // namespace

std::string redact_sensitive_json_values(std::string_view text, const ReplyModel& model) {
    // Too long a document and one that does not scan end the same way, described whole, so no part
    // of an unparsed text gets through.
    if (text.size() <= kMaxMaskedBytes) {
        if (const auto root = scan_json_spans(text)) {
            return Describer(text, model).shown(*root);
        }
    }
    return described("text", text.size());
}

std::string escaped_excerpt(std::string_view text, std::size_t limit, std::size_t size, bool cut_before) {
    std::string out;
    bool blank = false;  // blanks were passed since the last character shown
    std::size_t at = 0;
    while (at < text.size()) {
        // Blanks are only remembered here and written before the next character, so leading and
        // trailing ones vanish. Form feed and vertical tab are left to the escaping.
        if (is_blank(text[at]) && text[at] != '\f' && text[at] != '\v') {
            blank = !out.empty();
            ++at;
            continue;
        }
        // At least one byte is taken, or a sequence length of 0 would keep the loop from
        // advancing.
        const std::size_t length = std::max<std::size_t>(rt::utf8_sequence_length(text, at), 1);
        const std::string shown = rt::escaped_text(text.substr(at, length));
        // The pending blank and the whole escaped character must fit, so an escape is never cut in
        // half. With limit 5, "ab  cdef" gives "ab cd ... (8 bytes)" when `size` is 8; the note
        // comes on top of the limit.
        if (out.size() + (blank ? 1 : 0) + shown.size() > limit) {
            out += fmt::format(" ... ({} bytes)", size);
            return out;
        }
        if (blank) out.push_back(' ');
        blank = false;
        out += shown;
        at += length;
    }
    // All of the text fitted, but the caller had already shortened it, so the note is still due.
    if (cut_before) {
        out += fmt::format(" ... ({} bytes)", size);
    }
    return out;
}

std::string body_excerpt(std::string_view body, const ReplyModel& model, std::size_t limit) {
    // The size named after a cut is that of the original body, not of the redacted text.
    return escaped_excerpt(redact_sensitive_json_values(body, model), limit, body.size());
}

std::string service_text(std::string_view text, std::size_t limit) {
    return escaped_excerpt(text, limit, text.size());
}

namespace {

// One line of the trace, described.
std::string trace_line(std::string_view line, bool header) {
    // substr throws when it starts past the end, so the start is clamped: "HTTP/2 200" has 10
    // bytes, yet its reason phrase is looked for at 11. Without a blank, `space` + 1 wraps to 0,
    // and the status then reads "HTT" and fails the digit check.
    const auto rest = [&](std::size_t from) { return line.substr(std::min(from, line.size())); };
    if (!header || line.empty() || is_blank(line.front())) {
        return described("text", line.size());
    }
    const std::size_t space = line.find(' ');
    if (line.starts_with("HTTP/")) {
        // "HTTP/1.1 200 OK": the protocol and the status; the reason phrase is the peer's text.
        const std::string_view protocol = line.substr(0, space);
        const std::string_view status = rest(space + 1).substr(0, 3);
        const bool plain = is_identifier(protocol.substr(5), 8) && status.size() == 3 &&
                           std::all_of(status.begin(), status.end(), [](char c) { return c >= '0' && c <= '9'; });
        // "HTTP/1.1 200 OK" has its blank at 8, the status at 9 and the reason at 13, which gives
        // "HTTP/1.1 200 <text, 2 bytes>".
        return plain ? fmt::format("{} {} {}", protocol, status, described("text", rest(space + 5).size()))
                     : described("text", line.size());
    }
    // A request line with a colon in its target falls through to the next case, because the part
    // before the colon holds a blank and so is no identifier.
    if (const std::size_t colon = line.find(':');
        colon != std::string_view::npos && is_identifier(line.substr(0, colon), kMaxShownName)) {
        std::string_view value = rest(colon + 1);
        while (!value.empty() && is_blank(value.front())) value.remove_prefix(1);
        const std::string_view name = line.substr(0, colon);
        return fmt::format("{}: {}", name, is_shown_header(name) ? std::string(value) : described("text", value.size()));
    }
    // "GET /path?query HTTP/1.1": the method and the protocol; the target may carry a session.
    const std::size_t last = line.rfind(' ');
    const std::string_view protocol = rest(last + 1);
    // Two separate blanks are needed, or there is no target between them. "GET /a?b HTTP/1.1" has
    // them at 3 and 8 and gives "GET <target, 4 bytes> HTTP/1.1".
    if (space != std::string_view::npos && last > space && is_identifier(line.substr(0, space), 16) &&
        protocol.starts_with("HTTP/") && is_identifier(protocol.substr(5), 8)) {
        return fmt::format("{} {} {}", line.substr(0, space), described("target", last - space - 1), protocol);
    }
    return described("text", line.size());
}

}  // namespace

std::string trace_excerpt(std::string_view block, bool header, std::size_t limit) {
    // An outgoing header block comes whole: each of its lines on its own.
    std::string out;
    for (std::size_t start = 0; start < block.size();) {
        std::size_t end = block.find('\n', start);
        if (end == std::string_view::npos) end = block.size();
        std::string_view line = block.substr(start, end - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        // The empty line that ends a header block adds nothing.
        if (!line.empty()) {
            if (!out.empty()) out += ' ';
            out += trace_line(line, header);
        }
        // After a last line without a line break `end` is the block's size, so this step ends the
        // loop.
        start = end + 1;
    }
    return escaped_excerpt(out, limit, block.size());
}

std::string body_description(std::string_view body, std::string_view content_type) {
    if (body.empty()) {
        return "an empty body";
    }
    // The media type alone ("text/html; charset=utf-8" is "text/html"), shown only when it is a plain token.
    std::string_view type = content_type.substr(0, content_type.find(';'));
    while (!type.empty() && is_blank(type.front())) type.remove_prefix(1);
    while (!type.empty() && is_blank(type.back())) type.remove_suffix(1);
    // The declared type is the peer's text, so one that is empty, too long or holds other
    // characters is dropped and only the size is given.
    const bool plain = !type.empty() && type.size() <= 64 && std::all_of(type.begin(), type.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || std::string_view("!#$&^_.+-/").find(c) != std::string_view::npos;
    });
    const std::string size = fmt::format("{} byte{}", body.size(), body.size() == 1 ? "" : "s");
    if (!plain) {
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
