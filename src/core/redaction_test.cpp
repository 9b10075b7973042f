#include "core/redaction.h"

#include "core/testing/credential_forms.h"

#include <gtest/gtest.h>

#include <string>

namespace zelk {
namespace {

// JSON text with each '"' written as `quote` (an escaped or an HTML-encoded document).
std::string requoted(std::string_view text, std::string_view quote) {
    std::string out;
    for (const char c : text) {
        if (c == '"') {
            out += quote;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// `inner` written as a JSON string value `depth` times over: {"error":"{\"error\":\"...\"}"}.
std::string nested_in_strings(std::string inner, int depth) {
    for (int i = 0; i < depth; ++i) {
        std::string quoted = "\"";
        for (const char c : inner) {
            if (c == '"' || c == '\\') quoted.push_back('\\');
            quoted.push_back(c);
        }
        inner = R"({"error":)" + quoted + "\"}";
    }
    return inner;
}

// Every form a credential may come in, and what is left of it. The planted values all hold "S3", and no other text
// does: the second check of the table is that none of them is left.
TEST(RedactionTest, Table) {
    struct Case {
        std::string in;
        std::string out;
    };
    const std::string bom = "\xef\xbb\xbf";
    const std::string deep_text = nested_in_strings(R"({"upgrade":"S3"})", 3);
    const std::string deep_text_masked = deep_text.substr(0, deep_text.find("upgrade") + 7) + "********";
    const Case cases[] = {
        // JSON comes back as it came: only the values of sensitive members change, whatever their type or case,
        // whatever the blanks, the order and the escapes.
        {R"({"password":"S3"})", R"({"password":"********"})"},
        {R"({"b":1,"a":{"password":"S3x"},"password":"S3y"})", R"({"b":1,"a":{"password":"********"},"password":"********"})"},
        {R"({"password": "S3"})", R"({"password": "********"})"},
        {"{\n  \"password\" : \"S3\"\n}", "{\n  \"password\" : \"********\"\n}"},
        {R"({"password":123})", R"({"password":"********"})"},
        {R"({"password":null,"x":true})", R"({"password":"********","x":true})"},
        {R"({"Password":{"value":"S3"},"list":[{"UPGRADE":["S3"]}]})",
         R"({"Password":"********","list":[{"UPGRADE":"********"}]})"},
        {R"({"password":"S3\"b","x":1})", R"({"password":"********","x":1})"},
        {R"({"\u0075pgrade":"S3","\u0070\u0061\u0073\u0073\u0077\u006f\u0072\u0064":"S3"})",
         R"({"\u0075pgrade":"********","\u0070\u0061\u0073\u0073\u0077\u006f\u0072\u0064":"********"})"},
        {R"({"uninstall":"S3","upgrade":"S3","other":"o"})", R"({"uninstall":"********","upgrade":"********","other":"o"})"},
        {R"({"token":"S3","secret":"S3","passphrase":"S3","privateKey":"S3"})",
         R"({"token":"********","secret":"********","passphrase":"********","privateKey":"********"})"},
        {R"({"upgrade":"S3a","upgrade":"S3b"})", R"({"upgrade":"********","upgrade":"********"})"},
        {R"({"x":"\u00e9\/\n","y":[1.5e3,-0,false]})", R"({"x":"\u00e9\/\n","y":[1.5e3,-0,false]})"},
        {R"({"isSuccessful":false,"error":"Not found"})", R"({"isSuccessful":false,"error":"Not found"})"},
        // A name that holds a sensitive name is sensitive too; a BOM or an invisible mark in it changes nothing.
        {R"({"adminPassword":"S3","upgradeSeed":7})", R"({"adminPassword":"********","upgradeSeed":"********"})"},
        {"{\"" + bom + "upgrade\":\"S3\"}", "{\"" + bom + "upgrade\":\"********\"}"},
        {R"({"\ufeffupgrade":"S3"})", R"({"\ufeffupgrade":"********"})"},
        {"{\"pass\xe2\x80\x8bword\":\"S3\"}", "{\"pass\xe2\x80\x8bword\":\"********\"}"},
        {bom + R"({"upgrade":"S3"})", bom + R"({"upgrade":"********"})"},
        // A name is free text: what follows a sensitive name in it is masked.
        {R"({"password: S3":1})", R"({"password********":"********"})"},
        // Key-value lists: a string naming a sensitive member makes its siblings sensitive.
        {R"([{"key":"upgrade","value":"S3"}])", R"([{"key":"upgrade","value":"********"}])"},
        {R"([{"value":"S3","name":"Password"}])", R"([{"value":"********","name":"Password"}])"},
        {R"({"settings":[{"key":"anti_tamper_upgrade_seed","value":{"v":"S3"}},{"key":"env","value":"sta"}]})",
         R"({"settings":[{"key":"anti_tamper_upgrade********","value":"********"},{"key":"env","value":"sta"}]})"},
        {R"([["token","S3"],["env","sta"]])", R"([["token","********"],["env","sta"]])"},
        {R"({"error":"token expired","isSuccessful":false})", R"({"error":"token********","isSuccessful":false})"},
        // JSON written into a string value, also as an envelope's error, and five levels deep.
        {R"({"error":"{\"upgrade\":\"S3\"}"})", R"({"error":"{\"upgrade\":\"********\"}"})"},
        {R"({"isSuccessful":false,"error":"{\"password\":\"S3\"}","cfg":{"v":1}})",
         R"({"isSuccessful":false,"error":"{\"password\":\"********\"}","cfg":{"v":1}})"},
        {R"({"error":"{\"a\": 1, \"password\": \"S3\"}","isSuccessful":false})",
         R"({"error":"{\"a\": 1, \"password\": \"********\"}","isSuccessful":false})"},
        {nested_in_strings(R"({"upgrade":"S3","env":"sta"})", 5),
         nested_in_strings(R"({"upgrade":"********","env":"sta"})", 5)},
        // Deeper than the bound, the innermost texts are masked as free text from the name on.
        {nested_in_strings(R"({"upgrade":"S3"})", 12), nested_in_strings(deep_text_masked, 9)},
        // Free text in a string value: masked from the name on.
        {R"({"note":"password"})", R"({"note":"password"})"},
        {R"({"note":"the password: S3 and more"})", R"({"note":"the password********"})"},
        {R"({"error":"{\"upgrade\"=>\"S3\"}"})", R"({"error":"{\"upgrade********"})"},
        {R"(["no needle"])", R"(["no needle"])"},
        // Not JSON: everything after the first sensitive name is masked.
        {"", ""},
        {"busy, try later", "busy, try later"},
        {R"({"password":"S3)", R"({"password********)"},
        {R"({"a":1,"password" : "S3", "upgrade": 12)", R"({"a":1,"password********)"},
        {R"({"\u0075pgrade": "S3", )", R"({"\u0075pgrade********)"},
        {R"({"uninstall":{"a":[1,"}"]},"b":2)", R"({"uninstall********)"},
        {R"({"a":1} trailing password=S3)", R"({"a":1} trailing password********)"},
        {"<html>Password: S3<br>", "<html>Password********"},
        {"password: S3 and more S3", "password********"},
        {"<cfg><upgrade>S3</upgrade></cfg>", "<cfg><upgrade********"},
        {"<cfg><item name=\"Upgrade\">S3</item></cfg>", "<cfg><item name=\"Upgrade********"},
        {R"({\"upgrade\":\"S3\"})", R"({\"upgrade********)"},
        {R"({\\\"upgrade\\\":\\\"S3\\\"})", R"({\\\"upgrade********)"},
        {R"("upgrade"=>"S3", "x"=>1)", R"("upgrade********)"},
        {R"({:upgrade=>"S3"})", R"({:upgrade********)"},
        {"{'password': 'S3', 'b': 1}", "{'password********"},
        {"user=a&password=S3%40ss&next=1", "user=a&password********"},
        {"password=;S3", "password********"},
        {"password[0]=S3", "password********"},
        {"x-password-S3", "x-password********"},
        {"S3-before password", "S3-before password"},
        {std::string(R"({"password":"S3"})") + '\0' + R"({"upgrade":"S3"})", R"({"password********)"},
        {"<p>token expired</p>", "<p>token********"},
        // A name written with escapes (\u, \x, HTML references, percent escapes, escaped twice) is still the name.
        {R"(\u0070assword: S3)", R"(\u0070assword********)"},
        {R"(\\u0070assword: S3)", R"(\\u0070assword********)"},
        {R"(\x70assword=S3)", R"(\x70assword********)"},
        {"&#34;upgrade&#34;:&#34;S3&#34;", "&#34;upgrade********"},
        {"&quot;upgrade&quot;:&quot;S3&quot;", "&quot;upgrade********"},
        {"&#x22;upgrade&#x22;:&#x22;S3&#x22;", "&#x22;upgrade********"},
        {"&#117;pgrade=S3", "&#117;pgrade********"},
        {"&amp;quot;upgrade&amp;quot;:S3", "&amp;quot;upgrade********"},
        {"%7B%22upgrade%22%3A%22S3%22%7D", "%7B%22upgrade********"},
        {"%257B%2522upgrade%2522%253A%2522S3%2522%257D", "%257B%2522upgrade********"},
        {"%75pgrade=S3", "%75pgrade********"},
        {"data=%7B%22p%61ssword%22%3A%22S3%22%7D", "data=%7B%22p%61ssword********"},
        {"\\u0026#34;upgrade\\u0026#34;:S3", "\\u0026#34;upgrade********"},
        // Invisible characters, a BOM and controls inside a name do not hide it.
        {bom + "upgrade=S3", bom + "upgrade********"},
        {"pass\xe2\x80\x8bword=S3", "pass\xe2\x80\x8bword********"},
        {"pass\\u00adword=S3", "pass\\u00adword********"},
        {"PaSsWoRd=S3", "PaSsWoRd********"},
        {"{\"x\":\"a\xff\",\"password\":\"S3\"}", "{\"x\":\"a\xff\",\"password********"},
        // A name written in compatibility forms (fullwidth, mathematical, circled letters) or with combining marks
        // and invisible references inside is still the name.
        {"\xef\xbd\x90\xef\xbd\x81ssword=S3", "\xef\xbd\x90\xef\xbd\x81ssword********"},
        {"\xf0\x9d\x90\xa9\xf0\x9d\x90\x9assword=S3", "\xf0\x9d\x90\xa9\xf0\x9d\x90\x9assword********"},
        {R"(\ud835\udc29assword=S3)", R"(\ud835\udc29assword********)"},
        {"\xe2\x93\x9f" "assword=S3", "\xe2\x93\x9f" "assword********"},
        {"pas\xcc\x81sword=S3", "pas\xcc\x81sword********"},
        {"pass\xe1\xa9\xbfword=S3", "pass\xe1\xa9\xbfword********"},
        {"pass&shy;word=S3", "pass&shy;word********"},
        {"up&ZeroWidthSpace;grade: S3", "up&ZeroWidthSpace;grade********"},
        {"{\"\xef\xbd\x95\xef\xbd\x90grade\":\"S3\"}", "{\"\xef\xbd\x95\xef\xbd\x90grade\":\"********\"}"},
        // Escaped more often than the rounds of unescaping undo: shown up to the escape left.
        {"%25252525252525" "70assword=S3", "%25252525252525" "70assword********"},
        {"x=%2525252525252525" "70assword=S3", "x=********"},
        {"a" + std::string(512, '\\') + "u0070assword=S3", "a********"},
        // An entry of a key-value list labelled by a text that names a secret.
        {R"({"key":"upgrade seed","value":"S3"})", R"({"key":"upgrade********","value":"********"})"},
        {R"([{"Name":"Upgrade password","Value":123,"id":"s3"}])",
         R"([{"Name":"Upgrade********","Value":"********","id":"********"}])"},
        // Nesting past the bound is not a document: masked as text.
        {std::string(70, '[') + R"({"password":"S3"})" + std::string(70, ']'), std::string(70, '[') + R"({"password********)"},
    };
    for (const auto& c : cases) {
        const std::string masked = redact_sensitive_json_values(c.in);
        EXPECT_EQ(masked, c.out) << c.in;
        EXPECT_EQ(masked.find("S3"), c.in.starts_with("S3-before") ? 0u : std::string::npos) << c.in;
    }
}

// A body the management service answers, written in other ways: as an HTML page shows it, escaped inside a text.
TEST(RedactionTest, ADocumentWrittenInsideAnotherTextIsMaskedWhateverTheQuoting) {
    const std::string document = R"({"cfg":{"antiTamperBypassSeeds":{"upgrade":"S3up","uninstall":"S3un"}}})";
    for (const std::string_view quote : {"\\\"", "\\\\\\\"", "&quot;", "&#34;", "&#x22;", "%22", "\\u0022", "'"}) {
        const std::string text = "<pre>" + requoted(document, quote) + "</pre>";
        const std::string masked = redact_sensitive_json_values(text);
        EXPECT_EQ(masked.find("S3"), std::string::npos) << text << " -> " << masked;
        EXPECT_TRUE(masked.ends_with("********")) << masked;
    }
}

// The forms the daemon's own tables send as replies: no planted value is left, whatever the bound.
TEST(RedactionTest, NoFormOfACredentialLeavesAPlantedValue) {
    for (const auto& form : testing::credential_forms()) {
        const std::string masked = redact_sensitive_json_values(form.body);
        EXPECT_EQ(masked.find(testing::kPlantedMark), std::string::npos) << form.name << ": " << masked;
        for (const std::size_t limit : {kBodyExcerptBytes, kLoggedReplyBytes}) {
            const std::string shown = body_excerpt(form.body, limit);
            EXPECT_EQ(shown.find(testing::kPlantedMark), std::string::npos) << form.name << ": " << shown;
        }
    }
}

TEST(RedactionTest, SensitiveNames) {
    for (const char* name : {"password", "PassWord", " upgrade ", "uninstall", "token", "privatekey",
                             "\xef\xbb\xbfupgrade", "\\u0075pgrade"}) {
        EXPECT_TRUE(is_sensitive_key(name)) << name;
    }
    for (const char* name : {"", "passwords", "upgrades", "tokens", "name", "pass word"}) {
        EXPECT_FALSE(is_sensitive_key(name)) << name;
    }
    for (const char* text : {"my-token", "%50ASSWORD", "&#112;assword", "secretary"}) {
        EXPECT_TRUE(names_a_secret(text)) << text;
    }
    for (const char* text : {"", "pass word", "to ken", "p@ssword", "isSuccessful"}) {
        EXPECT_FALSE(names_a_secret(text)) << text;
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
        // Masked before it is cut, the document as it came (on one line).
        {R"({"isSuccessful":false,"cfg":{"antiTamperBypassSeeds":{"upgrade" : "S1","uninstall":"S2"}}})", 200,
         R"({"isSuccessful":false,"cfg":{"antiTamperBypassSeeds":{"upgrade" : "********","uninstall":"********"}}})"},
        {"{\n  \"password\": \"abcdefghijklmnopqrstuvwxyz\"\n}", 20, "{ \"password\": \"***** ... (46 bytes)"},
        {"{\"password\":\"abcdefghijklmnopqrstuvwxyz\"}", 16, "{\"password\":\"*** ... (41 bytes)"},
        {"<html>\r\n<b>password=S3</b>", 100, "<html> <b>password********"},
        // The mask itself cut at the bound shows nothing more.
        {"password=" + std::string(300, 'x'), 12, "password**** ... (309 bytes)"},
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
    // A body longer than what is masked is cut there, and says so, even when what is left fits.
    std::string long_body = R"({"password":")" + std::string(kMaxMaskedBytes, 'S') + R"("})";
    EXPECT_EQ(body_excerpt(long_body, kLoggedReplyBytes),
              "{\"password********" + std::string(" ... (") + std::to_string(long_body.size()) + " bytes)");
}

TEST(RedactionTest, DescriptionsNameSizeAndPlainTypeOnly) {
    EXPECT_EQ(body_description(""), "an empty body");
    EXPECT_EQ(body_description("", "text/html"), "an empty body");
    EXPECT_EQ(body_description("<html>S3</html>"), "15 bytes");
    EXPECT_EQ(body_description("<html>S3</html>", "Text/HTML; charset=utf-8"), "15 bytes of text/html");
    EXPECT_EQ(body_description("{}", " application/json "), "2 bytes of application/json");
    EXPECT_EQ(body_description("x", "text/x-token-S3"), "1 byte");
    EXPECT_EQ(body_description("x", "text/html\x1b[2J"), "1 byte");
    EXPECT_EQ(body_description("x", std::string(100, 'a')), "1 byte");
    EXPECT_EQ(text_description(""), "an empty text");
    EXPECT_EQ(text_description("Token not found"), "a text of 15 bytes");
}

}  // namespace
}  // namespace zelk
