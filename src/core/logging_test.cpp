/*
 * Exercises the logging set-up against real files in a temporary folder and against captured
 * stdout and stderr. The usual path is that setup_logging starts the outputs, the SPDLOG macros
 * send records through get_logger, flush_main_logger pushes them out, and the test then reads the
 * file or the capture. Loggers live in a process-wide registry, so the fixture shuts logging down
 * after each of its tests. The rotation tests lower the size limit to 4096 bytes, which a few
 * dozen lines exceed, and put links or folders at the names a rotation needs.
 */
#include "core/logging.h"

#include "core/console_output.h"
#include "core/log_file_sink.h"
#include "core/logger_infra_adapter.h"
#include "core/testing/log_capture.h"
#include "core/testing/temp_root.h"
#include "core/utils.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <optional>
#include <regex>

namespace zelk {
namespace {

namespace fs = std::filesystem;

// TearDown runs before the members are destroyed, so logging is shut down while the folder in dir
// still exists.
class FileLoggingTest : public ::testing::Test {
protected:
    void TearDown() override { shutdown_logging(); }
    // Flushes first, so records still buffered are in the file when it is read. An unreadable file
    // gives an empty string: a search for expected text then fails, but a check that text is
    // absent passes, so such a check needs a positive one beside it.
    std::string log_text() {
        flush_main_logger();
        return read_file(dir.path() / "logs" / "epp.log").value_or("");
    }
    testing::TempDir dir;
};

TEST_F(FileLoggingTest, EveryNamedLoggerIsRegisteredAtDebug) {
    setup_logging(dir.path(), {.console = false});
    for (auto name : kLoggerNames) {
        auto logger = spdlog::get(std::string(name));
        ASSERT_NE(logger, nullptr) << name;
        EXPECT_EQ(logger->level(), spdlog::level::debug) << name;
    }
    // The spdlog registry answers null for an unknown name, while get_logger still hands out a
    // logger, so a caller can log through an unlisted name without a null check.
    EXPECT_EQ(spdlog::get("no-such-logger"), nullptr);
    EXPECT_NE(get_logger("no-such-logger"), nullptr);
}

TEST_F(FileLoggingTest, FilePatternCutsAndPadsNames) {
    setup_logging(dir.path(), {.console = false});
    SPDLOG_LOGGER_INFO(get_logger("endpoint-actions"), "hello {}", 1);
    SPDLOG_LOGGER_DEBUG(get_logger("http"), "debug line");
    SPDLOG_LOGGER_TRACE(get_logger("http"), "trace line");
    auto text = log_text();
    // The name field is seven characters wide: "endpoint-actions" is cut to "endpoin" and "http"
    // is padded with three spaces. The field before the message must be exactly 45 characters,
    // which keeps messages in one column.
    std::regex line(
        R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} UTC\] \[endpoin\] \[I\] \[\d+\s*\] \[.{45}\] hello 1\n)");
    EXPECT_TRUE(std::regex_search(text, line)) << text;
    EXPECT_NE(text.find("] [http   ] [D] ["), std::string::npos) << text;
    // Loggers stand at debug level, so a trace record is dropped before it reaches the file.
    EXPECT_EQ(text.find("trace line"), std::string::npos);
    struct stat st{};
    // The mask 0777 drops the file-type bits from st_mode; what remains must be read and write for
    // the owner and nothing for group or others.
    ASSERT_EQ(::stat((dir.path() / "logs" / "epp.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(FileLoggingTest, ConsoleGetsInfoAndUpMessageOnly) {
    ::testing::internal::CaptureStdout();
    setup_logging(dir.path(), {.console = true});
    SPDLOG_LOGGER_DEBUG(get_logger("main"), "quiet debug");
    SPDLOG_LOGGER_INFO(get_logger("main"), "loud info");
    // Flushed while the capture is still on, so that a buffered line would land in the captured
    // text and not after it.
    flush_main_logger();
    auto out = ::testing::internal::GetCapturedStdout();
    // Comparing the whole output proves three things at once: the debug line is missing, no time
    // or level stands before the message, and no priority prefix is added when stdout is not the
    // journal.
    EXPECT_EQ(out, "loud info\n");
    auto file = log_text();
    EXPECT_NE(file.find("quiet debug"), std::string::npos);
    EXPECT_NE(file.find("loud info"), std::string::npos);
}

// $JOURNAL_STREAM for a test: the "device:inode" of a descriptor, or any text; unset again at the end.
class JournalStreamVariable {
public:
    // The last argument 1 overwrites a value inherited from the environment, as when the tests
    // themselves run under systemd. The destructor unsets the variable and does not bring an
    // earlier value back.
    explicit JournalStreamVariable(const std::string& value) { ::setenv("JOURNAL_STREAM", value.c_str(), 1); }
    ~JournalStreamVariable() { ::unsetenv("JOURNAL_STREAM"); }
    // Builds the text systemd puts into the variable, such as "2049:131" for device 2049 and inode
    // 131. The check is an EXPECT because a fatal ASSERT cannot be used in a function that returns
    // a value.
    static std::string of(int fd) {
        struct stat st {};
        EXPECT_EQ(::fstat(fd, &st), 0);
        return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    }
};

TEST(JournalStreamTest, OnlyTheDescriptorNamedByTheVariableIsTheJournal) {
    testing::TempDir dir;
    // Two files in one folder share the device number and differ by inode, so the case for b shows
    // that the inode is compared too.
    ASSERT_TRUE(write_file(dir.path() / "a", "") && write_file(dir.path() / "b", ""));
    const int a = ::open((dir.path() / "a").c_str(), O_RDONLY | O_CLOEXEC);
    const int b = ::open((dir.path() / "b").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_TRUE(a >= 0 && b >= 0);
    // All cases ask about descriptor a. The one with "x" appended shows that a correct pair
    // followed by other text is no match, and "12" that a number without a colon is none either.
    const struct {
        std::optional<std::string> variable;
        bool journal;
    } cases[] = {
        {std::nullopt, false},
        {JournalStreamVariable::of(a), true},
        {JournalStreamVariable::of(b), false},
        {JournalStreamVariable::of(a) + "x", false},
        {"", false},
        {"12", false},
        {"not:numbers", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.variable.value_or("(unset)"));
        // Declared inside the loop so that it is destroyed, and the variable unset, before the
        // next case starts.
        std::optional<JournalStreamVariable> variable;
        if (c.variable) variable.emplace(*c.variable);
        EXPECT_EQ(is_journal_stream(a), c.journal);
    }
    ::close(a);
    ::close(b);
}

TEST_F(FileLoggingTest, ConsoleLinesCarryTheirPriorityWhenStdoutIsTheJournal) {
    ::testing::internal::CaptureStdout();
    {
        // The capture replaced descriptor 1 with its file: that file is "the journal" here.
        const JournalStreamVariable journal(JournalStreamVariable::of(STDOUT_FILENO));
        // The variable exists only during set-up. The lines below are logged after it is unset and
        // still carry priorities, so the choice of console pattern must be made here, once.
        setup_logging(dir.path(), {.console = true});
    }
    SPDLOG_LOGGER_DEBUG(get_logger("main"), "quiet debug");
    SPDLOG_LOGGER_INFO(get_logger("main"), "loud info");
    SPDLOG_LOGGER_WARN(get_logger("prog-cfg"), "a warning");
    SPDLOG_LOGGER_ERROR(get_logger("epp-prog"), "an error");
    SPDLOG_LOGGER_CRITICAL(get_logger("main"), "a critical line");
    flush_main_logger();
    // The digits are syslog priorities: 6 for info, 4 for warning, 3 for error and 2 for critical.
    // The debug line would be 7, but the console starts at info.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "<6>loud info\n<4>a warning\n<3>an error\n<2>a critical line\n");
    // The file log keeps its own pattern.
    const auto file = log_text();
    // The error record shows its level as a letter in the file, and the console's "<3>" must not
    // leak into it.
    EXPECT_NE(file.find("] [E] ["), std::string::npos) << file;
    EXPECT_EQ(file.find("<3>"), std::string::npos) << file;
}

TEST(StderrLineTest, NamesProgramAndLevelWithThePriorityOnlyForTheJournal) {
    for (const bool journal : {false, true}) {
        SCOPED_TRACE(journal);
        ::testing::internal::CaptureStderr();
        {
            // Created after the capture has begun, because the capture puts its own file on
            // descriptor 2 and that file's device and inode are the ones to name. It goes out of
            // scope before the next round.
            std::optional<JournalStreamVariable> variable;
            if (journal) variable.emplace(JournalStreamVariable::of(STDERR_FILENO));
            print_stderr_line(spdlog::level::err, "'/x/config.ini' cannot be read");
            print_stderr_line(spdlog::level::warn, "second");
            // An escape byte and a line break inside the message must come out as the visible
            // texts \x1b and \n, so that the message stays on one line and cannot drive a
            // terminal.
            print_stderr_line(spdlog::level::err, "'/x/\x1b[2Jconf\nig.ini' cannot be read");
        }
        const std::string program = program_invocation_short_name;
        EXPECT_EQ(::testing::internal::GetCapturedStderr(),
                  std::string(journal ? "<3>" : "") + program + ": error: '/x/config.ini' cannot be read\n" +
                      (journal ? "<4>" : "") + program + ": warning: second\n" + (journal ? "<3>" : "") + program +
                      ": error: '/x/\\x1b[2Jconf\\nig.ini' cannot be read\n");
    }
}

// Outside text in a message: a reply that starts a forged line, terminal escapes, C1 controls, a direction override,
// bytes that are not UTF-8. Each record stays one line of the file and of the console, with no control byte.
TEST_F(FileLoggingTest, OutsideTextInAMessageIsEscapedOnItsOneLine) {
    // Some literals are split because a hex escape takes in all hex digits that follow: "\x9b"
    // next to "2J" would be read as \x9b2. The text with a zero byte needs its length of 10, or it
    // would end after "nul". The last case holds valid UTF-8 and a backslash already in the text;
    // both must pass unchanged, so backslashes are not doubled.
    const struct {
        std::string text;
        std::string shown;
    } cases[] = {
        {"ok\r\nFAKE [2026-12-17 00:00:00.000 UTC] [gui-com] [E] forged line",
         "ok\\r\\nFAKE [2026-12-17 00:00:00.000 UTC] [gui-com] [E] forged line"},
        {"\x1b]0;title\a\x1b[2J\x1b[31mred\b\x7f", "\\x1b]0;title\\x07\\x1b[2J\\x1b[31mred\\x08\\x7f"},
        {std::string("nul\0inside", 10), "nul\\x00inside"},
        {"\xc2\x9b" "2J and \xc2\x85next", "\\u009b2J and \\u0085next"},
        {"invoice_moc.\xe2\x80\xae" "exe", "invoice_moc.\\u202eexe"},
        {"bytes \xff\xfe", "bytes \\xff\\xfe"},
        {"Grüße \xe6\x9d\xb1 {\"path\":\"a\\u001b\"}", "Grüße \xe6\x9d\xb1 {\"path\":\"a\\u001b\"}"},
    };
    ::testing::internal::CaptureStdout();
    setup_logging(dir.path(), {.console = true});
    for (const auto& c : cases) {
        SPDLOG_LOGGER_INFO(get_logger("http"), "response of {}: {}", "sync/UpdateClientStatus", c.text);
    }
    flush_main_logger();
    const std::string console = ::testing::internal::GetCapturedStdout();
    const std::string file = log_text();
    std::string expected_console;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        const std::string shown = "response of sync/UpdateClientStatus: " + c.shown + "\n";
        // The "] " in front ties the message to the end of the last bracketed field, so nothing
        // may stand between the fields and the escaped text.
        EXPECT_NE(file.find("] " + shown), std::string::npos) << file;
        expected_console += shown;
    }
    EXPECT_EQ(console, expected_console);
    // Goes through the raw bytes of both outputs, so a control byte that slipped through anywhere
    // is found, even outside the expected texts.
    for (const std::string* text : {&file, &console}) {
        std::size_t lines = 0;
        for (std::size_t i = 0; i < text->size(); ++i) {
            const auto c = static_cast<unsigned char>((*text)[i]);
            if (c == '\n') {
                ++lines;
                continue;
            }
            EXPECT_TRUE(c >= 0x20 && c != 0x7f) << "byte " << static_cast<int>(c) << " at " << i;
            // In UTF-8 the controls U+0080 to U+009F are the byte c2 followed by 80 to 9f, so
            // after c2 the next byte must be a0 or higher. Other lead bytes are not concerned: "ß"
            // is c3 9f and is allowed.
            if (c == 0xc2 && i + 1 < text->size()) {
                EXPECT_GE(static_cast<unsigned char>((*text)[i + 1]), 0xa0);
            }
        }
        // Seven records must give seven line breaks; an unescaped one in a message would make it
        // eight.
        EXPECT_EQ(lines, std::size(cases));
    }
    // The escaping formatter keeps the inner pattern's other fields.
    EXPECT_TRUE(file.starts_with("[")) << file;
    EXPECT_NE(file.find("] [http   ] [I] ["), std::string::npos) << file;
}

TEST_F(FileLoggingTest, FullFileIsAppendedThenRotated) {
    fs::create_directories(dir.path() / "logs");
    const std::size_t limit = 4096;
    // Leaves ten bytes below the limit: 4086 of 4096. The file still fits when it is opened, but
    // the first record no longer does.
    ASSERT_TRUE(write_file(dir.path() / "logs" / "epp.log", std::string(limit - 10, 'x')));
    setup_logging(dir.path(), {.max_file_size = limit, .max_files = 2, .console = false});
    EXPECT_FALSE(fs::exists(dir.path() / "logs" / "epp.1.log"));  // not rotated on open
    SPDLOG_LOGGER_INFO(get_logger("main"), "first after start");
    flush_main_logger();
    EXPECT_TRUE(fs::exists(dir.path() / "logs" / "epp.1.log"));
    // The old file holds exactly the 4086 bytes it began with, so the rotation happened before the
    // record was written and the record went whole into the new file.
    EXPECT_EQ(read_file(dir.path() / "logs" / "epp.1.log").value(), std::string(limit - 10, 'x'));
    EXPECT_NE(log_text().find("first after start"), std::string::npos);
    // 200 lines of more than 100 bytes are over 20000 bytes, enough for several rotations at 4096.
    // With max_files = 2 the names stop at epp.2.log, and whatever would move beyond it is
    // dropped.
    for (int i = 0; i < 200; ++i) {
        SPDLOG_LOGGER_INFO(get_logger("main"), "line {} {}", i, std::string(100, 'y'));
    }
    flush_main_logger();
    EXPECT_TRUE(fs::exists(dir.path() / "logs" / "epp.2.log"));
    EXPECT_FALSE(fs::exists(dir.path() / "logs" / "epp.3.log"));
}

// A link planted at the log file or at an older one while the daemon runs is never written through: the file is
// opened anew at each rotation without following a link, and older names are moved, not opened.
TEST_F(FileLoggingTest, ALinkPlantedWhileRunningIsNotWrittenThrough) {
    testing::TempDir elsewhere;
    const auto victim = elsewhere.path() / "victim";
    const auto logs = dir.path() / "logs";
    struct Case {
        const char* name;
        std::size_t max_files;
        fs::path planted;
    };
    const Case cases[] = {
        {"the log file, kept alone", 0, logs / "epp.log"},
        {"the log file, with older ones", 2, logs / "epp.log"},
        {"an older file", 2, logs / "epp.1.log"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the links and files of the case before, so that each case starts with a fresh
        // folder.
        fs::remove_all(logs);
        ASSERT_TRUE(write_file(victim, "not the log's"));
        const std::size_t limit = 4096;
        setup_logging(dir.path(), {.max_file_size = limit, .max_files = c.max_files, .console = false});
        SPDLOG_LOGGER_INFO(get_logger("main"), "before the link");
        // In the third case no rotation has happened yet and epp.1.log does not exist; fs::remove
        // then returns false without an error.
        fs::remove(c.planted);
        fs::create_symlink(victim, c.planted);
        // Over 10000 bytes, so the limit is passed at least twice: the planted name is met by one
        // rotation and the names move again in a later one.
        for (int i = 0; i < 100; ++i) {
            SPDLOG_LOGGER_INFO(get_logger("main"), "line {} {}", i, std::string(100, 'y'));
        }
        flush_main_logger();
        shutdown_logging();
        EXPECT_EQ(read_file(victim).value_or(""), "not the log's");
        if (c.max_files > 0) {
            // The link moved up as a name; the lines went on in a new file of the daemon's own.
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(logs / "epp.log")));
            EXPECT_NE(read_file(logs / "epp.log").value_or("").find("line 99 "), std::string::npos);
        }
    }
}

// A rotation whose name cannot be moved (a folder with something in it stands at the oldest name: a rename fails
// there for root too) loses no line: they go on into epp.log beyond its limit, the failure is said once on stderr
// and in the file, and once the folder is gone the rotation goes on, keeping every older file.
TEST_F(FileLoggingTest, ARotationThatCannotMoveANameKeepsEveryLineAndIsTriedAgain) {
    const auto logs = dir.path() / "logs";
    struct Case {
        const char* name;
        std::size_t max_files;
        fs::path obstacle;
        std::optional<fs::path> older;  // an older file there before, kept
    };
    const Case cases[] = {
        {"the only older name", 1, logs / "epp.1.log", std::nullopt},
        {"the oldest of two", 2, logs / "epp.2.log", logs / "epp.1.log"},
    };
    const std::size_t limit = 4096;
    const std::string told = "Cannot rotate the log file " + (logs / "epp.log").string() + ": cannot move ";
    const auto count = [](const std::string& text, const std::string& part) {
        std::size_t n = 0;
        for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
        return n;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(logs);
        // Creates the log folder as well, since it is the parent of the obstacle.
        fs::create_directories(c.obstacle);
        ASSERT_TRUE(write_file(c.obstacle / "inside", "someone's"));
        if (c.older) {
            ASSERT_TRUE(write_file(*c.older, "older lines\n"));
        }
        ::testing::internal::CaptureStderr();
        setup_logging(dir.path(), {.max_file_size = limit, .max_files = c.max_files, .console = false});
        int next = 0;
        const auto write_lines = [&](int n) {
            for (int i = 0; i < n; ++i, ++next) {
                SPDLOG_LOGGER_INFO(get_logger("main"), "line {} {}", next, std::string(100, 'y'));
            }
            flush_main_logger();
        };
        write_lines(100);  // over three times the limit
        const std::string stderr_text = ::testing::internal::GetCapturedStderr();
        const std::string blocked = read_file(logs / "epp.log").value_or("");
        EXPECT_GT(blocked.size(), 3 * limit);
        for (int i = 0; i < 100; ++i) {
            EXPECT_EQ(count(blocked, "line " + std::to_string(i) + " "), 1u) << i;
        }
        // Many lines are written past the limit while the obstacle stands, yet the failure may be
        // reported just once.
        EXPECT_EQ(count(blocked, told), 1u) << blocked;
        EXPECT_NE(blocked.find("] [main   ] [E] ["), std::string::npos) << "at error level";
        EXPECT_EQ(count(stderr_text, told), 1u) << stderr_text;
        EXPECT_NE(stderr_text.find(": error: " + told), std::string::npos) << stderr_text;
        EXPECT_EQ(read_file(c.obstacle / "inside").value_or(""), "someone's");
        if (c.older) {
            // The older file must stay as it was: had epp.log been moved onto epp.1.log while that
            // name could not move up, its lines would be gone.
            EXPECT_EQ(read_file(*c.older).value_or(""), "older lines\n");
        }

        // The folder goes: within a sixteenth of the limit more the rotation is tried again and works.
        fs::remove_all(c.obstacle);
        // A sixteenth of 4096 is 256 bytes, and five lines of over 100 bytes each exceed that, so
        // the retry must fall within them.
        write_lines(5);
        shutdown_logging();
        ASSERT_TRUE(fs::is_regular_file(logs / "epp.1.log"));
        std::string all;
        // Reads from the highest number down and adds the current file last, which puts the lines
        // in the order they were written.
        for (std::size_t i = c.max_files; i > 0; --i) {
            all += read_file(RotatingLogFileSink::rotated_name(logs / "epp.log", i)).value_or("");
        }
        const std::string current = read_file(logs / "epp.log").value_or("");
        EXPECT_LT(current.size(), limit);
        all += current;
        for (int i = 0; i < next; ++i) {
            EXPECT_EQ(count(all, "line " + std::to_string(i) + " "), 1u) << i;
        }
        if (c.older) {
            EXPECT_EQ(read_file(logs / "epp.2.log").value_or(""), "older lines\n") << "moved up into the free name";
        }
        // Still one report after the retry, so the rotation that worked added no further failure
        // message.
        EXPECT_EQ(count(all, told), 1u);
    }
}

TEST_F(FileLoggingTest, LinkedLogFolderOrFileIsRefused) {
    testing::TempDir elsewhere;
    ::chmod(elsewhere.path().c_str(), 0755);
    // The first case links the whole log folder elsewhere, the second just the file. The second
    // link's target does not exist, so opening it for writing with creation would make a file in
    // the other folder.
    struct Case {
        const char* name;
        std::function<void()> plant;
    };
    const Case cases[] = {
        {"folder", [&] { fs::create_symlink(elsewhere.path(), dir.path() / "logs"); }},
        {"file",
         [&] {
             fs::create_directory(dir.path() / "logs");
             fs::create_symlink(elsewhere.path() / "epp.log", dir.path() / "logs" / "epp.log");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // remove_all deletes a link itself and does not go into its target, so the other folder
        // survives between the cases.
        fs::remove_all(dir.path() / "logs");
        c.plant();
        EXPECT_THROW(setup_logging(dir.path(), {.console = false}), fs::filesystem_error);
        struct stat st {};
        ASSERT_EQ(::stat(elsewhere.path().c_str(), &st), 0);
        // The mode was set to 0755 before the loop, so a set-up that tightened permissions through
        // the link before refusing it would show here.
        EXPECT_EQ(st.st_mode & 07777, 0755u);
        // Together with symlink_status this also notices a dangling link, not just a file.
        EXPECT_FALSE(fs::exists(fs::symlink_status(elsewhere.path() / "epp.log")));
    }
}

TEST(InfraAdapterTest, LevelsAndCut) {
    testing::LogCapture logs;
    EppLoggerInfraAdapter adapter(get_logger("main"));
    // The adapter takes numeric levels: 2 becomes info, 3 warning and 4 error, while 5 and -1 lie
    // outside the range and leave no record. That is why five calls give three lines.
    adapter.log(2, "file.cpp", 12, "value %d", 7);
    adapter.log(4, "file.cpp", 13, "%s", "bad");
    adapter.log(5, "file.cpp", 14, "dropped");
    adapter.log(-1, "file.cpp", 15, "dropped");
    std::string long_text(5000, 'z');
    adapter.log(3, "f", 1, "%s", long_text.c_str());
    auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].message, "file.cpp:12 - value 7");
    EXPECT_EQ(lines[0].level, spdlog::level::info);
    EXPECT_EQ(lines[1].level, spdlog::level::err);
    EXPECT_EQ(lines[2].level, spdlog::level::warn);
    // The formatted text is cut from 5000 to 4095 characters; the "f:1 - " prefix is added outside
    // that limit.
    EXPECT_EQ(lines[2].message, "f:1 - " + std::string(4095, 'z'));
}

}  // namespace
}  // namespace zelk
