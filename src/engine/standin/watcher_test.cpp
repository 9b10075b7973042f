// The catch-up's walk in slices (every changed file once, in bounded slices, a run cut short going on where it
// ended) and the watcher telling quiet when asked.
#include "engine/standin/catch_up_walk.h"
#include "engine/standin/watcher.h"

#include "core/testing/eventually.h"
#include "core/testing/temp_root.h"
#include "core/utils.h"

#include <sys/stat.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace zelk::standin {
namespace {

namespace fs = std::filesystem;

bool after(const struct timespec& t, const struct timespec& since) {
    return t.tv_sec > since.tv_sec || (t.tv_sec == since.tv_sec && t.tv_nsec >= since.tv_nsec);
}

struct timespec ctime_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_ctim;
}

// A moment just past every change so far.
struct timespec moment_after(const std::vector<fs::path>& paths) {
    struct timespec t {};
    for (const auto& p : paths) {
        const auto c = ctime_of(p);
        if (after(c, t)) t = c;
    }
    if (++t.tv_nsec == 1000000000) {
        t.tv_nsec = 0;
        ++t.tv_sec;
    }
    return t;
}

// Changes `p` until its status time is at or after `since` (file times come from a coarse clock).
void change_after(const fs::path& p, const struct timespec& since) {
    ASSERT_TRUE(zelk::testing::eventually([&] {
        if (fs::is_directory(p)) {
            ::chmod(p.c_str(), (ctime_of(p).tv_nsec & 1) ? 0750 : 0755);
        } else {
            zelk::write_file(p, "changed");
        }
        return after(ctime_of(p), since);
    }));
}

// Every slice in turn from `walk` until none waits: each file once, the counts of those waiting right.
std::vector<std::string> all_slices(CatchUpWalk walk, const std::vector<std::string>& roots, std::size_t& slices) {
    std::vector<std::string> taken;
    slices = 0;
    for (;;) {
        std::size_t more = 0;
        const auto slice = walk.slice(roots, more);
        ++slices;
        EXPECT_LE(slice.size(), walk.limit);
        taken.insert(taken.end(), slice.begin(), slice.end());
        if (more == 0 || slice.empty()) return taken;
        EXPECT_EQ(slice.size(), walk.limit) << "a slice short of its bound left files waiting";
        walk.after = slice.back();
        walk.scanned_since.reset();
        if (slices > 1000) return taken;
    }
}

class CatchUpWalkTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Two watched roots (given out of the walk's order); in each, files written before the mark and some
        // rewritten after it; a folder that changed after the mark (as one moved in does), whose older files all count; the
        // quarantine folder, left out.
        for (const char* root : {"w2", "w1"}) {
            roots.push_back((tmp.path() / root).string());
            for (const char* folder : {"a", "a-b", "a/deep", "moved", "moved/inner", "quarantine"}) {
                fs::create_directories(tmp.path() / root / folder);
                for (int i = 0; i < 4; ++i) {
                    const fs::path p = tmp.path() / root / folder / ("old" + std::to_string(i));
                    ASSERT_TRUE(zelk::write_file(p, "older"));
                    old.push_back(p);
                }
            }
            // Files changed after the mark exist before it: a rewrite changes no folder.
            for (const char* name : {"a/new1", "a-b/new2", "a/deep/new3", "top-new"}) {
                ASSERT_TRUE(zelk::write_file(tmp.path() / root / name, "older"));
            }
        }
        std::vector<fs::path> everything = old;
        for (const auto& r : roots) {
            for (const auto& e : fs::recursive_directory_iterator(r)) everything.push_back(e.path());
        }
        walk.since = moment_after(everything);
        for (const auto& r : roots) {
            change_after(fs::path(r) / "moved", walk.since);
            for (const char* name : {"a/new1", "a-b/new2", "a/deep/new3", "top-new"}) {
                change_after(fs::path(r) / name, walk.since);
                expected.insert((fs::path(r) / name).string());
            }
            walk.skip.push_back((fs::path(r) / "quarantine").string());
            for (const auto& e : fs::recursive_directory_iterator(fs::path(r) / "moved")) {
                if (e.is_regular_file()) expected.insert(e.path().string());
            }
        }
    }

    zelk::testing::TempDir tmp;
    std::vector<std::string> roots;
    std::vector<fs::path> old;
    std::set<std::string> expected;
    CatchUpWalk walk;
};

// However small the bound, the slices together take every changed file once, in the walk's order, and nothing else.
TEST_F(CatchUpWalkTest, SlicesTakeEveryChangedFileOnce) {
    ASSERT_EQ(expected.size(), 2u * (4 + 8));
    for (const std::size_t limit : {1u, 3u, 7u, 24u, 100u}) {
        SCOPED_TRACE(limit);
        walk.limit = limit;
        std::size_t more = 0;
        const auto first = walk.slice(roots, more);
        EXPECT_EQ(first.size() + more, expected.size()) << "the files past the bound are counted";
        std::size_t slices = 0;
        const auto taken = all_slices(walk, roots, slices);
        EXPECT_EQ(taken.size(), expected.size()) << "a file taken twice, or one missed";
        EXPECT_EQ(std::set<std::string>(taken.begin(), taken.end()), expected);
        EXPECT_TRUE(std::is_sorted(taken.begin(), taken.end(), CatchUpWalk::walk_order));
        EXPECT_EQ(slices, (expected.size() + limit - 1) / limit);
    }
}

// A run cut short goes on where its last slice ended: what it scanned is not taken again, unless it changed since
// that run began (or its folder did).
TEST_F(CatchUpWalkTest, ARunCutShortGoesOnWhereItEnded) {
    walk.limit = 10;
    std::size_t more = 0;
    const auto first = walk.slice(roots, more);
    ASSERT_EQ(first.size(), 10u);
    ASSERT_GT(more, 0u);
    std::vector<fs::path> seen(first.begin(), first.end());
    CatchUpWalk resumed = walk;
    resumed.after = first.back();
    resumed.scanned_since = moment_after(seen);
    // Changed again since: one file of the first slice.
    const fs::path again = first.front();
    change_after(again, *resumed.scanned_since);
    std::size_t slices = 0;
    const auto rest = all_slices(resumed, roots, slices);
    std::set<std::string> want(expected);
    for (const auto& f : first) want.erase(f);
    want.insert(again.string());
    EXPECT_EQ(std::set<std::string>(rest.begin(), rest.end()), want);
    EXPECT_EQ(rest.size(), want.size());
}

TEST(StandinWatcher, ToldQuietTwiceWhenPokedPastThePoke) {
    zelk::testing::TempDir tmp;
    std::mutex mu;
    std::vector<struct timespec> told;
    Watcher w({tmp.path().string()}, {}, [](const std::vector<std::string>&) {},
              [&](const struct timespec& t) {
                  std::lock_guard lk(mu);
                  told.push_back(t);
              });
    ASSERT_TRUE(w.start());
    struct timespec poked {};
    ::clock_gettime(CLOCK_REALTIME, &poked);
    w.poke();
    ASSERT_TRUE(zelk::testing::eventually([&] {
        std::lock_guard lk(mu);
        return told.size() >= 2;
    }));
    std::lock_guard lk(mu);
    EXPECT_TRUE(after(told[0], poked));
    // The second lies a whole quiet wait past the first.
    EXPECT_GE(told[1].tv_sec - told[0].tv_sec, 1);
}

}  // namespace
}  // namespace zelk::standin
