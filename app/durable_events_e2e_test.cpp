// The daemon binary killed and stopped around its detections, against the simulated management service with the
// stand-in engine, status reports and upload passes every second: every quarantined file's detection reaches the
// service exactly once, however often the daemon is killed, and a stop signal ends it in order without losing one.
//
// The security status refresh, which forwards the detections, comes every second in some runs and only at the start
// in others: there a detection lives through the kill in the event journal alone. One stream waits until each
// detection is on disk (in the event journal, the event tables or at the service) and then kills at a random moment
// of the daemon's cycle; the burst kills in the middle of the engine's work, between its quarantine and the return
// of the daemon's event handler, where the engine reports the detection again at the next start.

#include "core/testing/eventually.h"
#include "core/utils.h"
#include "storage/sqlite_db.h"
#include "storage/sqlite_statement.h"
#include "app/testing/daemon_process.h"
#include "app/testing/enrolled_root.h"
#include "app/testing/quarantine_listing.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace zelk {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kEventsPath = "/api/epp-online/endpoint/events/uploadV2";
constexpr int kKills = 22;

// One event the service accepted: where in the service's journal, and its text.
struct Accepted {
    std::size_t request = 0;
    std::string text;
};

// A folder moved onto a small file system of its own (tmpfs, which needs root), which the test fills and empties
// again; unmounted at the end, its content gone with it.
class SmallDisk {
public:
    // Empty when it cannot be made (no root, no mounts allowed): the test skips then.
    static std::optional<std::string> refusal(const fs::path& folder) {
        if (::geteuid() != 0) return "needs root to mount a file system";
        const fs::path held = folder.string() + ".before-mount";
        std::error_code ec;
        fs::rename(folder, held, ec);
        if (ec) return "cannot move " + folder.string() + ": " + ec.message();
        fs::create_directories(folder);
        if (::mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=40m,mode=0700") != 0) {
            const std::string why = std::strerror(errno);
            fs::remove(folder);
            fs::rename(held, folder);
            return "cannot mount a tmpfs: " + why;
        }
        fs::copy(held, folder, fs::copy_options::recursive);
        fs::remove_all(held);
        return std::nullopt;
    }
    explicit SmallDisk(fs::path folder) : folder_(std::move(folder)) {}
    ~SmallDisk() {
        empty();
        if (::umount2(folder_.c_str(), 0) != 0) ::umount2(folder_.c_str(), MNT_DETACH);
    }

    // Writes a filler file until the file system refuses with ENOSPC; answers whether it did.
    bool fill() {
        const int fd = ::open(filler().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) return false;
        const std::string chunk(1 << 20, 'F');
        int error = 0;
        for (std::size_t size = chunk.size(); size > 0 && error == 0;) {
            const ssize_t n = ::write(fd, chunk.data(), size);
            if (n < 0 && errno == ENOSPC) {
                size /= 2;  // the last pages too
            } else if (n < 0) {
                error = errno;
            }
        }
        ::close(fd);
        return error == 0;
    }
    void empty() {
        std::error_code ec;
        fs::remove(filler(), ec);
    }

private:
    fs::path filler() const { return folder_ / "filler"; }
    fs::path folder_;
};

