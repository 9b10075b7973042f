/*
 * Looks up several keys in one sample file that mixes comments, quoting, escapes, padding and a
 * repeated key, and compares each result with the expected value, or with nullopt for a key that
 * is not assigned.
 */
#include "runtime/env_file.h"

#include <gtest/gtest.h>

#include <vector>

namespace zelk::rt {
namespace {

TEST(EnvFile, Values) {
    const char* content =
        "# comment\n"
        "NAME=\"Debian GNU/Linux\"\n"
        "  ID=debian  \n"
        "QUOTED='single \\\" kept'\n"
        "ESCAPED=\"a \\\"b\\\" c\"\n"
        "EMPTY=\n"
        "TWICE=first\n"
        "TWICE=second\n"
        "NOEQUALS\n"
        "#HIDDEN=x\n";
    struct Case {
        const char* key;
        std::optional<std::string> value;
    };
    // EMPTY expects an empty string, not nullopt: the key is assigned. NAM is a prefix of NAME and
    // must not match it.
    for (const Case& c : std::vector<Case>{{"NAME", "Debian GNU/Linux"},
                                           {"ID", "debian"},
                                           {"QUOTED", "single \\\" kept"},
                                           {"ESCAPED", "a \"b\" c"},
                                           {"EMPTY", ""},
                                           {"TWICE", "second"},
                                           {"NOEQUALS", std::nullopt},
                                           {"HIDDEN", std::nullopt},
                                           {"NAM", std::nullopt}}) {
        EXPECT_EQ(parse_env_file_value(content, c.key), c.value) << c.key;
    }
}

}  // namespace
}  // namespace zelk::rt
