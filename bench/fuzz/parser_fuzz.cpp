// Fuzzes the parsers that read outside input: the bounded JSON reader itself, engine replies, the settings file and
// the stored configuration; and the masking of reply bodies before they reach a log line. Every target has seeds nested far deeper than the JSON depth limit, and the mutator
// wraps pieces of its inputs in deep nesting.
//
//   zelk_parser_fuzz [--target NAME]... [--seed N] [--iterations N] [--seconds S] [--artifacts DIR]
//   zelk_parser_fuzz --target NAME --replay FILE
//
// CTest runs every target with a fixed seed and a short budget; run it longer by hand, for example
// `zelk_parser_fuzz --seed 7 --seconds 600`, after changing a parser. Build it with -DZELK_SANITIZE=address so
// that memory errors and undefined conversions end the run. A broken property or a crash leaves the input in
// "<artifacts>/fuzz-failure-<target>.bin" for --replay.

#include "bench/fuzz/mutator.h"

#include "core/logging.h"
#include "core/redaction.h"
#include "core/settings/cfg.h"
#include "core/settings/epp_configuration.h"
#include "core/settings/setting_keys.h"
#include "core/testing/credential_forms.h"
#include "core/testing/temp_root.h"
#include "core/utils.h"
#include "engine/bw_reply_models.h"
#include "os/bounded_json.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <utility>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace zelk::fuzz {
namespace {

// A property that did not hold. It is not a JSON parse_error, so the handler in the outside_json
// target lets it through to run_one.
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The name selects the target on the command line, enters the seed of its random stream and names
// its failure file. run() has three outcomes: true keeps the input as a start for later mutations,
// false drops it, and an exception marks a failure.
struct Target {
    std::string name;
    // Run unchanged before mutation starts, then used as the part of the corpus that is not
    // replaced.
    std::vector<std::string> seeds;
    std::vector<std::string> dictionary;
    // Runs one input; true when it got past the first checks and is worth mutating further.
    std::function<bool(const std::string&)> run;
    // Mutated inputs are cut to this size.
    std::size_t max_input = 64 * 1024;
};

// Every setting of the table, looked up with its default as the daemon would.
void look_up_every_setting(const EppConfiguration& config) {
    // The type tag of an entry has to agree with the alternative held in default_value: std::get
    // throws on a mismatch, and in a target's run that counts as a failure.
    for (const auto& entry : kSettingKeys) {
        const std::string key(entry.key);
        switch (entry.type) {
            case SettingType::boolean:
                (void)config.get_bool(key, std::get<bool>(entry.default_value));
                break;
            case SettingType::integer:
                (void)config.get_int(key, std::get<int>(entry.default_value));
                break;
            case SettingType::string: {
                // get_if gives null when the default is not a string_view, and the lookup then
                // uses an empty default.
                const auto* text = std::get_if<std::string_view>(&entry.default_value);
                (void)config.get_string(key, text != nullptr ? std::string(*text) : std::string());
                break;
            }
        }
    }
}

// Far past the limit: under ASan, a recursive copy of a stored configuration this deep overflows the stack.
constexpr std::size_t kDeepSeed = 10000;

// Throws instead of returning the text unchanged, because a seed that silently lost its deep
// nesting would still run and test nothing of it. This happens while the targets are built,
// outside run_one.
std::string replace_first(std::string text, std::string_view from, std::string_view to) {
    const auto at = text.find(from);
    if (at == std::string::npos) {
        throw std::logic_error("a seed lacks the text it is built from: " + std::string(from));
    }
    return text.replace(at, from.size(), to);
}

// --- the bounded JSON reader ---------------------------------------------------------------------------------

// Levels of nesting of a document read (a scalar is 0), walked without recursion.
std::size_t depth_of(const nlohmann::json& root) {
    // The pending list lives on the heap, so the depth of the document costs no stack. For
    // {"a":[1]} the object at level 0 gives 1, the array at level 1 gives 2, and the scalar adds
    // nothing.
    std::size_t deepest = 0;
    std::vector<std::pair<const nlohmann::json*, std::size_t>> pending = {{&root, 0}};
    while (!pending.empty()) {
        // The pair is copied out, so it stays valid after pop_back and while new items are
        // appended.
        const auto [value, level] = pending.back();
        pending.pop_back();
        if (value->is_structured()) {
            deepest = std::max(deepest, level + 1);
            for (const auto& item : *value) {
                pending.emplace_back(&item, level + 1);
            }
        }
    }
    return deepest;
}

// The library's own verdict on a text without building it: its nesting when it is JSON, nothing otherwise.
struct DepthCounter final : nlohmann::json_sax<nlohmann::json> {
    // Containers open at this point of the parse; deepest is the highest value this has reached.
    std::size_t open = 0;
    std::size_t deepest = 0;
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return enter(); }
    bool start_array(std::size_t) override { return enter(); }
    bool end_object() override { return leave(); }
    bool end_array() override { return leave(); }
    bool key(string_t&) override { return true; }
    // Returning false makes sax_parse return false, which library_depth turns into an empty
    // result.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
    // Counts before comparing, so a top-level array is depth 1 and [] counts like [1]. That is the
    // same measure as depth_of, which lets both be held against kMaxJsonDepth.
    bool enter() {
        deepest = std::max(deepest, ++open);
        return true;
    }
    bool leave() {
        --open;
        return true;
    }
};

