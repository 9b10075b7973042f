#include "core/redaction.h"

#include <gtest/gtest.h>

#include <string>

namespace zelk {
namespace {

TEST(RedactionTest, Table) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        // JSON: masked by the decoded member names, whatever the blanks, the case, the value's type; compact after.
        {R"({"password":"secret"})", R"({"password":"********"})"},
        {R"({"a":{"password":"x"},"password":"y"})", R"({"a":{"password":"********"},"password":"********"})"},
        {R"({"password": "spaced"})", R"({"password":"********"})"},
        {"{\n  \"password\" : \"pretty\"\n}", R"({"password":"********"})"},
        {R"({"password":123})", R"({"password":"********"})"},
        {R"({"Password":{"value":"x"},"list":[{"UPGRADE":["a"]}]})",
         R"({"Password":"********","list":[{"UPGRADE":"********"}]})"},
        {R"({"password":"a\"b","x":1})", R"({"password":"********","x":1})"},
        {R"({"\u0075pgrade":"g","\u0070\u0061\u0073\u0073\u0077\u006f\u0072\u0064":"p"})",
         R"({"password":"********","upgrade":"********"})"},
        {R"({"uninstall":"u","upgrade":"g","other":"o"})", R"({"other":"o","uninstall":"********","upgrade":"********"})"},
        {R"({"token":"t","secret":"s","passphrase":"f","privateKey":"k"})",
         R"({"passphrase":"********","privateKey":"********","secret":"********","token":"********"})"},
        // JSON written into a string value.
        {R"({"error":"{\"upgrade\":\"seed\"}"})", R"({"error":"{\"upgrade\":\"********\"}"})"},
        {R"({"note":"password"})", R"({"note":"password"})"},
        {R"(["no needle"])", R"(["no needle"])"},
        // Not JSON: no value after a sensitive name, quoted (escapes decoded) or bare, with ':' or '='.
        {"", ""},
        {R"({"password":"unterminated)", R"({"password":"********)"},
        {R"({"password" : "cut", "upgrade": 12, "x": 1)", R"({"password" : "********", "upgrade": ********, "x": 1)"},
        {R"({"\u0075pgrade": "seed", )", R"({"\u0075pgrade": "********", )"},
        {R"({"uninstall":{"a":[1,"}"]},"b":2)", R"({"uninstall":********,"b":2)"},
        {"<html>Password: hunter2<br>", "<html>Password: ********<br>"},
        {"user=a&password=p%40ss&next=1", "user=a&password=********&next=1"},
        {"busy, try later", "busy, try later"},
        {std::string(R"({"password":"p"})") + '\0' + R"({"upgrade":"u"})",
         std::string(R"({"password":"********"})") + '\0' + R"({"upgrade":"********"})"},
        {"<p>token expired</p>", "<p>token expired</p>"},
        // Names and values quoted as a dump or a page write them.
        {"{'password': 'x', 'b': 1}", "{'password': '********', 'b': 1}"},
        {"{'token' : 'unterminated", "{'token' : '********"},
        {"{'password':x}", "{'password':********}"},
        {"<pre>{&quot;password&quot;:&quot;x&quot;,&quot;b&quot;:1}</pre>",
         "<pre>{&quot;password&quot;:&quot;********&quot;,&quot;b&quot;:1}</pre>"},
        {"&quot;upgrade&quot; = &quot;seed", "&quot;upgrade&quot; = &quot;********"},
        {"it's the password' s", "it's the password' s"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(redact_sensitive_json_values(c.in), c.out) << c.in;
    }
}

TEST(RedactionTest, SensitiveNames) {
    for (const char* name : {"password", "PassWord", " upgrade ", "uninstall", "token", "privatekey"}) {
        EXPECT_TRUE(is_sensitive_key(name)) << name;
    }
    for (const char* name : {"", "passwords", "upgrades", "tokens", "name", "pass word"}) {
        EXPECT_FALSE(is_sensitive_key(name)) << name;
    }
}

TEST(RedactionTest, BodyExcerptIsOneBoundedPrintableMaskedLine) {
    struct Case {
        std::string body;
        std::size_t limit;
        std::string excerpt;
    };
    const Case cases[] = {
        {"", 10, ""},
        {"short", 10, "short"},
        {"exactly10!", 10, "exactly10!"},
        {"eleven byte", 10, "eleven byt ... (11 bytes)"},
        {"line\r\n\tbreaks  and   blanks\n", 100, "line breaks and blanks"},
        // Other control characters, C1 controls and direction overrides are shown escaped.
        {std::string("nul\0bell\a\x7f", 10), 100, "nul\\x00bell\\x07\\x7f"},
        {"\x1b[2J\x1b]0;title\a", 100, "\\x1b[2J\\x1b]0;title\\x07"},
        {"\xc2\x9b" "31m next\xc2\x85line", 100, "\\u009b31m next\\u0085line"},
        {"moc.\xe2\x80\xae" "exe", 100, "moc.\\u202eexe"},
        // UTF-8 is kept whole; bytes that are not UTF-8 are escaped one by one.
        {"caf\xc3\xa9 \xe2\x82\xac", 100, "caf\xc3\xa9 \xe2\x82\xac"},
        {"bad \xff\xfe end \xc3", 100, "bad \\xff\\xfe end \\xc3"},
        {"overlong \xc0\xaf, surrogate \xed\xa0\x80", 100, "overlong \\xc0\\xaf, surrogate \\xed\\xa0\\x80"},
        // The limit counts what is shown: a character or an escape that would pass it is left out whole.
        {"ab\xe2\x82\xac", 4, "ab ... (5 bytes)"},
        {"ab\xe2\x82\xac", 5, "ab\xe2\x82\xac"},
        {"\x01\x02\x03", 10, "\\x01\\x02 ... (3 bytes)"},
        {"a\xe2\x80\xae", 6, "a ... (4 bytes)"},
        // Masked before it is cut, whatever the status of the reply that carried it.
        {R"({"isSuccessful":false,"cfg":{"antiTamperBypassSeeds":{"upgrade" : "S1","uninstall":"S2"}}})", 200,
         R"({"cfg":{"antiTamperBypassSeeds":{"uninstall":"********","upgrade":"********"}},"isSuccessful":false})"},
        {"{\"password\":\"abcdefghijklmnopqrstuvwxyz\"}", 16, "{\"password\":\"*** ... (41 bytes)"},
        {"<html>\r\n<b>password=S3</b>", 100, "<html> <b>password=********</b>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(body_excerpt(c.body, c.limit), c.excerpt);
    }
    EXPECT_EQ(body_excerpt(std::string(1000, 'x')).size(), kBodyExcerptBytes + std::string(" ... (1000 bytes)").size());
    // However a body is made, the excerpt keeps to its bound.
    EXPECT_EQ(body_excerpt(std::string(100000, '\x01')).size(),
              kBodyExcerptBytes + std::string(" ... (100000 bytes)").size());
    EXPECT_LE(body_excerpt(std::string(100000, '\xff'), kLoggedReplyBytes).size(), kLoggedReplyBytes + 30);
}

}  // namespace
}  // namespace zelk
