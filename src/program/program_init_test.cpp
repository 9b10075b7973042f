#include "program/epp_program.h"

#include "program/run_not_as_a_service.h"
#include "program/start_checks.h"
#include "core/start_refusal.h"
#include "core/logging.h"
#include "core/paths.h"
#include "program/testing/test_tasks.h"
#include "core/testing/log_capture.h"
#include "core/testing/temp_root.h"
#include "core/utils.h"
#include "server/service_urls_table.h"
#include "server/telemetry_task.h"
#include "storage/sqlite_statement.h"
#include "storage/world_storage.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace zelk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ScriptedTask;

// What a task factory saw of the context.
struct Seen {
    // The environment named by the settings file or its default. It picks the folders, while
    // `urls` may follow a different one from the global configuration.
    std::string configured_env;
    EppServiceUrls urls;
    // Recorded in the endpoint actions step, since init leaves it empty until after the gui
    // communicator step.
    std::string socket_registration_url;
    fs::path environment_dir;
    fs::path database_file;
    fs::path log_dir;
    std::optional<std::pair<std::string, std::string>> seeds;
    std::vector<std::string> settings_problems;
    // Stays false when init skips the telemetry step because the telemetry address is empty.
    bool telemetry_built = false;
};

// Gives each test its own data directory, log capture and record. Tests that loop over cases clear
// `logs`, and mostly `seen`, themselves, as the fixture is built once per test and not once per
// case.
class ProgramInit : public ::testing::Test {
protected:
    testing::TempRoot root;
    testing::LogCapture logs;
    // Has to be declared after `root`: members are initialized in declaration order, and
    // get_data_dir must run once the temporary root is in place.
    fs::path data_dir = get_data_dir();
    Seen seen;

    // Records the context in the gui communicator's step; every other task is absent.
    TaskFactories recording_factories() {
        // server_communicator and security are left empty, so add_task_step returns without adding
        // them. Tests that need a security step set it on the returned object.
        TaskFactories factories;
        factories.telemetry = [this](const TaskContext& context) {
            seen.telemetry_built = true;
            // A task with two empty hooks. The dereference needs a stop timeout in the context;
            // make_program sets one, and init passes it on.
            return std::make_shared<ScriptedTask>(ScriptedTask::Hook{}, ScriptedTask::Hook{},
                                                  *context.task_stop_timeout);
        };
        // This step has no condition in init, so the context is recorded even when the telemetry
        // step is skipped. Paths and addresses are final by then.
        factories.gui_communicator = [this](const TaskContext& context) {
            seen.configured_env = context.configured_env;
            seen.urls = context.service_urls;
            seen.environment_dir = context.paths.environment_dir;
            seen.database_file = context.paths.database_file;
            seen.log_dir = context.log_dir;
            return std::make_shared<ScriptedTask>(ScriptedTask::Hook{}, ScriptedTask::Hook{},
                                                  *context.task_stop_timeout);
        };
        // The later steps fill in what they need first.
        factories.endpoint_actions = [this](const TaskContext& context) {
            // init fills in the registration address just before the server communicator step and
            // the seeds just before the security step. Endpoint actions comes after both, so this
            // is the step where both can be seen.
            seen.socket_registration_url = context.socket_registration_url;
            seen.seeds = context.anti_tamper_seeds;
            seen.settings_problems = context.settings_problems;
            return std::make_shared<ScriptedTask>(ScriptedTask::Hook{}, ScriptedTask::Hook{},
                                                  *context.task_stop_timeout);
        };
        return factories;
    }

    // The `false` is run_as_service. It leads to the database name db-non-service.dat, which
    // with_storage has to use as well to reach the same file.
    std::unique_ptr<EppProgram> make_program(TaskFactories factories) {
        ProgramOptions options;
        options.tick_wait = 5ms;
        options.task_stop_timeout = 1s;
        options.task_factories = std::move(factories);
        return std::make_unique<EppProgram>(data_dir.string(), false, std::move(options));
    }

    // A fatal assertion leaves only the function it stands in, so a failed write marks the test as
    // failed but the calling test still continues.
    void write_config(const std::string& text) { ASSERT_TRUE(write_file(data_dir / "config.ini", text)); }

