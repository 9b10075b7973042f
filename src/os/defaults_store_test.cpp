/*
 * Exercises a DefaultsStore over a real JSON file and in memory: persistence, read-modify-write,
 * reports to observers, changes made from elsewhere, and a damaged file or blocked folder. The
 * file tests share a fixture that supplies the path, and a recorder gathers what the notification
 * thread delivers. Changes made through a store are checked after draining its reports. Changes
 * that arrive through the file system are awaited with a promise and a time limit, since the test
 * cannot know when the watcher will notice them.
 */
#include "os/defaults_store.h"

#include "os/testing/log_capture.h"
#include "os/testing/temp_dir.h"
#include "os/testing/simple_writer.h"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <fstream>
#include <future>
#include <mutex>
#include <vector>

extern char** environ;

namespace zelk::os {
namespace {

using nlohmann::json;

// Google Test builds a new fixture object for each test, so dir_ and file_ start afresh every
// time.
class DefaultsStoreTest : public ::testing::Test {
protected:
    std::shared_ptr<DefaultsStore> open() { return DefaultsStore::open(file_, testing::write_by_rename); }

    testing::TempDir dir_;
    // Must stay below dir_: members are initialised in declaration order and this one reads dir_.
    // The prefs folder is not made here, so opening the store has to create it.
    std::filesystem::path file_ = dir_.path() / "prefs" / "standard.json";
};

// Collects what an observer receives.
struct Received {
    std::mutex mu;
    std::vector<std::optional<json>> values;
    // Lets a test wait for the first report. A promise gives out its future once only, so each
    // Received supports a single such wait.
    std::promise<void> first;
    bool fired = false;
    DefaultsStore::Observer fn() {
        return [this](const std::optional<json>& v) {
            std::lock_guard lk(mu);
            values.push_back(v);
            // Setting a promise twice throws std::future_error, so later reports only add to
            // values.
            if (!fired) {
                fired = true;
                first.set_value();
            }
        };
    }
    std::vector<std::optional<json>> all() {
        // The copy is made under the lock, so a caller can compare it while the notification
        // thread goes on adding.
        std::lock_guard lk(mu);
        return values;
    }
};

TEST_F(DefaultsStoreTest, RoundTripsAndPersists) {
    {
        // This store is gone at the end of the scope, so what the next one answers has to come
        // from the file.
        auto store = open();
        ASSERT_TRUE(store);
        EXPECT_EQ(store->object("a"), std::nullopt);
        EXPECT_FALSE(std::filesystem::exists(file_)) << "reading must not create anything";
        store->set_object("a", json{{"$date", 5}});
        store->set_object("b", true);
        store->remove_object("b");
    }
    auto again = open();
    EXPECT_EQ(again->object("a"), json({{"$date", 5}}));
    EXPECT_EQ(again->object("b"), std::nullopt);
}

TEST_F(DefaultsStoreTest, ModifyWritesOnlyWhenTheChangeReturnsNormally) {
    auto store = open();
    store->set_object("n", 1);
    EXPECT_THROW(store->modify("n",
                               [](std::optional<json>& v) {
                                   // The assignment reaches only the value lent to the callback.
                                   // The throw comes before any write-back, so the key still holds
                                   // 1.
                                   v = 99;
                                   throw std::runtime_error("half done");
                               }),
                 std::runtime_error);
    EXPECT_EQ(store->object("n"), json(1));
    // The failed change left the key present, so v holds 1 here and becomes 2.
    store->modify("n", [](std::optional<json>& v) { v = v->get<int>() + 1; });
    EXPECT_EQ(store->object("n"), json(2));
    // An emptied optional removes the key; it does not store a JSON null.
    store->modify("n", [](std::optional<json>& v) { v.reset(); });
    EXPECT_EQ(store->object("n"), std::nullopt);
}

TEST_F(DefaultsStoreTest, AFailingObserverIsLoggedAndTheOthersStillHear) {
    testing::LogCapture logs({"main"});
    auto store = open();
    Received r;
    // The two failing observers are added ahead of the recorder. One throws a std::exception and
    // the other an int, because the log text differs: only the first has a message to show.
    store->add_observer("k", [](const std::optional<json>&) { throw std::runtime_error("observer broke"); });
    store->add_observer("k", [](const std::optional<json>&) { throw 7; });
    store->add_observer("k", r.fn());
    store->set_object("k", "v1");
    store->drain_notifications();
    EXPECT_EQ(r.all(), (std::vector<std::optional<json>>{json("v1")}));
    EXPECT_EQ(logs.count("An observer of the default 'k' failed: observer broke"), 1u);
    EXPECT_EQ(logs.count("An observer of the default 'k' failed: unknown exception"), 1u);
}

TEST_F(DefaultsStoreTest, ObserversSeeChangesOfTheirKeyOnly) {
    auto store = open();
    Received r;
    Received other;
    const auto id = store->add_observer("k", r.fn());
    store->add_observer("other", other.fn());
    store->set_object("k", "v1");
    store->set_object("unrelated", 1);
    store->remove_object("k");
    store->drain_notifications();
    // The removal arrives as an empty optional after v1, and the write to the unrelated key adds
    // no entry.
    EXPECT_EQ(r.all(), (std::vector<std::optional<json>>{json("v1"), std::nullopt}));
    EXPECT_TRUE(other.all().empty());
    store->remove_observer(id);
    store->set_object("k", "v2");
    store->drain_notifications();
    EXPECT_EQ(r.all().size(), 2u);
}

TEST_F(DefaultsStoreTest, AnotherProcessWriteReachesObserver) {
    auto store = open();
    Received r;
    store->add_observer("fromChild", r.fn());
    const std::string helper = ZELK_DEFAULTS_WRITER;
    const std::string path = file_.string();
    // posix_spawn wants an array of char* that ends in a null pointer. The strings behind the
    // pointers are named locals so that they outlive the call.
    std::vector<char*> argv{const_cast<char*>(helper.c_str()), const_cast<char*>(path.c_str()),
                            const_cast<char*>("fromChild"), const_cast<char*>("[1,2]"), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, helper.c_str(), nullptr, nullptr, argv.data(), environ), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Draining would not be enough here: it waits for reports already queued, and the watcher may
    // not have queued this one yet.
    ASSERT_EQ(r.first.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(r.all().front(), json({1, 2}));
    EXPECT_EQ(store->object("fromChild"), json({1, 2}));
}

TEST_F(DefaultsStoreTest, OwnWriteIsReportedOnce) {
    auto store = open();
    Received r;
    store->add_observer("k", r.fn());
    store->set_object("k", 1);
    // A second store on the same file notices the change through the file system only.
    auto second = open();
    Received seen_by_second;
    second->add_observer("k", seen_by_second.fn());
    store->set_object("k", 2);
    // Once the second store has heard of the write, the change has shown itself through the file
    // system. The first store must still have 1 and 2 once each, with no repeat from its own watch
    // on the folder.
    ASSERT_EQ(seen_by_second.first.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    store->drain_notifications();
    EXPECT_EQ(r.all(), (std::vector<std::optional<json>>{json(1), json(2)}));
}

TEST_F(DefaultsStoreTest, MalformedFileIsKeptAsideAndReadsEmpty) {
    std::filesystem::create_directories(file_.parent_path());
    // The unnamed stream is closed at the end of the statement, so the cut-off JSON is in the file
    // before the store opens it.
    std::ofstream(file_) << "{\"torn\": tru";
    auto store = open();
    ASSERT_TRUE(store);
    EXPECT_EQ(store->object("torn"), std::nullopt);
    store->set_object("fresh", 1);
    std::ifstream kept(file_.string() + ".corrupt");
    std::string content((std::istreambuf_iterator<char>(kept)), {});
    EXPECT_EQ(content, "{\"torn\": tru");
    EXPECT_EQ(store->object("fresh"), json(1));
}

TEST_F(DefaultsStoreTest, OpenFailsWhereTheFolderCannotExist) {
    // A plain file named prefs takes the place of the parent folder of file_, so that folder
    // cannot be made and open answers null.
    std::ofstream(dir_.path() / "prefs") << "a file in the folder's place";
    EXPECT_EQ(open(), nullptr);
}

TEST(DefaultsStoreMemory, WorksWithoutAFile) {
    auto store = DefaultsStore::in_memory();
    Received r;
    store->add_observer("k", r.fn());
    store->set_object("k", "x");
    EXPECT_EQ(store->object("k"), json("x"));
    store->drain_notifications();
    EXPECT_EQ(r.all().size(), 1u);
}

TEST(DefaultsStoreMemory, ConcurrentModifiersLoseNoUpdate) {
    auto store = DefaultsStore::in_memory();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 100; ++i) {
                // An absent key counts as 0, so whichever thread comes first stores 1.
                store->modify("count", [](std::optional<json>& v) { v = (v ? v->get<int>() : 0) + 1; });
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    // Four threads add 1 a hundred times each. The sum reaches 400 only if no two of them start
    // from the same old value.
    EXPECT_EQ(store->object("count"), json(400));
}

}  // namespace
}  // namespace zelk::os
