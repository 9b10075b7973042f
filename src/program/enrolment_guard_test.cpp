#include "program/enrolment_guard.h"

#include "core/start_refusal.h"
#include "core/testing/temp_root.h"
#include "core/utils.h"
#include "storage/sqlite_db.h"
#include "storage/status/server_communicator_status.h"
#include "storage/world_storage.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zelk {
namespace {

namespace fs = std::filesystem;

class EnrolmentGuard : public ::testing::Test {
protected:
    // An environment folder whose database holds `stored`.
    void environment(const std::string& name, const ServerCommunicatorStatus& stored) {
        fs::create_directories(data_dir / name);
        SqliteDb db(data_dir / name / "db-non-service.dat");
        create_world_storage_table(db);
        DbAtomicUnitStorage<ServerCommunicatorStatus>(kWorldStorageTable, "server_communication_status", db)
            .store(stored);
    }
    void environment(const std::string& name, OnboardingStatus status) {
        ServerCommunicatorStatus stored;
        stored.onboarding_state.status = status;
        environment(name, stored);
    }
    // The refusal's exit code and text, or nothing when the start goes on.
    std::optional<std::pair<int, std::string>> refusal(const std::string& env) {
        try {
            refuse_start_beside_lost_enrolment(data_dir, read_base_config(data_dir, quiet), env);
        } catch (const StartRefused& refused) {
            return std::pair{refused.exit_code(), std::string(refused.what())};
        }
        return std::nullopt;
    }
    std::string folder(const std::string& name) const { return (data_dir / name).string(); }
    testing::TempRoot root;
    fs::path data_dir = root.data_dir();
    std::shared_ptr<spdlog::logger> quiet = std::make_shared<spdlog::logger>("quiet");
};

TEST_F(EnrolmentGuard, ANewDeviceIsRefusedBesideEveryEnrolledEnvironment) {
    fs::create_directories(data_dir);
    EXPECT_EQ(refusal("prod"), std::nullopt) << "nothing at all";
    environment("local", OnboardingStatus::NeedsToken);
    fs::create_directories(data_dir / "support");
    EXPECT_EQ(refusal("prod"), std::nullopt) << "nothing enrolled";

    environment("local", OnboardingStatus::Certified);
    const std::string head = (data_dir / "config.ini").string() +
                             ": missing; the daemon would start in the environment 'prod' as a new, unenrolled "
                             "device, while the endpoint is enrolled in ";
    const auto one = std::pair{kExitBadConfiguration, head + "'local'. Mend config.ini, or remove or rename the folder " +
                                                          folder("local") + " to leave that enrolment on purpose"};
    EXPECT_EQ(refusal("prod"), one);
    EXPECT_EQ(refusal("local"), std::nullopt) << "the chosen environment is the enrolled one";
    EXPECT_FALSE(fs::exists(data_dir / "prod")) << "nothing made";

    // A link to an enrolled folder is no environment of ours.
    fs::create_directory_symlink(data_dir / "local", data_dir / "dev");
    EXPECT_EQ(refusal("prod"), one);
    fs::remove(data_dir / "dev");

    // Two others enrolled: both named, in one line.
    environment("sta", OnboardingStatus::Certified);
    EXPECT_EQ(refusal("prod"),
              (std::pair{kExitBadConfiguration,
                         head + "'local' and 'sta'. Mend config.ini, or remove or rename the folders " +
                             folder("local") + " and " + folder("sta") + " to leave those enrolments on purpose"}));

    environment("prod", OnboardingStatus::Certified);
    EXPECT_EQ(refusal("prod"), std::nullopt) << "the fallback is enrolled too";

    // An environment that cannot be a folder is the caller's to refuse.
    fs::remove_all(data_dir / "prod");
    EXPECT_EQ(refusal(""), std::nullopt);
}

// Deleted, expired or wiped by the service, the endpoint is still the one enrolled: it starts in its state and is
// enrolled again by token, whatever other folders hold; as another environment it still counts.
TEST_F(EnrolmentGuard, AnEndpointEnrolledOnceCountsAsEnrolled) {
    struct Case {
        const char* name;
        ServerCommunicatorStatus stored;
    };
    ServerCommunicatorStatus deleted;
    deleted.deleted = true;
    ServerCommunicatorStatus expired;
    expired.cert_expired = true;
    expired.onboarding_state.reason = "Client certificate of endpoint is invalid";
    ServerCommunicatorStatus wiped;
    wiped.onboarding_state.reason = std::string(kWipedReason);
    ServerCommunicatorStatus with_identity;
    with_identity.identity = AgentIdentity{42, "endpoint-1"};
    const std::vector<Case> cases = {
        {"deleted", deleted}, {"certificate expired", expired}, {"wiped", wiped}, {"with an identity", with_identity}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(data_dir);
        environment("local", c.stored);
        environment("sta", OnboardingStatus::Certified);
        ASSERT_TRUE(write_file(data_dir / "config.ini", "[general]\nenv=local\n"));
        EXPECT_EQ(refusal("local"), std::nullopt) << "its own environment starts";
        fs::remove(data_dir / "config.ini");
        fs::remove_all(data_dir / "sta");
        const auto refused = refusal("prod");
        ASSERT_TRUE(refused) << "counted as enrolled";
        EXPECT_EQ(refused->first, kExitBadConfiguration);
        EXPECT_NE(refused->second.find("enrolled in 'local'"), std::string::npos) << refused->second;
    }
    // A failed enrolment never made an endpoint.
    fs::remove_all(data_dir);
    environment("local", OnboardingStatus::BadToken);
    EXPECT_EQ(refusal("prod"), std::nullopt);
}

// The guard reads other environments' databases as they lie: whatever state the daemon (or a crash, or a copy)
// left them in, it makes, replays or removes nothing in their folders, and still reads what the log holds.
TEST_F(EnrolmentGuard, ReadsAnotherEnvironmentsDatabaseWithoutChangingItsFolder) {
    // Each file with a digest of its bytes (a failure prints no database).
    const auto listing = [](const fs::path& folder) {
        std::map<std::string, std::size_t> files;
        for (const auto& entry : fs::directory_iterator(folder)) {
            // SQLite's index of the log, rebuilt from it: only whether it is there.
            const bool index = entry.path().string().ends_with("-shm");
            files[entry.path().filename().string()] =
                index ? 0 : std::hash<std::string>{}(read_file(entry.path()).value_or(""));
        }
        return files;
    };
    ServerCommunicatorStatus certified;
    certified.onboarding_state.status = OnboardingStatus::Certified;
    struct Case {
        const char* name;
        bool log;    // the record only in a log left beside the file
        bool index;  // with the log's index beside it
    };
    for (const Case c : {Case{"closed in write-ahead mode", false, false}, Case{"a log left by a crash", true, true},
                         Case{"a log without its index", true, false}}) {
        SCOPED_TRACE(c.name);
        fs::remove_all(data_dir);
        fs::create_directories(data_dir / "scratch");
        const auto scratch = data_dir / "scratch" / "db-non-service.dat";
        {
            SqliteDb db(scratch);
            db.use_write_ahead_log();
            db.exec("PRAGMA wal_autocheckpoint=0");
            create_world_storage_table(db);
            DbAtomicUnitStorage<ServerCommunicatorStatus>(kWorldStorageTable, "server_communication_status", db)
                .store(certified);
            if (c.log) {
                // Copied while still open: the folder as a killed daemon (or a copy without the index) leaves it.
                fs::create_directories(data_dir / "local");
                for (const auto& entry : fs::directory_iterator(data_dir / "scratch")) {
                    if (c.index || !entry.path().string().ends_with("-shm")) {
                        fs::copy_file(entry.path(), data_dir / "local" / entry.path().filename());
                    }
                }
            }
        }
        if (!c.log) {
            fs::rename(data_dir / "scratch", data_dir / "local");
        }
        const auto before = listing(data_dir / "local");
        ASSERT_EQ(before.contains("db-non-service.dat-wal"), c.log);
        ASSERT_EQ(before.contains("db-non-service.dat-shm"), c.index);
        const auto refused = refusal("prod");
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->first, kExitBadConfiguration);
        EXPECT_NE(refused->second.find("enrolled in 'local'"), std::string::npos) << refused->second;
        EXPECT_EQ(listing(data_dir / "local"), before);
    }
}