    // Opens the database of an environment on a connection of the test's own.
    void with_storage(const std::string& env, const std::function<void(WorldStorage&)>& action) {
        // SQLite creates a missing database file but not its folder, and tests call this before
        // any program has made the environment folder. An existing folder is no error.
        fs::create_directories(data_dir / env);
        SqliteDb db(data_dir / env / "db-non-service.dat");
        // Creates the secrets file on first use. The program later loads the same file, so its
        // storage works with the same key and iv as the one written here.
        const auto secrets = load_or_create_secrets(data_dir);
        WorldStorage storage(data_dir / env, db, secrets.core_cfg_key, secrets.core_cfg_iv);
        // The storage uses `db` and is declared after it, so it is destroyed first. Both are gone
        // on return, before a program opens the same file.
        action(storage);
    }
};

// With nothing in the data directory, each value has to come from a default. This covers the
// folders, the database, the secrets file and the addresses in a single start.
TEST_F(ProgramInit, WithoutConfigIniTheEnvironmentIsProd) {
    auto program = make_program(recording_factories());
    ASSERT_TRUE(program->init());
    EXPECT_TRUE(logs.contains("configured env is: prod"));
    EXPECT_EQ(seen.configured_env, "prod");
    EXPECT_EQ(seen.environment_dir, data_dir / "prod");
    EXPECT_EQ(seen.database_file, data_dir / "prod" / "db-non-service.dat");
    EXPECT_TRUE(fs::is_regular_file(data_dir / "prod" / "db-non-service.dat"));
    EXPECT_TRUE(fs::is_directory(data_dir / "support"));
    EXPECT_TRUE(fs::is_regular_file(data_dir / "secrets.ini"));
    EXPECT_FALSE(fs::exists(data_dir / "quarantine"));
    EXPECT_EQ(seen.log_dir, data_dir.parent_path() / "ZelkEndpointProtectionLogs");
    // The device is not enrolled and has no stored addresses, so the built-in table is used.
    // Equality of the whole struct also shows that the three address settings fall back to the
    // table's values when unset.
    EXPECT_EQ(seen.urls, get_default_service_urls("prod", "127.0.0.1"));
    EXPECT_TRUE(seen.telemetry_built);
    EXPECT_EQ(seen.socket_registration_url, get_socket_registration_url("prod"));
    EXPECT_FALSE(seen.seeds);
    // Every setting came from its default.
    std::size_t settings_lines = 0;
    // Looks at the lines the settings logger writes for the values it reads, which start with a
    // quoted name.
    for (const auto& line : logs.lines()) {
        if (line.logger == "prog-cfg" && line.message.starts_with("'")) {
            ++settings_lines;
            EXPECT_TRUE(line.message.ends_with("(taken from default value)")) << line.message;
        }
    }
    // Without this lower bound the loop above would also pass if no line matched at all.
    EXPECT_GT(settings_lines, 10u);
}

// Swaps the recording telemetry factory for the one from default_task_factories. The step is
// reached because the prod environment has a telemetry address.
TEST_F(ProgramInit, TelemetryStepBuildsTheTelemetryTask) {
    TaskFactories factories = recording_factories();
    bool built = false;
    factories.telemetry = [&built](const TaskContext& context) {
        auto task = default_task_factories().telemetry(context);
        // The cast gives null for any other class, so `built` proves the type and not just that a
        // task came back.
        built = dynamic_cast<TelemetryTask*>(task.get()) != nullptr;
        return task;
    };
    auto program = make_program(std::move(factories));
    ASSERT_TRUE(program->init());
    EXPECT_TRUE(built);
    // Nothing provisioned the telemetry key.
    EXPECT_TRUE(logs.contains("The telemetry key is missing from the secrets file: telemetry is not sent"));
}

// The global configuration lives in the prod database, so it cannot be read until prod has been
// chosen as the folder. configured_env is therefore \"prod\" while general.env later reads
// \"local\": the service addresses follow local, the folders and the registration lookup stay with
// prod.
TEST_F(ProgramInit, GlobalEnvironmentChangesTheAddressesButNotTheFolders) {
    with_storage("prod", [](WorldStorage& storage) {
        Cfg cfg;
        cfg.globalConfiguration = nlohmann::json{{"general.env", "local"}};
        storage.cfg().store(cfg);
    });
    auto program = make_program(recording_factories());
    ASSERT_TRUE(program->init());
    EXPECT_EQ(seen.configured_env, "prod");
    EXPECT_EQ(seen.database_file, data_dir / "prod" / "db-non-service.dat");
    // The global environment must not create a folder of its own, or the daemon's data would be
    // split over two places.
    EXPECT_FALSE(fs::exists(data_dir / "local"));
    EXPECT_EQ(seen.urls, get_default_service_urls("local", "127.0.0.1"));
    EXPECT_EQ(seen.socket_registration_url, get_socket_registration_url("prod"));
    // "local" has no telemetry address.
    EXPECT_FALSE(seen.telemetry_built);
}

