#pragma once

// The one way a reply's body (or any part of one: an envelope's error, an action's parameters) reaches a log line
// or an error's text: its credentials masked, its controls escaped, cut to a bound.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace zelk {

// What stands in for a masked value.
inline constexpr std::string_view kMaskedValue = "********";

// How much of a body a warning, an error or an error's text shows: bytes of the escaped text.
inline constexpr std::size_t kBodyExcerptBytes = 200;
// How much of a reply the debug log shows; a longer reply is logged by its size only.
inline constexpr std::size_t kLoggedReplyBytes = 16 * 1024;

// Whether a member of this (decoded) name holds a credential: "password", "uninstall", "upgrade" (the anti-tamper
// seeds), "passphrase", "secret", "token", "privateKey"; letters compared without case, blanks around ignored.
bool is_sensitive_key(std::string_view name);

// Masks every value held under a sensitive member name, whatever its type, and credentials in JSON written into
// string values.
void redact_sensitive_members(nlohmann::json& document);

// The text with every credential masked. A text that parses as JSON is masked by its decoded member names (so
// "\u0075pgrade" is "upgrade") and comes back compact. Any other text (a cut or broken document, a page, a form)
// shows no value after a sensitive name, quoted or bare, written with ':' or '='.
std::string redact_sensitive_json_values(std::string_view text);

// A body for a log line or an error: masked as above, on one line (runs of blanks and line breaks become one
// blank, other controls, direction marks and bytes that are not UTF-8 escaped as rt::escaped_text does), and at
// most `limit` bytes, with " ... (N bytes)" after it when the body was cut (N: the body's size). No character and
// no escape is split.
std::string body_excerpt(std::string_view body, std::size_t limit = kBodyExcerptBytes);

}  // namespace zelk
