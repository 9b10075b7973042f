// The watcher's catch-up under its limit: files whose own status changed since the mark come before those taken
// only because their folder changed (a folder moved in keeps its files' older times).
#include "engine/standin/watcher.h"

#include "core/testing/eventually.h"
#include "core/testing/temp_root.h"
#include "core/utils.h"

#include <sys/stat.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>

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

TEST(StandinWatcher, FilesChangedThemselvesComeBeforeTheirFoldersFilesUnderTheLimit) {
    zelk::testing::TempDir tmp;
    const fs::path moved = tmp.path() / "moved";
    fs::create_directories(moved);
    std::set<std::string> old_files;
    for (int i = 0; i < 20; ++i) {
        const fs::path p = moved / ("old" + std::to_string(i));
        ASSERT_TRUE(zelk::write_file(p, "older"));
        old_files.insert(p.string());
    }
    // The mark: just after every file above changed.
    struct timespec since {};
    for (const auto& p : old_files) since = std::max(since, ctime_of(p), [](const auto& a, const auto& b) {
        return a.tv_sec != b.tv_sec ? a.tv_sec < b.tv_sec : a.tv_nsec < b.tv_nsec;
    });
    if (++since.tv_nsec == 1000000000) {
        since.tv_nsec = 0;
        ++since.tv_sec;
    }
    // The folder changes after the mark (as one moved in does), and two files are written in it.
    mode_t mode = 0750;
    ASSERT_TRUE(zelk::testing::eventually([&] {
        mode = mode == 0750 ? 0755 : 0750;
        return ::chmod(moved.c_str(), mode) == 0 && after(ctime_of(moved), since);
    }));
    const std::set<std::string> own{(moved / "own1").string(), (moved / "own2").string()};
    for (const auto& p : own) ASSERT_TRUE(zelk::write_file(p, "newer"));
    for (const auto& p : own) ASSERT_TRUE(after(ctime_of(p), since));

    struct Case {
        std::size_t limit;
        std::size_t taken_old, over;
    } cases[] = {{2, 0, 20}, {5, 3, 17}, {100, 20, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limit);
        Watcher w({tmp.path().string()}, {}, [](const std::vector<std::string>&) {}, {},
                  Watcher::CatchUp{since, c.limit});
        ASSERT_TRUE(w.start());
        std::size_t over = 0;
        const auto changed = w.take_changed(over);
        EXPECT_EQ(over, c.over);
        ASSERT_EQ(changed.size(), own.size() + c.taken_old);
        EXPECT_EQ(std::set<std::string>(changed.begin(), changed.begin() + 2), own) << "its own changes first";
        for (auto it = changed.begin() + 2; it != changed.end(); ++it) EXPECT_EQ(old_files.count(*it), 1u) << *it;
    }
}

}  // namespace
}  // namespace zelk::standin
