#include "program/enrolment_guard.h"

#include "core/start_refusal.h"
#include "core/testing/temp_root.h"
#include "core/utils.h"
#include "storage/sqlite_db.h"
#include "storage/status/server_communicator_status.h"
#include "storage/world_storage.h"

#include <gtest/gtest.h>

#include <filesystem>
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

// The guard reads other environments' databases as they lie: whatever state the daemon (or a crash) left them in,
// it makes, replays or removes nothing in their folders, and still reads what the log holds.
TEST_F(EnrolmentGuard, ReadsAnotherEnvironmentsDatabaseWithoutChangingItsFolder) {
    const auto listing = [](const fs::path& folder) {
        std::map<std::string, std::string> files;
        for (const auto& entry : fs::directory_iterator(folder)) {
            if (!entry.path().string().ends_with("-shm")) {  // SQLite's index of the log, rebuilt from it
                files[entry.path().filename().string()] = read_file(entry.path()).value_or("");
            }
        }
        return files;
    };
    ServerCommunicatorStatus certified;
    certified.onboarding_state.status = OnboardingStatus::Certified;
    struct Case {
        const char* name;
        bool crash;  // the record only in a log a crash left beside the file
    };
    for (const Case c : {Case{"closed in write-ahead mode", false}, Case{"a log left by a crash", true}}) {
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
            if (c.crash) {
                // Copied while still open: the folder as a killed daemon leaves it.
                fs::create_directories(data_dir / "local");
                for (const auto& entry : fs::directory_iterator(data_dir / "scratch")) {
                    fs::copy_file(entry.path(), data_dir / "local" / entry.path().filename());
                }
            }
        }
        if (!c.crash) {
            fs::rename(data_dir / "scratch", data_dir / "local");
        }
        const auto before = listing(data_dir / "local");
        ASSERT_EQ(before.contains("db-non-service.dat-wal"), c.crash);
        const auto refused = refusal("prod");
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->first, kExitBadConfiguration);
        EXPECT_NE(refused->second.find("enrolled in 'local'"), std::string::npos) << refused->second;
        EXPECT_EQ(listing(data_dir / "local"), before);
        EXPECT_EQ(fs::exists(data_dir / "local" / "db-non-service.dat-shm"), c.crash);
    }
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
        EXPECT_TRUE(refused->second.find("while whether the endpoint is enrolled in 'local' cannot be read now ('local': ") !=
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
