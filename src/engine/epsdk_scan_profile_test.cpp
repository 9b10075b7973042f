/*
 * Pins down the exact text and values sent to the engine: the batch envelope, the batch context,
 * the scan profile and the exclusion list. Most expectations are literal JSON or numbers, so a
 * renamed member, a changed default or a different order fails here. The tests build their own
 * inputs and need no engine library.
 */
#include "engine/epsdk_batch.h"
#include "engine/epsdk_scan_profile.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace zelk {
namespace {

using nlohmann::json;

TEST(EPSDKBatch, TextIsCompactWithMembersInByteOrder) {
    // The members are given out of order on purpose: upper case sorts before lower case in byte
    // order, so the text must list Zeta, alpha, status.
    const json input = {{"status", true}, {"Zeta", "\u00e9t\u00e9"}, {"alpha", json::array({1, "x"})}};
    EXPECT_EQ(build_batch_text("FileScan.OnAccess", "SetEnabled", input),
              "{\"data\":{\"FileScan.OnAccess\":[{\"@name\":\"SetEnabled\",\"input\":{\"Zeta\":\"\u00e9t\u00e9\","
              "\"alpha\":[1,\"x\"],\"status\":true}}]},\"type\":\"epsdk\"}");
    // Invalid UTF-8 from outside text is replaced, never thrown on.
    EXPECT_NO_THROW(build_batch_text("FileScan.Quarantine", "Restore", {{"itemIds", json::array({"\xff"})}}));
}

TEST(EPSDKBatch, ContextIsAFreshUpperCaseUuid) {
    // The fixed 4 and the [89AB] class are the version and variant digits of a random UUID;
    // lower-case digits would not match.
    const std::regex shape("^[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$");
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        const auto c = new_batch_context();
        EXPECT_TRUE(std::regex_match(c, shape)) << c;
        seen.insert(c);
    }
    // A repeated context would shrink the set below 100. Uniqueness matters because the driver
    // finds the waiting caller of a reply by this string.
    EXPECT_EQ(seen.size(), 100u);
}

TEST(EPSDKScanProfile, ExactJsonOfTheDefaultOptions) {
    // Defaults: infected and suspicious lists ["delete", "deny"].
    const json j = make_scan_profile(OnAccessScanOptions{});
    // The two-word default lists show up as first action 5 and second action 1, and
    // disableActionsFor has to be an empty object, not null.
    EXPECT_EQ(j.dump(),
              "{\"disableActionsFor\":{},\"enableArchiveSizeLimit\":true,\"enableFileSizeLimit\":true,"
              "\"firstActionForInfected\":5,\"firstActionForSuspicious\":5,\"maxArchiveScanDepth\":2,"
              "\"maxArchiveSize\":10000000,\"maxFileSize\":100000000,\"profileName\":\"zelk\","
              "\"scanAdware\":true,\"scanApplications\":true,\"scanArchives\":true,\"scanDialers\":true,"
              "\"scanKeyLoggers\":true,\"scanPUA\":true,\"scanPacked\":true,\"scanSpyware\":true,"
              "\"secondActionForInfected\":1,\"secondActionForSuspicious\":1}");
}

