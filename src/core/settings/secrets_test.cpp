/*
 * Runs the loading of secrets against real files in temporary data directories and checks both
 * what is returned or thrown and what is left on disk. The cases turn on two conditions: which
 * values secrets.ini holds, and whether the directory already stores something that needs them.
 * With nothing stored, absent local values are generated and written; with something stored, the
 * same gap must end in StartRefused with the files unchanged. Table-driven tests build a new
 * directory for each case, so no case sees what another one wrote.
 */
#include "core/settings/secrets.h"

#include "core/start_refusal.h"
#include "core/testing/temp_root.h"
#include "core/utils.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <vector>

namespace zelk {
namespace {

using testing::TempDir;

// The lambda takes unsigned char because std::isalnum is undefined for negative values other than
// EOF, which a plain char can hold.
bool alphanumeric(const std::string& s) {
    return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isalnum(c) != 0; });
}

// The directory starts without secrets.ini and without key files, so the first load generates all
// three local secrets. The second finds them in the file, generates nothing and has to return the
// same values.
TEST(Secrets, GeneratedOnceThenStableAcrossReloads) {
    TempDir dir;
    const Secrets first = load_or_create_secrets(dir.path());
    EXPECT_EQ(first.key_passphrase.size(), 18u);
    EXPECT_EQ(first.core_cfg_key.size(), 32u);
    EXPECT_EQ(first.core_cfg_iv.size(), 16u);
    EXPECT_TRUE(alphanumeric(first.key_passphrase) && alphanumeric(first.core_cfg_key) &&
                alphanumeric(first.core_cfg_iv));
    // The two shared keys are never generated: without a value in the file they stay unset.
    EXPECT_FALSE(first.log_upload_key);
    EXPECT_FALSE(first.telemetry_key);

    struct stat st {};
    ASSERT_EQ(::stat((dir.path() / "secrets.ini").c_str(), &st), 0);
    // The mask drops the file type but keeps the set-id and sticky bits, so the comparison demands
    // exactly 0600.
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    const Secrets second = load_or_create_secrets(dir.path());
    EXPECT_EQ(second.key_passphrase, first.key_passphrase);
    EXPECT_EQ(second.core_cfg_key, first.core_cfg_key);
    EXPECT_EQ(second.core_cfg_iv, first.core_cfg_iv);

    // Another installation gets other secrets.
    TempDir other;
    EXPECT_NE(load_or_create_secrets(other.path()).core_cfg_key, first.core_cfg_key);
}

// The values have exactly the required lengths of 18, 32 and 16 characters, as one character more
// or less would be refused. There is no section header here, so this text has to follow a
// "[secrets]" line.
constexpr const char* kLocalSecrets =
    "key_passphrase=ABCDEFGHIJKLMNOPQR\ncore_cfg_key=0123456789abcdef0123456789abcdef\ncore_cfg_iv=0123456789abcdef\n";

