#pragma once

// Reply bodies that carry credentials in the forms a hostile service or a proxy in front of it may write them: JSON
// as it is and written into texts, pages, forms, dumps, escapes of every kind, names in look-alike letters, values
// that hold a word of a name. Every planted value holds kPlantedMark and no other text does, so a test looks for the
// mark alone; none sits under a member whose value a line may show (the envelope's "error", an address, an id).

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace zelk::testing {

inline constexpr std::string_view kPlantedMark = "S3CRET";

struct CredentialForm {
    const char* name;
    std::string body;
};

// `inner` written as a JSON string member `depth` times over: {"detail":"{\"detail\":\"...\"}"}.
inline std::string written_into_strings(std::string inner, int depth) {
    for (int i = 0; i < depth; ++i) {
        std::string quoted = "\"";
        for (const char c : inner) {
            if (c == '"' || c == '\\') quoted.push_back('\\');
            quoted.push_back(c);
        }
        inner = R"({"isSuccessful":false,"detail":)" + quoted + "\"}";
    }
    return inner;
}

// The parts one after the other (appended: g++ 12 at -O2 warns of bounds on a sum of temporaries).
inline std::string joined(std::initializer_list<std::string_view> parts) {
    std::string out;
    for (const auto part : parts) out.append(part);
    return out;
}

inline std::vector<CredentialForm> credential_forms() {
    const std::string bom = "\xef\xbb\xbf";
    return {
        {"XML", "<cfg><upgrade>S3CRET-xml</upgrade><uninstall>S3CRET-xml2</uninstall></cfg>"},
        {"XML attribute", R"(<cfg><seed name="upgrade" value="S3CRET-attr"/></cfg>)"},
        {"escaped JSON in text", R"(upstream said {\"upgrade\":\"S3CRET-esc\",\"uninstall\":\"S3CRET-esc2\"})"},
        {"escaped JSON in an envelope's error",
         R"({"isSuccessful":false,"error":"refused","detail":"cfg {\\\"upgrade\\\":\\\"S3CRET-err\\\"}"})"},
        {"hash dump", R"({"upgrade"=>"S3CRET-rb", "uninstall"=>"S3CRET-rb2"})"},
        {"python dump", "{'password': 'S3CRET-py', 'b': 1}"},
        {"HTML numeric quotes", "<pre>{&#34;upgrade&#34;:&#34;S3CRET-ent&#34;}</pre>"},
        {"HTML named quotes", "<pre>{&quot;uninstall&quot;: &quot;S3CRET-quot&quot;}</pre>"},
        {"HTML hexadecimal quotes", "<pre>{&#x22;password&#x22;:&#x22;S3CRET-hex&#x22;}</pre>"},
        {"URL-encoded JSON", "cfg=%7B%22upgrade%22%3A%22S3CRET-pct%22%7D&x=1"},
        {"URL-encoded twice", "cfg=%257B%2522upgrade%2522%253A%2522S3CRET-pct2%2522%257D"},
        {"free text", "password: S3CRET-free and more S3CRET-free2"},
        {"key led by a BOM", "{\"" + bom + "upgrade\":\"S3CRET-bom\",\"isSuccessful\":false}"},
        {"text led by a BOM", bom + "upgrade=S3CRET-bom2"},
        {"empty value then more", "password=;S3CRET-semi"},
        {"indexed name", "password[0]=S3CRET-idx&password[1]=S3CRET-idx2"},
        {"escaped name in text", R"(\u0070assword: S3CRET-u)"},
        {"escaped name twice in JSON", R"({"isSuccessful":false,"detail":"\\u0070assword=S3CRET-dbl"})"},
        {"zero-width name", "{\"pass\xe2\x80\x8bword\":\"S3CRET-zw\"}"},
        {"key-value list",
         R"({"isSuccessful":false,"error":"x","settings":[{"key":"upgrade","value":"S3CRET-kv"},{"value":"S3CRET-kv2","name":"uninstall"}]})"},
        {"JSON five deep in strings", written_into_strings(R"({"upgrade":"S3CRET-deep","env":"sta"})", 5)},
        {"JSON nine deep in strings", written_into_strings(R"({"upgrade":"S3CRET-deeper"})", 9)},
        {"form", "user=a&password=S3CRET-form&next=1"},
        {"page", "<html><body><p>Token: S3CRET-html</p></body></html>"},
        {"YAML", "upgrade: S3CRET-yaml\nuninstall: S3CRET-yaml2\n"},
        {"secret past the excerpt, JSON",
         joined({R"({"isSuccessful":false,"error":")", std::string(250, 'x'), R"(","password":"S3CRET-late"})"})},
        {"secret past the excerpt, text", joined({std::string(300, 'x'), " password=S3CRET-cut"})},
        {"name cut by the excerpt", joined({std::string(195, 'x'), "password=S3CRET-edge"})},
        {"fullwidth name", "\xef\xbd\x90\xef\xbd\x81\xef\xbd\x93\xef\xbd\x93word=S3CRET-fw"},
        {"mathematical name in JSON", "{\"\xf0\x9d\x90\xae\xf0\x9d\x90\xa9grade\":\"S3CRET-math\"}"},
        {"combining mark in a name", "<cfg><upgra\xcc\x81" "de>S3CRET-comb</upgrade></cfg>"},
        {"soft hyphen reference in a name", "pass&shy;word: S3CRET-shy"},
        {"URL-encoded nine times", "cfg=%25252525252525252570assword%25252525252525252533D" "S3CRET-pct9"},
        {"key-value entry labelled in words", R"([{"name":"Upgrade password","value":"S3CRET-label"}])"},
        {"NUL before the document", joined({std::string_view("\0", 1), R"({"password":"S3CRET-nul"})"})},
        // Values that hold a word of a name, credentials under names no list of secrets knows, look-alike letters.
        {"entry value holding a name", R"({"settings":[{"key":"upgrade","value":"T8KVQ7SecretS3CRET"}]})"},
        {"entry value holding a name, cut", R"({"settings":[{"key":"token","value":"T8KVMIDToken_S3CRET"}]})"},
        {"named entry", R"([{"name":"uninstallPassword","value":"PasswordS3CRET"}])"},
        {"bearer in a body", R"({"isSuccessful":true,"headers":"Authorization: Bearer S3CRET-bearer"})"},
        {"cookie in a body", R"({"isSuccessful":true,"note":"Cookie: sid=S3CRET-cookie"})"},
        {"private key", "-----BEGIN PRIVATE KEY-----\nMIIS3CRETpem\n-----END PRIVATE KEY-----\n"},
        {"userinfo in an address", R"({"isSuccessful":true,"urls":{"onlineServiceUrl":"https://admin:S3CRET-ui@h.invalid/x"}})"},
        {"query in an address", R"({"isSuccessful":true,"downloadUrl":"https://h.invalid/p?sig=S3CRET-query"})"},
        {"userinfo in an error", R"({"isSuccessful":false,"error":"see https://admin:S3CRET-eu@h.invalid"})"},
        {"multipart", "--b\r\nContent-Disposition: form-data; name=\"password\"\r\n\r\nS3CRET-mp\r\n--b--\r\n"},
        {"Cyrillic look-alike", "{\"p\xd0\xb0ssword\":\"S3CRET-cyr\"}"},
        {"Greek look-alike", "{\"t\xce\xbfken\":\"S3CRET-greek\"}"},
        {"long s", "{\"pa\xc5\xbf\xc5\xbfword\":\"S3CRET-longs\"}"},
        {"superscript letters", "{\"\xe1\xb5\x98\xe1\xb5\x96grade\":\"S3CRET-sup\"}"},
        {"small capitals", "{\"\xe1\xb4\x98\xe1\xb4\x80ssword\":\"S3CRET-smcp\"}"},
        {"count beside a secret", R"({"tokenCount":3,"token":"S3CRET-tc","isSuccessful":true})"},
    };
}

}  // namespace zelk::testing