TEST(EPSDKScanProfile, EdgeCases) {
    // i1 and i2 are the expected infected actions, s1 and s2 the suspicious ones; report_only
    // tells whether local actions must be switched off for both kinds.
    struct Case {
        const char* name;
        std::vector<std::string> infected, suspicious;
        std::int32_t i1, i2, s1, s2;
        bool report_only;
    };
    // "quarantine" is not a known word, so its first action falls back to 1 and report_only is
    // set. "Delete" fails on its capital letter and also gives 1, yet report_only stays false
    // there because only the infected list decides it.
    const std::vector<Case> cases = {
        {"quarantine only, empty suspicious", {"move_to_quarantine"}, {}, 7, 7, 1, 1, false},
        {"unknown first word", {"quarantine", "deny"}, {"deny"}, 1, 1, 1, 1, true},
        {"empty infected", {}, {"delete"}, 1, 1, 5, 5, true},
        {"third word ignored", {"deny", "delete", "move_to_quarantine"}, {"Delete", "delete"}, 1, 5, 1, 5, false},
        {"known first, unknown second", {"delete", "ignore"}, {}, 5, 1, 1, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OnAccessScanOptions o;
        o.actions_for_infected_local = c.infected;
        o.actions_for_suspicious_local = c.suspicious;
        o.actions_for_infected_network = {"move_to_quarantine"};  // never used
        const auto p = make_scan_profile(o);
        EXPECT_EQ(p.firstActionForInfected, c.i1);
        EXPECT_EQ(p.secondActionForInfected, c.i2);
        EXPECT_EQ(p.firstActionForSuspicious, c.s1);
        EXPECT_EQ(p.secondActionForSuspicious, c.s2);
        const json off = json(p)["disableActionsFor"];
        if (c.report_only) {
            EXPECT_EQ(off, (json{{"infected", {"local"}}, {"suspicious", {"local"}}}));
        } else {
            EXPECT_EQ(off, json::object());
        }
    }
}

TEST(EPSDKScanProfile, SizesAndDepth) {
    OnAccessScanOptions o;
    o.max_file_size_bytes = 0;
    o.max_archive_file_size_bytes = -1;
    // 300 is 256 + 44, so keeping the low eight bits leaves the 44 expected below.
    o.max_archive_depth_level = 300;
    o.scan_adware = false;
    o.scan_PUA = false;
    auto p = make_scan_profile(o);
    EXPECT_FALSE(p.enableFileSizeLimit);
    EXPECT_EQ(p.maxFileSize, 0u);
    EXPECT_TRUE(p.enableArchiveSizeLimit);
    EXPECT_EQ(p.maxArchiveSize, 18446744073709551615u);
    EXPECT_EQ(p.maxArchiveScanDepth, 44);
    EXPECT_FALSE(p.scanAdware);
    EXPECT_FALSE(p.scanPUA);
    EXPECT_TRUE(p.scanPacked);
    // Checks that the greatest size is written as an unsigned number; a signed conversion on the
    // way to JSON would print -1.
    EXPECT_EQ(json(p)["maxArchiveSize"].dump(), "18446744073709551615");
    o.max_file_size_bytes = -1;
    p = make_scan_profile(o);
    EXPECT_TRUE(p.enableFileSizeLimit);
    EXPECT_EQ(p.maxFileSize, 18446744073709551615u);
}

// Folders are set before files to show that the output order comes from the function and not from
// the order of assignment. The network extension "doc" must not appear.
TEST(EPSDKScanProfile, ExclusionOrder) {
    Exclusions e;
    e.folders = std::vector<std::string>{"/a"};
    e.files = std::vector<std::string>{"/b", "/c"};
    e.local_extensions = std::vector<std::string>{"tmp"};
    e.network_extensions = std::vector<std::string>{"doc"};
    const std::vector<EPSDKExclusion> expected = {
        {"file", "/b"}, {"file", "/c"}, {"folder", "/a"}, {"extension", "tmp"}};
    EXPECT_EQ(make_exclusion_list(e), expected);
    e.file_hashes = std::vector<std::string>{"ab"};
    // The digest goes between the folder and the extension: two files and one folder fill indexes
    // 0 to 2, so it lands at 3 and "tmp" moves to 4.
    EXPECT_EQ(make_exclusion_list(e)[3], (EPSDKExclusion{"sha256", "ab"}));
    EXPECT_TRUE(make_exclusion_list(Exclusions{}).empty());
    EXPECT_EQ(json(EPSDKExclusion{"file", "/b"}).dump(), "{\"type\":\"file\",\"value\":\"/b\"}");
}

}  // namespace
}  // namespace zelk
