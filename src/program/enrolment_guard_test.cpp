#include "program/enrolment_guard.h"

#include "core/start_refusal.h"
#include "core/testing/temp_root.h"
#include "core/utils.h"
#include "storage/sqlite_db.h"
#include "storage/status/server_communicator_status.h"
#include "storage/world_storage.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zelk {
namespace {

namespace fs = std::filesystem;

class EnrolmentGuard : public ::testing::Test {
protected:
    // An environment folder whose database holds `status`.
    void environment(const std::string& name, OnboardingStatus status) {
        fs::create_directories(data_dir / name);
        SqliteDb db(data_dir / name / "db-non-service.dat");
        create_world_storage_table(db);
        ServerCommunicatorStatus stored;
        stored.onboarding_state.status = status;
        DbAtomicUnitStorage<ServerCommunicatorStatus>(kWorldStorageTable, "server_communication_status", db)
            .store(stored);
    }
    // The refusal's text, or nothing when the start goes on.
    std::optional<std::string> refusal(const std::string& env) {
        try {
            refuse_start_beside_lost_enrolment(data_dir, read_base_config(data_dir, quiet), env);
        } catch (const StartRefused& refused) {
            EXPECT_EQ(refused.exit_code(), kExitBadConfiguration);
            return refused.what();
        }
        return std::nullopt;
    }
    testing::TempRoot root;
    fs::path data_dir = root.data_dir();
    std::shared_ptr<spdlog::logger> quiet = std::make_shared<spdlog::logger>("quiet");
};

TEST_F(EnrolmentGuard, RefusesOnlyWhereExactlyOneOtherEnvironmentIsEnrolled) {
    fs::create_directories(data_dir);
    EXPECT_EQ(refusal("prod"), std::nullopt) << "nothing at all";
    environment("local", OnboardingStatus::NeedsToken);
    fs::create_directories(data_dir / "support");
    EXPECT_EQ(refusal("prod"), std::nullopt) << "nothing enrolled";

    environment("local", OnboardingStatus::Certified);
    const std::string expected = (data_dir / "config.ini").string() +
                                 ": missing; the daemon would start in the environment 'prod' as a new, unenrolled "
                                 "device, while the endpoint is enrolled in 'local'. Mend config.ini, or remove or "
                                 "rename the folder " +
                                 (data_dir / "local").string() + " to leave that enrolment on purpose";
    EXPECT_EQ(refusal("prod"), expected);
    EXPECT_EQ(refusal("local"), std::nullopt) << "the chosen environment is the enrolled one";
    EXPECT_FALSE(fs::exists(data_dir / "prod")) << "nothing made";

    // A link to an enrolled folder is no environment of ours.
    fs::create_directory_symlink(data_dir / "local", data_dir / "linked");
    EXPECT_EQ(refusal("prod"), expected);

    environment("prod", OnboardingStatus::Certified);
    EXPECT_EQ(refusal("prod"), std::nullopt) << "the fallback is enrolled too";

    fs::remove_all(data_dir / "prod");
    environment("sta", OnboardingStatus::Certified);
    EXPECT_EQ(refusal("prod"), std::nullopt) << "two others enrolled: none to name";

    // An environment that cannot be a folder is the caller's to refuse.
    fs::remove_all(data_dir / "sta");
    EXPECT_EQ(refusal(""), std::nullopt);
}

TEST_F(EnrolmentGuard, ADatabaseThatCannotBeReadNowIsNoLostEnrolment) {
    environment("local", OnboardingStatus::Certified);
    environment("prod", OnboardingStatus::NeedsToken);
    ASSERT_TRUE(refusal("prod")) << "readable and not enrolled";

    {
        // Another program holds the chosen database locked.
        SqliteDb holder(data_dir / "prod" / "db-non-service.dat");
        holder.exec("BEGIN EXCLUSIVE");
        EXPECT_EQ(refusal("prod"), std::nullopt);
        holder.exec("COMMIT");
    }
    {
        // The other environment locked: it does not count as enrolled.
        SqliteDb holder(data_dir / "local" / "db-non-service.dat");
        holder.exec("BEGIN EXCLUSIVE");
        EXPECT_EQ(refusal("prod"), std::nullopt);
        holder.exec("COMMIT");
    }

    // A damaged chosen database cannot say either; a database with no table of ours says "not enrolled".
    ASSERT_TRUE(write_file(data_dir / "prod" / "db-non-service.dat", std::string(4096, 'x')));
    EXPECT_EQ(refusal("prod"), std::nullopt);
    fs::remove(data_dir / "prod" / "db-non-service.dat");
    SqliteDb(data_dir / "prod" / "db-non-service.dat").exec("CREATE TABLE other(id INTEGER)");
    EXPECT_TRUE(refusal("prod"));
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
        const auto text = refusal(c.env);
        ASSERT_TRUE(text);
        EXPECT_TRUE(text->starts_with(c.reason + "; the daemon would start in the environment '" + c.env + "'"))
            << *text;
    }
}

}  // namespace
}  // namespace zelk
