/*
 * Checks how parse_result turns a reply text into a response model, and how a quarantined item
 * writes itself as text. Most tests build a reply with reply() and item(), spoil or add one
 * member, and read the model's accessors. A broken envelope gives no model, while a category that
 * does not decode leaves a model without a namespace and with error code -1. Extras such as the
 * total, the exact path, the reason and the note are dropped alone when their type is wrong.
 */
#include "engine/bw_reply_models.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <limits>

namespace zelk {
namespace {

using nlohmann::json;

// When decodes is false the loop stops after has_value(), so the later fields of such a row are
// fillers. An error_code of -1 is expected where no result could be read, which keeps it apart
// from the 0 of success.
struct ReplyCase {
    const char* name;
    std::string text;
    bool decodes;  // parse_result gives a BWResponseData
    std::optional<std::string> ns;
    std::optional<std::string> method;
    std::int64_t error_code;
    std::optional<std::size_t> items;  // size of quarantinedItems, none when absent
};

// nlohmann reads a braced list as an object when each element is a pair led by a string, and as an
// array otherwise; a missing pair of braces in a row changes the reply's shape.
std::string reply(json data) { return json{{"name", "epsdk"}, {"response", {{"data", std::move(data)}}}}.dump(); }

// The time is a json so that a row can pass an integer, a fraction or a string. The default lies
// in mid-November 2023, so the year in the item's text is the same in any time zone.
json item(json time = 1700000000.5) {
    return {{"itemId", "Q1"}, {"filePath", "/home/u/eicar.com"}, {"quarantinedTime", time}, {"threatName", "EICAR"}};
}

// On-access is preferred to quarantine, and a category that does not decode is passed over. One
// bad member spoils its whole category: an item without threatName costs the Enum result around it
// too. An empty result array still decodes, giving the namespace but no method.
TEST(BWReplyModels, DecodingTable) {
    const json enum_empty = {{"@name", "Enum"}, {"error", 0}, {"output", {{"items", json::array()}}}};
    const json set_enabled = {{"@name", "SetEnabled"}, {"error", 0}, {"output", json::object()}};
    // Rows that break the envelope are raw text, since reply() writes a name, a response and data
    // itself. The int64 row is raw as well: its error is 2^63, one past the largest int64.
    const std::vector<ReplyCase> cases = {
        {"empty items list", reply({{"FileScan.Quarantine", {enum_empty}}}), true, "FileScan.Quarantine", "Enum", 0, 0},
        {"no output: items absent", reply({{"FileScan.Quarantine", {{{"@name", "Enum"}, {"error", 0}}}}}), true,
         "FileScan.Quarantine", "Enum", 0, std::nullopt},
        {"output without items", reply({{"FileScan.Quarantine", {set_enabled}}}), true, "FileScan.Quarantine",
         "SetEnabled", 0, std::nullopt},
        {"both categories: on-access wins", reply({{"FileScan.Quarantine", {enum_empty}}, {"FileScan.OnAccess", {set_enabled}}}),
         true, "FileScan.OnAccess", "SetEnabled", 0, std::nullopt},
        {"bad on-access element: quarantine taken",
         reply({{"FileScan.OnAccess", {{{"@name", "SetEnabled"}}}}, {"FileScan.Quarantine", {enum_empty}}}), true,
         "FileScan.Quarantine", "Enum", 0, 0},
        {"data {}", reply(json::object()), true, std::nullopt, std::nullopt, -1, std::nullopt},
        {"unknown category only", reply({{"Other.Category", {set_enabled}}}), true, std::nullopt, std::nullopt, -1,
         std::nullopt},
        {"category not an array", reply({{"FileScan.OnAccess", set_enabled}}), true, std::nullopt, std::nullopt, -1,
         std::nullopt},
        {"empty result array", reply({{"FileScan.OnAccess", json::array()}}), true, "FileScan.OnAccess", std::nullopt, -1,
         std::nullopt},
        {"first result taken", reply({{"FileScan.OnAccess", {{{"@name", "A"}, {"error", 5}}, {{"@name", "B"}, {"error", 0}}}}}),
         true, "FileScan.OnAccess", "A", 5, std::nullopt},
        {"error 5", reply({{"FileScan.OnAccess", {{{"@name", "SetEnabled"}, {"error", 5}}}}}), true, "FileScan.OnAccess",
         "SetEnabled", 5, std::nullopt},
        {"error 0.5 fails the category", reply({{"FileScan.OnAccess", {{{"@name", "SetEnabled"}, {"error", 0.5}}}}}),
         true, std::nullopt, std::nullopt, -1, std::nullopt},
        {"error true fails the category", reply({{"FileScan.OnAccess", {{{"@name", "SetEnabled"}, {"error", true}}}}}),
         true, std::nullopt, std::nullopt, -1, std::nullopt},
        {"error beyond int64 fails", R"({"response":{"data":{"FileScan.OnAccess":[{"@name":"X","error":9223372036854775808}]}}})",
         true, std::nullopt, std::nullopt, -1, std::nullopt},
        {"negative error", reply({{"FileScan.OnAccess", {{{"@name", "X"}, {"error", -7}}}}}), true, "FileScan.OnAccess",
         "X", -7, std::nullopt},
        {"item without threatName",
         reply({{"FileScan.Quarantine", {{{"@name", "Enum"}, {"error", 0}, {"output", {{"items", {json{{"itemId", "Q"}, {"filePath", "/a"}, {"quarantinedTime", 1}}}}}}}}}}),
         true, std::nullopt, std::nullopt, -1, std::nullopt},
        {"time as a string", reply({{"FileScan.Quarantine", {{{"@name", "Enum"}, {"error", 0}, {"output", {{"items", {item("1")}}}}}}}}),
         true, std::nullopt, std::nullopt, -1, std::nullopt},
        {"integral and fractional times", reply({{"FileScan.Quarantine", {{{"@name", "Enum"}, {"error", 0}, {"output", {{"items", {item(5), item(6.25)}}}}}}}}),
         true, "FileScan.Quarantine", "Enum", 0, 2},
        {"output not an object", reply({{"FileScan.OnAccess", {{{"@name", "X"}, {"error", 0}, {"output", 3}}}}}), true,
         std::nullopt, std::nullopt, -1, std::nullopt},
        {"null output is absent", reply({{"FileScan.OnAccess", {{{"@name", "X"}, {"error", 0}, {"output", nullptr}}}}}),
         true, "FileScan.OnAccess", "X", 0, std::nullopt},
        {"no response", R"({"name":"epsdk"})", false, {}, {}, 0, {}},
        {"null response", R"({"name":"epsdk","response":null})", false, {}, {}, 0, {}},
        {"response without data", R"({"response":{}})", false, {}, {}, 0, {}},
        {"data an array", R"({"response":{"data":[]}})", false, {}, {}, 0, {}},
        {"name not a string", R"({"name":3,"response":{"data":{}}})", false, {}, {}, 0, {}},
        {"not JSON", "{", false, {}, {}, 0, {}},
        {"invalid UTF-8", "{\"name\":\"\xff\",\"response\":{\"data\":{}}}", false, {}, {}, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = parse_result(c.text);
        // Asserted, because the accessors below need a value; a mismatch ends the whole test,
        // leaving the later rows unchecked.
        ASSERT_EQ(r.has_value(), c.decodes);
        if (!r) continue;
        EXPECT_EQ(r->bwNamespace(), c.ns);
        EXPECT_EQ(r->methodName(), c.method);
        EXPECT_EQ(r->errorCode(), c.error_code);
        // Success means exactly 0, so both an engine error such as 5 and the -1 of an unread
        // result count as failure.
        EXPECT_EQ(r->succeeded(), c.error_code == 0);
        const auto items = r->quarantinedItems();
        ASSERT_EQ(items.has_value(), c.items.has_value());
        if (items) {
            EXPECT_EQ(items->size(), *c.items);
        }
    }
}

// The quarantine's total beside a page of its items; a count that is not a whole number is left out.
TEST(BWReplyModels, TheQuarantinesTotalBesideItsItems) {
    // std::nullopt leaves totalCount out, while json() writes it as null; both must read as no
    // total.
    const auto listing = [](std::optional<json> total) {
        json output = {{"items", {item()}}};
        if (total) output["totalCount"] = *total;
        return parse_result(reply({{"FileScan.Quarantine", {{{"@name", "Enum"}, {"error", 0}, {"output", output}}}}}));
    };
    // 500 and 0 are read, so a known total of 0 differs from no total. The text "500" is not
    // converted, -1 does not fit the unsigned result, and 2.5 is not rounded.
    const std::pair<std::optional<json>, std::optional<std::uint64_t>> cases[] = {
        {json(500), 500}, {json(0), 0}, {std::nullopt, std::nullopt}, {json(-1), std::nullopt},
        {json("500"), std::nullopt}, {json(2.5), std::nullopt}, {json(), std::nullopt},
    };
    for (const auto& [total, read] : cases) {
        SCOPED_TRACE(total ? total->dump() : "absent");
        const auto r = listing(total);
        ASSERT_TRUE(r);
        ASSERT_TRUE(r->quarantinedItems());
        EXPECT_EQ(r->quarantinedItems()->size(), 1u);
        EXPECT_EQ(r->quarantineTotal(), read);
    }
    const auto other = parse_result(reply({{"FileScan.OnAccess", {{{"@name", "X"}, {"error", 0}, {"output", {{"totalCount", 3}}}}}}}));
    ASSERT_TRUE(other);
    EXPECT_EQ(other->quarantineTotal(), std::nullopt) << "no list, no total";
}

// A name that "filePath" cannot carry exactly comes as the hex of its bytes too; a hex that is not one leaves the
// path as "filePath" has it and costs nothing else.
TEST(BWReplyModels, AnItemsExactPathBesideItsShownPath) {
    const auto listed = [](std::optional<json> hex) {
        json entry = item();
        // The bytes ef bf bd are U+FFFD, the replacement character, standing where the real name
        // has a byte that UTF-8 text cannot carry.
        entry["filePath"] = "/home/u/bad-\xef\xbf\xbd";
        if (hex) entry["filePathHex"] = *hex;
        return parse_result(
            reply({{"FileScan.Quarantine", {{{"@name", "Enum"}, {"error", 0}, {"output", {{"items", {entry}}}}}}}}));
    };
    // Two digits make one byte: 2f is '/', 68 is 'h', and the closing ff is the byte that is not
    // UTF-8. Both letter cases are read. In the third row the name truly contains U+FFFD, so exact
    // and shown path agree. An odd count of digits (2f6) gives no exact path.
    const std::pair<std::optional<json>, std::optional<std::string>> cases[] = {
        {json("2f686f6d652f752f6261642dff"), "/home/u/bad-\xff"},
        {json("2F686F6D652F752F6261642DFF"), "/home/u/bad-\xff"},
        {json("2f686f6d652f752f6261642defbfbd"), "/home/u/bad-\xef\xbf\xbd"},
        {std::nullopt, std::nullopt},
        {json("2f6"), std::nullopt},
        {json("zz"), std::nullopt},
        {json(""), std::nullopt},
        {json(42), std::nullopt},
        {json(), std::nullopt},
    };
    for (const auto& [hex, exact] : cases) {
        SCOPED_TRACE(hex ? hex->dump() : "absent");
        const auto r = listed(hex);
        ASSERT_TRUE(r);
        const auto items = r->quarantinedItems();
        ASSERT_TRUE(items);
        ASSERT_EQ(items->size(), 1u);
        const auto& it = items->front();
        EXPECT_EQ(it.filePath(), "/home/u/bad-\xef\xbf\xbd");
        EXPECT_EQ(it.exactPath(), exact);
    }
}

// A failed method may say why ("reason"); a reason that is not text is left out and costs nothing else.
TEST(BWReplyModels, AFailedMethodsReason) {
    const auto restore = [](json reason) {
        json result = {{"@name", "Restore"}, {"error", 10}};
        // A null reason means the member is left out, so the json() in the loop below tests a
        // missing reason and not a null one.
        if (!reason.is_null()) result["reason"] = std::move(reason);
        return parse_result(reply({{"FileScan.Quarantine", {result}}}));
    };
    const auto said = restore("the original name is not known exactly");
    ASSERT_TRUE(said);
    EXPECT_EQ(said->errorCode(), 10);
    EXPECT_EQ(said->reason(), "the original name is not known exactly");
    for (const json& odd : {json(), json(3), json::array({"x"})}) {
        const auto r = restore(odd);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->errorCode(), 10);
        EXPECT_EQ(r->reason(), std::nullopt);
    }
}

// A method that did more than asked says so ("note"), on success and on failure; a note that is not text is left
// out and costs nothing else.
TEST(BWReplyModels, AMethodsNote) {
    const auto restore = [](int error, json note) {
        json result = {{"@name", "Restore"}, {"error", error}};
        // A success carries an empty output object and a failure has none, so the note must be
        // read with or without an output.
        if (error == 0) result["output"] = json::object();
        if (!note.is_null()) result["note"] = std::move(note);
        return parse_result(reply({{"FileScan.Quarantine", {result}}}));
    };
    for (const int error : {0, 5}) {
        const auto said = restore(error, "what stood at /a/b is kept as /a/b.~1~");
        ASSERT_TRUE(said);
        EXPECT_EQ(said->errorCode(), error);
        EXPECT_EQ(said->note(), "what stood at /a/b is kept as /a/b.~1~");
        EXPECT_EQ(said->reason(), std::nullopt);
        const auto odd = restore(error, json::object({{"x", 1}}));
        ASSERT_TRUE(odd);
        EXPECT_EQ(odd->errorCode(), error);
        EXPECT_EQ(odd->note(), std::nullopt);
    }
}

TEST(BWReplyModels, ItemFieldsAndTextForm) {
    const auto r = parse_result(reply({{"FileScan.Quarantine", {{{"@name", "Enum"}, {"error", 0}, {"output", {{"items", {item()}}}}}}}}));
    ASSERT_TRUE(r);
    const auto items = r->quarantinedItems();
    ASSERT_TRUE(items && items->size() == 1);
    const auto& it = items->front();
    EXPECT_EQ(it.itemId(), "Q1");
    EXPECT_EQ(it.filePath(), "/home/u/eicar.com");
    EXPECT_DOUBLE_EQ(it.quarantinedTime(), 1700000000.5);
    EXPECT_EQ(it.threatName(), "EICAR");
    const std::string text = it.text();
    EXPECT_EQ(text.rfind("/home/u/eicar.com (", 0), 0u) << text;
    const std::string tail = ", \u201FEICAR\u201D)";
    // Without this the subtraction below could wrap round for a short text, and substr would
    // throw.
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << text;
    EXPECT_NE(text.find("2023"), std::string::npos) << text;
}

// A NaN fails every ordered comparison, so a range check that only rejects values that are too
// large would let it through; its row guards against that.
TEST(BWReplyModels, TextOfATimeOutsideTheClockLeavesTheDateOut) {
    // 2^63 and beyond do not fit the clock's integer; the conversion must not be attempted.
    for (double t : {9223372036854775808.0, 9.3e18, -9.3e18, 1e300, -1e300, std::numeric_limits<double>::infinity(),
                     std::numeric_limits<double>::quiet_NaN()}) {
        SCOPED_TRACE(t);
        const BWQuaratinedItem item("Q", "/f", t, "T");
        EXPECT_EQ(item.text(), "/f (, \u201FT\u201D)");
    }
    // The largest double below 2^63 converts; whether the calendar can show it is the C library's affair.
    const BWQuaratinedItem edge("Q", "/f", 9223372036854774784.0, "T");
    // Doubles just below 2^63 lie 1024 apart, hence the 4784 ending. Just the prefix is checked,
    // as the date may or may not appear.
    EXPECT_EQ(edge.text().rfind("/f (", 0), 0u);
}

TEST(BWReplyModels, NamespaceTexts) {
    EXPECT_STREQ(to_text(BWNamespaces::onAccess), "FileScan.OnAccess");
    EXPECT_STREQ(to_text(BWNamespaces::productConfigurationGeneral), "Product.Configuration.General");
    EXPECT_STREQ(to_text(BWNamespaces::fileScanQuarantine), "FileScan.Quarantine");
    EXPECT_EQ(bw_namespace_from_text("FileScan.Quarantine"), BWNamespaces::fileScanQuarantine);
    EXPECT_EQ(bw_namespace_from_text("filescan.quarantine"), std::nullopt);
}

}  // namespace
}  // namespace zelk