// An enrolled device uses its stored row in place of the built-in table. The registration_url
// setting then replaces one address in memory, and the row must come out unchanged.
TEST_F(ProgramInit, StoredAddressesWinAndTheSettingsOverridesAreNotStored) {
    // The last address is the telemetry one. It is empty, which is why the telemetry step must be
    // skipped below.
    const EppServiceUrls regional{"https://r.example.invalid", "https://c.example.invalid",
                                  "https://c.example.invalid", "https://c.example.invalid",
                                  "https://u.example.invalid", "https://l.example.invalid", ""};
    with_storage("sta", [&](WorldStorage& storage) {
        ServerCommunicatorStatus status;
        status.onboarding_state.status = OnboardingStatus::Certified;
        storage.server_communication_status().store(status);
        storage.service_urls().store(regional);
    });
    write_config("[general]\nenv=sta\nregistration_url=https://override.example.invalid\n");
    auto program = make_program(recording_factories());
    ASSERT_TRUE(program->init());
    // One field differs from the stored row, so the comparison also catches an override that
    // touches a neighbouring address.
    EppServiceUrls expected = regional;
    expected.registrationServiceUrl = "https://override.example.invalid";
    EXPECT_EQ(seen.urls, expected);
    EXPECT_FALSE(seen.telemetry_built);
    // Destroys the program, and with it its database connection, before with_storage opens the
    // file again.
    program.reset();
    with_storage("sta", [&](WorldStorage& storage) {
        ASSERT_TRUE(storage.service_urls().get());
        EXPECT_EQ(**storage.service_urls().get(), regional);
    });
}

// When an enrolled device has no stored addresses, init stores the built-in ones. The row must
// hold the plain dev table without the config_server_url value, because the overrides are applied
// after get_service_urls has returned.
TEST_F(ProgramInit, EnrolledDeviceWithoutRowStoresTheBuiltInAddresses) {
    with_storage("dev", [](WorldStorage& storage) {
        ServerCommunicatorStatus status;
        status.onboarding_state.status = OnboardingStatus::Certified;
        storage.server_communication_status().store(status);
    });
    write_config("[general]\nenv=dev\nconfig_server_url=https://cfg.example.invalid\n");
    auto program = make_program(recording_factories());
    ASSERT_TRUE(program->init());
    EXPECT_EQ(seen.urls.configServiceUrl, "https://cfg.example.invalid");
    program.reset();
    with_storage("dev", [](WorldStorage& storage) {
        ASSERT_TRUE(storage.service_urls().get());
        EXPECT_EQ(**storage.service_urls().get(), get_default_service_urls("dev", "127.0.0.1"));
    });
}

