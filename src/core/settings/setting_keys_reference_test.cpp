// The operator's reference (docs/configuration.md) against the table of setting keys: every key with its type,
// default, layer and period flag, and no entry for a key the daemon does not read.

#include "core/crypto/testing/test_pki.h"
#include "core/settings/setting_keys.h"
#include "core/utils.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace zelk {
namespace {

constexpr const char* kTableHeader = "| Key | Type | Default | Set by | Meaning |";

struct ReferenceRow {
    std::string type;
    std::string default_value;
    std::string set_by;
    std::string meaning;
};

std::string trimmed(const std::string& text) {
    const auto begin = text.find_first_not_of(' ');
    if (begin == std::string::npos) return {};
    return text.substr(begin, text.find_last_not_of(' ') - begin + 1);
}

// The rows of the settings table by key (a key listed twice keeps its first row and adds a problem).
std::map<std::string, ReferenceRow> read_reference(const std::string& document, std::vector<std::string>& problems) {
    std::map<std::string, ReferenceRow> rows;
    std::istringstream in(document);
    bool in_table = false;
    for (std::string line; std::getline(in, line);) {
        if (line == kTableHeader) {
            in_table = true;
            continue;
        }
        if (!in_table || line.starts_with("|---")) continue;
        if (!line.starts_with("|")) break;
        std::vector<std::string> cells;
        std::size_t at = 1;
        for (std::size_t bar; (bar = line.find('|', at)) != std::string::npos; at = bar + 1) {
            cells.push_back(trimmed(line.substr(at, bar - at)));
        }
        if (cells.size() != 5 || cells[0].size() < 3 || cells[0].front() != '`' || cells[0].back() != '`') {
            problems.push_back("not a settings row: " + line);
            continue;
        }
        const std::string key = cells[0].substr(1, cells[0].size() - 2);
        if (!rows.emplace(key, ReferenceRow{cells[1], cells[2], cells[3], cells[4]}).second) {
            problems.push_back(key + " is described twice");
        }
    }
    if (!in_table) {
        // Appended in place: g++ 12 at -O2 takes a chain of + on a temporary string for an overflow.
        std::string problem = "no settings table (header ";
        problem.append(kTableHeader).append(")");
        problems.push_back(std::move(problem));
    }
    return rows;
}

std::string type_text(SettingType type) {
    switch (type) {
        case SettingType::boolean: return "boolean";
        case SettingType::integer: return "integer";
        case SettingType::string: return "string";
    }
    return "?";
}

// As the reference shows a default: `true`, `30`, `"prod"`, or a dash for one computed at run time.
std::string default_text(const SettingDefault& value) {
    if (std::holds_alternative<bool>(value)) return std::get<bool>(value) ? "`true`" : "`false`";
    if (std::holds_alternative<int>(value)) return fmt::format("`{}`", std::get<int>(value));
    if (std::holds_alternative<std::string_view>(value)) {
        return fmt::format("`\"{}\"`", std::get<std::string_view>(value));
    }
    return "—";
}

// What the reference gets wrong about `keys`; empty when it matches them.
std::vector<std::string> reference_problems(const std::string& document, const std::vector<SettingKey>& keys) {
    std::vector<std::string> problems;
    auto rows = read_reference(document, problems);
    for (const auto& entry : keys) {
        const std::string key(entry.key);
        const auto row = rows.find(key);
        if (row == rows.end()) {
            problems.push_back(key + " is not described");
            continue;
        }
        const ReferenceRow& r = row->second;
        if (r.type != type_text(entry.type)) problems.push_back(key + ": type " + r.type);
        if (r.default_value != default_text(entry.default_value)) {
            problems.push_back(key + ": default " + r.default_value + ", the daemon's is " +
                               default_text(entry.default_value));
        }
        const std::string set_by = is_local_only_setting(key) ? "local" : "both";
        if (r.set_by != set_by) problems.push_back(key + ": set by " + r.set_by + ", the daemon's is " + set_by);
        if (r.meaning.empty()) problems.push_back(key + ": no meaning");
        if (entry.timer_period != (r.meaning.find("below 1 is raised to 1") != std::string::npos)) {
            problems.push_back(key + (entry.timer_period ? ": a period not said to be one" : ": not a period"));
        }
        rows.erase(row);
    }
    for (const auto& [key, row] : rows) problems.push_back(key + " is described but not a setting");
    return problems;
}

std::string reference_document() {
    return read_file(testing::source_dir() / "docs/configuration.md").value_or("");
}

TEST(SettingKeysReference, DescribesEveryKeyAsTheDaemonReadsIt) {
    const std::string document = reference_document();
    ASSERT_FALSE(document.empty());
    const std::vector<SettingKey> keys(kSettingKeys.begin(), kSettingKeys.end());
    EXPECT_EQ(reference_problems(document, keys), std::vector<std::string>{});
}

TEST(SettingKeysReference, FindsWhatTheReferenceMisses) {
    const std::string document = reference_document();
    std::vector<SettingKey> keys(kSettingKeys.begin(), kSettingKeys.end());
    const auto with = [&](SettingKey entry) {
        auto changed = keys;
        for (auto& k : changed) {
            if (k.key == entry.key) k = entry;
        }
        if (!find_setting_key(entry.key)) changed.push_back(entry);
        return changed;
    };
    const struct {
        const char* what;
        std::vector<SettingKey> keys;
        std::vector<std::string> problems;
    } cases[] = {
        {"a new key", with({"general.new_period_sec", SettingType::integer, 5, true}),
         {"general.new_period_sec is not described"}},
        {"another default", with({"general.telemetry_timeout_sec", SettingType::integer, 61, true}),
         {"general.telemetry_timeout_sec: default `60`, the daemon's is `61`"}},
        {"another type", with({"general.http_verbose", SettingType::integer, 0, false}),
         {"general.http_verbose: type boolean", "general.http_verbose: default `false`, the daemon's is `0`"}},
        {"no longer a period", with({"general.cert_check_timeout_min", SettingType::integer, 240, false}),
         {"general.cert_check_timeout_min: not a period"}},
        {"a string default", with({"general.env", SettingType::string, std::string_view("sta"), false}),
         {"general.env: default `\"prod\"`, the daemon's is `\"sta\"`"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(reference_problems(document, c.keys), c.problems);
    }
    // A key taken away from the table leaves its description behind.
    std::vector<SettingKey> fewer(keys.begin() + 1, keys.end());
    EXPECT_EQ(reference_problems(document, fewer),
              std::vector<std::string>{std::string(keys.front().key) + " is described but not a setting"});
    // A description that is there twice.
    const std::string row = "| `edr.enabled` | boolean | `false` | both | Again. |\n";
    std::string twice = document;
    twice.insert(twice.find("| `edr.enabled`"), row);
    EXPECT_EQ(reference_problems(twice, keys), std::vector<std::string>{"edr.enabled is described twice"});
}

}  // namespace
}  // namespace zelk
