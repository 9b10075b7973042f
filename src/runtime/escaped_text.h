#pragma once

#include "runtime/utf8.h"

#include <string>
#include <string_view>

namespace zelk::rt {

// Text from outside the process (a file name, a threat name, a reply, a header, a GUI message) as it may reach a
// terminal or a log line. Whatever could move the cursor, end the line, change the terminal or turn the order of
// the text around is shown escaped, so the text stays on the one line it was put on and reads in the order it was
// written:
//   - tab, line feed and carriage return as "\t", "\n", "\r"; the other C0 controls and DEL as "\x1b";
//   - the C1 controls (U+0080 to U+009F), the bidirectional marks, embeddings, overrides and isolates (U+061C,
//     U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069) and the line and paragraph separators (U+2028, U+2029)
//     as "\u009b", "\u202e";
//   - each byte that is not part of well-formed UTF-8 as "\xff".
// Everything else, letters of any script included, is kept as it is. A backslash stays a backslash: a text that
// was escaped before (a JSON document) is not escaped again.
std::string escaped_text(std::string_view text);

// A name (of a file, of a package's entry) as it may reach a line or a terminal, so that two names that differ
// never show the same: escaped as escaped_text does, and besides a backslash as "\\", and every character that
// shows as nothing or changes how the text joins or reads (format characters, default-ignorable code points such
// as U+200B and U+3164) as "\u200b" ("\U000e0001" past U+FFFF). Bytes that are not UTF-8 stay bytes ("\xff"), so a
// name holding U+FFFD shows that character and one holding the byte 0xFF shows "\xff".
std::string escaped_name(std::string_view name);

namespace detail {
// escaped_text's loop; with `also_escaped`, a backslash and the code points it names are escaped besides.
std::string escape(std::string_view text, bool (*also_escaped)(char32_t));
}  // namespace detail

// Whether `escaped_text` would change the text.
bool needs_escaping(std::string_view text);

}  // namespace zelk::rt