// A settings file that is there but does not take effect is no failure (the start goes on without it, or in the
// environment it names), but it is said at error in the log and on stderr, and handed to the security status.
TEST_F(ProgramInit, SettingsThatDoNotTakeEffectAreShownAndTheStartGoesOn) {
    // Each case has a data directory of its own: "<config>" stands for its config.ini.
    const std::string config = "<config>";
    // The prefix comes from init. The cases append the reader's own text, such as \"(3): duplicate
    // key name\", where 3 is the line of config.ini.
    const std::string unreadable = "The settings file cannot be read; the daemon runs without it: " + config;
    const std::string outside = " names the environment ";
    // Spells out kEnvironments in its order, so adding, removing or moving an environment means
    // changing this text too.
    const std::string table = "', which is none of prod, sta, ci, dev, test, local";
    // The table covers three outcomes: a file that takes effect, one that cannot be read and falls
    // back to prod, and one that is read but names an unknown environment.
    const struct {
        const char* name;
        std::optional<std::string> text;  // config.ini's content; none: a folder in its place
        std::optional<std::string> global_env;
        // The folder init has to use. An unknown name is reported but still followed, so \"local ;
        // comment\" becomes a folder of exactly that name, whereas an unreadable file gives prod
        // even if it contains env=dev.
        const char* env_folder;
        std::string problem;  // empty: none
    } cases[] = {
        {"a file of another environment", "[general]\nenv=dev\n", std::nullopt, "dev", ""},
        {"syntax error", "[general\nenv=dev\n", std::nullopt, "prod", unreadable + "(1): unmatched '['"},
        {"duplicate section", "[general]\nenv=dev\n[general]\nhttp_verbose=true\n", std::nullopt, "prod",
         unreadable + "(3): duplicate section name"},
        {"duplicate name", "[general]\nenv=dev\nenv=sta\n", std::nullopt, "prod",
         unreadable + "(3): duplicate key name"},
        {"a folder in its place", std::nullopt, std::nullopt, "prod",
         "The settings file cannot be read; the daemon runs without it: '" + config + "' is a folder, not a regular file"},
        {"an inline comment is part of the value", "[general]\nenv=local ; comment\n", std::nullopt,
         "local ; comment", config + outside + "'local ; comment" + table},
        {"the table's fallback entry", "[general]\nenv=default\n", std::nullopt, "default",
         config + outside + "'default" + table},
        {"an environment of the global configuration", "[general]\nhttp_verbose=false\n", "elsewhere", "prod",
         "The global configuration" + outside + "'elsewhere" + table},
    };
    // Each pass prepares the folder, starts the program under stderr capture and compares the one
    // expected problem in three places: the context, stderr and the log.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared ahead of the program in this pass, so the program is destroyed before the root
        // it works in.
        testing::TempRoot case_root;  // a fresh data directory each
        data_dir = get_data_dir();
        logs.clear();
        seen = {};
        if (c.text) {
            write_config(*c.text);
        } else {
            fs::create_directory(data_dir / "config.ini");
        }
        // The row has to be in the database of the folder that init will choose, or the global
        // value would not be found.
        if (c.global_env) {
            with_storage(c.env_folder, [&](WorldStorage& storage) {
                Cfg cfg;
                cfg.globalConfiguration = nlohmann::json{{"general.env", *c.global_env}};
                storage.cfg().store(cfg);
            });
        }
        auto program = make_program(recording_factories());
        ::testing::internal::CaptureStderr();
        // The result is kept and asserted after the capture has ended. An assertion that returned
        // in between would leave stderr captured.
        const bool started = program->init().has_value();
        const std::string err = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(started);
        EXPECT_EQ(seen.environment_dir, data_dir / c.env_folder);
        if (c.problem.empty()) {
            EXPECT_TRUE(seen.settings_problems.empty()) << ::testing::PrintToString(seen.settings_problems);
            EXPECT_EQ(err, "");
            continue;
        }
        std::string problem = c.problem;
        // The real path differs per pass and is filled in here. The global configuration case has
        // no placeholder and keeps its text.
        if (const auto at = problem.find(config); at != std::string::npos) {
            problem.replace(at, config.size(), (data_dir / "config.ini").string());
        }
        // Exactly one entry is expected even for an unknown local name: general.env then equals
        // configured_env, so init's second check does not report it again. For \"elsewhere\" the
        // first check passes with prod and the second adds the entry.
        EXPECT_EQ(seen.settings_problems, std::vector<std::string>{problem});
        EXPECT_EQ(err, std::string(program_invocation_short_name) + ": error: " + problem + "\n");
        std::size_t error_lines = 0;
        for (const auto& line : logs.lines()) {
            error_lines += line.level == spdlog::level::err && line.message == problem ? 1 : 0;
        }
        // init reports in two rounds, and the second passes on just the new problem. Reporting the
        // whole list again would make this count 2 for a problem found in the first round.
        EXPECT_EQ(error_lines, 1u);
    }
}

// The misspelt section [genral] is named as a whole and its env=dev has no effect, so env=sta from
// [general] counts. Known names such as ssl_verify_peer must not appear in the warning.
TEST_F(ProgramInit, UnknownSectionsAndNamesAreNamedInOneWarning) {
    write_config("[genral]\nenv=dev\n[general]\nenv=sta\nhttp_verbos=true\nssl_verify_peer=true\n"
                 "[mockers]\nlogged_in_user=someone\nlogged_in_usr=x\n");
    auto program = make_program(recording_factories());
    ASSERT_TRUE(program->init());
    std::vector<std::string> warnings;
    for (const auto& line : logs.lines()) {
        if (line.level == spdlog::level::warn && line.message.find("unknown settings") != std::string::npos) {
            warnings.push_back(line.message);
        }
    }
    EXPECT_EQ(warnings, std::vector<std::string>{(data_dir / "config.ini").string() +
                                                 ": unknown settings, ignored: [genral], general.http_verbos, "
                                                 "mockers.logged_in_usr"});
    // The known ones took effect.
    EXPECT_EQ(seen.configured_env, "sta");
    // Ignored settings are a warning in the log and do not reach the settings problems handed to
    // the tasks.
    EXPECT_TRUE(seen.settings_problems.empty());
}