// The parser only reports events here and builds no document, so text nested far past the limit
// can be judged without creating and destroying a deep value.
std::optional<std::size_t> library_depth(const std::string& text) {
    DepthCounter counter;
    if (!nlohmann::json::sax_parse(text, &counter)) {
        return std::nullopt;
    }
    return counter.deepest;
}

// Compares the bounded readers with the library in both directions: what they accept must be JSON
// within the limit and equal to the library's document, and what they refuse must be no JSON or
// too deep.
Target outside_json_target() {
    Target target;
    target.name = "outside_json";
    target.seeds = {
        R"({"newActions":[{"id":"a","createdAt":1,"params":{"paths":["/x"]}}],"terminateActions":["b"]})",
        R"({"isSuccessful":true,"error":"","cfg":{"globalConfiguration":{"general.env":"sta"}}})",
        R"(["\"[{", "\\", {"":[]}, 1.5e3, -0, null])",
        nest("1", kMaxJsonDepth),
        nest("1", kMaxJsonDepth + 1, true),
        R"({"newActions":[{"id":"deep","params":)" + nest("", kDeepSeed) + "}]}",
    };
    // Nesting past the limit takes a few hundred bytes; larger inputs only cost time.
    target.max_input = 8 * 1024;
    // Many tokens are halves of a structure or of a string, so that one insertion can shift where
    // the parser believes a string or container ends.
    target.dictionary = {"[", "]", "{", "}", "\"k\":", ",", "\"", "\\", "\"\\\"\"", "[[[[", "]]]]",
                         "{\"a\":{\"b\":", "null", "1e999"};
    target.run = [](const std::string& input) {
        // Empty means that the text is not JSON at all; a number is its depth, which may be past
        // the limit.
        const auto depth = library_depth(input);
        const auto bounded = parse_json_or_discarded(input);
        if (!bounded.is_discarded()) {
            // Checked first, since the comparison below would otherwise work on a document that is
            // too deep.
            if (depth_of(bounded) > kMaxJsonDepth) {
                throw Failure("a document past the depth limit was read");
            }
            // Within the limit, the library's document may be built and compared.
            if (!depth || *depth > kMaxJsonDepth || nlohmann::json::parse(input) != bounded) {
                throw Failure("the bounded reader disagrees with the library on a document within the limit");
            }
        } else if (depth && *depth <= kMaxJsonDepth) {
            // The opposite direction: for a text of depth kMaxJsonDepth or less, being refused is
            // an error.
            throw Failure("the bounded reader refused a document within the limit");
        }
        std::size_t taken = 0;
        try {
            // The callback receives the partial records; each of them has to respect the limit as
            // well, and so does the document returned at the end.
            const auto records = parse_json_records(input, 3, [&](nlohmann::json&& partial) {
                if (depth_of(partial) > kMaxJsonDepth) {
                    throw Failure("a record handed over nests past the limit");
                }
                ++taken;
            });
            if (depth_of(records) > kMaxJsonDepth) {
                throw Failure("a document with records past the depth limit was read");
            }
            // When no record was handed over, nothing was taken out, so the result has to equal
            // what the plain reader gave.
            if (taken == 0 && records != bounded) {
                throw Failure("records were dropped although none was too deep");
            }
        } catch (const nlohmann::json::parse_error&) {
            // A parse error is acceptable only where the plain reader refused the text too.
            // Failures thrown inside the try are not caught here.
            if (!bounded.is_discarded()) {
                throw Failure("records refused a document that the plain reader read");
            }
        }
        // An input the plain reader refused is still kept if at least one record was handed over,
        // because it got into the record handling.
        return !bounded.is_discarded() || taken > 0;
    };
    return target;
}

