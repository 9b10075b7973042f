#include "runtime/utf8.h"

#include <unicode/uchar.h>

// Apart from the UTF-8 reader, which every program uses: only a program that asks for a property loads ICU.
namespace zelk::rt {

// Unicode's own property tables (the character data built into the library), not a copy of their ranges.
bool is_default_ignorable(char32_t c) {
    return c <= 0x10ffff && u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_DEFAULT_IGNORABLE_CODE_POINT) != 0;
}

bool is_format_character(char32_t c) {
    return c <= 0x10ffff && (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_CF_MASK) != 0;
}

bool is_combining_mark(char32_t c) {
    return c <= 0x10ffff && (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_M_MASK) != 0;
}

}  // namespace zelk::rt