// Unknown names and mistyped values are joined with \"; \" into one line. The value \"30s\" shows
// that leading digits do not make an integer.
TEST_F(ProgramInit, ValuesNotOfTheirTypeAreNamedInTheSameWarning) {
    write_config("[general]\nenv=sta\nself_update_timeout_min=x\ntelemetry_timeout_sec=30s\nhttp_verbos=true\n");
    auto program = make_program(recording_factories());
    ASSERT_TRUE(program->init());
    std::vector<std::string> warnings;
    for (const auto& line : logs.lines()) {
        // Matches on the path alone, so a second warning about config.ini would also be collected
        // and break the comparison.
        if (line.level == spdlog::level::warn && line.message.starts_with((data_dir / "config.ini").string())) {
            warnings.push_back(line.message);
        }
    }
    EXPECT_EQ(warnings, std::vector<std::string>{(data_dir / "config.ini").string() +
                                                 ": unknown settings, ignored: general.http_verbos; values not of "
                                                 "their type, defaults used: general.self_update_timeout_min (an "
                                                 "integer), general.telemetry_timeout_sec (an integer)"});
    EXPECT_EQ(seen.configured_env, "sta");
}

// init takes the seeds when both strings are non-empty. With just \"up\" set the uninstall seed is
// empty and the context keeps nullopt; with \"up\" and \"down\" it holds the pair in that order,
// upgrade first.
TEST_F(ProgramInit, SeedsNeedBothSettings) {
    struct Case {
        const char* config;
        bool expected;
    };
    const Case cases[] = {
        {"[mockers]\nanti_tamper_bypass_upgrade_seed=up\n", false},
        {"[mockers]\nanti_tamper_bypass_upgrade_seed=up\nanti_tamper_bypass_uninstall_seed=down\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config);
        logs.clear();
        // The cases share one fixture, so a value recorded by an earlier case would otherwise
        // still be there if a later start recorded nothing.
        seen = {};
        write_config(c.config);
        auto program = make_program(recording_factories());
        ASSERT_TRUE(program->init());
        EXPECT_EQ(logs.contains("setting up anti tamper bypass seeds mocks"), c.expected);
        EXPECT_EQ(seen.seeds.has_value(), c.expected);
        if (c.expected) {
            EXPECT_EQ(*seen.seeds, std::make_pair(std::string("up"), std::string("down")));
        }
    }
}

// An exception anywhere in init becomes an error result and a log line instead of leaving the
// function. The result carries the bare message; the \"Error: \" prefix exists in the log alone.
TEST_F(ProgramInit, FailuresAnswerFalse) {
    struct Case {
        const char* name;
        std::string config;
        bool throwing_task;
        const char* line;
    };
    const Case cases[] = {
        {"task constructor throws", "", true, "Error: task constructor failed"},
        {"environment name leaves the data directory", "[general]\nenv=../elsewhere\n", false,
         "Error: invalid environment name '../elsewhere'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logs.clear();
        write_config(c.config);
        auto factories = recording_factories();
        if (c.throwing_task) {
            // Security comes after the telemetry and gui communicator steps, so two tasks are
            // already in the scheduler when this throws, and signal_all_started is not reached.
            factories.security = [](const TaskContext&) -> std::shared_ptr<Task> {
                throw std::runtime_error("task constructor failed");
            };
        }
        auto program = make_program(std::move(factories));
        const auto started = program->init();
        ASSERT_FALSE(started);
        EXPECT_EQ("Error: " + started.error().message, c.line);
        EXPECT_TRUE(logs.contains(c.line));
        // The tasks added before the failure were never released; the destructor stops them.
        program.reset();
    }
    // data_dir / \"../elsewhere\" would be this sibling of the data directory. Unlike other
    // unknown names, which are followed, this one must end the start before a folder is made.
    EXPECT_FALSE(fs::exists(data_dir.parent_path() / "elsewhere"));
}

// Trusted files and folders that a local user could change, and secrets another could read, are tightened by the
// start checks when they are the daemon's own.
TEST_F(ProgramInit, LooseModesOfOurOwnDataAreTightenedWithAWarning) {
    // One path with the mode it is given and the text expected in the warning. Cases that leave
    // out `warning` get the default, the one about writing.
    struct Case {
        const char* name;
        fs::path path;
        bool folder;
        fs::perms loose;
        const char* warning = "was writable by group or others";
    };
    const auto rw = fs::perms::owner_read | fs::perms::owner_write;
    const Case cases[] = {
        {"data directory", data_dir, true, fs::perms::all},
        {"environment folder", data_dir / "prod", true, fs::perms::all},
        {"config.ini", data_dir / "config.ini", false, rw | fs::perms::group_write | fs::perms::others_write},
        {"secrets.ini", data_dir / "secrets.ini", false, fs::perms::owner_read | fs::perms::others_write},
        {"secrets.ini readable by all", data_dir / "secrets.ini", false,
         rw | fs::perms::group_read | fs::perms::others_read, "was readable by group or others"},
        {"secrets.ini readable by its group", data_dir / "secrets.ini", false, rw | fs::perms::group_read,
         "was readable by group or others"},
        {"cfg.json", data_dir / "prod" / "cfg.json", false, fs::perms::owner_read | fs::perms::group_write},
    };
    {
        // The scope ends this program before modes are changed. config.ini and cfg.json are
        // written separately below, as fs::permissions needs each path to exist.
        auto first = make_program(recording_factories());  // a first start leaves the secrets and folders
        ASSERT_TRUE(first->init());
    }
    write_config("[general]\nenv=prod\n");
    Cfg cfg;
    cfg.profileId = 4;
    ASSERT_TRUE(write_file(data_dir / "prod" / "cfg.json", serialize_cfg(cfg)));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logs.clear();
        // Each pass ends with the path tightened again, so the next one starts with a single loose
        // entry.
        fs::permissions(c.path, c.loose);
        ASSERT_NO_THROW(refuse_unmendable_start(data_dir));
        const auto mode = fs::status(c.path).permissions();
        EXPECT_EQ(mode & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
        // Group and others lose all their bits, while the owner's are set to a fixed value, not
        // merely kept: secrets.ini at 0402 has to become 0600, and a folder at 0777 becomes 0700.
        EXPECT_EQ(mode & fs::perms::owner_all,
                  c.folder ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write);
        EXPECT_TRUE(logs.contains_substring("'" + c.path.string() + "' " + c.warning));
    }
    // config.ini is the operator's: others may read it.
    logs.clear();
    // Mode 0644 must survive unchanged. For config.ini write access by others is taken away, but
    // read access is not, unlike for secrets.ini.
    fs::permissions(data_dir / "config.ini", rw | fs::perms::group_read | fs::perms::others_read);
    ASSERT_NO_THROW(refuse_unmendable_start(data_dir));
    EXPECT_EQ(fs::status(data_dir / "config.ini").permissions(), rw | fs::perms::group_read | fs::perms::others_read);
    EXPECT_FALSE(logs.contains_substring("config.ini' was"));
}

// What the start checks refused, with its exit code; nothing when they passed.
std::optional<std::pair<int, std::string>> start_refusal(const fs::path& data_dir) {
    // Turns the refusal into a value that can be compared. Any other exception passes through and
    // fails the test.
    try {
        refuse_unmendable_start(data_dir);
    } catch (const StartRefused& refused) {
        return std::pair{refused.exit_code(), std::string(refused.what())};
    }
    return std::nullopt;
}

// Root can hand a file to another user: the start checks then refuse it rather than trust it.
TEST_F(ProgramInit, DataOwnedByAnotherUserStopsTheStart) {
    // Changing a file's owner to another user is a privileged operation on Linux, so without root
    // the setup itself could not be done.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "giving a file to another user needs root";
    }
    const std::vector<std::pair<const char*, fs::path>> cases = {
        {"data directory", data_dir},
        {"config.ini", data_dir / "config.ini"},
        {"secrets.ini", data_dir / "secrets.ini"},
        {"environment folder", data_dir / "prod"},
        {"cfg.json", data_dir / "prod" / "cfg.json"},
    };
    {
        auto first = make_program(recording_factories());
        ASSERT_TRUE(first->init());
    }
    // A setting with a visible trace: had the refused config.ini been read and used, the log could
    // show ssl_verify_peer as false, which is looked for below.
    write_config("[general]\nssl_verify_peer=false\n");
    ASSERT_TRUE(write_file(data_dir / "prod" / "cfg.json", serialize_cfg(Cfg{})));
    constexpr uid_t kOtherUser = 4242;
    for (const auto& [name, path] : cases) {
        SCOPED_TRACE(name);
        logs.clear();
        seen = {};
        // A group of -1 leaves the group as it is, so the owner is the one thing that differs.
        ASSERT_EQ(::lchown(path.c_str(), kOtherUser, static_cast<gid_t>(-1)), 0);
        // Folders have no content to compare and give nullopt both here and after the check.
        const auto before = fs::is_regular_file(path) ? read_file(path) : std::nullopt;
        const auto refused = start_refusal(data_dir);
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->first, kExitUntrustedFile);
        EXPECT_TRUE(refused->second.starts_with("'" + path.string() + "' is owned by uid 4242")) << refused->second;
        EXPECT_FALSE(logs.contains_substring("ssl_verify_peer' = false"));
        EXPECT_EQ(fs::is_regular_file(path) ? read_file(path) : std::nullopt, before);
        // Gives the path back, so the next case again has one foreign entry. A data directory
        // still owned by uid 4242 could be refused first and hide the path under test.
        ASSERT_EQ(::lchown(path.c_str(), ::geteuid(), static_cast<gid_t>(-1)), 0);
    }
}

