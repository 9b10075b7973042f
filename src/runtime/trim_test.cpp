/*
 * Runs trim over a table of inputs and expected results, from empty text to blanks inside a text,
 * which must stay.
 */
#include "runtime/trim.h"

#include <gtest/gtest.h>

namespace zelk::rt {
namespace {

TEST(Trim, StripsLineEndsAndBlanksAtBothEndsOnly) {
    struct Case {
        std::string_view in;
        std::string out;
    } cases[] = {
        {"", ""},
        {" \t\r\n", ""},
        {"value", "value"},
        {"  two words \r\n", "two words"},
        {"\tx\t", "x"},
        {"a \n b", "a \n b"},
        {"\vkept\f", "\vkept\f"},  // only blanks, tabs and line ends count
    };
    for (const auto& c : cases) {
        // The quotes make blanks at the ends visible in a failure message.
        EXPECT_EQ(trim(c.in), c.out) << '"' << c.in << '"';
    }
}

}  // namespace
}  // namespace zelk::rt
