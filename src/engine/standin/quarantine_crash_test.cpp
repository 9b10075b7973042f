// A process running the engine is killed (SIGKILL) at random moments of a burst of detections; after the
// kills every file is either still in place or quarantined whole and listed, never both, and every quarantined
// file's detection was handed to some process. Each new process opens what the last one left.
#include "core/testing/eventually.h"
#include "core/utils.h"
#include "engine/standin/testing/standin_fixture.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <random>
#include <set>

extern char** environ;

namespace zelk::standin::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string contents_of(const fs::path& p) { return zelk::read_file(p).value_or(""); }

// The engine in a process of its own, reporting on a pipe.
class Child {
public:
    explicit Child(const fs::path& library) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        out_ = fds[0];
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        const std::string exe = ZELK_EPSDK_BURST_CHILD;
        const std::string lib = library.string();
        std::vector<char*> argv{const_cast<char*>(exe.c_str()), const_cast<char*>(lib.c_str()), nullptr};
        if (posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
    }
    ~Child() {
        kill();
        if (out_ >= 0) ::close(out_);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool started() const { return pid_ > 0 && out_ >= 0; }

    // The next line it wrote; empty when it wrote none within the wait limit.
    std::string next_line() {
        const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
        for (;;) {
            const auto nl = buffer_.find('\n');
            if (nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                if (line.starts_with("detected ") && line.size() > 9) reported_.push_back(line.substr(9));
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                    std::chrono::steady_clock::now());
            pollfd p{out_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
            char chunk[4096];
            const ssize_t n = ::read(out_, chunk, sizeof chunk);
            if (n <= 0) return {};
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    // Whether it said it is ready; it may first report what an earlier process could not hand over.
    bool ready() {
        for (std::string line = next_line(); !line.empty(); line = next_line()) {
            if (line == "ready") return true;
        }
        return false;
    }

    // The item ids of every detection it reported, once it is killed: what it wrote stays in the pipe.
    std::vector<std::string> reported() {
        kill();
        while (!next_line().empty()) {
        }
        return std::move(reported_);
    }

    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string buffer_;
    std::vector<std::string> reported_;
};

TEST(StandinQuarantine, SurvivesKillsAtRandomMomentsOfABurst) {
    constexpr int kRounds = 12;
    constexpr int kFilesPerRound = 150;
    zelk::testing::TempDir tmp;
    const fs::path lib_dir = tmp.path() / "lib";
    const fs::path watched = tmp.path() / "watched";
    const fs::path quarantine = tmp.path() / "quarantine";
    fs::create_directories(lib_dir);
    fs::create_directories(watched);
    fs::copy_file(ZELK_EPSDK_STANDIN_PATH, lib_dir / "epsdk.so");
    std::ofstream(lib_dir / "standin.json")
        << json{{"watch", {watched.string()}}, {"quarantine_dir", quarantine.string()}}.dump();

    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    std::vector<fs::path> written;
    std::set<std::string> reported;  // quarantine items whose detection some process was handed
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Child child(lib_dir / "epsdk.so");
        ASSERT_TRUE(child.started());
        ASSERT_TRUE(child.ready());
        // Killed while it is busy with what was written: copying, listing, removing the originals. In a burst,
        // at once or after its first batch was reported, at a random point of about the time that batch took;
        // or after a trickle of files, each handled on its own, while it handles the last.
        auto write_next = [&, i = 0]() mutable {
            const fs::path file = watched / ("r" + std::to_string(round) + "-" + std::to_string(i++) + ".bin");
            std::ofstream(file, std::ios::binary) << eicar();
            written.push_back(file);
        };
        std::chrono::microseconds span(5000);
        if (std::bernoulli_distribution(0.5)(rng)) {
            const int count = std::uniform_int_distribution<int>(1, kFilesPerRound)(rng);
            for (int i = 0; i < count; ++i) write_next();
            const auto written_at = std::chrono::steady_clock::now();
            if (std::bernoulli_distribution(0.75)(rng)) {
                ASSERT_TRUE(child.next_line().starts_with("detected"));
                span = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                                             written_at);
            }
        } else {
            const int count = std::uniform_int_distribution<int>(1, 20)(rng);
            for (int i = 0; i < count; ++i) {
                write_next();
                if (i + 1 == count) break;
                const auto written_at = std::chrono::steady_clock::now();
                ASSERT_TRUE(child.next_line().starts_with("detected"));
                span = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                                             written_at);
            }
        }
        std::this_thread::sleep_for(std::chrono::microseconds(
            std::uniform_int_distribution<std::int64_t>(0, 2 * span.count())(rng)));
        for (auto& id : child.reported()) reported.insert(std::move(id));
    }

    // A fresh instance of the engine finds what the killed ones left.
    Engine engine(json{{"watch", json::array()}, {"quarantine_dir", quarantine.string()}});
    auto reply = engine.call("FileScan.Quarantine", "Enum", {{"startIndex", 0}, {"requestedCount", 0}});
    ASSERT_TRUE(reply);
    const json items = (*reply)["response"]["data"]["FileScan.Quarantine"][0]["output"]["items"];
    ASSERT_TRUE(items.is_array());
    std::map<std::string, std::string> listed;  // original path -> item id
    std::set<std::string> ids;
    for (const auto& item : items) {
        const std::string id = item["itemId"];
        // Listed means whole: the item's file holds the content the original had.
        EXPECT_EQ(contents_of(quarantine / id), eicar()) << id;
        EXPECT_TRUE(listed.emplace(item["filePath"].get<std::string>(), id).second) << item["filePath"];
        ids.insert(id);
    }
    // The detections that no killed process was handed come to the next one that registers.
    const auto all_reported = [&] {
        for (const auto& event : engine.recorder().events()) {
            const auto j = json::parse(event.json, nullptr, false);
            if (event.name == "FileScan.OnAccess.Malware" && j.is_object()) reported.insert(j.value("quarid", ""));
        }
        return std::all_of(ids.begin(), ids.end(), [&](const std::string& id) { return reported.count(id) != 0; });
    };
    EXPECT_TRUE(zelk::testing::eventually(all_reported, kWaitLimit)) << "a quarantined file's detection is lost";
    int in_place = 0;
    for (const auto& file : written) {
        const bool is_listed = listed.count(file.string()) != 0;
        if (fs::exists(file)) {
            ++in_place;
            EXPECT_EQ(contents_of(file), eicar()) << file;
            EXPECT_FALSE(is_listed) << file << " is both quarantined and in place";
        } else {
            EXPECT_TRUE(is_listed) << file << " is gone and not in quarantine";
        }
    }
    const std::set<fs::path> all(written.begin(), written.end());
    for (const auto& [path, id] : listed) EXPECT_EQ(all.count(path), 1u) << path;
    // Nothing but the index, listed items and the on-access mark is left in the folder.
    for (const auto& entry : fs::directory_iterator(quarantine)) {
        const std::string name = entry.path().filename().string();
        EXPECT_TRUE(name == "index.json" || name == "index.log" || name == "watched.mark" || ids.count(name) != 0)
            << name;
    }
    // A quarantined file comes back.
    for (const auto& [path, id] : listed) {
        if (fs::exists(path)) continue;
        EXPECT_EQ(engine.call_error("FileScan.Quarantine", "Restore",
                                    {{"itemIds", {id}},
                                     {"restoreContext",
                                      {{"excludeFromScanning", {1, 2, 3}},
                                       {"keepItemInQuarantine", false},
                                       {"overwriteTarget", false},
                                       {"restoreTarget", 0}}}}),
                  EPSDK_OK);
        EXPECT_EQ(contents_of(path), eicar());
        break;
    }
    RecordProperty("quarantined", static_cast<int>(listed.size()));
    RecordProperty("left_in_place", in_place);
}

}  // namespace
}  // namespace zelk::standin::testing