// --- engine replies -------------------------------------------------------------------------------------------

std::string engine_reply(const nlohmann::json& data) {
    // Wraps the data in the envelope that the replies share, so that each seed spells out only its
    // own part.
    return nlohmann::json{{"name", "epsdk"}, {"response", {{"data", data}}}}.dump();
}

Target engine_reply_target() {
    using nlohmann::json;
    const json item = {{"itemId", "Q1"}, {"filePath", "/home/u/eicar.com"}, {"quarantinedTime", 1700000000.5},
                       {"threatName", "EICAR"}};
    Target target;
    target.name = "engine_reply";
    // The deep seeds are put together as text, by replace_first or by concatenation, so no json
    // value of that depth is built here.
    target.seeds = {
        engine_reply({{"FileScan.Quarantine", {{{"@name", "Enum"}, {"error", 0}, {"output", {{"items", {item, item}}}}}}}}),
        engine_reply({{"FileScan.OnAccess", {{{"@name", "SetEnabled"}, {"error", 5}, {"output", json::object()}}}}}),
        engine_reply({{"Product.Configuration.General", {{{"@name", "Set"}, {"error", 0}}}},
                      {"FileScan.Quarantine", json::array()}}),
        R"({"name":"epsdk","response":null})",
        replace_first(engine_reply({{"FileScan.Quarantine",
                                     {{{"@name", "Enum"}, {"error", 0}, {"output", {{"items", json::array()}}}}}}}),
                      R"("items":[])", R"("items":)" + nest("", kDeepSeed)),
        R"({"name":"epsdk","response":{"data":)" + nest("0", kDeepSeed, true) + "}}",
    };
    // Several tokens end in a colon or comma, so that they can form a new member when they land
    // between two others.
    target.dictionary = {"\"FileScan.OnAccess\"", "\"FileScan.Quarantine\"", "\"Product.Configuration.General\"",
                         "\"@name\":", "\"error\":", "\"output\":", "\"items\":", "\"quarantinedTime\":",
                         "\"itemId\":\"x\",", "\"filePath\":\"/\",", "\"threatName\":\"t\",", "\"response\":",
                         "\"data\":", "null", "[]", "{}", "\"\\u0000\"", "\"\\ud800\""};
    // A refused text returns false. An exception from parse_result or from an accessor is not
    // caught, so run_one reports it as a failure.
    target.run = [](const std::string& input) {
        const auto reply = parse_result(input);
        if (!reply) {
            return false;
        }
        if (reply->succeeded() != (reply->errorCode() == 0)) {
            throw Failure("succeeded() disagrees with the error code");
        }
        // The items are optional, and the check runs only for a reply that has them.
        if (const auto items = reply->quarantinedItems()) {
            for (const auto& entry : *items) {
                // Comparing with 0 catches both a path that is absent from the text and one that
                // appears later in it.
                if (entry.text().find(entry.filePath()) != 0) {
                    throw Failure("an item's text does not start with its path");
                }
            }
        }
        return true;
    };
    return target;
}

// --- the settings file -----------------------------------------------------------------------------------------