// All three local secrets are present and valid, so the load has nothing to generate and skips the
// write. The shared keys come back as they stand, without the length check that the local ones go
// through.
TEST(Secrets, ProvisionedFileIsReadAndLeftAsItIs) {
    TempDir dir;
    const std::string text =
        std::string("[secrets]\nlog_upload_key=Up10adKey!#x\ntelemetry_key=tele-key-1\n") + kLocalSecrets;
    ASSERT_TRUE(write_file(dir.path() / "secrets.ini", text));
    const Secrets s = load_or_create_secrets(dir.path());
    EXPECT_EQ(s.log_upload_key, "Up10adKey!#x");
    EXPECT_EQ(s.telemetry_key, "tele-key-1");
    EXPECT_EQ(s.key_passphrase, "ABCDEFGHIJKLMNOPQR");
    EXPECT_EQ(s.core_cfg_key, "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(s.core_cfg_iv, "0123456789abcdef");
    EXPECT_EQ(read_file(dir.path() / "secrets.ini"), text);
}

// Fresh values would leave the encrypted private key and the stored core configuration unreadable: once anything
// of an earlier start exists, a missing local secret stops the start and nothing is written.
TEST(Secrets, MissingValueAfterTheFirstStartIsRefusedAndNothingIsTouched) {
    struct Case {
        const char* name;
        std::optional<std::string> secrets_ini;  // none: no file
        std::vector<std::string> other_files;    // relative to the data directory
        std::vector<std::string> named;          // in the error
    };
    // Where the file exists but lacks values, the error lists those values and the stored files
    // that need them. Where there is no file, it names only the stored files, so those rows expect
    // no secret names. Holders in folders are looked up in each direct subfolder whatever its
    // name, which is why "local.bak" counts like "local" or "prod".
    const std::vector<Case> cases = {
        {"empty file beside the key pair", "", {"privkey.pem", "pubkey.pem"},
         {"key_passphrase", "core_cfg_key", "core_cfg_iv", "privkey.pem"}},
        {"only the provisioned keys beside a stored core configuration", "[secrets]\ntelemetry_key=t\n",
         {"local/core_cfg"}, {"key_passphrase", "core_cfg_iv", "core_cfg"}},
        {"no core_cfg IV beside the private key",
         "[secrets]\nkey_passphrase=ABCDEFGHIJKLMNOPQR\ncore_cfg_key=0123456789abcdef0123456789abcdef\n",
         {"privkey.pem"},
         {"core_cfg_iv"}},
        {"empty pass phrase beside the private key",
         "[secrets]\nkey_passphrase=\ncore_cfg_key=0123456789abcdef0123456789abcdef\ncore_cfg_iv=0123456789abcdef\n",
         {"privkey.pem"},
         {"key_passphrase"}},
        {"no file beside an encrypted private key", std::nullopt, {"privkey.pem"}, {"privkey.pem"}},
        {"no file beside a public key", std::nullopt, {"pubkey.pem"}, {"pubkey.pem"}},
        {"no file beside a stored core configuration", std::nullopt, {"prod/core_cfg"}, {"core_cfg"}},
        // The private key of an enrolment not yet finished, and those kept from earlier certificates, are
        // encrypted with the pass phrase too; a renamed environment folder still holds what it held.
        {"no file beside an unfinished enrolment", std::nullopt, {"local/pending_enrolment.json"},
         {"local/pending_enrolment.json"}},
        {"only the provisioned keys beside an unfinished enrolment", "[secrets]\ntelemetry_key=t\n",
         {"prod/pending_enrolment.json"}, {"key_passphrase", "prod/pending_enrolment.json"}},
        {"no file beside the keys of earlier certificates", std::nullopt,
         {"prod/old_certificates/privkey_renewed_at_1"}, {"prod/old_certificates"}},
        {"no file beside a renamed environment's core configuration", std::nullopt, {"local.bak/core_cfg"},
         {"local.bak/core_cfg"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto path = dir.path() / "secrets.ini";
        if (c.secrets_ini) {
            ASSERT_TRUE(write_file(path, *c.secrets_ini));
        }
        for (const auto& other : c.other_files) {
            // The parent folders come first because the listed paths may lie one or two levels
            // down. For "prod/old_certificates/privkey_renewed_at_1" it is the old_certificates
            // folder created here that the load detects, not the file in it.
            std::filesystem::create_directories((dir.path() / other).parent_path());
            ASSERT_TRUE(write_file(dir.path() / other, "stored"));
        }
        try {
            (void)load_or_create_secrets(dir.path());
            ADD_FAILURE() << "no exception";
        } catch (const StartRefused& e) {
            // No restart mends lost secrets: the daemon ends with the configuration code.
            EXPECT_EQ(e.exit_code(), kExitBadConfiguration);
            for (const auto& name : c.named) {
                // The full text is matched by parts because the message also holds the path of the
                // temporary directory, which differs from run to run.
                EXPECT_NE(std::string(e.what()).find(name), std::string::npos) << e.what();
            }
        }
        if (c.secrets_ini) {
            EXPECT_EQ(read_file(path), *c.secrets_ini);
        } else {
            // symlink_status does not follow links, so even a dangling link left at this path
            // would count as existing and fail the check.
            EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path)));
        }
        for (const auto& other : c.other_files) {
            EXPECT_EQ(read_file(dir.path() / other), "stored");
        }
    }
}