class DurableEventsE2E : public ::testing::Test, protected testing::EnrolledRoot {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(provision("agent-durable",
                                          "server_communication_status_update_timeout_sec=1\n"
                                          "server_communication_timeout_sec=1\n"));
        config_ = read_file(root.data_dir() / "config.ini").value_or("");
    }

    // The refresh period of the next start: 1 s, or an hour, so that the refresh comes at the start alone.
    void set_refresh_period(int seconds) {
        ASSERT_TRUE(write_file(root.data_dir() / "config.ini",
                               config_ + "[mockers]\nsecurity_status_period_sec=" + std::to_string(seconds) + "\n"));
    }

    fs::path database() const { return root.data_dir() / "prod" / "db-non-service.dat"; }

    // Starts the daemon and waits until on-access scanning quarantines again: the profile is applied after
    // scanning is enabled, and until then a detection is only reported.
    void start(std::optional<testing::DaemonProcess>& daemon) {
        const std::size_t applied = count_in_log("Successfully set configuration profile");
        daemon.emplace(daemon_out);
        ASSERT_TRUE(daemon->started());
        ASSERT_TRUE(wait_for_log("Successfully set configuration profile", applied + 1)) << log();
    }

    fs::path drop_eicar(const std::string& name) {
        const fs::path file = watch / name;
        EXPECT_TRUE(write_file(file, eicar_content()));
        return file;
    }

    // Every event of type `type` about `file` in the uploads the service accepted, in the order it got them.
    std::map<std::string, std::vector<Accepted>> accepted(int type) const {
        std::map<std::string, std::vector<Accepted>> found;
        const json all = sim.journal();
        for (std::size_t i = 0; i < all.size(); ++i) {
            const auto& entry = all[i];
            if (entry.at("path") != kEventsPath || !entry.contains("events_batch") ||
                !entry.at("events_batch").at("accepted").get<bool>()) {
                continue;
            }
            const json body = json::parse(entry.at("body").get<std::string>());
            for (const auto& event : body.at("events")) {
                if (event.value("eventType", -1) != type) continue;
                const json path = type == 0 ? event.at("eventData").value("filePath", json())
                                            : event.at("on_access_placeholder").at("rawJSON").value("path", json());
                if (path.is_string()) found[path.get<std::string>()].push_back({i, event.dump()});
            }
        }
        return found;
    }
    // Indexes in the service's journal of the accepted uploads.
    std::vector<std::size_t> accepted_uploads() const {
        std::vector<std::size_t> indexes;
        const json all = sim.journal();
        for (std::size_t i = 0; i < all.size(); ++i) {
            const auto& entry = all[i];
            if (entry.at("path") == kEventsPath && entry.contains("events_batch") &&
                entry.at("events_batch").at("accepted").get<bool>()) {
                indexes.push_back(i);
            }
        }
        return indexes;
    }

    // Whether the daemon has the file's detection on disk: journaled, stored, or already at the service.
    bool durable(const fs::path& file) {
        try {
            SqliteDb db(database());
            SqliteStatement rows(db,
                                 "SELECT (SELECT COUNT(*) FROM event_journal WHERE instr(raw_event, ?1) > 0) + "
                                 "(SELECT COUNT(*) FROM events WHERE instr(raw_event, ?1) > 0)",
                                 false);
            rows.bind_text(1, "\"" + file.string() + "\"");
            if (rows.step() && sqlite3_column_int64(rows.handle(), 0) > 0) return true;
        } catch (const std::exception&) {
            // The daemon is making its tables; asked again.
        }
        return accepted(0).count(file.string()) > 0;
    }
    bool quarantined_and_durable(const fs::path& file) {
        return testing::eventually([&] { return !fs::exists(file) && durable(file); }, kLimit);
    }

    // Each file's detection and its generic event reached the service; a repeat is allowed only where a run was
    // killed after the service took an upload and before the daemon could remove its rows: the repeat's first copy
    // is in its run's last accepted upload and the next copy in a later run. `ends` holds the service's journal
    // length at the end of each run. Answers the number of such repeats.
    std::size_t expect_each_once(const std::vector<fs::path>& files, const std::vector<std::size_t>& ends) {
        const auto run_of = [&](std::size_t request) {
            return static_cast<std::size_t>(std::upper_bound(ends.begin(), ends.end(), request) - ends.begin());
        };
        std::map<std::size_t, std::size_t> last_upload_of_run;
        for (const auto upload : accepted_uploads()) last_upload_of_run[run_of(upload)] = upload;
        std::size_t repeats = 0;
        for (const int type : {0, 28}) {
            const auto found = accepted(type);
            for (const auto& file : files) {
                SCOPED_TRACE(file.string() + " type " + std::to_string(type));
                const auto it = found.find(file.string());
                if (it == found.end()) {
                    ADD_FAILURE() << "lost";
                    continue;
                }
                std::set<std::string> texts;
                for (const auto& copy : it->second) texts.insert(copy.text);
                EXPECT_EQ(texts.size(), 1u) << "one detection, one event";
                for (std::size_t i = 1; i < it->second.size(); ++i) {
                    const auto& before = it->second[i - 1];
                    const auto& again = it->second[i];
                    ++repeats;
                    EXPECT_LT(run_of(before.request), run_of(again.request)) << "sent twice by one run";
                    EXPECT_EQ(last_upload_of_run[run_of(before.request)], before.request)
                        << "sent again though its run went on after the service took it";
                }
            }
        }
        return repeats;
    }

    // A few more passes of the daemon, in which nothing may go again.
    void wait_for_three_status_reports() {
        const std::size_t reports = sim.requests_to("/api/epp-online/endpoint/sync/UpdateClientStatus").size();
        ASSERT_TRUE(testing::eventually(
            [&] { return sim.requests_to("/api/epp-online/endpoint/sync/UpdateClientStatus").size() >= reports + 3; },
            kLimit));
    }

    // The original paths that the stand-in engine's quarantine lists (its snapshot and the changes since).
    std::set<std::string> listed_in_quarantine() const {
        return testing::quarantined_paths(root.path() / "quarantine");
    }

    void killed_with_the_disk_full(const std::function<void(const fs::path&)>& after_kill);