Target config_ini_target(const std::filesystem::path& folder) {
    Target target;
    target.name = "config_ini";
    target.seeds = {
        "[general]\nenv=sta\nssl_verify_peer=false\ntelemetry_timeout_sec=15\nconfig_server_url=https://a/\n",
        "[mockers]\nanti_tamper_bypass_upgrade_seed=up\nanti_tamper_bypass_uninstall_seed=down\n"
        "[edr]\nenabled=1\n",
        "; comment\n[general]\ncert_check_timeout_min = 0\nhttp_verbose=true\n",
        // Brackets nested in a value and a section name; kept short, since nearly every mutation of a settings
        // file still reads and is kept for more.
        "[general]\nenv=" + nest("", 2000) + "\n" + nest("general", 2000) + "\nenv=sta\n",
    };
    target.dictionary = {"[general]\n", "[mockers]\n", "[epsdk]\n", "[edr]\n", "env=", "ssl_verify_peer=",
                         "telemetry_timeout_sec=", "cert_check_timeout_min=", "enabled=", "=", "\n", "[", "]",
                         ";", "#", "true", "false", "\"", "\\"};
    // One file in the scratch folder, overwritten for each input. The lambda keeps its own copies
    // of both paths, as it runs long after this function has returned.
    const auto file = folder / "config.ini";
    target.run = [folder, file](const std::string& input) {
        if (!write_file(file, input)) {
            throw std::runtime_error("cannot write " + file.string());
        }
        // The daemon's own reader: a bad file gives an empty layer and a log line, never an exception.
        LocalSettings local = epp_setup_base_config(folder, get_logger("prog-cfg"));
        // Has to be read before local is moved into the configuration below.
        const bool parsed = !local.empty();
        (void)get_base_config_string(local, "general.env", "prod");
        // Only the file's layer is given here, with no global configuration; the stored_cfg target
        // does the reverse, with empty local settings.
        const EppConfiguration config(std::move(local), std::nullopt);
        look_up_every_setting(config);
        return parsed;
    };
    return target;
}

// --- the stored configuration ----------------------------------------------------------------------------------

Target stored_cfg_target() {
    Target target;
    target.name = "stored_cfg";
    // Some fields are filled in, including an optional part and a global configuration, so that
    // the serialized seed has members of several kinds to mutate.
    Cfg cfg;
    cfg.profileId = 7;
    cfg.profileName = "Default";
    cfg.cfgVersion = 3;
    cfg.onAccessCfg.emplace();
    cfg.onAccessCfg->cst_cfg.max_file_size_bytes = 1234;
    cfg.globalConfiguration = nlohmann::json{{"general.telemetry_timeout_sec", 30}, {"general.env", "sta"},
                                             {"general.ssl_verify_peer", false}};
    const std::string text = serialize_cfg(cfg);
    const std::string global = R"("globalConfiguration":)";
    // The first byte after the member's colon. This relies on serialize_cfg writing compact JSON
    // with no space there. The object then ends at the first closing brace, which holds only while
    // the values above contain no braces or nested objects.
    const auto at = text.find(global) + global.size();
    // The global configuration replaced by 10,000 nested arrays, as a hostile service could send it.
    const std::string deep = replace_first(text, text.substr(at, text.find('}', at) + 1 - at), nest("", kDeepSeed));
    // A filled record, a default one and the deep one, so that both present and absent optional
    // parts are starting points.
    target.seeds = {text, serialize_cfg(Cfg{}), deep};
    target.dictionary = {"null", "true", "false", "{}", "[]", "\"\"", ",", ":", "\"globalConfiguration\":",
                         "\"onAccessCfg\":", "\"exclusions\":", "\"general.env\":", "\"\\u00e9\"", "\"\\udfff\""};
    // Only the first read may refuse its input. Whatever throws after that is a failure, because
    // from there on the text is one that serialize_cfg wrote itself.
    target.run = [](const std::string& input) {
        Cfg first;
        try {
            first = deserialize_cfg(input);
        } catch (const std::exception&) {
            return false;  // refused: the unit starts empty and says why
        }
        // What is stored must read back as the same record.
        const std::string stored = serialize_cfg(first);
        const Cfg again = deserialize_cfg(stored);
        // The comparison is between two stored forms and not with the input, which may differ in
        // spacing or member order and still be read correctly.
        if (serialize_cfg(again) != stored) {
            throw Failure("the stored form of a configuration does not read back the same");
        }
        const EppConfiguration config(LocalSettings{}, global_configuration_of(std::make_shared<const Cfg>(again)));
        look_up_every_setting(config);
        return true;
    };
    return target;
}