// The first run as an operator provisions it: secrets.ini holds the keys the service shares (or some of the
// daemon's own), nothing is stored yet; the daemon adds what is missing and keeps what was there.
TEST(Secrets, AFirstRunAddsTheDaemonsOwnBesideWhatTheFileHolds) {
    // Each file lacks at least one local secret and nothing else is stored, so the load fills the
    // gaps instead of refusing.
    struct Case {
        const char* name;
        std::string secrets_ini;
        std::vector<std::string> kept;  // lines that stay as they were
    };
    const std::vector<Case> cases = {
        {"the shared keys alone", "[secrets]\nlog_upload_key=Up10adKey!#x\ntelemetry_key=tele-key-1\n",
         {"log_upload_key=Up10adKey!#x", "telemetry_key=tele-key-1"}},
        {"an empty file", "", {}},
        {"one of the daemon's own", "[secrets]\ncore_cfg_iv=0123456789abcdef\ntelemetry_key=t\n",
         {"core_cfg_iv=0123456789abcdef", "telemetry_key=t"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto path = dir.path() / "secrets.ini";
        ASSERT_TRUE(write_file(path, c.secrets_ini));
        // The check alone writes nothing.
        EXPECT_NO_THROW(check_secrets(dir.path()));
        // The check goes through the same steps as a load and even generates the absent values in
        // memory, but it leaves out the final write.
        EXPECT_EQ(read_file(path), c.secrets_ini);

        const Secrets made = load_or_create_secrets(dir.path());
        EXPECT_EQ(made.key_passphrase.size(), 18u);
        EXPECT_EQ(made.core_cfg_key.size(), 32u);
        EXPECT_EQ(made.core_cfg_iv.size(), 16u);
        const std::string text = read_file(path).value_or("");
        for (const auto& line : c.kept) {
            // The newline is part of the search so that a longer value cannot match:
            // "telemetry_key=t" alone would also be found in "telemetry_key=tx".
            EXPECT_NE(text.find(line + "\n"), std::string::npos) << text;
        }
        EXPECT_EQ(std::filesystem::status(path).permissions(),
                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        // What was written is what the next start reads, also once stored data needs it.
        ASSERT_TRUE(write_file(dir.path() / "privkey.pem", "key"));
        // With privkey.pem in place a local secret absent from the file would now be refused, so a
        // load that returns shows that all three were stored.
        const Secrets again = load_or_create_secrets(dir.path());
        EXPECT_EQ(again.key_passphrase, made.key_passphrase);
        EXPECT_EQ(again.core_cfg_key, made.core_cfg_key);
        EXPECT_EQ(again.core_cfg_iv, made.core_cfg_iv);
        EXPECT_EQ(again.telemetry_key, made.telemetry_key);
        EXPECT_EQ(read_file(path), text);
    }
}

// The leftover is removed, not recovered. There is no secrets.ini here, so the load makes a new
// pass phrase and ignores the one in the temporary copy.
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
        // It receives the path of secrets.ini itself, not of the directory, so a case that needs a
        // second file goes through parent_path.
        std::function<void(const std::filesystem::path&)> make;  // builds data_dir/secrets.ini
        const char* message_part;
        int exit_code;
    };
    // The exit code separates two kinds of refusal: something other than a regular file in the
    // place of secrets.ini gives kExitUntrustedFile, while a regular file with unusable content
    // gives kExitBadConfiguration. The wrong-length case stores "short", 5 characters where 32 are
    // required; key_passphrase is absent there too, but with nothing stored that alone would not
    // stop the load.
    const std::vector<FailCase> cases = {
        {"directory in place of the file",
         [](const std::filesystem::path& p) { std::filesystem::create_directory(p); }, "is a folder, not a regular file",
         kExitUntrustedFile},
        {"symbolic link", [](const std::filesystem::path& p) {
             // The target is valid INI and would be accepted as a first run if it were read, so
             // only the link itself can cause the refusal.
             write_file(p.parent_path() / "elsewhere", "[secrets]\n");
             std::filesystem::create_symlink(p.parent_path() / "elsewhere", p);
         }, "symbolic link", kExitUntrustedFile},
        {"local secret of the wrong length",
         [](const std::filesystem::path& p) { write_file(p, "[secrets]\ncore_cfg_key=short\n"); },
         "core_cfg_key must be 32", kExitBadConfiguration},
        {"not INI", [](const std::filesystem::path& p) { write_file(p, "[secrets\n"); }, "cannot parse",
         kExitBadConfiguration},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        c.make(dir.path() / "secrets.ini");
        try {
            (void)load_or_create_secrets(dir.path());
            ADD_FAILURE() << "no exception";
        } catch (const StartRefused& e) {
            EXPECT_EQ(e.exit_code(), c.exit_code);
            EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << e.what();
            // "short" is the value stored in the wrong-length case. The message may name the key
            // and the required length, but must not repeat the secret.
            EXPECT_EQ(std::string(e.what()).find("short"), std::string::npos) << "value shown";
        }
    }

    TempDir dir;
    // A data directory that does not exist counts as one with nothing stored, so the secrets are
    // generated and the failure comes only when they are written. That is a std::runtime_error.
    EXPECT_THROW(load_or_create_secrets(dir.path() / "missing-folder"), std::runtime_error);
}

}  // namespace
}  // namespace zelk
