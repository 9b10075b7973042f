/*
 * The tests feed documents, header lines and plain texts to the masking functions and compare the
 * exact text that a log line would show. Most are tables: a row gives the input and the expected
 * output, and a loop runs every row through one function. The reply kind in a row selects the
 * model whose lists decide what stays readable. The last test checks the span scanner on its own,
 * with its accepted and refused inputs. Byte counts in the expected texts were taken from the raw
 * input, so changing an input means counting again.
 */
#include "core/redaction.h"

#include "core/json_spans.h"
#include "core/testing/credential_forms.h"

#include <gtest/gtest.h>

#include <string>

namespace zelk {
namespace {

// Refers to an entry of the static model table, so the reference stays valid for the whole run.
const ReplyModel& envelope() { return reply_model(Reply::envelope); }

// What a line shows of a document: listed members as they came, every other value by kind and size, names kept.
TEST(RedactionTest, ShowsOnlyWhatTheModelLists) {
    struct Case {
        const char* name;
        Reply reply;
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"envelope", Reply::envelope, R"({"isSuccessful":false,"error":"Token expired"})",
         R"({"isSuccessful":false,"error":"Token expired"})"},
        {"unknown member", Reply::envelope, R"({"isSuccessful":true,"secret":"T8KVQ7Secret"})",
         R"({"isSuccessful":true,"secret":<text, 12 bytes>})"},
        {"kinds", Reply::unknown, R"({"n":-1.5e3,"b":false,"z":null,"s":"","o":{},"a":[]})",
         R"({"n":<number, 6 bytes>,"b":<boolean>,"z":null,"s":<text, 0 bytes>,"o":{},"a":[]})"},
        {"blanks go, escapes stay", Reply::envelope, "{ \"error\" : \"a\\u0041\\n\" ,\n \"x\":\t1 }",
         R"({"error":"a\u0041\n","x":<number, 1 byte>})"},
        {"names are exact", Reply::envelope, R"({"Error":"a","\u0065rror":"b","error ":"c"})",
         R"({"Error":<text, 1 byte>,<name, 10 bytes>:<text, 1 byte>,<name, 6 bytes>:<text, 1 byte>})"},
        {"nested and arrays", Reply::status, R"({"actions":["get_actions_v2",{"id":"x"}],"other":["S"]})",
         R"({"actions":["get_actions_v2",{"id":<text, 1 byte>}],"other":[<text, 1 byte>]})"},
        {"key-value entry", Reply::configuration,
         R"({"settings":[{"key":"upgrade","value":"T8KVQ7Secret"},{"name":"uninstallPassword","value":"P"}]})",
         R"({"settings":[{"key":"upgrade","value":<text, 12 bytes>},{"name":<text, 17 bytes>,"value":<text, 1 byte>}]})"},
        {"count", Reply::configuration, R"({"cfg":{"cfgVersion":3,"tokenCount":3}})",
         R"({"cfg":{"cfgVersion":3,"tokenCount":<number, 1 byte>}})"},
        {"address", Reply::region, R"({"urls":{"clientUpgradeServiceUrl":"https://console.example.invalid/x"}})",
         R"({"urls":{"clientUpgradeServiceUrl":"https://console.example.invalid/x"}})"},
        {"address with user information", Reply::region, R"({"urls":{"onlineServiceUrl":"https://a:b@h/x"}})",
         R"({"urls":{"onlineServiceUrl":<text, 15 bytes>}})"},
        {"address with a query", Reply::download_url, R"({"downloadUrl":"https://h/p?sig=1"})",
         R"({"downloadUrl":<text, 17 bytes>})"},
        {"escape in a host", Reply::region, R"({"onlineServiceUrl":"https://a\u0040h/"})",
         R"({"onlineServiceUrl":<text, 17 bytes>})"},
        {"not JSON", Reply::envelope, "password: x", "<text, 11 bytes>"},
        {"cut JSON", Reply::envelope, R"({"error":"a")", "<text, 12 bytes>"},
        {"two documents", Reply::envelope, R"({"error":"a"}{})", "<text, 15 bytes>"},
        {"a name that is no identifier", Reply::unknown, R"({"pass word":1})", R"({<name, 9 bytes>:<number, 1 byte>})"},
    };
    for (const auto& c : cases) {
        // EXPECT rather than ASSERT lets the remaining rows run after a failure, and the row's
        // name tells which one it was.
        EXPECT_EQ(redact_sensitive_json_values(c.in, reply_model(c.reply)), c.out) << c.name;
    }
}

// No planted value of any form reaches the text a line shows, whatever the model of the reply it came as.
TEST(RedactionTest, NoPlantedValueOfAnyFormIsShown) {
    for (const auto reply : {Reply::unknown, Reply::envelope, Reply::status, Reply::configuration, Reply::actions,
                             Reply::region, Reply::certificate, Reply::download_url}) {
        for (const auto& form : testing::credential_forms()) {
            const std::string shown = body_excerpt(form.body, reply_model(reply), kLoggedReplyBytes);
            // The forms are searched for one common mark, so a new form is covered only if its
            // planted value contains that mark. The message prints form, model and text to
            // identify the pair that failed.
            EXPECT_EQ(shown.find(testing::kPlantedMark), std::string::npos)
                << form.name << " as " << reply_model(reply).name << ": " << shown;
        }
    }
}

TEST(RedactionTest, ExcerptIsOneLineAndBounded) {
    // The opening up to the value's first quote is 31 bytes, then come 300 of filler and 7 of tail
    // (escape, "[2J", line feed, quote, brace), which gives the 338 expected below.
    const std::string body = testing::joined({R"({"isSuccessful":false,"error":")", std::string(300, 'x'), "\x1b[2J\n\"}"});
    // Not JSON (a raw control in a string): described whole.
    EXPECT_EQ(body_excerpt(body, envelope()), "<text, 338 bytes>");
    const std::string listed = testing::joined({R"({"isSuccessful":false,"error":")", std::string(300, 'x'), "\"}"});
    // The limit counts shown document bytes, not the note after them: 31 bytes of opening and 69
    // of filler make 100. The note then gives the full masked length, 31 + 300 + 2 = 333.
    const std::string shown = body_excerpt(listed, envelope(), 100);
    EXPECT_EQ(shown, testing::joined({R"({"isSuccessful":false,"error":")", std::string(69, 'x'), " ... (333 bytes)"}));
    // The expected text is built from the same constant, so this check follows a change of the
    // limit.
    EXPECT_EQ(body_excerpt(std::string(kMaxMaskedBytes + 1, ' '), envelope()),
              fmt::format("<text, {} bytes>", kMaxMaskedBytes + 1));
}

// The service's own words for a person: whole, but escaped and bounded.
TEST(RedactionTest, ServiceTextIsShownWholeEscapedAndBounded) {
    EXPECT_EQ(service_text("The enrolment token was already used"), "The enrolment token was already used");
    EXPECT_EQ(service_text("Token expired"), "Token expired");
    // The escape byte becomes the four visible characters \x1b, while the carriage return and line
    // feed together become one blank, which keeps the text on one line.
    EXPECT_EQ(service_text("a\x1b[2Jb\r\nc"), "a\\x1b[2Jb c");
    EXPECT_EQ(service_text(std::string(300, 'y'), 10), testing::joined({std::string(10, 'y'), " ... (300 bytes)"}));
}

TEST(RedactionTest, TraceShowsOnlyListedHeaders) {
    // The header flag says whether the text is header data; with false, as for a connection
    // notice, the whole text is described.
    struct Case {
        std::string in;
        bool header;
        std::string out;
    };
    // A header that is not listed keeps its name and loses its value, so "sid=S3CRET" turns into
    // 10 bytes. A continuation line has no name of its own and is described whole, as is a line
    // whose name holds non-ASCII bytes. Status and request lines keep the protocol version and the
    // code or method, but not the reason or the target: "/x?token=S3CRET" is 15 bytes.
    const Case cases[] = {
        {"Content-Type: application/json", true, "Content-Type: application/json"},
        {"content-length: 12", true, "content-length: 12"},
        {"Set-Cookie: sid=S3CRET", true, "Set-Cookie: <text, 10 bytes>"},
        {" continued=S3CRET", true, "<text, 17 bytes>"},
        {"WWW-Authenticate: Bearer realm=\"S3CRET\"", true, "WWW-Authenticate: <text, 21 bytes>"},
        {"X-Session: S3CRET", true, "X-Session: <text, 6 bytes>"},
        {"Location: https://u:S3CRET@h/?q=S3CRET", true, "Location: <text, 28 bytes>"},
        {"HTTP/1.1 302 Found S3CRET", true, "HTTP/1.1 302 <text, 12 bytes>"},
        {"GET /x?token=S3CRET HTTP/1.1\r\nHost: h\r\nAuthorization: Client S3CRET\r\n\r\n", true,
         "GET <target, 15 bytes> HTTP/1.1 Host: <text, 1 byte> Authorization: <text, 13 bytes>"},
        {"Connected to h (127.0.0.1) port 443", false, "<text, 35 bytes>"},
        {"Se\xd1\x82-Cookie: S3CRET", true, "<text, 19 bytes>"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(trace_excerpt(c.in, c.header, 1024), c.out) << c.in;
    }
}

TEST(RedactionTest, Descriptions) {
    EXPECT_EQ(body_description(""), "an empty body");
    EXPECT_EQ(body_description("abc"), "3 bytes");
    // The media type is lowered and loses its parameters, and a count of one takes the singular.
    EXPECT_EQ(body_description("a", "Text/HTML; charset=utf-8"), "1 byte of text/html");
    // A content type with a control byte in it is left out altogether rather than escaped.
    EXPECT_EQ(body_description("abc", "text/html\x1b[2J"), "3 bytes");
    EXPECT_EQ(text_description(""), "an empty text");
    EXPECT_EQ(text_description("Token expired"), "a text of 13 bytes");
}

TEST(JsonSpansTest, KeepsWhereEachValueLies) {
    // The text starts with a UTF-8 byte order mark. The scanner skips it, yet the spans must still
    // index the original text, or content_in would be three bytes off.
    const std::string text = "\xef\xbb\xbf{\"a\": [1, \"x\\\"\", true], \"b\":null}";
    const auto root = scan_json_spans(text);
    // ASSERT stops the test here, because the lines below dereference the result and index its
    // vectors.
    ASSERT_TRUE(root);
    ASSERT_EQ(root->members.size(), 2u);
    EXPECT_EQ(root->members[0].name.content_in(text), "a");
    ASSERT_EQ(root->members[0].value.items.size(), 3u);
    // The content excludes the quotes and keeps the escape undecoded: x, backslash, quote.
    EXPECT_EQ(root->members[0].value.items[1].content_in(text), "x\\\"");
    EXPECT_EQ(root->members[0].value.items[2].kind, JsonSpan::Kind::boolean);
    EXPECT_EQ(root->members[1].value.kind, JsonSpan::Kind::null);
    // In order: nothing at all, an open object, a name without a value, a trailing comma, an
    // unknown escape, a lone high surrogate, a leading zero, text after the document, and a byte
    // that is not UTF-8.
    for (const std::string bad : {"", "{", "{\"a\"}", "[1,]", "\"\\x\"", "\"\\ud800\"", "01", "{} x", "\"\xff\""}) {
        EXPECT_FALSE(scan_json_spans(bad)) << bad;
    }
    // The depth limit is inclusive: exactly kMaxSpanDepth nested arrays scan, and one more is
    // refused.
    EXPECT_FALSE(scan_json_spans(testing::joined({std::string(kMaxSpanDepth + 1, '['), std::string(kMaxSpanDepth + 1, ']')})));
    EXPECT_TRUE(scan_json_spans(testing::joined({std::string(kMaxSpanDepth, '['), std::string(kMaxSpanDepth, ']')})));
}

}  // namespace
}  // namespace zelk