// A link in place of trusted data stops the start checks, and nothing is read or written through it.
TEST_F(ProgramInit, LinksInPlaceOfTrustedDataStopTheStart) {
    {
        // The scope closes the program and its database before the files are renamed.
        auto first = make_program(recording_factories());
        ASSERT_TRUE(first->init());
    }
    ASSERT_TRUE(write_file(data_dir / "prod" / "cfg.json", serialize_cfg(Cfg{})));
    const fs::path elsewhere = root.path() / "elsewhere";
    fs::create_directories(elsewhere);
    const std::vector<std::pair<const char*, fs::path>> cases = {
        {"config.ini", data_dir / "config.ini"},
        {"secrets.ini", data_dir / "secrets.ini"},
        {"cfg.json", data_dir / "prod" / "cfg.json"},
        {"database", data_dir / "prod" / "db-non-service.dat"},
    };
    write_config("[general]\nenv=prod\n");
    for (const auto& [name, path] : cases) {
        SCOPED_TRACE(name);
        logs.clear();
        seen = {};
        const fs::path target = elsewhere / path.filename();
        // The link points to the very file that stood here, with its content and owner intact, so
        // the link itself is the one reason to refuse.
        fs::rename(path, target);
        fs::create_symlink(target, path);
        const auto before = read_file(target);
        EXPECT_EQ(start_refusal(data_dir),
                  (std::pair{kExitUntrustedFile, "'" + path.string() + "' is a symbolic link; refusing to trust it"}));
        EXPECT_EQ(read_file(target), before);
        // SQLite keeps these files next to a database it has open in WAL mode. Finding them beside
        // the target would mean the database was opened through the link.
        EXPECT_FALSE(fs::exists(target.string() + "-wal"));
        EXPECT_FALSE(fs::exists(target.string() + "-shm"));
        // Removes the link and not what it points to, after which the real file can move back to
        // its place.
        fs::remove(path);
        fs::rename(target, path);
    }
    // With the files back in place the checks pass and the program starts, which ties the refusals
    // above to the links alone.
    EXPECT_EQ(start_refusal(data_dir), std::nullopt);
    auto program = make_program(recording_factories());
    EXPECT_TRUE(program->init());
}