// --- the masking of reply bodies -------------------------------------------------------------------------------

std::size_t marks_in(std::string_view text) {
    // The search resumes one byte after each hit, so overlapping marks would be counted too.
    std::size_t count = 0;
    for (std::size_t at = text.find(testing::kPlantedMark); at != std::string_view::npos;
         at = text.find(testing::kPlantedMark, at + 1)) {
        ++count;
    }
    return count;
}

// One to 64 letters, digits, underscores, hyphens or dots. marks_allowed uses it to decide which
// member names and entry keys may appear in the output.
bool plain_identifier(std::string_view text) {
    return !text.empty() && text.size() <= 64 && std::all_of(text.begin(), text.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-' || c == '.';
    });
}

// The fuzzer's own count, from the JSON library's reading, of the planted marks a line may show of a document: in
// member names that are plain identifiers, in an entry's key, and in values whose member the model lists. Every
// other value's marks must be absent from the output, whatever its name or form.
std::size_t marks_allowed(const nlohmann::json& value, const ReplyModel& model, bool listed) {
    // An upper limit, not an exact count: the target fails only when the output shows more marks
    // than this. The recursion stays shallow because the documents come from the bounded reader.
    std::size_t allowed = 0;
    if (value.is_object()) {
        // An object with both a value and a string key is treated as an entry. In
        // {"key":"token","value":"S3CRET"} the model is asked about token, and the answer decides
        // whether the mark in the value may show.
        const bool entry = value.contains("value") && value.contains("key") && value.at("key").is_string();
        for (const auto& [name, member] : value.items()) {
            if (plain_identifier(name)) allowed += marks_in(name);
            // The two tests that follow override this for entries. The result goes down with the
            // member, but an object inside it asks again for each of its own members, so a listed
            // name covers scalars and arrays and not nested objects.
            bool shown = model.shows(name);
            if (entry && name == "value") shown = model.shows_entry(value.at("key").get<std::string>());
            if (entry && name == "key") shown = plain_identifier(member.get<std::string>());
            allowed += marks_allowed(member, model, shown);
        }
    } else if (value.is_array()) {
        // Items have no names, so they inherit the verdict of the array that holds them.
        for (const auto& item : value) allowed += marks_allowed(item, model, listed);
    } else if (listed) {
        // Scalars other than strings are counted in their dumped form.
        allowed += value.is_string() ? marks_in(value.get_ref<const std::string&>()) : marks_in(value.dump());
    }
    return allowed;
}

// The marks a trace line may show: in a header's or a request's first word, a protocol, a shown header's value.
std::size_t trace_marks_allowed(std::string_view block) {
    // Works line by line, as the trace mixes request lines, status lines and headers.
    std::size_t allowed = 0;
    for (std::size_t start = 0; start < block.size();) {
        std::size_t end = block.find('\n', start);
        // The last line may have no newline. It then ends at the end of the block, and start = end
        // + 1 finishes the loop.
        if (end == std::string_view::npos) end = block.size();
        const std::string_view line = block.substr(start, end - start);
        const std::size_t word = line.find_first_of(": ");
        const std::string_view first = line.substr(0, word);
        // For GET /a HTTP/1.1 these are GET and HTTP/1.1; a mark in the path between them is not
        // allowed. Without a space, rfind gives npos, and adding 1 wraps to 0, so the whole line
        // is taken.
        allowed += marks_in(first) + marks_in(line.substr(std::min(line.size(), line.rfind(' ') + 1)));
        // A header that may be shown allows the marks of its full line, value included.
        if (is_shown_header(first)) allowed += marks_in(line);
        start = end + 1;
    }
    return allowed;
}

