/*
 * Checks how settings are resolved, from the text of an INI file and a JSON object to the value
 * returned and the lines logged. Most tests run tables of cases: each case writes its own file
 * into a temporary directory, reads it with the real reader and compares the result. A log capture
 * opened ahead of the lookup lets a case tell which layer answered, which the value alone often
 * cannot show. The later tests cover the file reader, the lists of unknown and mistyped settings,
 * the environment table and the key table.
 */
#include "core/settings/cfg.h"
#include "core/settings/environment_settings.h"
#include "core/settings/epp_configuration.h"
#include "core/settings/setting_keys.h"

#include "core/logging.h"
#include "core/testing/log_capture.h"
#include "core/testing/temp_root.h"
#include "core/utils.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <variant>
#include <vector>

namespace zelk {
namespace {

using nlohmann::json;
using testing::LogCapture;
using testing::TempDir;

// Turns INI text into a tree by way of a real file, so byte-order marks, syntax and conversions
// are treated as in the program. The tree is returned by value and does not need the directory
// afterwards. A text the reader rejects gives an empty tree and no test failure here, so a typo in
// a case looks like an absent local layer.
LocalSettings local_from(const std::string& ini) {
    TempDir dir;
    EXPECT_TRUE(write_file(dir.path() / "config.ini", ini));
    return epp_setup_base_config(dir.path(), get_logger("prog-cfg"));
}

using Value = std::variant<int, bool, std::string>;

// The type held by default_value selects the getter, and expected must hold the same type:
// variants of different alternatives never compare equal, so an expected 1 does not match a
// returned true.
struct LookupCase {
    const char* name;
    const char* ini;       // content of config.ini
    const char* global;    // JSON text of the global configuration, or null for none
    const char* key;
    Value default_value;
    Value expected;
    std::vector<std::string> lines;  // log lines that must appear, in any order
};

// Passes the default on to the getter of its own type and wraps the answer in the same
// alternative. A string is what remains after the two checks, so the last std::get cannot throw
// for a variant that holds a value.
Value lookup(const EppConfiguration& config, const std::string& key, const Value& default_value) {
    if (const auto* i = std::get_if<int>(&default_value)) {
        return config.get_int(key, *i);
    }
    if (const auto* b = std::get_if<bool>(&default_value)) {
        return config.get_bool(key, *b);
    }
    return config.get_string(key, std::get<std::string>(default_value));
}

// Each case gives one key up to two sources and states the value that must win. Where the value
// equals the default, as with 99999999999 for an int, the expected log line is what shows that the
// default was used and not a converted value. The cases on timer periods expect a result that
// differs from the logged one: a global 0 is logged as 0, followed by a second line for the raise
// to 1.
TEST(EppConfiguration, LayeredLookup) {
    const std::string tt = "general.telemetry_timeout_sec";
    const std::vector<LookupCase> cases = {
        {"local wins over global", "[general]\ntelemetry_timeout_sec=15\n", R"({"general.telemetry_timeout_sec":99})",
         "general.telemetry_timeout_sec", 60, 15, {"'" + tt + "' = 15 (taken from local configuration)"}},
        {"global used without local", "", R"({"general.telemetry_timeout_sec":99})", "general.telemetry_timeout_sec",
         60, 99, {"'" + tt + "' = 99 (taken from global configuration)"}},
        {"local that does not convert falls through to global", "[general]\ntelemetry_timeout_sec=12abc\n",
         R"({"general.telemetry_timeout_sec":99})", "general.telemetry_timeout_sec", 60, 99,
         {"'" + tt + "' = 99 (taken from global configuration)"}},
        {"local out of int range falls through to default", "[general]\ntelemetry_timeout_sec=99999999999\n",
         nullptr, "general.telemetry_timeout_sec", 60, 60, {"'" + tt + "' = 60 (taken from default value)"}},
        {"global of the wrong type logs and takes the default", "", R"({"general.telemetry_timeout_sec":"120"})",
         "general.telemetry_timeout_sec", 60, 60,
         {"failed to load global configuration value 'general.telemetry_timeout_sec'. reason: "
          "[json.exception.type_error.302] type must be number, but is string",
          "'" + tt + "' = 60 (taken from default value)"}},
        {"global fraction is refused", "", R"({"general.telemetry_timeout_sec":2.5})", "general.telemetry_timeout_sec",
         60, 60, {"'" + tt + "' = 60 (taken from default value)"}},
        {"global beyond int range is refused", "", R"({"general.telemetry_timeout_sec":1e12})",
         "general.telemetry_timeout_sec", 60, 60, {"'" + tt + "' = 60 (taken from default value)"}},
        {"global boolean serves an int", "", R"({"general.cert_check_initial_delay_min":true})",
         "general.cert_check_initial_delay_min", 10, 1,
         {"'general.cert_check_initial_delay_min' = 1 (taken from global configuration)"}},
        {"global that is not an object is ignored", "", R"(["general.telemetry_timeout_sec"])",
         "general.telemetry_timeout_sec", 60, 60, {"'" + tt + "' = 60 (taken from default value)"}},
        {"local false beats global true", "[general]\nssl_verify_peer=false\n", R"({"general.ssl_verify_peer":true})",
         "general.ssl_verify_peer", true, false,
         {"'general.ssl_verify_peer' = false (taken from local configuration)"}},
        {"local bool 1", "[general]\nhttp_verbose=1\n", nullptr, "general.http_verbose", false, true,
         {"'general.http_verbose' = true (taken from local configuration)"}},
        {"local bool 0", "[general]\nhttp_verbose=0\n", nullptr, "general.http_verbose", true, false, {}},
        {"local bool true", "[general]\nhttp_verbose=true\n", nullptr, "general.http_verbose", false, true, {}},
        {"local bool yes does not convert", "[general]\nhttp_verbose=yes\n", nullptr, "general.http_verbose", false,
         false, {"'general.http_verbose' = false (taken from default value)"}},
        {"global number is not a bool", "", R"({"general.http_verbose":1})", "general.http_verbose", false, false,
         {"failed to load global configuration value 'general.http_verbose'. reason: "
          "[json.exception.type_error.302] type must be boolean, but is number"}},
        {"global bool", "", R"({"general.http_verbose":true})", "general.http_verbose", false, true,
         {"'general.http_verbose' = true (taken from global configuration)"}},
        {"local string as it stands", "[general]\nenv=dev\n", R"({"general.env":"sta"})", "general.env",
         std::string("prod"), std::string("dev"), {"'general.env' = dev (taken from local configuration)"}},
        {"global string", "", R"({"general.env":"sta"})", "general.env", std::string("prod"), std::string("sta"),
         {"'general.env' = sta (taken from global configuration)"}},
        {"global number is not a string", "", R"({"general.env":5})", "general.env", std::string("prod"),
         std::string("prod"), {"'general.env' = prod (taken from default value)"}},
        // Keys the global configuration may not set.
        {"global may not disable peer checks", "", R"({"general.ssl_verify_peer":false})", "general.ssl_verify_peer",
         true, true,
         {"global configuration may not set 'general.ssl_verify_peer'; ignored",
          "'general.ssl_verify_peer' = true (taken from default value)"}},
        {"global may not skip certificate validation", "", R"({"general.upgrade_skip_certificate_validation":true})",
         "general.upgrade_skip_certificate_validation", false, false,
         {"global configuration may not set 'general.upgrade_skip_certificate_validation'; ignored"}},
        {"global may not set mockers", "[general]\n", R"({"mockers.logged_in_user":"mallory"})",
         "mockers.logged_in_user", std::string(""), std::string(""),
         {"global configuration may not set 'mockers.logged_in_user'; ignored"}},
        {"forbidden global key leaves the local value", "[mockers]\nmachine_name=lab-1\n",
         R"({"mockers.machine_name":"x"})", "mockers.machine_name", std::string(""), std::string("lab-1"),
         {"'mockers.machine_name' = lab-1 (taken from local configuration)"}},
        // Timer periods.
        {"zero period raised to one", "", R"({"general.telemetry_timeout_sec":0})", "general.telemetry_timeout_sec",
         60, 1,
         {"'" + tt + "' = 0 (taken from global configuration)",
          "'" + tt + "' = 0 is below the shortest timer period; using 1"}},
        {"negative local period raised to one", "[general]\nserver_communication_timeout_sec=-5\n", nullptr,
         "general.server_communication_timeout_sec", 10, 1, {}},
        {"a first delay of zero stays", "[general]\ncert_check_initial_delay_min=0\n", nullptr,
         "general.cert_check_initial_delay_min", 10, 0, {}},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new capture for each case, so a line logged by an earlier case cannot satisfy this
        // one. It is opened before the file is read and the configuration built, and so spans the
        // whole resolution.
        LogCapture capture;
        std::optional<json> global;
        // Null leaves the optional empty, meaning no global layer at all. That differs from JSON
        // that is present but not an object, which has its own case above.
        if (c.global != nullptr) {
            global = json::parse(c.global);
        }
        const EppConfiguration config(local_from(c.ini), global);
        EXPECT_EQ(lookup(config, c.key, c.default_value), c.expected);
        // Only the presence of the lines is checked; their order and further lines do not matter.
        for (const auto& line : c.lines) {
            EXPECT_TRUE(capture.contains(line)) << "missing log line: " << line;
        }
    }
}

// The key table's default of `key`, as a lookup answers it.
Value table_default(std::string_view key) {
    const SettingKey* entry = find_setting_key(key);
    EXPECT_NE(entry, nullptr) << key;
    // EXPECT_NE records a failure but does not stop the function, so a missing key has to return
    // here before it is dereferenced.
    if (entry == nullptr) return 0;
    if (const auto* i = std::get_if<int>(&entry->default_value)) return *i;
    if (const auto* b = std::get_if<bool>(&entry->default_value)) return *b;
    // The table stores a string_view, while Value holds a std::string; without the conversion the
    // result could not be compared with what the getters return.
    return std::string(std::get<std::string_view>(entry->default_value));
}

// Reads each key by its name alone from three configurations: an empty one, one with a local value
// and one with a global value. Only one layer is filled at a time, so neither can hide the other.
// For general.ssl_verify_peer a local false is read as false, whereas a global false leaves the
// default true, because the global layer may not set that key.
TEST(EppConfiguration, KeyReadAloneTakesTheTablesDefaultWhileAStoredValueWins) {
    struct Case {
        const char* key;
        // With no default argument there is nothing to derive the type from, so each case brings a
        // function that calls the fitting getter.
        std::function<Value(const IConfiguration&)> read;  // names the key alone
        const char* ini;     // a local value of the key
        Value local;         // what the local value reads as
        const char* global;  // a global value of the key
        Value global_read;   // what the global value reads as (the default for a local-only key)
    };
    const Case cases[] = {
        {"general.cert_expire_threshold_sec",
         [](const IConfiguration& c) -> Value { return c.get_int("general.cert_expire_threshold_sec"); },
         "[general]\ncert_expire_threshold_sec=86400\n", 86400, R"({"general.cert_expire_threshold_sec":3600})",
         3600},
        {"general.report_perf_counters",
         [](const IConfiguration& c) -> Value { return c.get_bool("general.report_perf_counters"); },
         "[general]\nreport_perf_counters=0\n", false, R"({"general.report_perf_counters":false})", false},
        {"general.ssl_verify_peer", [](const IConfiguration& c) -> Value { return c.get_bool("general.ssl_verify_peer"); },
         "[general]\nssl_verify_peer=false\n", false, R"({"general.ssl_verify_peer":false})", true},
        {"general.env", [](const IConfiguration& c) -> Value { return c.get_string("general.env"); },
         "[general]\nenv=dev\n", std::string("dev"), R"({"general.env":"sta"})", std::string("sta")},
        {"mockers.logged_in_user",
         [](const IConfiguration& c) -> Value { return c.get_string("mockers.logged_in_user"); },
         "[mockers]\nlogged_in_user=alice\n", std::string("alice"), R"({"mockers.logged_in_user":"mallory"})",
         std::string("")},
        // A period read alone is still raised to 1.
        {"general.telemetry_timeout_sec",
         [](const IConfiguration& c) -> Value { return c.get_int("general.telemetry_timeout_sec"); },
         "[general]\ntelemetry_timeout_sec=0\n", 1, R"({"general.telemetry_timeout_sec":-3})", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        const Value fallback = table_default(c.key);
        {
            LogCapture capture;
            EXPECT_EQ(c.read(EppConfiguration({}, std::nullopt)), fallback);
            // Formats the default as the log does, a bool as true or false. A secret key would not
            // fit this table, since its log line holds the mask instead of the value.
            const std::string shown = std::visit([](const auto& v) { return fmt::format("{}", v); }, fallback);
            EXPECT_TRUE(capture.contains(fmt::format("'{}' = {} (taken from default value)", c.key, shown)));
        }
        EXPECT_EQ(c.read(EppConfiguration(local_from(c.ini), std::nullopt)), c.local);
        // A value from the global layer alone. The timer period shows that the limit holds here
        // too: a global -3 reads as 1.
        EXPECT_EQ(c.read(EppConfiguration({}, json::parse(c.global))), c.global_read);
    }
    // The defaults above are not the zero values a getter would make up on its own.
    EXPECT_EQ(table_default("general.cert_expire_threshold_sec"), Value(7776000));
    // Fixed values, because the comparisons above take their expectation from the table itself and
    // would still pass if a default in it were changed by mistake.
    EXPECT_EQ(table_default("general.ssl_verify_peer"), Value(true));
    EXPECT_EQ(table_default("general.env"), Value(std::string("prod")));
}

// Covers the readers that work on the local tree without a configuration object. They have no
// global layer, so a value that is absent or does not convert leads straight to the table's
// default.
TEST(EppSetupBaseConfig, KeyReadAloneFromTheLocalTreeTakesTheTablesDefault) {
    const LocalSettings empty;
    EXPECT_EQ(get_base_config_string(empty, "general.env"), "prod");
    EXPECT_EQ(get_base_config_string(empty, "general.local_region_lookup_url"), "https://TODO");
    EXPECT_FALSE(get_base_config_bool(empty, "general.use_legacy_triple_des"));

    // One tree with three outcomes: a string taken as it stands, "1" read as true, and "maybe",
    // which is no boolean.
    const auto tree = local_from("[general]\nenv=local\nuse_legacy_triple_des=1\nssl_verify_peer=maybe\n");
    EXPECT_EQ(get_base_config_string(tree, "general.env"), "local");
    EXPECT_TRUE(get_base_config_bool(tree, "general.use_legacy_triple_des"));
    // A value that is not a boolean gives the default.
    EXPECT_TRUE(get_base_config_bool(tree, "general.ssl_verify_peer"));
}

// There is no global layer in these cases, so the default is the expected result and the warning
// is the only sign that the file held something else.
TEST(EppConfiguration, LocalValueOfTheWrongTypeIsAWarningNamingTheKey) {
    struct Case {
        const char* ini;
        const char* key;
        Value default_value;
        const char* type;
    };
    const Case cases[] = {
        {"[general]\ntelemetry_timeout_sec=12abc\n", "general.telemetry_timeout_sec", 60, "integer"},
        {"[general]\ntelemetry_timeout_sec=99999999999\n", "general.telemetry_timeout_sec", 60, "integer"},
        {"[general]\nssl_verify_peer=nope\n", "general.ssl_verify_peer", true, "boolean"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ini);
        LogCapture capture;
        const EppConfiguration config(local_from(c.ini), std::nullopt);
        EXPECT_EQ(lookup(config, c.key, c.default_value), c.default_value);
        const std::string warning =
            fmt::format("local configuration value '{}' is not a valid {}; ignored", c.key, c.type);
        // Counted, not merely searched for: a single lookup must give the warning once, and at the
        // level warn, so that it stands out from the info lines of a normal resolution.
        std::size_t warnings = 0;
        for (const auto& line : capture.lines()) {
            if (line.message == warning) {
                ++warnings;
                EXPECT_EQ(line.level, spdlog::level::warn);
            }
        }
        EXPECT_EQ(warnings, 1u);
        // The value itself may be a secret typed into the wrong key: it is never shown.
        const std::string ini(c.ini);
        // Cuts out the text between the equals sign and the next line break. In the first case the
        // sign is at index 31 and the break at 37, which gives 37 - 31 - 1 = 5 characters,
        // "12abc".
        const std::string value = ini.substr(ini.find('=') + 1, ini.find('\n', ini.find('=')) - ini.find('=') - 1);
        EXPECT_FALSE(capture.contains_substring(value)) << value;
    }
}

// Masking concerns the log alone: the caller still receives the true value. One seed comes from
// the local file, the other is offered by the global layer, which may not set it.
TEST(EppConfiguration, SecretAndSeedValuesAreMasked) {
    LogCapture capture;
    const EppConfiguration config(local_from("[mockers]\nanti_tamper_bypass_upgrade_seed=s3cr3tSeed\n"),
                                  json{{"mockers.anti_tamper_bypass_uninstall_seed", "globalSeed"}});
    EXPECT_EQ(config.get_string("mockers.anti_tamper_bypass_upgrade_seed", ""), "s3cr3tSeed");
    // The global seed is refused, so the caller's default comes back. That default is masked in
    // the log too, which the search for "dflt" below confirms.
    EXPECT_EQ(config.get_string("mockers.anti_tamper_bypass_uninstall_seed", "dflt"), "dflt");
    EXPECT_TRUE(capture.contains("'mockers.anti_tamper_bypass_upgrade_seed' = ******** (taken from local configuration)"));
    EXPECT_TRUE(capture.contains("'mockers.anti_tamper_bypass_uninstall_seed' = ******** (taken from default value)"));
    EXPECT_FALSE(capture.contains_substring("s3cr3tSeed"));
    // The refusal is logged with the key only, so a rejected secret does not reach the log either.
    EXPECT_FALSE(capture.contains_substring("globalSeed"));
    EXPECT_FALSE(capture.contains_substring("dflt"));

    // A name counts as secret when key stands as a word of its own in it, as in upload_key or
    // key_passphrase. The same letters inside a longer word, as in keyboard_layout, do not count.
    EXPECT_TRUE(is_secret_setting("general.upload_key"));
    EXPECT_TRUE(is_secret_setting("general.key_passphrase"));
    EXPECT_FALSE(is_secret_setting("general.cert_check_timeout_min"));
    EXPECT_FALSE(is_secret_setting("general.keyboard_layout"));
}

// Puts something other than a usable file at config.ini and expects the same outcome each time: an
// empty tree, a log line and the caller's default. A missing file differs from the rest in one
// point, that it is not reported as a problem.
TEST(EppSetupBaseConfig, RefusedOrUnreadableFilesGiveAnEmptyLocalLayer) {
    TempDir target_dir;
    // The link's target is a valid file with a setting in it. If the reader followed the link, the
    // tree would not be empty and the case would fail.
    ASSERT_TRUE(write_file(target_dir.path() / "real.ini", "[general]\nenv=dev\n"));

    struct FileCase {
        const char* name;
        std::function<void(const std::filesystem::path&)> make;  // builds data_dir/config.ini
        std::string line_start;
    };
    const std::vector<FileCase> cases = {
        {"missing", [](const std::filesystem::path&) {}, "Failed to read base config file: "},
        {"symbolic link to a valid file",
         [&](const std::filesystem::path& p) { std::filesystem::create_symlink(target_dir.path() / "real.ini", p); },
         "config file is a symlink, target: " + (target_dir.path() / "real.ini").string()},
        {"directory", [](const std::filesystem::path& p) { std::filesystem::create_directory(p); },
         "Failed to read base config file: "},
        {"duplicate section", [](const std::filesystem::path& p) { write_file(p, "[general]\na=1\n[general]\nb=2\n"); },
         "Failed to read base config file: "},
        {"syntax error", [](const std::filesystem::path& p) { write_file(p, "[general\nenv=dev\n"); },
         "Failed to read base config file: "},
        {"socket",
         [](const std::filesystem::path& p) {
             // Binding a Unix socket creates an entry in the file system at that path, and the
             // entry remains after the descriptor is closed. This leaves config.ini in place as
             // something that exists but is not a regular file.
             const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
             sockaddr_un addr{};
             addr.sun_family = AF_UNIX;
             // snprintf cuts a path that is too long for sun_path, so the temporary directory's
             // path must be short enough for the socket to appear at p.
             std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", p.c_str());
             ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
             ::close(fd);
         },
         "Failed to read base config file: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture capture;
        TempDir data;
        c.make(data.path() / "config.ini");
        const auto tree = epp_setup_base_config(data.path(), get_logger("prog-cfg"));
        EXPECT_TRUE(tree.empty());
        EXPECT_TRUE(capture.contains("config file: " + (data.path() / "config.ini").string()));
        EXPECT_TRUE(capture.contains_substring(c.line_start)) << c.line_start;
        // An empty tree must still be usable: the caller gets its default and no exception.
        EXPECT_EQ(get_base_config_string(tree, "general.env", "prod"), "prod");
        // A file that is there but cannot be used is a problem to show; a missing one is none (it is optional).
        const auto read = read_base_config(data.path(), get_logger("prog-cfg"));
        EXPECT_TRUE(read.tree.empty());
        // Ties the two facts together in both directions: a problem for each unusable file, and
        // none for the missing one.
        EXPECT_EQ(read.problem.has_value(), std::string(c.name) != "missing");
        if (read.problem) {
            // The caller may show this text without the log beside it, so it has to name the file
            // itself.
            EXPECT_NE(read.problem->find((data.path() / "config.ini").string()), std::string::npos) << *read.problem;
        }
    }
}

// A byte-order mark before the first section is skipped; one anywhere else is the file's text, as before.
TEST(EppSetupBaseConfig, AByteOrderMarkAtTheStartIsSkipped) {
    // Joined to the text at run time. Within a single literal the e of "env" would be taken as a
    // further hexadecimal digit of the last escape.
    const std::string bom = "\xEF\xBB\xBF";
    // The second text puts a comment line directly after the mark and ends its lines with CR LF;
    // the value must still be "local" without a trailing carriage return.
    for (const std::string& ini : {bom + "[general]\nenv=local\n", bom + "; a comment\r\n[general]\r\nenv=local\r\n"}) {
        SCOPED_TRACE(ini);
        TempDir data;
        ASSERT_TRUE(write_file(data.path() / "config.ini", ini));
        const auto read = read_base_config(data.path(), get_logger("prog-cfg"));
        EXPECT_EQ(read.problem, std::nullopt);
        EXPECT_EQ(get_base_config_string(read.tree, "general.env", "prod"), "local");
        // An empty list shows that the section was read as plain "general"; a mark left in front
        // of it would make the section unknown.
        EXPECT_EQ(unknown_local_settings(read.tree), std::vector<std::string>{});
    }
    TempDir data;
    // Here the mark follows the first line, so it stays part of the name. The reader accepts the
    // file, and the setting then turns up as an unknown name.
    ASSERT_TRUE(write_file(data.path() / "config.ini", "[general]\n" + bom + "env=local\n"));
    const auto read = read_base_config(data.path(), get_logger("prog-cfg"));
    EXPECT_EQ(read.problem, std::nullopt);
    EXPECT_EQ(unknown_local_settings(read.tree), std::vector<std::string>{"general." + bom + "env"});
}

// A misspelt section is listed once in brackets, while a misspelt name in a known section is
// listed with its section. "[genral]" with env in it gives only "[genral]", but evn under
// [general] gives "general.evn".
TEST(EppSetupBaseConfig, UnknownSectionsAndNamesAreListedInFileOrder) {
    const struct {
        const char* ini;
        std::vector<std::string> unknown;
    } cases[] = {
        {"", {}},
        {"[general]\nenv=dev\nssl_verify_peer=false\n[mockers]\nlogged_in_user=x\n[epsdk]\nenable_brightwall_ui=1\n"
         "[edr]\nenabled=0\n",
         {}},
        {"[genral]\nenv=dev\n", {"[genral]"}},
        {"[general]\nenv=dev\nevn=local\n[edr]\nenable=1\n", {"general.evn", "edr.enable"}},
        {"env=dev\n[general]\nenv=sta\n", {"env"}},
        // An inline comment is no comment: the name is "env", the value carries it.
        {"[general]\nenv=dev ; the lab\n", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ini);
        // Vectors are compared element by element, so this checks the order as well as the
        // entries.
        EXPECT_EQ(unknown_local_settings(local_from(c.ini)), c.unknown);
    }
    // The other side of the last case: the name is known and nothing is listed, yet the value
    // includes the text after the semicolon and names no environment.
    EXPECT_EQ(get_base_config_string(local_from("[general]\nenv=dev ; the lab\n"), "general.env", "prod"),
              "dev ; the lab");
}

// Every known setting is checked against its type as the settings read it: each value the reader would ignore
// is named, whether or not its setting is ever read.
TEST(EppSetupBaseConfig, ValuesNotOfTheirTypeAreListedInFileOrder) {
    // The type is judged, not the range: -5 is a valid integer and is not listed, although a timer
    // period that low would be raised when read. An empty value is no boolean, and neither 1.5 nor
    // 30s is an integer.
    const struct {
        const char* ini;
        std::vector<std::string> mistyped;
    } cases[] = {
        {"", {}},
        {"[general]\nhttp_verbose=true\nssl_verify_peer=0\ntelemetry_timeout_sec=30\ncert_check_timeout_min=-5\n"
         "env=anything\nlocal_env_ip=x\n[edr]\nenabled=1\n",
         {}},
        {"[general]\nself_update_timeout_min=x\ntelemetry_timeout_sec=30s\n",
         {"general.self_update_timeout_min (an integer)", "general.telemetry_timeout_sec (an integer)"}},
        {"[general]\nhttp_verbose=yes\nreport_perf_counters=\n[mockers]\nsecurity_status_period_sec=1.5\n",
         {"general.http_verbose (true or false)", "general.report_perf_counters (true or false)",
          "mockers.security_status_period_sec (an integer)"}},
        {"[general]\ncert_expire_threshold_sec=99999999999\n", {"general.cert_expire_threshold_sec (an integer)"}},
        // Unknown names are the other list's.
        {"[general]\ntelemetry_timeout=x\n[genral]\ntelemetry_timeout_sec=x\n", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ini);
        const auto tree = local_from(c.ini);
        EXPECT_EQ(mistyped_local_settings(tree), c.mistyped);
        // The same judgement as the settings themselves: each listed value falls back to its default.
        const EppConfiguration config(tree, std::nullopt);
        for (const auto& entry : c.mistyped) {
            // The key ends at the first space, ahead of the type in parentheses:
            // "general.http_verbose (true or false)" gives "general.http_verbose".
            const std::string key = entry.substr(0, entry.find(' '));
            if (entry.ends_with("(an integer)")) {
                // A default that appears in none of the files and lies above the lower limit for
                // timer periods, so it comes back unchanged only if the stored value was ignored.
                EXPECT_EQ(config.get_int(key, 424242), 424242) << key;
            } else {
                // Asked with both defaults: a value that did convert would give the same answer
                // twice and fail one of the two checks.
                EXPECT_TRUE(config.get_bool(key, true)) << key;
                EXPECT_FALSE(config.get_bool(key, false)) << key;
            }
        }
    }
}

// The same key can have two answers. Read from the local tree it is the file's value or the
// default, while the configuration object also consults the global layer.
TEST(EppSetupBaseConfig, EnvFromGlobalDoesNotMoveTheLocalEnvironment) {
    const auto tree = local_from("[general]\nhttp_verbose=true\n");
    // No env in the file, so this stays "prod" even though the configuration built from the same
    // tree answers "sta" below.
    EXPECT_EQ(get_base_config_string(tree, "general.env", "prod"), "prod");
    const EppConfiguration config(tree, json{{"general.env", "sta"}});
    EXPECT_EQ(config.get_string("general.env", "prod"), "sta");
    EXPECT_EQ(get_base_config_string(local_from("[general]\nenv=local\n"), "general.env", "prod"), "local");
}

// Follows a global value from the stored configuration to a lookup. A null pointer and a new Cfg
// with nothing set must both give no global layer, so that code without a stored configuration can
// pass the result straight on.
TEST(EppConfiguration, GlobalLayerComesFromTheStoredConfiguration) {
    EXPECT_FALSE(global_configuration_of(nullptr));
    auto cfg = std::make_shared<Cfg>();
    EXPECT_FALSE(global_configuration_of(cfg));
    cfg->globalConfiguration = json{{"general.telemetry_timeout_sec", 30}};
    const EppConfiguration config({}, global_configuration_of(cfg));
    // The default of 60 differs from the stored 30, so the result shows that the value came
    // through the global layer.
    EXPECT_EQ(config.get_int("general.telemetry_timeout_sec", 60), 30);
}

// Covers both ways to the fallback. With no env in the file the environment is "prod", which is in
// the table but has no values; "qa-unknown" is not in the table at all. Both give false and log
// the fallback, while dev and test answer true from their own entries.
TEST(EnvironmentSettings, LookupFallsBackToDefault) {
    struct EnvCase {
        const char* env_ini;
        bool expected;
        bool fallback_line;
    };
    const std::vector<EnvCase> cases = {
        {"", false, true},  // "prod" has no entry of its own
        {"[general]\nenv=dev\n", true, false},
        {"[general]\nenv=test\n", true, false},
        {"[general]\nenv=qa-unknown\n", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.env_ini);
        LogCapture capture;
        const EppConfiguration config(local_from(c.env_ini), std::nullopt);
        EXPECT_EQ(get_env_config<bool>(config, "ignore_unavailable_revocation"), c.expected);
        // Compared with the expected flag instead of only required, so dev and test also fail if
        // the fallback line appears for them.
        EXPECT_EQ(capture.contains_substring(
                      "Could not find env specific match for key ignore_unavailable_revocation in env"),
                  c.fallback_line);
        EXPECT_TRUE(capture.contains_substring("Found value for config ignore_unavailable_revocation is "));
    }

    const EppConfiguration config({}, std::nullopt);
    EXPECT_THROW(get_env_config<bool>(config, "no_such_key"), std::bad_any_cast);
    // The key exists but holds a bool. The request for an int throws instead of yielding 0 or 1,
    // unlike the global layer, where a JSON boolean serves an integer setting.
    EXPECT_THROW(get_env_config<int>(config, "ignore_unavailable_revocation"), std::bad_any_cast);
}

// Keeps the list of environments and the table in step: adding an environment to one of them and
// not the other fails here.
TEST(EnvironmentSettings, TheEnvironmentsAreTheTablesEntriesButItsFallback) {
    std::vector<std::string> entries;
    for (const auto& [name, values] : EnvironmentSettings::table()) {
        if (name != "default") entries.push_back(name);
    }
    std::vector<std::string> environments(kEnvironments.begin(), kEnvironments.end());
    // The table is a map and yields its names in sorted order, whereas the array has an order of
    // its own; sorting a copy makes the two comparable.
    std::sort(environments.begin(), environments.end());
    EXPECT_EQ(environments, entries);
    const struct {
        const char* env;
        bool known;
    } cases[] = {{"prod", true}, {"sta", true}, {"ci", true},           {"dev", true},
                 {"test", true}, {"local", true}, {"default", false}, {"local ; comment", false},
                 {"Prod", false}, {"", false},     {"prod ", false}};
    // The match is exact: a capital letter, a trailing space or the rest of an inline comment
    // makes a name unknown, and the fallback entry "default" is not an environment.
    for (const auto& c : cases) EXPECT_EQ(is_known_environment(c.env), c.known) << '"' << c.env << '"';
}

// Spot checks of a few defaults, one for each type, and then a search for duplicates across the
// whole table.
TEST(SettingKeys, TableHoldsEveryKeyWithItsDefault) {
    EXPECT_EQ(std::get<int>(find_setting_key("general.cert_expire_threshold_sec")->default_value), 7776000);
    EXPECT_EQ(std::get<std::string_view>(find_setting_key("general.local_env_ip")->default_value), "127.0.0.1");
    EXPECT_EQ(std::get<bool>(find_setting_key("general.ssl_verify_peer")->default_value), true);
    EXPECT_TRUE(find_setting_key("general.telemetry_timeout_sec")->timer_period);
    EXPECT_EQ(find_setting_key("general.unknown"), nullptr);
    for (const auto& entry : kSettingKeys) {
        // Compares addresses: if a key were listed twice, the lookup would return the same entry
        // for both and one of them would not be itself. The loop must therefore go by reference,
        // as a copy would never match.
        EXPECT_EQ(find_setting_key(entry.key), &entry) << entry.key << " listed twice";
    }
}

}  // namespace
}  // namespace zelk