// An enrolment leaves more than its database's record: a database that says nothing of one (missing, empty,
// without its table or its record) beside any of those files cannot tell whether the endpoint is enrolled there,
// so no new device is made; without them it was never enrolled. A readable record decides alone.
TEST_F(EnrolmentGuard, ADatabaseThatSaysNothingBesideWhatAnEnrolmentLeavesCannotTell) {
    struct Database {
        const char* name;
        void (*make)(const fs::path& file);
        std::string says;
    };
    const std::vector<Database> databases = {
        {"missing", [](const fs::path&) {}, "no db-non-service.dat"},
        {"empty", [](const fs::path& file) { ASSERT_TRUE(write_file(file, "")); },
         "db-non-service.dat holds no world_storage table"},
        {"without its table", [](const fs::path& file) { SqliteDb(file).exec("CREATE TABLE other(id INTEGER)"); },
         "db-non-service.dat holds no world_storage table"},
        {"without its record",
         [](const fs::path& file) {
             SqliteDb db(file);
             create_world_storage_table(db);
             db.exec("INSERT INTO world_storage VALUES('security_status', '{}')");
         },
         "db-non-service.dat holds no server_communication_status record"},
    };
    const std::vector<std::string> leftovers = {"certificate.txt", "agent_id.txt",          "endpoint_id.txt",
                                                "account_id.dat",  "core_cfg",              "cfg.json",
                                                "pending_enrolment.json", "old_certificates"};
    const fs::path local = data_dir / "local";
    const auto refused_for = [&](const std::string& says) {
        return std::pair{kExitTemporaryFailure,
                         (data_dir / "config.ini").string() +
                             ": missing; the daemon would start in the environment 'prod' as a new, unenrolled "
                             "device, while whether the endpoint is enrolled in 'local' cannot be told now ('local': " +
                             says + "); the start is tried again. Mend config.ini, or remove or rename the folder " +
                             folder("local") + " to leave that enrolment on purpose"};
    };
    for (const auto& database : databases) {
        SCOPED_TRACE(database.name);
        for (const auto& leftover : leftovers) {
            SCOPED_TRACE(leftover);
            fs::remove_all(data_dir);
            fs::create_directories(local);
            ASSERT_NO_FATAL_FAILURE(database.make(local / "db-non-service.dat"));
            // What any start leaves, enrolled or not.
            ASSERT_TRUE(write_file(local / "unjournaled_events.reserve", "reserve"));
            EXPECT_EQ(refusal("prod"), std::nullopt) << "nothing of an enrolment";
            if (leftover == "old_certificates") {
                fs::create_directory(local / leftover);
            } else {
                ASSERT_TRUE(write_file(local / leftover, "left"));
            }
            EXPECT_EQ(refusal("prod"), refused_for(database.says + ", beside " + leftover));
            EXPECT_FALSE(fs::exists(data_dir / "prod")) << "nothing made";
        }
        // As an enrolment leaves them, named in the data-file table's order.
        for (const auto* name : {"agent_id.txt", "certificate.txt", "core_cfg"}) {
            ASSERT_TRUE(write_file(local / name, "left"));
        }
        fs::remove(local / "old_certificates");
        EXPECT_EQ(refusal("prod"),
                  refused_for(database.says + ", beside certificate.txt, core_cfg and agent_id.txt"));
        // Beside an enrolment known as such, the refusal is for good.
        environment("sta", OnboardingStatus::Certified);
        EXPECT_EQ(refusal("prod").value_or(std::pair{0, ""}).first, kExitBadConfiguration);
        // The chosen environment's own leftovers make no enrolment to start in: the database is made anew there.
        EXPECT_EQ(refusal("local").value_or(std::pair{0, ""}).first, kExitBadConfiguration);
        fs::remove_all(data_dir / "sta");
        EXPECT_EQ(refusal("local"), std::nullopt);
    }

    // A start that never enrolled leaves its agent id beside a record that says so.
    fs::remove_all(data_dir);
    environment("local", OnboardingStatus::NeedsToken);
    ASSERT_TRUE(write_file(local / "agent_id.txt", "an-agent"));
    EXPECT_EQ(refusal("prod"), std::nullopt);
}