void check_excerpt(std::string_view excerpt, std::size_t limit, std::size_t size) {
    // The limit applies to the text, and the note about the full size may come on top. For 5,000
    // bytes and a limit of 1,024, the note takes 17 bytes and the bound is 1,041.
    if (excerpt.size() > limit + fmt::format(" ... ({} bytes)", size).size()) {
        throw Failure("an excerpt passes its bound");
    }
    for (const char c : excerpt) {
        // Tabs and line breaks count as control bytes, so an excerpt stays on one log line. The
        // cast keeps bytes from 0x80 up from comparing as negative and failing.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) throw Failure("a control byte in an excerpt");
    }
}

// Plants a known mark where secrets would stand and checks that redaction, excerpts and traces
// show no more marks than the model allows.
Target masking_target() {
    Target target;
    target.name = "masking";
    for (const auto& form : testing::credential_forms()) target.seeds.push_back(form.body);
    target.seeds.push_back(R"({"isSuccessful":false,"error":"x","cfg":{"antiTamperBypassSeeds":{"upgrade":"S3CRET",)"
                           R"("uninstall":"S3CRET"}},"list":[{"key":"token","value":"S3CRET"}]})");
    target.seeds.push_back(R"({"actions":["S3CRET"],"urls":{"onlineServiceUrl":"https://S3CRET@h/"},"cfgVersion":1})");
    target.seeds.push_back("HTTP/1.1 200 OK\r\nSet-Cookie: S3CRET\r\n S3CRET\r\nServer: x\r\n");
    // The innermost object adds one level to the wrapping, so this seed nests to kMaxJsonDepth - 1
    // and is still read as a document.
    target.seeds.push_back(nest(R"({"password":"S3CRET"})", kMaxJsonDepth - 2, true));
    target.max_input = 16 * 1024;
    target.dictionary = {"password", "upgrade", "error", "actions", "key", "value", "S3CRET", "\"", "\\\"",
                         "\\u0070", "%22", "&#34;", "\xef\xbb\xbf", "\xe2\x80\x8b", "=", ":", "<", ">", "{", "}",
                         "[", "]", ",", "'", " ", "\n", "\r\n", "\xef\xbd\x90", "\xcc\x81", "\"name\"",
                         "\"value\"", "\"key\"", "\"error\"", "\"downloadUrl\"", "https://", "@", "?",
                         "Content-Type: ", "Server: ", "HTTP/1.1 ", " HTTP/1.1"};
    target.run = [](const std::string& input) {
        // Each input as each kind of reply in turn.
        constexpr Reply kReplies[] = {Reply::unknown, Reply::envelope,     Reply::status,
                                      Reply::configuration, Reply::actions, Reply::region,
                                      Reply::certificate, Reply::download_url, Reply::client_version};
        // The kind follows from a hash of the input and not from a random draw, so replaying a
        // saved input picks the same model that failed.
        const ReplyModel& model = reply_model(kReplies[std::hash<std::string>{}(input) % std::size(kReplies)]);
        const std::string shown = redact_sensitive_json_values(input, model);
        // An input with a zero byte is treated as no document here, which sets the allowance to 0.
        const bool has_nul = input.find('\0') != std::string::npos;
        const auto document = has_nul ? nlohmann::json(nlohmann::json::value_t::discarded) : parse_json_or_discarded(input);
        // For text that is not a readable document there is no member to list, so not a single
        // mark may show.
        const std::size_t allowed = document.is_discarded() ? 0 : marks_allowed(document, model, false);
        if (marks_in(shown) > allowed) {
            throw Failure(fmt::format("{} shows a value it does not list: {}", model.name, shown));
        }
        // Both limits are held to the same allowance, because shortening the text must not bring
        // out a value that the full form hides.
        for (const std::size_t limit : {kBodyExcerptBytes, kLoggedReplyBytes}) {
            const std::string excerpt = body_excerpt(input, model, limit);
            check_excerpt(excerpt, limit, input.size());
            if (marks_in(excerpt) > allowed) throw Failure("an excerpt shows a value not listed: " + excerpt);
        }
        // Every input is also taken as a trace, whatever it looks like, and held to the rules for
        // trace lines instead of the model.
        const std::string trace = trace_excerpt(input, true, 1024);
        check_excerpt(trace, 1024, input.size());
        if (marks_in(trace) > trace_marks_allowed(input)) throw Failure("the trace shows a header's value: " + trace);
        // An input that lost both its JSON form and its marks can no longer show a leak, so it is
        // not kept.
        return !document.is_discarded() || marks_in(input) > 0;
    };
    return target;
}

// --- driver ----------------------------------------------------------------------------------------------------

// Where the input under test goes when a sanitizer ends the process.
std::string g_current_input;
// Global, like the input above, because the sanitizer's callback takes no arguments. It is set
// before a target's first input runs.
std::string g_failure_file;

// Uses plain system calls instead of streams, since it also runs while a sanitizer is ending the
// process. O_TRUNC replaces the file of an earlier failure.
void save_input(const std::string& path, const std::string& input) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        return;
    }
    std::size_t done = 0;
    // write may take only part of the data, so the loop goes on from where it stopped. An error
    // ends it and leaves what was written so far.
    while (done < input.size()) {
        const ssize_t n = ::write(fd, input.data() + done, input.size() - done);
        if (n <= 0) {
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

#if defined(__SANITIZE_ADDRESS__)
// A sanitizer report ends the process without passing through run_one's handlers, so the input is
// saved from the globals here.
void on_sanitizer_death() {
    save_input(g_failure_file, g_current_input);
    std::fprintf(stderr, "input saved to %s\n", g_failure_file.c_str());
}
#endif

// When both iterations and seconds are given, whichever is reached first ends a target's run.
struct Options {
    std::vector<std::string> targets;
    std::uint64_t seed = 1;
    std::optional<std::uint64_t> iterations;
    std::optional<double> seconds;
    std::filesystem::path artifacts = ".";
    std::optional<std::filesystem::path> replay;
};

// Exits with 2, apart from the 1 that stands for a failed input. As it does not return, callers
// can go on as if their check had passed.
[[noreturn]] void usage(const char* message) {
    std::fprintf(stderr,
                 "%s\nusage: zelk_parser_fuzz [--target outside_json|engine_reply|config_ini|stored_cfg|masking]... [--seed N] "
                 "[--iterations N] [--seconds S] [--artifacts DIR] [--replay FILE]\n",
                 message);
    std::exit(2);
}

Options parse_options(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Every option takes a value, so arguments are read in pairs, and a last one on its own is
        // reported whatever its name.
        if (i + 1 >= argc) {
            usage(("missing value after " + arg).c_str());
        }
        const char* value = argv[++i];
        try {
            if (arg == "--target") {
                options.targets.emplace_back(value);
            } else if (arg == "--seed") {
                options.seed = std::stoull(value);
            } else if (arg == "--iterations") {
                options.iterations = std::stoull(value);
            } else if (arg == "--seconds") {
                options.seconds = std::stod(value);
            } else if (arg == "--artifacts") {
                options.artifacts = value;
            } else if (arg == "--replay") {
                options.replay = value;
            } else {
                usage(("unknown option " + arg).c_str());
            }
        } catch (const std::logic_error&) {
            // The standard conversions throw invalid_argument or out_of_range, and both are
            // logic_errors.
            usage(("bad value for " + arg).c_str());
        }
    }
    // The default count applies only when neither limit is given; with --seconds alone the time is
    // the only limit.
    if (!options.iterations && !options.seconds) {
        options.iterations = 20000;
    }
    return options;
}

// Runs one input; false (with the input saved) when it broke a property or threw where nothing may throw.
bool run_one(const Target& target, const std::string& input, bool& deeper) {
    // Stored before the run, because the death callback has no other way to reach the input.
    g_current_input = input;
    try {
        deeper = target.run(input);
        return true;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", target.name.c_str(), e.what());
    } catch (...) {
        std::fprintf(stderr, "%s: a non-standard exception\n", target.name.c_str());
    }
    save_input(g_failure_file, input);
    std::fprintf(stderr, "input saved to %s\n", g_failure_file.c_str());
    return false;
}

int run(int argc, char** argv) {
    const Options options = parse_options(argc, argv);
    testing::TempDir scratch;
    std::vector<Target> all = {outside_json_target(), engine_reply_target(), config_ini_target(scratch.path()),
                               stored_cfg_target(), masking_target()};
    // Pointers into all, which therefore must not change or go out of scope while the targets run.
    std::vector<const Target*> chosen;
    for (const auto& target : all) {
        if (options.targets.empty() ||
            std::find(options.targets.begin(), options.targets.end(), target.name) != options.targets.end()) {
            chosen.push_back(&target);
        }
    }
    // A saved input belongs to one target, so a replay must name exactly one.
    if (chosen.empty() || (options.replay && chosen.size() != 1)) {
        usage(options.replay ? "--replay needs exactly one known --target" : "no known target chosen");
    }
#if defined(__SANITIZE_ADDRESS__)
    // Installed before the first input runs, in a replay as well as in a fuzzing run.
    __sanitizer_set_death_callback(on_sanitizer_death);
#endif

    if (options.replay) {
        const auto input = read_file(*options.replay);
        if (!input) {
            usage("cannot read the replay file");
        }
        // Set before run_one, which saves a failing input there; replaying an input that still
        // fails writes this file again.
        g_failure_file = (options.artifacts / ("fuzz-failure-" + chosen.front()->name + ".bin")).string();
        bool deeper = false;
        const bool ok = run_one(*chosen.front(), *input, deeper);
        std::printf("%s: replayed %zu bytes: %s\n", chosen.front()->name.c_str(), input->size(), ok ? "ok" : "FAILED");
        return ok ? 0 : 1;
    }

    for (const Target* target : chosen) {
        g_failure_file = (options.artifacts / ("fuzz-failure-" + target->name + ".bin")).string();
        // Each target draws from its own stream, so adding a target does not change another's inputs.
        Mutator mutator(options.seed ^ std::hash<std::string>{}(target->name), target->seeds, target->dictionary,
                        target->max_input);
        const auto start = std::chrono::steady_clock::now();
        std::uint64_t runs = 0;
        std::uint64_t deeper_runs = 0;
        // Called before each mutated input. The clock is read only on every 64th run, starting
        // with run 0, so a time limit can be passed by up to 64 inputs.
        auto within_budget = [&] {
            if (options.iterations && runs >= *options.iterations) {
                return false;
            }
            if (options.seconds && (runs & 63) == 0) {
                const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
                return spent.count() < *options.seconds;
            }
            return true;
        };
        // The seeds go first and unmutated. They count neither towards runs nor towards the
        // budget, so they are tested even with --iterations 0.
        for (const auto& seed : target->seeds) {
            bool deeper = false;
            if (!run_one(*target, seed, deeper)) {
                return 1;
            }
        }
        while (within_budget()) {
            std::string input = mutator.next();
            bool deeper = false;
            // The first failure ends the whole program, so its saved input is not overwritten and
            // the remaining targets are not run.
            if (!run_one(*target, input, deeper)) {
                return 1;
            }
            ++runs;
            if (deeper) {
                ++deeper_runs;
                // The input is moved only after the run is over. The mutator caps what it keeps,
                // so a target that accepts nearly everything does not grow the corpus without
                // bound.
                mutator.keep(std::move(input));
            }
        }
        std::printf("%s: %llu inputs, %llu got past the first checks, corpus %zu\n", target->name.c_str(),
                    static_cast<unsigned long long>(runs), static_cast<unsigned long long>(deeper_runs),
                    mutator.corpus_size());
    }
    return 0;
}

}  // namespace
}  // namespace zelk::fuzz

// The exit status is 0 when every chosen target finished and 1 when an input failed; usage() exits
// with 2 on its own.
int main(int argc, char** argv) {
    return zelk::fuzz::run(argc, argv);
}
