/*
 * Checks how a setting bound to one key of a defaults store reads, writes, modifies and publishes.
 * Most tests act on the fixture's in-memory store, then look at the raw JSON under the key or at
 * what a Collector received; they call drain_notifications before comparing collected values,
 * since reports may still be pending. The last test has a helper process write to a file store and
 * waits on the Collector's future instead.
 */
#include "clientshared/published_user_default.h"

#include "clientshared/user_defaults.h"
#include "core/testing/temp_root.h"
#include "os/testing/simple_writer.h"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>

#include <future>
#include <mutex>

// POSIX leaves this declaration to the program; the spawn below passes it so that the helper gets
// the same environment.
extern char** environ;

namespace zelk::cs {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Subscribes on construction and keeps the published values in order. The callback captures this,
// so the object must stay where it was built; the mutex member already rules out copying and
// moving.
template <class T>
struct Collector {
    std::mutex mu;
    std::vector<T> got;
    std::promise<void> first;
    bool fired = false;
    // Declared last and so destroyed first, while the mutex, vector and promise that the callback
    // uses still exist.
    os::Subscription sub;
    explicit Collector(const PublishedUserDefault<T>& setting) {
        sub = setting.valuePublisher().subscribe([this](const T& v) {
            std::lock_guard lk(mu);
            got.push_back(v);
            // A promise can be set only once and a second set_value throws, so later values skip
            // it.
            if (!fired) {
                fired = true;
                first.set_value();
            }
        });
    }
    std::vector<T> values() {
        std::lock_guard lk(mu);
        return got;
    }
};

// gtest builds a new fixture for every test, so tests can reuse a key such as "k" without seeing
// each other's values.
class PublishedUserDefaultTest : public ::testing::Test {
protected:
    std::shared_ptr<os::DefaultsStore> store_ = os::DefaultsStore::in_memory();
};

// A value of each stored type written through one setting reads back unchanged through another.
template <class T>
void expect_round_trip(const std::shared_ptr<os::DefaultsStore>& store, const std::string& key, T def, T value) {
    // Callers pass a value that differs from def; otherwise a failed decode would fall back to def
    // and the check would still pass.
    PublishedUserDefault<T> writer(key, def, store);
    writer.setValue(value);
    PublishedUserDefault<T> reader(key, def, store);
    EXPECT_EQ(reader.value(), value) << key;
}

TEST_F(PublishedUserDefaultTest, EveryValueTypeRoundTrips) {
    const TimePoint when = std::chrono::system_clock::now();
    expect_round_trip<bool>(store_, "bool", false, true);
    expect_round_trip<std::int64_t>(store_, "i64", 0, std::numeric_limits<std::int64_t>::min());
    expect_round_trip<std::int32_t>(store_, "i32", 0, -600);
    expect_round_trip<std::uint32_t>(store_, "u32", 0, std::numeric_limits<std::uint32_t>::max());
    expect_round_trip<std::uint64_t>(store_, "u64", 0, std::numeric_limits<std::uint64_t>::max());
    expect_round_trip<double>(store_, "double", 0.0, 0.1);
    expect_round_trip<std::string>(store_, "string", "", "caf\u00e9 \"quoted\"");
    expect_round_trip<Bytes>(store_, "bytes", {}, Bytes{0, 1, 0xfe, 0xff});
    expect_round_trip<std::vector<Bytes>>(store_, "list", {}, {Bytes{1}, Bytes{}, Bytes{2, 3}});
    expect_round_trip<UserDefaults::StringMap>(store_, "map", {}, {{"a", "1"}, {"b", ""}});
    expect_round_trip<TimePoint>(store_, "date", TimePoint{}, when);
    expect_round_trip<std::optional<std::string>>(store_, "optString", std::nullopt, "x");
    // A stored false has to come back as false, not as an empty optional.
    expect_round_trip<std::optional<bool>>(store_, "optBool", std::nullopt, false);
    expect_round_trip<std::optional<std::int64_t>>(store_, "optI64", std::nullopt, -1);
    expect_round_trip<std::optional<std::uint32_t>>(store_, "optU32", std::nullopt, 7u);
    expect_round_trip<std::optional<TimePoint>>(store_, "optDate", std::nullopt, when);
    expect_round_trip<std::optional<Bytes>>(store_, "optBytes", std::nullopt, Bytes{9});
    expect_round_trip<std::optional<std::vector<Bytes>>>(store_, "optList", std::nullopt, std::vector<Bytes>{{1}});
}

TEST_F(PublishedUserDefaultTest, EmptyStoreReadsDefaultAndCreatesNothing) {
    PublishedUserDefault<std::int64_t> s("k", 30, store_);
    EXPECT_EQ(s.value(), 30);
    EXPECT_EQ(store_->object("k"), std::nullopt);
}

TEST_F(PublishedUserDefaultTest, EmptyOptionalRemovesTheKey) {
    PublishedUserDefault<std::optional<std::string>> s("k", std::nullopt, store_);
    s.setValue("v");
    EXPECT_EQ(store_->object("k"), json("v"));
    s.setValue(std::nullopt);
    EXPECT_EQ(store_->object("k"), std::nullopt);
    EXPECT_EQ(s.value(), std::nullopt);
}

TEST_F(PublishedUserDefaultTest, ValueEqualToDefaultIsStillStored) {
    PublishedUserDefault<bool> s("k", true, store_);
    // setValue does not compare with the default, so an explicit true becomes an entry of its own
    // in the store.
    s.setValue(true);
    EXPECT_EQ(store_->object("k"), json(true));
}

TEST_F(PublishedUserDefaultTest, StoredValueOfAnotherKindReadsAsDefault) {
    struct Case {
        const char* key;
        json stored;
    } cases[] = {{"boolFromString", "true"}, {"boolFromNumber", 1}, {"u32TooLarge", 4294967296ULL},
                 {"u32Negative", -1},       {"dateNotTagged", 5},  {"dataNotBase64", {{"$data", "@@"}}}};
    for (const auto& c : cases) {
        store_->set_object(c.key, c.stored);
    }
    EXPECT_FALSE(PublishedUserDefault<bool>("boolFromString", false, store_).value());
    EXPECT_FALSE(PublishedUserDefault<bool>("boolFromNumber", false, store_).value());
    // The default 7 tells a fallback from a conversion: cutting 4294967296, which is 2^32, down to
    // 32 bits would give 0, and -1 would wrap to 4294967295.
    EXPECT_EQ(PublishedUserDefault<std::uint32_t>("u32TooLarge", 7, store_).value(), 7u);
    EXPECT_EQ(PublishedUserDefault<std::uint32_t>("u32Negative", 7, store_).value(), 7u);
    EXPECT_EQ(PublishedUserDefault<TimePoint>("dateNotTagged", TimePoint{}, store_).value(), TimePoint{});
    EXPECT_EQ(PublishedUserDefault<std::optional<Bytes>>("dataNotBase64", std::nullopt, store_).value(), std::nullopt);
}

TEST_F(PublishedUserDefaultTest, SubscribersSeeOnlyLaterReportsOfTheirKey) {
    PublishedUserDefault<std::string> s("k", "", store_);
    PublishedUserDefault<std::string> other("other", "", store_);
    s.setValue("before");
    // Delivers the report of "before" while nobody is subscribed; without this it could still be
    // pending and reach the Collector.
    store_->drain_notifications();
    Collector<std::string> c(s);
    other.setValue("elsewhere");
    store_->set_object("k", 5);  // not a string: nothing published
    s.setValue("after");
    store_->drain_notifications();
    EXPECT_EQ(c.values(), std::vector<std::string>{"after"});
}

TEST_F(PublishedUserDefaultTest, RemovalPublishesEmptyValueToOptionalSettingsOnly) {
    PublishedUserDefault<std::optional<std::int64_t>> opt("o", std::nullopt, store_);
    PublishedUserDefault<std::int64_t> plain("p", 3, store_);
    Collector<std::optional<std::int64_t>> co(opt);
    Collector<std::int64_t> cp(plain);
    opt.setValue(1);
    opt.setValue(std::nullopt);
    plain.setValue(2);
    // After the removal value() would read the default 3 again, but the observer returns without
    // publishing, so cp ends with 2 alone.
    store_->remove_object("p");
    store_->drain_notifications();
    EXPECT_EQ(co.values(), (std::vector<std::optional<std::int64_t>>{1, std::nullopt}));
    EXPECT_EQ(cp.values(), std::vector<std::int64_t>{2});
}

TEST_F(PublishedUserDefaultTest, ModifyWritesBackAlsoWhenTheModifierLeavesEarly) {
    PublishedUserDefault<std::int64_t> s("n", 10, store_);
    Collector<std::int64_t> published(s);
    // modifyValue catches the throw inside the store's callback, encodes the edited 99 in place of
    // 10, and rethrows only after the store's modify has returned.
    EXPECT_THROW(s.modifyValue([](std::int64_t& v) {
        v = 99;
        throw std::runtime_error("left early");
    }),
                 std::runtime_error);
    EXPECT_EQ(store_->object("n"), json(99)) << "what the modifier changed before it left is written back";
    PublishedUserDefault<std::optional<std::string>> o("o", std::nullopt, store_);
    o.setValue("kept");
    EXPECT_THROW(o.modifyValue([](std::optional<std::string>& v) {
        v.reset();
        throw 7;  // not a standard exception: it reaches the caller all the same
    }),
                 int);
    EXPECT_EQ(store_->object("o"), std::nullopt) << "an optional emptied before the modifier left is removed";
    store_->drain_notifications();
    EXPECT_EQ(published.values(), std::vector<std::int64_t>{99});
    s.modifyValue([](std::int64_t& v) { v += 1; });
    EXPECT_EQ(s.value(), 100);
    s.modifyValue([](std::int64_t&) {});
    EXPECT_EQ(store_->object("n"), json(100)) << "an unchanged value is written back";
}

TEST_F(PublishedUserDefaultTest, DestroyedSettingPublishesNothingMore) {
    auto s = std::make_unique<PublishedUserDefault<std::string>>("k", "", store_);
    Collector<std::string> c(*s);
    // The destructor removes the store observer, so the later write has no path to the publisher
    // although c still holds its subscription.
    s.reset();
    store_->set_object("k", "late");
    store_->drain_notifications();
    EXPECT_TRUE(c.values().empty());
}

TEST(SupportType, FromRawValue) {
    using UserDefaults::SupportType;
    EXPECT_EQ(UserDefaults::makeSupportType(0), SupportType::disabled);
    EXPECT_EQ(UserDefaults::makeSupportType(1), SupportType::zelkSupportForm);
    EXPECT_EQ(UserDefaults::makeSupportType(2), SupportType::customMessage);
    EXPECT_EQ(UserDefaults::makeSupportType(3), std::nullopt);
    EXPECT_EQ(UserDefaults::makeSupportType(-1), std::nullopt);
}

TEST(PublishedUserDefaultFile, SecondProcessWriteReachesSubscriber) {
    zelk::testing::TempDir dir;
    const auto file = dir.path() / "suite.json";
    auto store = os::DefaultsStore::open(file, os::testing::write_by_rename);
    // Given a null store, the setting would take default_container() instead, so the test must
    // stop here.
    ASSERT_TRUE(store);
    PublishedUserDefault<std::optional<std::string>> s("serverAddress", std::nullopt, store);
    // The subscription comes before the spawn because earlier values are not replayed to a late
    // subscriber.
    Collector<std::optional<std::string>> c(s);
    const std::string helper = ZELK_DEFAULTS_WRITER;
    const std::string path = file.string();
    std::vector<char*> argv{const_cast<char*>(helper.c_str()), const_cast<char*>(path.c_str()),
                            const_cast<char*>("serverAddress"), const_cast<char*>("\"10.1.2.3\""), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, helper.c_str(), nullptr, nullptr, argv.data(), environ), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // Checked before the wait below, so that a failed helper shows up as such and not as a
    // ten-second timeout.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(c.first.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_EQ(c.values().front(), "10.1.2.3");
    EXPECT_EQ(s.value(), "10.1.2.3");
}

}  // namespace
}  // namespace zelk::cs
