/*
 * Exercises the downloader in two ways: the progress rule by calling on_progress directly with a
 * fake clock, and whole transfers against a local HTTPS simulator. Downloaders log into a Lines
 * collector, and the tests judge the returned path, the collected lines and what is left in the
 * destination folder. The simulator and the files it serves are shared by the suite, while the
 * destination folder is new for each test.
 */
#include "engine/install/file_downloader.h"

#include "core/http/testing/mgmt_sim.h"
#include "core/testing/temp_root.h"
#include "core/utils.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <string>
#include <vector>

namespace zelk {
namespace {

using namespace std::chrono_literals;
using testing::MgmtSim;
using testing::TempDir;

struct Line {
    int level;
    std::string text;
};

// The logger captures `this`, so a Lines object must outlive the downloader that writes to it; the
// tests declare it first and it is destroyed last. The mutex allows lines to arrive from another
// thread while a test reads.
class Lines {
public:
    DownloaderLogger logger() {
        return [this](int level, const std::string& text) {
            std::lock_guard lk(mu_);
            lines_.push_back({level, text});
        };
    }
    std::vector<Line> all() const {
        std::lock_guard lk(mu_);
        return lines_;
    }
    // Texts without the source-location prefix, of lines that carry one.
    std::vector<std::string> bodies() const {
        std::vector<std::string> out;
        for (const auto& l : all()) {
            // For "[file.cpp:12 on_progress] Download progress: 10%" the search finds the "] "
            // that ends the prefix, and skipping those two characters leaves "Download progress:
            // 10%". A line that does not begin with "[" is left out.
            const auto end = l.text.find("] ");
            if (l.text.rfind("[", 0) == 0 && end != std::string::npos) out.push_back(l.text.substr(end + 2));
        }
        return out;
    }
    bool has_body_prefix(const std::string& start, int level) const {
        for (const auto& l : all()) {
            const auto end = l.text.find("] ");
            if (end != std::string::npos && l.text.compare(end + 2, start.size(), start) == 0 && l.level == level) {
                return true;
            }
        }
        return false;
    }

private:
    mutable std::mutex mu_;
    std::vector<Line> lines_;
};

std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(FileDownloaderProgressTest, PercentStepsAndUnknownSize) {
    auto clock = std::make_shared<FakeClock>();
    {
        Lines lines;
        FileDownloaderOptions options;
        options.clock = clock;
        FileDownloader d(lines.logger(), options);
        // The clock stands still here, so growth alone triggers the lines: each call adds 100 of
        // 1000 bytes, 10 percentage points, and all ten calls are reported.
        for (int written = 100; written <= 1000; written += 100) d.on_progress(written, 1000);
        std::vector<std::string> expected;
        for (int p = 10; p <= 100; p += 10) expected.push_back("Download progress: " + std::to_string(p) + "%");
        EXPECT_EQ(lines.bodies(), expected);
        // The prefix names this source's file, line and callback.
        const auto first = lines.all().front();
        EXPECT_EQ(first.level, 1);
        EXPECT_NE(first.text.find("file_downloader.cpp:"), std::string::npos) << first.text;
        EXPECT_NE(first.text.find(" on_progress] "), std::string::npos) << first.text;
    }
    {
        // Below one percentage point: only every 5 seconds.
        Lines lines;
        FileDownloaderOptions options;
        options.clock = clock;
        FileDownloader d(lines.logger(), options);
        d.on_progress(1, 1000);      // first line (the last one is in the distant past)
        d.on_progress(2, 1000);      // 0.1 points later, at once: nothing
        clock->advance(5s);
        d.on_progress(3, 1000);      // 5 seconds later
        EXPECT_EQ(lines.bodies(), (std::vector<std::string>{"Download progress: 0.1%", "Download progress: 0.3%"}));
    }
    {
        // Unknown size: bytes, every 5 seconds, never a division by the unknown total.
        Lines lines;
        FileDownloaderOptions options;
        options.clock = clock;
        FileDownloader d(lines.logger(), options);
        d.on_progress(100, -1);
        clock->advance(4s);
        d.on_progress(200, -1);
        clock->advance(1s);
        // Now 4 s + 1 s have passed since the line for 100 bytes, so the next one is due; the call
        // at 4 s printed nothing. An expected size of 0 counts as unknown just like -1.
        d.on_progress(300, 0);
        EXPECT_EQ(lines.bodies(),
                  (std::vector<std::string>{"Download progress: 100 bytes", "Download progress: 300 bytes"}));
    }
}

class FileDownloaderTest : public ::testing::Test {
protected:
    // Runs once for the suite. The sizes matter to the tests: k1 has 1000 bytes, one more than the
    // cap of 999 among the failure cases, and big has the 300000 bytes that the unknown-length
    // test expects.
    static void SetUpTestSuite() {
        files_ = new TempDir();
        sim_ = new MgmtSim();
        write_file((files_->path() / "k1").string(), std::string(1000, 'k'));
        write_file((files_->path() / "big").string(), std::string(300000, 'b'));
        sim_->set_state({{"downloads",
                          {{"k1", (files_->path() / "k1").string()}, {"big", (files_->path() / "big").string()}}}});
    }
    static void TearDownTestSuite() {
        // The simulator goes first, as the files it serves live in the folder held by files_.
        delete sim_;
        delete files_;
    }

    FileDownloaderOptions options() {
        FileDownloaderOptions o;
        o.destination_dir = dest_.path();
        // The simulator's certificate verifies through this bundle; the "unknown CA" case resets
        // it and expects a failure.
        o.extra_ca_bundle = sim_->ca_path();
        o.connect_timeout = 5s;
        return o;
    }

