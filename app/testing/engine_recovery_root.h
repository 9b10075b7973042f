#pragma once

// The daemon binary with the stand-in engine, enrolled against the simulated service, as the tests of what a
// restart must mend use it: starts, detections as the service accepted them, the quarantine as the engine lists
// it, and the state as `epp_gui state` prints it. The including test target defines ZELK_GUI_ANCHOR.

#include "core/testing/eventually.h"
#include "core/utils.h"
#include "app/testing/daemon_process.h"
#include "app/testing/enrolled_root.h"
#include "app/testing/gui_process.h"
#include "app/testing/quarantine_listing.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace zelk::testing {

namespace fs = std::filesystem;
using nlohmann::json;

inline constexpr const char* kEventsPath = "/api/epp-online/endpoint/events/uploadV2";

// The CRC-32 that the quarantine index puts before each line of its change log.
inline std::uint32_t index_crc32(std::string_view data) {
    std::uint32_t c = 0xFFFFFFFFu;
    for (unsigned char b : data) {
        c ^= b;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    }
    return c ^ 0xFFFFFFFFu;
}

class EngineRecoveryE2E : public ::testing::Test, protected EnrolledRoot {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(provision("agent-recovery",
                                          "server_communication_status_update_timeout_sec=1\n"
                                          "server_communication_timeout_sec=1\n"
                                          "[mockers]\nsecurity_status_period_sec=1\n"));
        // epp_gui, signed by the build, shows the state as an operator sees it.
        fs::copy_file(ZELK_GUI_ANCHOR, root.path() / "usr/share/zelk-epp/gui_anchor.pem",
                      fs::copy_options::overwrite_existing);
        ::setenv("XDG_STATE_HOME", (root.path() / "gui_state").c_str(), 1);
    }
    void TearDown() override { ::unsetenv("XDG_STATE_HOME"); }

    // What `epp_gui state` prints.
    std::string gui_state() {
        GuiProcess gui(std::nullopt, {"state"}, root.path() / ("gui-" + std::to_string(++gui_runs_) + ".out"));
        gui.wait();
        return gui.out();
    }
    static bool says(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

    fs::path database() const { return root.data_dir() / "prod" / "db-non-service.dat"; }
    fs::path quarantine_dir() const { return root.path() / "quarantine"; }

    void start(std::optional<DaemonProcess>& daemon) {
        const std::size_t applied = count_in_log("Successfully set configuration profile");
        daemon.emplace(daemon_out);
        ASSERT_TRUE(daemon->started());
        ASSERT_TRUE(wait_for_log("Successfully set configuration profile", applied + 1)) << log();
    }

    // Where in the service's journal each path's detections (event type 0) are, in the uploads it accepted.
    std::map<std::string, std::vector<std::size_t>> accepted() const {
        std::map<std::string, std::vector<std::size_t>> found;
        const json all = sim.journal();
        for (std::size_t i = 0; i < all.size(); ++i) {
            const auto& entry = all[i];
            if (entry.at("path") != kEventsPath || !entry.contains("events_batch") ||
                !entry.at("events_batch").at("accepted").get<bool>()) {
                continue;
            }
            const json body = json::parse(entry.at("body").get<std::string>());
            for (const auto& event : body.at("events")) {
                if (event.value("eventType", -1) != 0) continue;
                const json path = event.at("eventData").value("filePath", json());
                if (path.is_string()) found[path.get<std::string>()].push_back(i);
            }
        }
        return found;
    }
    // The index in the service's journal of the last upload it accepted before `end`.
    std::optional<std::size_t> last_upload_before(std::size_t end) const {
        std::optional<std::size_t> last;
        const json all = sim.journal();
        for (std::size_t i = 0; i < std::min(end, all.size()); ++i) {
            const auto& entry = all[i];
            if (entry.at("path") == kEventsPath && entry.contains("events_batch") &&
                entry.at("events_batch").at("accepted").get<bool>()) {
                last = i;
            }
        }
        return last;
    }
    bool all_accepted(const std::vector<fs::path>& files) const {
        const auto found = accepted();
        return std::all_of(files.begin(), files.end(), [&](const fs::path& f) { return found.count(f.string()); });
    }

    void wait_for_three_status_reports() {
        const std::size_t reports = sim.requests_to("/api/epp-online/endpoint/sync/UpdateClientStatus").size();
        ASSERT_TRUE(eventually(
            [&] { return sim.requests_to("/api/epp-online/endpoint/sync/UpdateClientStatus").size() >= reports + 3; },
            kLimit));
    }

    // The original paths that the engine's quarantine lists (its snapshot and the changes since).
    std::set<std::string> listed() const { return quarantined_paths(quarantine_dir()); }
    std::vector<fs::path> write_eicars(const std::string& prefix, int count) {
        std::vector<fs::path> files;
        for (int i = 0; i < count; ++i) {
            files.push_back(watch / (prefix + std::to_string(i) + ".com"));
            EXPECT_TRUE(write_file(files.back(), eicar_content()));
        }
        return files;
    }
    static bool none_in_place(const std::vector<fs::path>& files) {
        return std::none_of(files.begin(), files.end(), [](const fs::path& f) { return fs::exists(f); });
    }

    // An action of the service, made a second ago.
    json action(const std::string& id, const std::string& type, json params = json::object()) const {
        const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
        return json{{"id", id},     {"createdAt", now - 1000}, {"createdBy", 1}, {"application", "console"},
                    {"type", type}, {"params", std::move(params)}};
    }
    bool reached(const std::string& action_id, const std::string& stage) {
        return eventually(
            [&] {
                for (const auto& report : sim.action_reports(action_id)) {
                    if (report.value("stage", "") == stage) return true;
                }
                return false;
            },
            kLimit);
    }
    // The engine's item for an original path (its exact bytes); "" when none is listed.
    std::string item_of(const fs::path& file) const {
        for (const auto& [id, path] : quarantined_items(quarantine_dir())) {
            if (path == file.string()) return id;
        }
        return "";
    }
    // The service orders the item restored; true once the daemon reported the action done.
    bool restore(const std::string& action_id, const fs::path& file) {
        std::string item;
        if (!eventually([&] { return !(item = item_of(file)).empty(); }, kLimit)) return false;
        sim.queue_actions(json::array({action(action_id, "RESTORE_QUARANTINE", {{"quarantineId", item}})}));
        return reached(action_id, "DONE");
    }
    std::size_t detections_of(const fs::path& file) const {
        const auto found = accepted();
        const auto it = found.find(file.string());
        return it == found.end() ? 0 : it->second.size();
    }
    // The moment before which the engine handled every change ("watched.mark"), in seconds.
    // The mark is one checked line, "<crc> M <seconds>.<nanoseconds>".
    double mark() const {
        const auto text = read_file(quarantine_dir() / "watched.mark");
        constexpr std::size_t kPrefix = 11;
        return text && text->size() > kPrefix && (*text)[8] == ' ' && text->substr(9, 2) == "M "
                   ? std::atof(text->c_str() + kPrefix)
                   : 0;
    }
    static double changed_at(const fs::path& file) {
        struct stat st {};
        return ::stat(file.c_str(), &st) == 0 ? static_cast<double>(st.st_ctim.tv_sec) : 0;
    }

    // After a start: every file is quarantined (listed, not in place) and its detection on the service.
    void expect_quarantined_and_reported(const std::vector<fs::path>& files) {
        ASSERT_TRUE(eventually([&] { return none_in_place(files); }, kLimit)) << log();
        ASSERT_TRUE(eventually(
            [&] {
                const auto paths = listed();
                return std::all_of(files.begin(), files.end(),
                                   [&](const fs::path& f) { return paths.count(f.string()) != 0; });
            },
            kLimit))
            << log();
        ASSERT_TRUE(eventually([&] { return all_accepted(files); }, kLimit)) << log();
    }

private:
    int gui_runs_ = 0;
};

}  // namespace zelk::testing
