#pragma once

// The one way a document the daemon reads (a reply's body, an action's parameters, a header of the trace) reaches
// a log line: a value is shown only where its member is on the document's model (core/reply_models.h); every
// other value is described by its kind and size (<text, 12 bytes>), its member's name kept. Text that is not the
// expected JSON is described whole. What is shown is escaped, on one line and bounded. Warnings, errors and error
// texts never show a body: they describe it (body_description, text_description).

#include "core/reply_models.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace zelk {

// How much of a body a line shows by default: bytes of the escaped text.
inline constexpr std::size_t kBodyExcerptBytes = 200;
// How much of a reply the debug log shows; a longer reply is logged by its size only.
inline constexpr std::size_t kLoggedReplyBytes = 16 * 1024;
// The longest document that is read member by member; a longer one is described whole.
inline constexpr std::size_t kMaxMaskedBytes = 64 * 1024;

// The document as its model lets it be shown: its structure and member names (a name that is no plain identifier
// is described too), the values of listed members as they came (escapes and all), every other value described:
// "<text, N bytes>", "<number, N bytes>", "<boolean>"; null stays null. A listed text that holds an address with
// user information, a query or an escape in its host part is described too. A key-value entry's "value" is shown
// only where its "key" is one of the model's entry keys. Anything that is not one JSON document is described whole.
std::string redact_sensitive_json_values(std::string_view text, const ReplyModel& model);

// A document for a debug line: as redact_sensitive_json_values shows it, on one line (runs of blanks and line breaks
// become one blank, other controls, direction marks and bytes that are not UTF-8 escaped as rt::escaped_text does),
// at most `limit` bytes, with " ... (N bytes)" after it when it was cut (N: the body's size).
std::string body_excerpt(std::string_view body, const ReplyModel& model, std::size_t limit = kBodyExcerptBytes);

// A text put on one line and bounded as body_excerpt does, as it is: for what may be shown whole (the service's own
// words for a person). `size` is named after a cut; a cut is shown when `cut_before` says the text was shortened.
std::string escaped_excerpt(std::string_view text, std::size_t limit, std::size_t size, bool cut_before = false);

// The service's own text (a refusal's reason) as a person is shown it: whole, escaped, bounded.
std::string service_text(std::string_view text, std::size_t limit = kBodyExcerptBytes);

// A line of libcurl's trace as the debug log shows it: a header's name with its value only where is_shown_header
// says so (else described); the status line's protocol and status; a request line's method and protocol; any
// other text (libcurl's own, a continuation line) described.
std::string trace_excerpt(std::string_view line, bool header, std::size_t limit);

// What a warning or an error says of a body instead of showing it: "an empty body", "38 bytes" or, with the media
// type the reply declared (when it is a plain token), "38 bytes of text/html".
std::string body_description(std::string_view body, std::string_view content_type = {});

// The same for a text out of a reply (an envelope's "error"): "an empty text" or "a text of 15 bytes".
std::string text_description(std::string_view text);

}  // namespace zelk