// A damaged database is kept aside for a look later; the daemon starts on a new one.
TEST_F(ProgramInit, DamagedDatabaseIsMovedAsideAndANewOneIsUsed) {
    const fs::path db_file = data_dir / "prod" / "db-non-service.dat";
    // `damage` runs on an empty environment folder and has to leave a broken file at db_file.
    struct Case {
        const char* name;
        std::function<void()> damage;
    };
    const Case cases[] = {
        {"not a database", [&] { ASSERT_TRUE(write_file(db_file, std::string(8192, 'x'))); }},
        {"damaged page",
         [&] {
             {
                 // The inner scope closes the connection before the file is edited as plain bytes,
                 // so SQLite has finished writing to it.
                 SqliteDb db(db_file);
                 db.exec("CREATE TABLE filler(v TEXT);");
                 // Each row holds 400 hex characters, so 200 rows are about 80,000 bytes, well
                 // over the three 4096-byte blocks needed below.
                 for (int i = 0; i < 200; ++i) {
                     db.exec("INSERT INTO filler VALUES(hex(randomblob(200)));");
                 }
             }
             auto bytes = read_file(db_file);
             ASSERT_TRUE(bytes && bytes->size() > 3 * 4096);
             // Overwrites bytes 4096 to 12287 and leaves the first block with the SQLite header
             // alone. The file still looks like a database at first sight, unlike the case above,
             // where the header is missing too.
             std::fill(bytes->begin() + 4096, bytes->begin() + 3 * 4096, '\x5a');
             ASSERT_TRUE(write_file(db_file, *bytes));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts from an empty folder, so a file moved aside by the previous case is not counted
        // again.
        fs::remove_all(data_dir / "prod");
        fs::create_directories(data_dir / "prod");
        logs.clear();
        c.damage();
        // Read before the start, to show later that the file was moved as it was and not repaired
        // or cut short.
        const auto damaged = read_file(db_file);
        auto program = make_program(recording_factories());
        ASSERT_TRUE(program->init());
        program.reset();

        std::vector<fs::path> aside;
        for (const auto& entry : fs::directory_iterator(data_dir / "prod")) {
            const auto name = entry.path().filename().string();
            // Skips -wal and -shm companions that may have been moved along with the database, so
            // the count is of database files alone.
            if (name.starts_with("db-non-service.dat.corrupt-") && name.find("-wal") == std::string::npos &&
                name.find("-shm") == std::string::npos) {
                aside.push_back(entry.path());
            }
        }
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(read_file(aside[0]), damaged);
        EXPECT_TRUE(logs.contains_substring("is damaged; moved aside to '" + aside[0].string() + "'"));
        // The new database is whole and takes rows.
        with_storage("prod", [](WorldStorage& storage) {
            ServerCommunicatorStatus status;
            status.agentId = "after";
            storage.server_communication_status().store(status);
        });
        // Checks the new file on a separate connection. integrity_check answers with a single row
        // \"ok\" when it finds nothing wrong.
        SqliteDb db(db_file);
        SqliteStatement check(db, "PRAGMA integrity_check", false);
        ASSERT_TRUE(check.step());
        EXPECT_EQ(check.column_text(0), "ok");
        SqliteStatement mode(db, "PRAGMA journal_mode", false);
        ASSERT_TRUE(mode.step());
        EXPECT_EQ(mode.column_text(0), "wal");
    }
}

// The first incarnation asks for a reset from its security task, and the second finds a changed
// config.ini. Since settings are read in init and not kept between program objects, the second
// must work in test and not in sta.
TEST_F(ProgramInit, WarmResetReadsConfigIniAgain) {
    write_config("[general]\nenv=sta\n");
    int built = 0;
    ProgramSlot slot;
    // Called once for each incarnation; `built` tells them apart.
    auto factory = [&](const std::string& dir, bool run_as_service) -> std::unique_ptr<IProgram> {
        TaskFactories factories = recording_factories();
        if (++built == 1) {
            factories.security = [](const TaskContext& context) {
                return std::make_shared<ScriptedTask>(
                    [](ITaskOperations& operations) { operations.request_reset(); }, ScriptedTask::Hook{},
                    *context.task_stop_timeout);
            };
        } else {
            // The second incarnation sees the new file, then ends the loop by failing.
            write_config("[general]\nenv=test\n");
            // Throwing here ends the loop after the gui communicator step has already recorded
            // \"test\" in `seen`, so the second start can still be examined.
            factories.security = [](const TaskContext&) -> std::shared_ptr<Task> {
                throw std::runtime_error("second incarnation ends here");
            };
        }
        ProgramOptions options;
        options.tick_wait = 5ms;
        options.task_stop_timeout = 1s;
        options.task_factories = std::move(factories);
        return std::make_unique<EppProgram>(dir, run_as_service, std::move(options));
    };
    // The result is 1 because the second init fails. The reset itself does not end the call; it
    // leads to the second build counted below.
    EXPECT_EQ(run_not_as_a_service(data_dir.string(), slot, factory), 1);
    EXPECT_EQ(built, 2);
    EXPECT_EQ(logs.count("Program requested to restart"), 1u);
    EXPECT_TRUE(logs.contains("configured env is: sta"));
    EXPECT_TRUE(logs.contains("configured env is: test"));
    EXPECT_EQ(seen.configured_env, "test");
    // init opens the database before it adds tasks, so the file exists although this start failed.
    EXPECT_TRUE(fs::is_regular_file(data_dir / "test" / "db-non-service.dat"));
    EXPECT_TRUE(logs.contains("Failed to init program"));
    // Drops whatever program the slot still holds while the fixture's folder and log capture are
    // still there.
    slot.current.reset();
}

}  // namespace
}  // namespace zelk