// "remove or rename the folder": a folder under any name but an environment's is left alone.
TEST_F(EnrolmentGuard, ARenamedFolderNoLongerCounts) {
    for (const std::string renamed : {"local.bak", "old-local", ".local-old", "local~", "Local", "staging"}) {
        SCOPED_TRACE(renamed);
        fs::remove_all(data_dir);
        environment(renamed, OnboardingStatus::Certified);
        EXPECT_EQ(refusal("prod"), std::nullopt);
    }
}

TEST_F(EnrolmentGuard, ADatabaseThatCannotBeReadNowIsATemporaryFailure) {
    environment("local", OnboardingStatus::Certified);
    environment("prod", OnboardingStatus::NeedsToken);
    ASSERT_EQ(refusal("prod").value_or(std::pair{0, ""}).first, kExitBadConfiguration) << "readable and not enrolled";

    {
        // Another program holds the chosen database locked: the start reports that itself.
        SqliteDb holder(data_dir / "prod" / "db-non-service.dat");
        holder.exec("BEGIN EXCLUSIVE");
        EXPECT_EQ(refusal("prod"), std::nullopt);
        holder.exec("COMMIT");
    }
    fs::remove_all(data_dir / "prod");
    {
        // The other environment locked: it may be enrolled, so no new device now; a later start may read it.
        SqliteDb holder(data_dir / "local" / "db-non-service.dat");
        holder.exec("BEGIN EXCLUSIVE");
        const auto refused = refusal("prod");
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->first, kExitTemporaryFailure);
        EXPECT_TRUE(refused->second.find("while whether the endpoint is enrolled in 'local' cannot be told now ('local': ") !=
                    std::string::npos)
            << refused->second;
        EXPECT_TRUE(refused->second.ends_with("the start is tried again. Mend config.ini, or remove or rename the folder " +
                                              folder("local") + " to leave that enrolment on purpose"))
            << refused->second;
        // Beside one known to be enrolled, the refusal is for good.
        environment("sta", OnboardingStatus::Certified);
        EXPECT_EQ(refusal("prod").value_or(std::pair{0, ""}).first, kExitBadConfiguration);
        fs::remove_all(data_dir / "sta");
        holder.exec("COMMIT");
    }
    EXPECT_FALSE(fs::exists(data_dir / "prod")) << "nothing made";

    // Damaged: the same; a database with no table of ours says "never enrolled".
    ASSERT_TRUE(write_file(data_dir / "local" / "db-non-service.dat", std::string(4096, 'x')));
    EXPECT_EQ(refusal("prod").value_or(std::pair{0, ""}).first, kExitTemporaryFailure);
    fs::remove(data_dir / "local" / "db-non-service.dat");
    SqliteDb(data_dir / "local" / "db-non-service.dat").exec("CREATE TABLE other(id INTEGER)");
    EXPECT_EQ(refusal("prod"), std::nullopt);
}

TEST_F(EnrolmentGuard, NamesWhatTheSettingsFileSaysOrLacks) {
    environment("local", OnboardingStatus::Certified);
    const std::string config = (data_dir / "config.ini").string();
    struct Case {
        std::string content;
        std::string env;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"", "prod", config + ": holds no settings"},
        {"[genral]\nenv=local\n", "prod", config + ": sets no general.env (unknown settings: [genral])"},
        {"[general]\nevn=local\nhttp_verbose=false\n", "prod",
         config + ": sets no general.env (unknown settings: general.evn)"},
        {"[general]\nenv=lcoal\n", "lcoal", config + ": general.env names the environment 'lcoal'"},
        {"[general]\nenv=local\nenv=local\n", "prod", config + "(3): duplicate key name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        ASSERT_TRUE(write_file(data_dir / "config.ini", c.content));
        const auto refused = refusal(c.env);
        ASSERT_TRUE(refused);
        EXPECT_TRUE(refused->second.starts_with(c.reason + "; the daemon would start in the environment '" + c.env + "'"))
            << refused->second;
    }
}

}  // namespace
}  // namespace zelk
