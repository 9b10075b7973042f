#pragma once

// The one way a reply's body (or any part of one: an envelope's error, an action's parameters, a header) reaches a
// log line: its credentials masked by its structure, failing closed, its controls escaped, cut to a bound. Warnings,
// errors and error texts never show a body: they describe it (body_description, text_description).

#include <cstddef>
#include <string>
#include <string_view>

namespace zelk {

// What stands in for a masked value.
inline constexpr std::string_view kMaskedValue = "********";

// How much of a body a line shows by default: bytes of the escaped text.
inline constexpr std::size_t kBodyExcerptBytes = 200;
// How much of a reply the debug log shows; a longer reply is logged by its size only.
inline constexpr std::size_t kLoggedReplyBytes = 16 * 1024;
// The most of a text that is masked and shown; a longer one is shown up to this point at most.
inline constexpr std::size_t kMaxMaskedBytes = 64 * 1024;

// Whether a member of this (decoded) name holds a credential: "password", "uninstall", "upgrade" (the anti-tamper
// seeds), "passphrase", "secret", "token", "privateKey"; letters compared without case, blanks and invisible
// characters (a byte order mark, a zero-width space) around ignored.
bool is_sensitive_key(std::string_view name);

// Whether a sensitive name occurs anywhere in the text, read through its escapes (JSON's "\u0070", "\\", a percent
// escape, an HTML character reference, each also escaped again), without case, invisible characters and combining
// marks, compatibility forms ("\uff50", a mathematical or circled letter) read as their letters. A text escaped more
// often than the reading undoes (8 rounds) counts as naming one where that escape starts.
bool names_a_secret(std::string_view text);

// Free text masked: everything after the first sensitive name (found as names_a_secret finds it) becomes
// kMaskedValue. The name itself and what precedes it are kept as they are.
std::string mask_free_text(std::string_view text);

// The text with every credential masked. A JSON document comes back as it came, byte for byte, with only the values
// of sensitive members replaced by "********" (whatever their type, at any depth): a member whose name holds a
// sensitive name; a member, or an array item, beside a string that names one (key-value lists such as
// [{"key":"upgrade","value":...}]) or beside a text that names one under a label such as "name" or "key"
// ({"name":"Upgrade password","value":...}). Names and string values are free text, and a string that holds JSON is masked
// as JSON, a few levels deep. Anything that is not a JSON document (a page, a form, a cut or broken document) is
// masked as free text.
std::string redact_sensitive_json_values(std::string_view text);

// A body for a debug line: masked as above (at most kMaxMaskedBytes of it), on one line (runs of blanks and line
// breaks become one blank, other controls, direction marks and bytes that are not UTF-8 escaped as rt::escaped_text
// does), and at most `limit` bytes, with " ... (N bytes)" after it when the body was cut (N: the body's size). No
// character and no escape is split.
std::string body_excerpt(std::string_view body, std::size_t limit = kBodyExcerptBytes);

// A text already masked, put on one line and bounded as body_excerpt does; `size` is named after a cut, and a cut
// is shown when `cut_before` says the text was already shortened.
std::string escaped_excerpt(std::string_view masked, std::size_t limit, std::size_t size, bool cut_before = false);

// What a warning or an error says of a body instead of showing it: "an empty body", "38 bytes" or, with the media
// type the reply declared (when it is a plain type that names no secret), "38 bytes of text/html".
std::string body_description(std::string_view body, std::string_view content_type = {});

// The same for a text out of a reply (an envelope's "error"): "an empty text" or "a text of 15 bytes".
std::string text_description(std::string_view text);

}  // namespace zelk
