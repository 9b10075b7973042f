#include "core/settings/secrets.h"

#include "core/testing/temp_root.h"
#include "core/utils.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cctype>

namespace zelk {
namespace {

using testing::TempDir;

bool alphanumeric(const std::string& s) {
    return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isalnum(c) != 0; });
}

TEST(Secrets, GeneratedOnceThenStableAcrossReloads) {
    TempDir dir;
    const Secrets first = load_or_create_secrets(dir.path());
    EXPECT_EQ(first.key_passphrase.size(), 18u);
    EXPECT_EQ(first.core_cfg_key.size(), 32u);
    EXPECT_EQ(first.core_cfg_iv.size(), 16u);
    EXPECT_TRUE(alphanumeric(first.key_passphrase) && alphanumeric(first.core_cfg_key) &&
                alphanumeric(first.core_cfg_iv));
    EXPECT_FALSE(first.log_upload_key);
    EXPECT_FALSE(first.telemetry_key);

    struct stat st {};
    ASSERT_EQ(::stat((dir.path() / "secrets.ini").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    const Secrets second = load_or_create_secrets(dir.path());
    EXPECT_EQ(second.key_passphrase, first.key_passphrase);
    EXPECT_EQ(second.core_cfg_key, first.core_cfg_key);
    EXPECT_EQ(second.core_cfg_iv, first.core_cfg_iv);

    // Another installation gets other secrets.
    TempDir other;
    EXPECT_NE(load_or_create_secrets(other.path()).core_cfg_key, first.core_cfg_key);
}

TEST(Secrets, ProvisionedKeysAreReadAndKeptWhenMissingOnesAreAdded) {
    TempDir dir;
    ASSERT_TRUE(write_file(dir.path() / "secrets.ini",
                           "[secrets]\nlog_upload_key=Up10adKey!#x\ntelemetry_key=tele-key-1\n"
                           "core_cfg_iv=0123456789abcdef\n"));
    const Secrets s = load_or_create_secrets(dir.path());
    EXPECT_EQ(s.log_upload_key, "Up10adKey!#x");
    EXPECT_EQ(s.telemetry_key, "tele-key-1");
    EXPECT_EQ(s.core_cfg_iv, "0123456789abcdef");
    EXPECT_EQ(s.key_passphrase.size(), 18u);

    const Secrets again = load_or_create_secrets(dir.path());
    EXPECT_EQ(again.log_upload_key, "Up10adKey!#x");
    EXPECT_EQ(again.telemetry_key, "tele-key-1");
    EXPECT_EQ(again.core_cfg_iv, "0123456789abcdef");
    EXPECT_EQ(again.key_passphrase, s.key_passphrase);
}

TEST(Secrets, CopiesLeftByAnInterruptedWriteAreRemoved) {
    TempDir dir;
    const auto leftover = dir.path() / ".secrets.ini.tmp-0123456789ab";
    ASSERT_TRUE(write_file(leftover, "[secrets]\nkey_passphrase=ABCDEFGHIJKLMNOPQR\n"));
    const Secrets secrets = load_or_create_secrets(dir.path());
    EXPECT_FALSE(std::filesystem::exists(leftover));
    EXPECT_EQ(secrets.key_passphrase.size(), 18u);
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "secrets.ini"));
}

TEST(Secrets, FailsClearly) {
    struct FailCase {
        const char* name;
        std::function<void(const std::filesystem::path&)> make;  // builds data_dir/secrets.ini
        const char* message_part;
    };
    const std::vector<FailCase> cases = {
        {"directory in place of the file",
         [](const std::filesystem::path& p) { std::filesystem::create_directory(p); }, "not a regular file"},
        {"symbolic link", [](const std::filesystem::path& p) {
             write_file(p.parent_path() / "elsewhere", "[secrets]\n");
             std::filesystem::create_symlink(p.parent_path() / "elsewhere", p);
         }, "symbolic link"},
        {"local secret of the wrong length",
         [](const std::filesystem::path& p) { write_file(p, "[secrets]\ncore_cfg_key=short\n"); },
         "core_cfg_key must be 32"},
        {"not INI", [](const std::filesystem::path& p) { write_file(p, "[secrets\n"); }, "cannot parse"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        c.make(dir.path() / "secrets.ini");
        try {
            (void)load_or_create_secrets(dir.path());
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << e.what();
            EXPECT_EQ(std::string(e.what()).find("short"), std::string::npos) << "value shown";
        }
    }

    TempDir dir;
    EXPECT_THROW(load_or_create_secrets(dir.path() / "missing-folder"), std::runtime_error);
}

}  // namespace
}  // namespace zelk
