/*
 * Checks the bounded JSON readers: how deep a document may nest, what a refusal says, and what
 * becomes of records and list items past their limits. Small builders write texts of an exact
 * depth and depth_of measures the result, so the edge between 64 and 65 levels is tried from both
 * sides. For accepted texts the library's own parse serves as the yardstick. The record tests
 * collect what the callbacks receive and compare it with the document that is left.
 */
#include "os/bounded_json.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace zelk {
namespace {

using nlohmann::json;

// A container passed as inner adds its own level: nested_arrays(2, "{}") gives [[{}]], three
// levels deep.
std::string nested_arrays(std::size_t depth, std::string_view inner = "") {
    return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

// The innermost value is a scalar and adds no level: nested_objects(2) gives {"k":{"k":1}}.
std::string nested_objects(std::size_t depth) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += R"({"k":)";
    text += "1";
    text += std::string(depth, '}');
    return text;
}

// Levels of nesting of a parsed value (a scalar is 0).
std::size_t depth_of(const json& value) {
    std::size_t deepest = 0;
    if (value.is_structured()) {
        for (const auto& item : value) deepest = std::max(deepest, depth_of(item));
        // An empty container still counts as one level, so [] gives 1 and [[1]] gives 2.
        return deepest + 1;
    }
    return 0;
}

TEST(BoundedJsonTest, DocumentsUpToTheLimitAreReadAndDeeperOnesRefused) {
    const std::size_t limit = kMaxJsonDepth;
    struct Case {
        const char* name;
        std::string text;
        bool refused;
    };
    // The escaped quote keeps the string open and the escaped backslash does not escape the
    // closing quote. The text is one array deep, so 63 arrays around it reach exactly 64.
    const std::string in_string = R"(["[[[[ {{{{ \"[[[[ \\"])";
    // 10,001 siblings inside one outer list: the depth falls back to 1 after each, so the document
    // is only 2 levels deep.
    std::string wide = "[1]";
    for (int i = 0; i < 10000; ++i) wide += ",[1]";
    // The kind of container does not matter: {} inside 63 arrays is level 64 and is read, {"a":1}
    // inside 64 arrays is level 65 and is refused. The huge texts are refused at their 65th
    // bracket, so the unterminated one never gets as far as its missing end.
    const std::vector<Case> cases = {
        {"scalar", "17", false},
        {"arrays at the limit", nested_arrays(limit), false},
        {"arrays one past", nested_arrays(limit + 1), true},
        {"objects at the limit", nested_objects(limit), false},
        {"objects one past", nested_objects(limit + 1), true},
        {"mixed at the limit", nested_arrays(limit - 1, "{}"), false},
        {"mixed one past", nested_arrays(limit, R"({"a":1})"), true},
        {"brackets in strings do not count", nested_arrays(limit - 1, in_string), false},
        {"wide but shallow", "[" + wide + "]", false},
        {"42,000 arrays", nested_arrays(42000), true},
        {"100,000 objects", nested_objects(100000), true},
        {"deep and unterminated", std::string(200000, '['), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.refused) {
            EXPECT_THROW(parse_json(c.text), json::parse_error);
            EXPECT_TRUE(parse_json_or_discarded(c.text).is_discarded());
        } else {
            const json value = parse_json(c.text);
            // Only accepted texts get here, so the library's recursive comparison walks 64 levels
            // at most.
            EXPECT_EQ(value, json::parse(c.text));
            EXPECT_LE(depth_of(value), limit);
            EXPECT_FALSE(parse_json_or_discarded(c.text).is_discarded());
        }
    }
}

TEST(BoundedJsonTest, TheRefusalSaysWhyAndWhere) {
    // The 100 brackets inside the string must neither count as nesting nor shift the reported
    // place.
    const std::string text = R"({"a":")" + std::string(100, '[') + R"(","b":)" + nested_arrays(70000) + "}";
    try {
        parse_json(text);
        FAIL() << "a document nested 70,001 levels deep was read";
    } catch (const json::parse_error& e) {
        const std::string what = e.what();
        EXPECT_NE(what.find("nested deeper than " + std::to_string(kMaxJsonDepth) + " levels"), std::string::npos)
            << what;
        // The bracket that opens level 65: the 64th of the nested arrays (the object is level 1).
        const std::size_t byte = std::string(R"({"a":")").size() + 100 + std::string(R"(","b":)").size() + 64;
        // 6 + 100 + 6 + 64 = 176, counted from 1.
        EXPECT_EQ(e.byte, byte) << what;
        EXPECT_TRUE(is_nesting_refusal(e));
    }
    // Text that is not JSON is refused for another reason, also when it names the nesting refusal.
    for (const std::string other : {"<html></html>", "[\"JSON nested deeper than 64 levels\"", ""}) {
        try {
            parse_json(other);
            ADD_FAILURE() << other;
        } catch (const json::parse_error& e) {
            // The check looks at how the error text ends, and the reason given for the unclosed
            // array does not repeat the string it held.
            EXPECT_FALSE(is_nesting_refusal(e)) << e.what();
        }
    }
}

// A refusal is logged, at warning, by the callers that read a reply: its text names the reason and the place, never
// what was read (the library's own text quotes the token it stopped in, a credential perhaps).
TEST(BoundedJsonTest, TheRefusalQuotesNothingOfTheText) {
    struct Case {
        std::string text;
        // A piece of the library's reason that must survive the trimming. For the first case ";
        // last read:" and what follows are cut off, which leaves the missing closing quote as the
        // reason.
        std::string reason;
    };
    const Case cases[] = {
        {R"({"upgrade":"S3CRET)", "missing closing quote"},
        {"{\"upgrade\":\"S3CRET\x01\"}", "control character"},
        {"{\"upgrade\":\"S3CRET\xff\"}", "ill-formed UTF-8"},
        {R"({"upgrade":"S3CRET\q"})", "after backslash"},
        {R"({"upgrade":S3CRET})", "invalid literal"},
        {R"({"upgrade":1e9999S3CRET})", "number overflow"},
        {R"({"upgrade":1e99999})", "number overflow"},
        {R"({"upgrade":"x"} S3CRET)", "syntax error"},
        {R"({"upgrade":"\ud800S3CRET"})", "surrogate"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            parse_json(c.text);
            ADD_FAILURE() << "read";
        } catch (const json::parse_error& e) {
            const std::string what = e.what();
            EXPECT_EQ(what.find("S3CRET"), std::string::npos) << what;
            EXPECT_EQ(what.find("99999"), std::string::npos) << what;
            EXPECT_NE(what.find(c.reason), std::string::npos) << what;
            // The error is built anew from the byte position and the trimmed reason, so the place
            // is kept although the library's own prefix is gone.
            EXPECT_NE(what.find("at byte "), std::string::npos) << what;
        }
    }
}

TEST(BoundedJsonTest, ReadsOrdinaryDocumentsAsTheLibraryDoesAndRefusesWhatItRefuses) {
    // A repeated member keeps its last value, because the second one is written to the same slot:
    // "dup" ends as 2. The integers are the largest unsigned and the smallest signed 64-bit
    // values.
    const std::vector<std::string> ordinary = {
        R"({"isSuccessful":true,"error":"","cfg":{"profileId":7,"onAccessCfg":{"exclusions_cfg":{"folders":["/a"]}}}})",
        R"([1,-2,18446744073709551615,-9223372036854775808,1.5e300,true,false,null,"\u00e9\ud83d\ude00"])",
        R"({"dup":1,"dup":2,"empty":{},"list":[]})",
        " \n\t[ ] \n",
        R"("just text")",
    };
    for (const auto& text : ordinary) {
        SCOPED_TRACE(text);
        const json value = parse_json(text);
        const json expected = json::parse(text);
        EXPECT_EQ(value, expected);
        // Numbers of different types can compare equal, as 1 and 1.0 do; the printed text tells
        // them apart.
        EXPECT_EQ(value.dump(), expected.dump());
    }
    // "[1] [2]" and "[1] x" are refused only because the parse is strict, and the text with a
    // comment only because comments are not ignored.
    const std::vector<std::string> broken = {"", "{", "[1,]", "{\"a\" 1}", "[1] [2]", "// c\n[1]", "[1] x",
                                             "{\"a\":tru}", "\"\\ud800\"", "[1e99999]", "\"a\xff\""};
    for (const auto& text : broken) {
        SCOPED_TRACE(text);
        // The library reports the overflow in [1e99999] as out_of_range, so only the base type is
        // expected of it; parse_json turns that into a parse_error too.
        EXPECT_THROW(json::parse(text), json::exception);
        EXPECT_THROW(parse_json(text), json::parse_error);
        EXPECT_TRUE(parse_json_or_discarded(text).is_discarded());
    }
}

TEST(BoundedJsonTest, ARecordNestedTooDeepIsTakenOutAndTheOthersKept) {
    const std::string deep = nested_arrays(100000);
    const std::string text = R"({"newActions":[{"id":"a","params":{}},{"id":"deep","params":)" + deep +
                             R"(,"type":"FULL_SCAN"},{"id":"b","params":[[1]]}],"terminateActions":["x"],)" +
                             R"("byName":{"one":{"v":1},"two":{"v":)" + nested_arrays(80) + R"(,"w":2},"three":3}})";
    std::vector<json> taken;
    const json value = parse_json_records(text, 3, [&](json&& partial) { taken.push_back(std::move(partial)); });

    EXPECT_EQ(value, json::parse(R"({"newActions":[{"id":"a","params":{}},{"id":"b","params":[[1]]}],)"
                                 R"("terminateActions":["x"],"byName":{"one":{"v":1},"three":3}})"));
    ASSERT_EQ(taken.size(), 2u);
    // What was read of each, down to the limit: enough to name the record.
    EXPECT_EQ(taken[0]["id"], "deep");
    // This member follows the too deep value: skipping ends at that value's closing bracket, and
    // the rest of the record is read as usual.
    EXPECT_EQ(taken[0]["type"], "FULL_SCAN");
    EXPECT_EQ(taken[1]["w"], 2);
    // The record itself is level 3 and is built down to level 64, which makes 62 levels.
    for (const auto& partial : taken) EXPECT_EQ(depth_of(partial), kMaxJsonDepth - 2);
}

TEST(BoundedJsonTest, RecordsDoNotLoosenTheRestOfTheDocument) {
    const auto ignore = [](json&&) {};
    struct Case {
        const char* name;
        std::string text;
        std::size_t level;
    };
    const std::vector<Case> cases = {
        // Too deep records, but the document is broken after them.
        {"broken after a deep record", R"({"r":[{"p":)" + nested_arrays(200) + "}]", 3},
        {"not JSON", "{\"r\":[}", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // In the first case the record is handed over when it closes, before the parser meets the
        // missing brace. A caller can therefore have received records of a document that is
        // refused in the end.
        EXPECT_THROW(parse_json_records(c.text, c.level, ignore), json::parse_error);
    }
    // "[]" is valid JSON, so the exception comes from the level alone, which is checked before any
    // parsing.
    EXPECT_THROW(parse_json_records("[]", 1, ignore), std::invalid_argument);
    EXPECT_THROW(parse_json_records("[]", kMaxJsonDepth + 1, ignore), std::invalid_argument);
    // Records at the limit itself: the record container is level 64, and anything inside it is too deep.
    std::vector<json> taken;
    const json value = parse_json_records(nested_arrays(kMaxJsonDepth - 1, "[1],[[2]]"), kMaxJsonDepth,
                                          [&](json&& partial) { taken.push_back(std::move(partial)); });
    EXPECT_EQ(depth_of(value), kMaxJsonDepth);
    ASSERT_EQ(taken.size(), 1u);
    // Of [[2]] only the outer array, at level 64, was opened; the inner one was skipped, which
    // leaves []. [1] holds just a scalar and stays in the document.
    EXPECT_EQ(taken[0], json::array());
}


TEST(BoundedJsonTest, ListsOfRecordsKeepTheirFirstItemsAndCountTheRest) {
    const std::string deep = nested_arrays(100000);
    const std::string text = R"({"newActions":[{"id":"a","params":[1,2,3,4]},{"id":"b"},{"id":"c","p":)" + deep +
                             R"(},{"id":"d"}],"terminateActions":["x","y","z"],"byName":{"one":1,"two":2,"three":3},)" +
                             R"("empty":[]})";
    struct Case {
        std::size_t limit;
        const char* kept;
        std::size_t left_out;
        std::size_t too_deep;
    };
    // Each list has the limit to itself: with 2, newActions loses c and d and terminateActions
    // loses z, hence 2 + 1.
    const std::vector<Case> cases = {
        // The lists' own items are limited: not the lists inside a record, nor the members of an object.
        {2, R"({"newActions":[{"id":"a","params":[1,2,3,4]},{"id":"b"}],"terminateActions":["x","y"],)"
            R"("byName":{"one":1,"two":2,"three":3},"empty":[]})",
         2 + 1, 0},
        // A too deep record takes no place of its own; one past the limit is read past, never built.
        {3, R"({"newActions":[{"id":"a","params":[1,2,3,4]},{"id":"b"},{"id":"d"}],"terminateActions":["x","y","z"],)"
            R"("byName":{"one":1,"two":2,"three":3},"empty":[]})",
         0, 1},
        {0, R"({"newActions":[],"terminateActions":[],"byName":{"one":1,"two":2,"three":3},"empty":[]})", 4 + 3, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limit);
        // Starts at a count no case expects, so the 0 of the second case shows that the reader
        // writes it.
        std::size_t left_out = 99;
        std::size_t too_deep = 0;
        const json value = parse_json_records(text, 3, [&](json&&) { ++too_deep; }, c.limit, left_out);
        EXPECT_EQ(value, json::parse(c.kept));
        EXPECT_EQ(left_out, c.left_out);
        EXPECT_EQ(too_deep, c.too_deep);
    }
    // Items read past are still read: a document broken after them is refused.
    std::size_t left_out = 0;
    // left_out is assigned only after a complete parse, so a refused document leaves it untouched.
    EXPECT_THROW(parse_json_records(R"({"r":[{"a":1},{"a":2},{"a":]})", 3, [](json&&) {}, 1, left_out),
                 json::parse_error);
}

// Scalar items of the record lists go to the taker as they are read, with their list's key; what it takes is
// neither built nor counted against the limit, what it leaves is kept as before.
TEST(BoundedJsonTest, ScalarItemsOfRecordListsGoToTheTakerFirst) {
    // The members of byName and the "q" one level below a record must not reach the taker: neither
    // is an item of a list at the records' level.
    const std::string text = R"({"newActions":[{"id":"a"},7,{"id":"b"},{"id":"c"}],"terminateActions":["x",)"
                             R"({"id":"o"},"y",null,"z"],"byName":{"one":"1"},"nested":[["q"]]})";
    std::vector<std::pair<std::string, json>> seen;
    const ScalarItemTaker take = [&](std::string_view list, json& item) {
        // Both are copied: the key is a view into the reader's own string, and an item that is
        // declined is moved into the document after the call.
        seen.emplace_back(std::string(list), item);
        return list == "terminateActions";
    };
    std::size_t left_out = 99;
    const json value = parse_json_records(text, 3, [](json&&) {}, 2, left_out, take);
    EXPECT_EQ(value, json::parse(R"({"newActions":[{"id":"a"},7],"terminateActions":[{"id":"o"}],)"
                                 R"("byName":{"one":"1"},"nested":[["q"]]})"));
    EXPECT_EQ(left_out, 2u);  // {"id":"b"} and {"id":"c"}: the scalars taken held no place
    // In reading order. The 7 is listed although it was declined, and then takes the second place
    // in newActions.
    const std::vector<std::pair<std::string, json>> expected = {
        {"newActions", 7}, {"terminateActions", "x"}, {"terminateActions", "y"}, {"terminateActions", nullptr},
        {"terminateActions", "z"}};
    EXPECT_EQ(seen, expected);
}

TEST(BoundedJsonTest, WipingEmptiesEveryStringAndKeepsTheShape) {
    auto document = parse_json(R"({"key":"-----BEGIN KEY-----\nsecret","n":5,"list":["a",["deep secret",true]],)"
                               R"("inner":{"s":"x","null":null}})");
    const std::string* value = &document["key"].get_ref<const std::string&>();
    wipe_json_strings(document);
    // Members print in key order, not in the order of the input.
    EXPECT_EQ(document.dump(), R"({"inner":{"null":null,"s":""},"key":"","list":["",["",true]],"n":5})");
    EXPECT_EQ(value, &document["key"].get_ref<const std::string&>()) << "wiped in place, not replaced";
    nlohmann::json number = 7;
    // A value that is neither a string nor a container is left as it is.
    wipe_json_strings(number);
    EXPECT_EQ(number, 7);
}

}  // namespace
}  // namespace zelk