private:
    std::string config_;
};

TEST_F(DurableEventsE2E, KilledAtRandomMomentsEveryQuarantinedFileReachesTheServiceOnce) {
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    const auto pick = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };

    std::vector<fs::path> files;
    std::vector<std::size_t> ends;
    std::optional<testing::DaemonProcess> daemon;
    for (int round = 0; round < kKills; ++round) {
        ASSERT_NO_FATAL_FAILURE(set_refresh_period(round % 2 == 0 ? 3600 : 1));
        ASSERT_NO_FATAL_FAILURE(start(daemon));
        const int count = pick(1, 3);
        for (int i = 0; i < count; ++i) {
            files.push_back(drop_eicar("r" + std::to_string(round) + "-" + std::to_string(i) + ".com"));
            std::this_thread::sleep_for(std::chrono::milliseconds(pick(0, 300)));
        }
        for (const auto& file : std::vector<fs::path>(files.end() - count, files.end())) {
            ASSERT_TRUE(quarantined_and_durable(file)) << file << "\n" << log();
        }
        // Anywhere in the second-long cycle of refresh, store, status report and upload.
        std::this_thread::sleep_for(std::chrono::milliseconds(pick(0, 2500)));
        daemon->kill(SIGKILL);
        ends.push_back(sim.journal().size());
    }

    ASSERT_NO_FATAL_FAILURE(set_refresh_period(1));
    ASSERT_NO_FATAL_FAILURE(start(daemon));
    ASSERT_TRUE(testing::eventually([&] { return accepted(0).size() == files.size(); }, kLimit)) << log();
    // A few more passes, in which nothing may go again.
    ASSERT_NO_FATAL_FAILURE(wait_for_three_status_reports());
    const std::size_t repeats = expect_each_once(files, ends);
    RecordProperty("detections", static_cast<int>(files.size()));
    RecordProperty("repeated_after_a_kill_in_an_upload", static_cast<int>(repeats));
    std::printf("%zu detections over %d kills: none lost, %zu sent again after a kill between the service's answer "
                "and the rows' removal\n",
                files.size(), kKills, repeats);
}

// Killed at any moment of a burst, the engine included: between its copies and the removal of the originals,
// between its listing and the handler's return. A file is then either in place (not scanned yet) or quarantined,
// never both, and every quarantined file's detection reaches the service once.
TEST_F(DurableEventsE2E, KilledDuringABurstEveryQuarantinedFileReachesTheServiceOnceAndNoneIsAlsoInPlace) {
    constexpr int kRuns = 4;
    constexpr int kBurst = 120;
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);

    std::vector<fs::path> written;
    std::vector<std::size_t> ends;
    std::optional<testing::DaemonProcess> daemon;
    ASSERT_NO_FATAL_FAILURE(set_refresh_period(1));
    for (int run = 0; run < kRuns; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        ASSERT_NO_FATAL_FAILURE(start(daemon));
        std::vector<fs::path> burst;
        for (int i = 0; i < kBurst; ++i) {
            burst.push_back(watch / ("burst" + std::to_string(run) + "-" + std::to_string(i) + ".com"));
            ASSERT_TRUE(write_file(burst.back(), eicar_content()));
        }
        written.insert(written.end(), burst.begin(), burst.end());
        // Killed once a random share of the burst has left its place: in the middle of the engine's work.
        const auto target = std::uniform_int_distribution<std::size_t>(1, kBurst)(random);
        ASSERT_TRUE(testing::eventually(
            [&] {
                return static_cast<std::size_t>(std::count_if(burst.begin(), burst.end(),
                                                              [](const fs::path& f) { return !fs::exists(f); })) >=
                       target;
            },
            kLimit))
            << log();
        daemon->kill(SIGKILL);
        ends.push_back(sim.journal().size());
    }

    // The quarantine opens after the engine's registration, and the catch-up only once it is open: past the
    // catch-up's event, the originals an interrupted batch left in place are gone.
    const std::size_t caught_up = count_in_log("Name=FileScan.OnAccess.CatchUp");
    ASSERT_NO_FATAL_FAILURE(start(daemon));
    ASSERT_TRUE(wait_for_log("Name=FileScan.OnAccess.CatchUp", caught_up + 1)) << log();
    std::vector<fs::path> quarantined;
    const auto listed = listed_in_quarantine();
    for (const auto& file : written) {
        const bool is_listed = listed.count(file.string()) != 0;
        if (fs::exists(file)) {
            EXPECT_FALSE(is_listed) << file << " is both quarantined and in place";
        } else {
            EXPECT_TRUE(is_listed) << file << " is gone and not in quarantine";
            quarantined.push_back(file);
        }
    }
    ASSERT_TRUE(testing::eventually(
        [&] {
            const auto found = accepted(0);
            return std::all_of(quarantined.begin(), quarantined.end(),
                               [&](const fs::path& f) { return found.count(f.string()) != 0; });
        },
        kLimit))
        << accepted(0).size() << " of " << quarantined.size() << " on the service\n" << log();
    ASSERT_NO_FATAL_FAILURE(wait_for_three_status_reports());
    const std::size_t repeats = expect_each_once(quarantined, ends);
    RecordProperty("quarantined", static_cast<int>(quarantined.size()));
    RecordProperty("repeated_after_a_kill_in_an_upload", static_cast<int>(repeats));
    std::printf("%zu of %zu files quarantined over %d kills during bursts: none lost, none both quarantined and in "
                "place, %zu sent again after a kill between the service's answer and the rows' removal\n",
                quarantined.size(), written.size(), kRuns, repeats);
}