    static inline TempDir* files_ = nullptr;
    static inline MgmtSim* sim_ = nullptr;
    TempDir dest_;
};

TEST_F(FileDownloaderTest, DownloadReplacesAnExistingPackageAndServesOneUseOnly) {
    const auto destination = dest_.path() / "installer.pkg";
    // An older file under the final name must not block the download; the content check below
    // proves that it was replaced.
    write_file(destination.string(), "an older download");
    Lines lines;
    FileDownloader d(lines.logger(), options());
    const auto result = d.download_file_synchronously_from(sim_->url("/downloads/k1"));
    ASSERT_EQ(result, std::optional(destination));
    EXPECT_EQ(slurp(destination), std::string(1000, 'k'));
    const auto bodies = lines.bodies();
    EXPECT_EQ(bodies.back(), "Download succeeded.");
    EXPECT_NE(std::find(bodies.begin(), bodies.end(), "File moved to: " + destination.string()), bodies.end());
    EXPECT_NE(std::find(bodies.begin(), bodies.end(), "Download progress: 100%"), bodies.end());
    // Nothing but the package is left in the folder.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dest_.path()), {}), 1);

    // The request count taken before the second call shows that the refusal comes before any
    // traffic. That refusal is logged without a source prefix, so it is read through all();
    // bodies() would leave it out.
    const auto before = sim_->requests_to("/downloads/k1").size();
    EXPECT_EQ(d.download_file_synchronously_from(sim_->url("/downloads/k1")), std::nullopt);
    const auto last = lines.all().back();
    EXPECT_EQ(last.level, 3);
    EXPECT_EQ(last.text, "File download already in progress - create a new instance of FileDownloader");
    EXPECT_EQ(sim_->requests_to("/downloads/k1").size(), before);
}

TEST_F(FileDownloaderTest, UnknownLengthIsReportedInBytes) {
    Lines lines;
    FileDownloader d(lines.logger(), options());
    const auto result = d.download_file_synchronously_from(sim_->url("/downloads/big?chunked=1"));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(std::filesystem::file_size(*result), 300000u);
    // Requires at least one bytes line, since the check for '%' alone would also pass on a log
    // without progress lines.
    bool bytes_line = false;
    for (const auto& b : lines.bodies()) {
        EXPECT_EQ(b.find('%'), std::string::npos) << b;
        bytes_line = bytes_line || (b.rfind("Download progress: ", 0) == 0 && b.find(" bytes") != std::string::npos);
    }
    EXPECT_TRUE(bytes_line);
}

TEST_F(FileDownloaderTest, FailuresReturnNothingAndLeaveNothing) {
    // A port that nobody listens on.
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, so bind lets the kernel choose a free one and getsockname reads it back.
    // The socket never listens and is closed before the cases run, so connecting to that port is
    // refused.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const int closed_port = ntohs(addr.sin_port);
    ::close(s);

    struct Case {
        const char* name;
        std::string url;
        std::function<void(FileDownloaderOptions&)> tweak;
    };
    // Both size cases set a cap of 999 for a file of 1000 bytes. With a known length the announced
    // size is already too large; with chunked=1 the excess shows only as the data arrives.
    const Case cases[] = {
        {"connection refused", "https://127.0.0.1:" + std::to_string(closed_port) + "/x", nullptr},
        {"error status", sim_->url("/downloads/absent"), nullptr},
        {"plain http", "http://127.0.0.1:" + std::to_string(sim_->port()) + "/downloads/k1", nullptr},
        {"unknown CA", sim_->url("/downloads/k1"), [](FileDownloaderOptions& o) { o.extra_ca_bundle.reset(); }},
        {"above the size cap", sim_->url("/downloads/k1"), [](FileDownloaderOptions& o) { o.max_size = 999; }},
        {"above the size cap, length unknown", sim_->url("/downloads/k1?chunked=1"),
         [](FileDownloaderOptions& o) { o.max_size = 999; }},
        {"cancelled", sim_->url("/downloads/big"), [](FileDownloaderOptions& o) { o.cancelled = [] { return true; }; }},
        {"not an address", "::not a url::", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Lines lines;
        auto o = options();
        if (c.tweak) c.tweak(o);
        FileDownloader d(lines.logger(), o);
        EXPECT_EQ(d.download_file_synchronously_from(c.url), std::nullopt);
        EXPECT_TRUE(lines.has_body_prefix("Download failed: ", 3));
        // dest_ is shared by all the cases, so a leftover from one would make the following ones
        // fail too.
        EXPECT_TRUE(std::filesystem::is_empty(dest_.path()));
    }
}

TEST_F(FileDownloaderTest, AFileThatCannotBeMovedIsAFailure) {
    // A file cannot replace a non-empty folder of the same name, so the transfer completes but the
    // move fails. The result is empty, yet the last line still reports the transfer as succeeded.
    std::filesystem::create_directories(dest_.path() / "installer.pkg" / "occupied");
    Lines lines;
    FileDownloader d(lines.logger(), options());
    EXPECT_EQ(d.download_file_synchronously_from(sim_->url("/downloads/k1")), std::nullopt);
    EXPECT_TRUE(lines.has_body_prefix("Error moving file: ", 3));
    EXPECT_EQ(lines.bodies().back(), "Download succeeded.");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dest_.path()), {}), 1);
}

}  // namespace
}  // namespace zelk
