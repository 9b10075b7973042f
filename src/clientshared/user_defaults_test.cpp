/*
 * Checks the settings catalogue, the defaults, the logging hooks and the choice of store for each
 * setting. All tests in one process share the same setting objects and the same two in-memory
 * stores, so a value written by one test is visible to the later ones. Several tests depend on
 * being the first to touch a setting or on its key being unwritten, which makes their order in the
 * file matter. The fixture installs the stores before any test of its suite creates a setting.
 */
#include "clientshared/user_defaults.h"

#include "clientshared/testing/facade_log_capture.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

namespace zelk::cs {
namespace {

using nlohmann::json;
namespace UD = UserDefaults;
using UD::StringMap;

// Counts a boolean setting and checks its default without creating a key.
template <class T>
void check_boolean(PublishedUserDefault<T>& s, const char* name, const std::set<std::string>& true_by_default,
                   int& count) {
    // For settings of other types the body is discarded and nothing is counted. The second
    // expectation shows that reading a default leaves the store without the key.
    if constexpr (std::is_same_v<T, bool>) {
        ++count;
        EXPECT_EQ(s.value(), true_by_default.contains(name)) << name;
        EXPECT_EQ(s.container()->object(name), std::nullopt) << name;
    }
}

// Every setting object of this process is made on in-memory stores: the suite and the standard store.
struct Stores {
    std::shared_ptr<os::DefaultsStore> suite = os::DefaultsStore::in_memory();
    std::shared_ptr<os::DefaultsStore> standard = os::DefaultsStore::in_memory();
    Stores() {
        // Both stores must be in place before the first accessor call, because a setting never
        // changes its store afterwards.
        UD::setStandard(standard);
        UD::setShared(suite);
    }
};

// The constructor runs on the first call only, so later SetUp calls change nothing and the stores
// keep their contents from test to test.
Stores& stores() {
    static Stores s;
    return s;
}

class UserDefaultsTest : public ::testing::Test {
protected:
    void SetUp() override { stores(); }
};

TEST_F(UserDefaultsTest, CatalogueHoldsEveryKeyInOrder) {
    std::vector<std::string> keys;
    int settings = 0;
// Expanding the catalogue with these macros collects the key texts in the order of its entries; an
// entry with only a key adds no setting.
#define ZK_SETTING(name, type, def, store) \
    keys.push_back(UD::key::name.rawValue); \
    ++settings;
#define ZK_KEY_ONLY(name) keys.push_back(UD::key::name.rawValue);
#include "clientshared/settings_catalogue.inc"
#undef ZK_SETTING
#undef ZK_KEY_ONLY
    EXPECT_EQ(settings, 81);
    // The 81 settings plus two entries that are only keys. The assertion is fatal because front()
    // and back() below need a list that is not empty.
    ASSERT_EQ(keys.size(), 83u);
    EXPECT_EQ(keys.front(), "isAgreedToPrivatePolicy");
    EXPECT_EQ(keys.back(), "lastPendingLogsReferenceId");
    // These spellings are the keys under which values are stored. Changing one, even to correct
    // it, would leave values already saved under the old key unread.
    for (const char* exact : {"contactSupportMgs", "lastKnowTime", "multiRegionClientLogsUploladUrl",
                              "hidePrivateAccessBannerGPenabled", "eppAgentToken", "lastEPPDaemonVersion"}) {
        EXPECT_NE(std::find(keys.begin(), keys.end(), exact), keys.end()) << exact;
    }
}

TEST_F(UserDefaultsTest, DefaultsOnAnEmptyStore) {
    // The largest 64-bit unsigned value, with all bits set.
    EXPECT_EQ(UD::postureRequirements().value(), 18446744073709551615ULL);
    EXPECT_EQ(UD::dpCacheRefreshIntervalSec().value(), 600);
    EXPECT_EQ(UD::demHwDataUploadIntervals().value(), 30);
    EXPECT_EQ(UD::bypassModeTimeSec().value(), 900.0);
    EXPECT_EQ(UD::global_CaptivePortalDetection().value(), 1);
    EXPECT_EQ(UD::disablePrivateAccessRanges().value(), UD::StringMap{});
    EXPECT_EQ(UD::postureConfigStr().value(), "");
    // An optional setting without a stored value reads as nullopt, unlike the text setting above,
    // which reads as an empty string.
    EXPECT_EQ(UD::lastPendingLogsReferenceId().value(), std::nullopt);
    EXPECT_EQ(UD::identityRefs().value(), std::nullopt);
}

TEST_F(UserDefaultsTest, BooleansThatDefaultToTrueAndNoOthers) {
    // A boolean whose name is not listed here is required to default to false. The keys must still
    // be unwritten, so this test has to stay ahead of the one that stores false in
    // multiRegionIsAllowedFallbackToLegacyOverride.
    const std::set<std::string> trueByDefault = {
        "oldBypassModeEnabled", "setVpnOnDemand",        "officeModeEnabledByUser",
        "ConfidenceLevelsEnabled", "dpCheckEnable",      "feedbackAllowed",
        "feedbackNotificationsAllowed", "demHwEnabled",  "enablePopBlackListMgr",
        "multiRegionIsAllowedFallbackToLegacyOverride",  "includeAPNsInTunnel"};
    int booleans = 0;
// Only the boolean settings are created here: the other tests rely on first use.
#define ZK_SETTING(name, type, def, store)                          \
    if constexpr (std::is_same_v<type, bool>) {                     \
        check_boolean(UD::name(), #name, trueByDefault, booleans);  \
    }
#define ZK_KEY_ONLY(name)
#include "clientshared/settings_catalogue.inc"
#undef ZK_SETTING
#undef ZK_KEY_ONLY
    // Guards the count, so adding or removing a boolean setting makes this test fail until the
    // number is updated.
    EXPECT_EQ(booleans, 32);
}

TEST_F(UserDefaultsTest, LastKnowTimeDefaultIsTheMomentOfCreation) {
    // Taken before the setting is first used, since that use fixes the default; an earlier use in
    // another test would make first older than before.
    const auto before = std::chrono::system_clock::now();
    const auto first = UD::lastKnowTime().value();
    // Lets the clock move on, so the next read would differ if the default were computed anew on
    // each call.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(UD::lastKnowTime().value(), first);
    EXPECT_GE(first, before);
    const TimePoint stored = first + std::chrono::hours(1);
    UD::lastKnowTime().setValue(stored);
    EXPECT_EQ(UD::lastKnowTime().value(), stored);
}

TEST_F(UserDefaultsTest, ServerAddressWriteLogsWhatWasStored) {
    testing::FacadeLogCapture log;
    // Covers a plain value, a reset to nothing and a change in place; each must produce exactly
    // one log line, in this order.
    UD::serverAddress().setValue("10.0.0.7");
    UD::serverAddress().setValue(std::nullopt);
    UD::serverAddress().modifyValue([](std::optional<std::string>& v) { v = "10.0.0.8"; });
    EXPECT_EQ(log.messages(), (std::vector<std::string>{"didSet serverAddress (static ip):10.0.0.7",
                                                        "didSet serverAddress (static ip):default",
                                                        "didSet serverAddress (static ip):10.0.0.8"}));
    EXPECT_EQ(stores().suite->object("serverAddress"), json("10.0.0.8"));
}

TEST_F(UserDefaultsTest, SssReferenceIdWriteLogsDecimal) {
    testing::FacadeLogCapture log;
    // Above 2147483647, the largest signed 32-bit value, so a signed conversion on the way to the
    // log would show up as a negative number.
    UD::sssReferenceId().setValue(4000000000u);
    UD::sssReferenceId().modifyValue([](std::uint32_t& v) { v += 1; });
    EXPECT_EQ(log.messages(),
              (std::vector<std::string>{"didSet sssReferenceId:4000000000", "didSet sssReferenceId:4000000001"}));
}

TEST_F(UserDefaultsTest, StandardSettingsLandInTheStandardStore) {
    UD::multiRegionIsAllowedFallbackToLegacyOverride().setValue(false);
    UD::enableEPPTokenEntry().setValue(true);
    UD::appIsHidden().setValue(true);
    // The first two settings belong to the standard store and appIsHidden to the suite; the
    // nullopt check shows that a write does not reach both.
    EXPECT_EQ(stores().standard->object("multiRegionIsAllowedFallbackToLegacyOverride"), json(false));
    EXPECT_EQ(stores().standard->object("enableEPPTokenEntry"), json(true));
    EXPECT_EQ(stores().suite->object("enableEPPTokenEntry"), std::nullopt);
    EXPECT_EQ(stores().suite->object("appIsHidden"), json(true));
}

TEST_F(UserDefaultsTest, SettingMadeWithoutSuiteKeepsStandardStore) {
    // A null suite counts as already opened, so the setting created next falls back to the
    // standard store. This works only if no earlier test has used userCountryCode.
    UD::setShared(nullptr);
    auto& s = UD::userCountryCode();  // first use: no suite, so the standard store
    // Put back at once for the tests that follow; the setting already created keeps the standard
    // store.
    UD::setShared(stores().suite);
    s.setValue("DE");
    EXPECT_EQ(stores().standard->object("userCountryCode"), json("DE"));
    EXPECT_EQ(stores().suite->object("userCountryCode"), std::nullopt);
}

TEST_F(UserDefaultsTest, ConcurrentFirstUseMakesOneObject) {
    std::vector<std::thread> threads;
    // Sized before the threads start, so each one writes its own slot without a lock. The slots
    // are read only after the joins.
    std::vector<const void*> seen(8);
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] { seen[i] = &UD::computerName(); });
    }
    for (auto& t : threads) {
        t.join();
    }
    for (const void* p : seen) {
        EXPECT_EQ(p, seen.front());
    }
}

TEST(UserDefaultsStores, SuiteNameAndPrivilegedFolder) {
    // The team that the GUI peer check expects names the suite.
    EXPECT_EQ(UD::suiteName(), std::string(ZELK_GUI_TEAM_ID) + ".group");
    if (::geteuid() == 0) {
        // Environment variables cannot move a privileged process's stores.
        const char* old = std::getenv("XDG_CONFIG_HOME");
        // Copied because the pointer from getenv may no longer be valid once the variable is
        // changed.
        const std::string saved = old ? old : "";
        ::setenv("XDG_CONFIG_HOME", "/tmp/somebody-else", 1);
        EXPECT_EQ(UD::storesFolder().string().find("/tmp/somebody-else"), std::string::npos);
        // A variable that was unset before is removed again, not left as an empty text.
        if (old) {
            ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
        } else {
            ::unsetenv("XDG_CONFIG_HOME");
        }
    } else {
        EXPECT_FALSE(UD::storesFolder().empty());
    }
}

}  // namespace
}  // namespace zelk::cs