TEST_F(DurableEventsE2E, AStopSignalRightAfterADetectionEndsInOrderAndLosesNothing) {
    struct Case {
        const char* name;
        int signal;
    };
    const Case cases[] = {{"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}};
    std::vector<fs::path> files;
    std::optional<testing::DaemonProcess> daemon;
    // No refresh after the start: at the stop the detection is in the event journal alone.
    ASSERT_NO_FATAL_FAILURE(set_refresh_period(3600));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(start(daemon));
        files.push_back(drop_eicar(std::string("stop-") + c.name + ".com"));
        ASSERT_TRUE(quarantined_and_durable(files.back())) << log();
        EXPECT_EQ(accepted(0).count(files.back().string()), 0u) << "not forwarded before the stop";
        const std::size_t finished = count_in_log("Program finished");
        const int status = daemon->kill(c.signal);
        ASSERT_TRUE(WIFEXITED(status)) << "ended by the signal instead of in order: " << status;
        EXPECT_EQ(WEXITSTATUS(status), 0);
        EXPECT_TRUE(wait_for_log("Received signal " + std::to_string(c.signal) + ", stopping")) << log();
        EXPECT_EQ(count_in_log("Program finished"), finished + 1) << log();
    }
    ASSERT_NO_FATAL_FAILURE(start(daemon));  // its first refresh forwards what the stopped run journaled
    ASSERT_TRUE(testing::eventually([&] { return accepted(0).size() == files.size(); }, kLimit)) << log();
    ASSERT_NO_FATAL_FAILURE(wait_for_three_status_reports());
    // An orderly stop finishes what it does: no upload is sent twice, whatever the runs.
    EXPECT_EQ(expect_each_once(files, {}), 0u);
}

// Killed while the environment folder is full and the service is down: the detections that the database could not
// take are in the reserve file when the engine's handler returns, and reach the service once there is space again.
// `after_kill` may damage the reserve file before the next start.
void DurableEventsE2E::killed_with_the_disk_full(const std::function<void(const fs::path&)>& after_kill) {
    constexpr int kFiles = 30;
    const fs::path env = root.data_dir() / "prod";
    if (const auto refusal = SmallDisk::refusal(env)) GTEST_SKIP() << *refusal;
    SmallDisk disk(env);
    ASSERT_NO_FATAL_FAILURE(set_refresh_period(1));
    std::optional<testing::DaemonProcess> daemon;
    ASSERT_NO_FATAL_FAILURE(start(daemon));

    // The service goes down; then the disk fills, with the write-ahead log emptied first, so that the next write of
    // the database needs new space.
    sim.add_reply(json{{"method", "*"}, {"path_regex", ".*"}, {"status", 503}, {"body", "down"}});
    ASSERT_TRUE(testing::eventually(
        [&] {
            try {
                SqliteDb db(database());
                SqliteStatement checkpoint(db, "PRAGMA wal_checkpoint(TRUNCATE)", false);
                return checkpoint.step() && sqlite3_column_int64(checkpoint.handle(), 0) == 0;
            } catch (const std::exception&) {
                return false;
            }
        },
        kLimit));
    ASSERT_TRUE(disk.fill());

    const fs::path reserve = env / "unjournaled_events.reserve";
    const auto in_reserve = [&](const fs::path& file) {
        return read_file(reserve).value_or("").find(file.filename().string()) != std::string::npos;
    };
    std::vector<fs::path> files;
    for (int i = 0; i < kFiles; ++i) files.push_back(drop_eicar("full-" + std::to_string(i) + ".com"));
    // The handler has returned for each: its detection is in the reserve file, or in the journal if the database
    // took it after all.
    std::size_t held = 0;
    for (const auto& file : files) {
        ASSERT_TRUE(testing::eventually([&] { return !fs::exists(file) && (in_reserve(file) || durable(file)); },
                                        kLimit))
            << file << "\n"
            << log();
        held += in_reserve(file);
    }
    EXPECT_GT(held, 0u) << "the database took every detection: the reserve file was not tried";
    // The database refused writes. Which writer says so first (the event journal or the security status) is
    // a race, and an episode is logged once; the file log is flushed every second.
    EXPECT_TRUE(wait_for_log("database or disk is full")) << log();
    EXPECT_TRUE(accepted(0).empty());
    daemon->kill(SIGKILL);
    const std::vector<std::size_t> ends{sim.journal().size()};

    disk.empty();
    ASSERT_NO_FATAL_FAILURE(after_kill(reserve));
    sim.clear_replies();
    const std::size_t taken_back = count_in_log("that a previous run kept in the reserve file wait to be journaled");
    ASSERT_NO_FATAL_FAILURE(start(daemon));
    EXPECT_EQ(count_in_log("that a previous run kept in the reserve file wait to be journaled"), taken_back + 1)
        << log();
    ASSERT_TRUE(testing::eventually([&] { return accepted(0).size() == files.size(); }, kLimit))
        << accepted(0).size() << " of " << files.size() << " on the service\n"
        << log();
    ASSERT_NO_FATAL_FAILURE(wait_for_three_status_reports());
    const std::size_t repeats = expect_each_once(files, ends);
    EXPECT_EQ(repeats, 0u) << "nothing was uploaded before the kill";
    RecordProperty("held_in_the_reserve_file", static_cast<int>(held));
    std::printf("%d detections, %zu of them held in the reserve file at the kill on a full disk: %zu on the service, "
                "%zu sent twice\n",
                kFiles, held, accepted(0).size(), repeats);
    daemon.reset();
}

TEST_F(DurableEventsE2E, KilledWithTheDiskFullAndTheServiceDownEveryDetectionReachesTheServiceOnceLater) {
    killed_with_the_disk_full([](const fs::path&) {});
}

// One damaged byte of a held record's magic, as the disk may leave it: the record is found by the rest of its head,
// and its detection reaches the service all the same.
TEST_F(DurableEventsE2E, ADamagedMagicInTheReserveFileLosesNoDetection) {
    std::optional<std::size_t> hit;
    killed_with_the_disk_full([&](const fs::path& reserve) {
        std::fstream file(reserve, std::ios::in | std::ios::out | std::ios::binary);
        ASSERT_TRUE(file.is_open());
        const std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        const std::string magic("\0ZEVREC\1", 8);
        const std::string gone(8, '\0');
        std::vector<std::size_t> live;
        for (auto at = content.find(magic, 24); at != std::string::npos; at = content.find(magic, at + 1)) {
            if (content.compare(at + 8, 8, gone) != 0) live.push_back(at);
        }
        ASSERT_FALSE(live.empty());
        hit = live[live.size() / 2];
        file.seekp(static_cast<std::streamoff>(*hit + 3));
        file.put(static_cast<char>(content[*hit + 3] ^ 0x01));
    });
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(hit.has_value());
    EXPECT_EQ(count_in_log("record(s) in the reserve file for events had a damaged magic (at offset " +
                           std::to_string(*hit) + ")"),
              1u)
        << log();
    EXPECT_EQ(count_in_log("damaged record(s) in the reserve file for events were skipped"), 0u);
}

}  // namespace
}  // namespace zelk
