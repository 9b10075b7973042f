#include "core/logging.h"

#include "core/logger_infra_adapter.h"
#include "core/testing/log_capture.h"
#include "core/testing/temp_root.h"
#include "core/utils.h"

#include <gtest/gtest.h>
#include <regex>
#include <functional>
#include <sys/stat.h>

namespace zelk {
namespace {

namespace fs = std::filesystem;

class FileLoggingTest : public ::testing::Test {
protected:
    void TearDown() override { shutdown_logging(); }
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
    EXPECT_EQ(spdlog::get("no-such-logger"), nullptr);
    EXPECT_NE(get_logger("no-such-logger"), nullptr);
}

TEST_F(FileLoggingTest, FilePatternCutsAndPadsNames) {
    setup_logging(dir.path(), {.console = false});
    SPDLOG_LOGGER_INFO(get_logger("endpoint-actions"), "hello {}", 1);
    SPDLOG_LOGGER_DEBUG(get_logger("http"), "debug line");
    SPDLOG_LOGGER_TRACE(get_logger("http"), "trace line");
    auto text = log_text();
    std::regex line(
        R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} UTC\] \[endpoin\] \[I\] \[\d+\s*\] \[.{45}\] hello 1\n)");
    EXPECT_TRUE(std::regex_search(text, line)) << text;
    EXPECT_NE(text.find("] [http   ] [D] ["), std::string::npos) << text;
    EXPECT_EQ(text.find("trace line"), std::string::npos);
    struct stat st{};
    ASSERT_EQ(::stat((dir.path() / "logs" / "epp.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(FileLoggingTest, ConsoleGetsInfoAndUpMessageOnly) {
    ::testing::internal::CaptureStdout();
    setup_logging(dir.path(), {.console = true});
    SPDLOG_LOGGER_DEBUG(get_logger("main"), "quiet debug");
    SPDLOG_LOGGER_INFO(get_logger("main"), "loud info");
    flush_main_logger();
    auto out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "loud info\n");
    auto file = log_text();
    EXPECT_NE(file.find("quiet debug"), std::string::npos);
    EXPECT_NE(file.find("loud info"), std::string::npos);
}

TEST_F(FileLoggingTest, FullFileIsAppendedThenRotated) {
    fs::create_directories(dir.path() / "logs");
    const std::size_t limit = 4096;
    ASSERT_TRUE(write_file(dir.path() / "logs" / "epp.log", std::string(limit - 10, 'x')));
    setup_logging(dir.path(), {.max_file_size = limit, .max_files = 2, .console = false});
    EXPECT_FALSE(fs::exists(dir.path() / "logs" / "epp.1.log"));  // not rotated on open
    SPDLOG_LOGGER_INFO(get_logger("main"), "first after start");
    flush_main_logger();
    EXPECT_TRUE(fs::exists(dir.path() / "logs" / "epp.1.log"));
    EXPECT_EQ(read_file(dir.path() / "logs" / "epp.1.log").value(), std::string(limit - 10, 'x'));
    EXPECT_NE(log_text().find("first after start"), std::string::npos);
    for (int i = 0; i < 200; ++i) {
        SPDLOG_LOGGER_INFO(get_logger("main"), "line {} {}", i, std::string(100, 'y'));
    }
    flush_main_logger();
    EXPECT_TRUE(fs::exists(dir.path() / "logs" / "epp.2.log"));
    EXPECT_FALSE(fs::exists(dir.path() / "logs" / "epp.3.log"));
}

TEST_F(FileLoggingTest, LinkedLogFolderOrFileIsRefused) {
    testing::TempDir elsewhere;
    ::chmod(elsewhere.path().c_str(), 0755);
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
        fs::remove_all(dir.path() / "logs");
        c.plant();
        EXPECT_THROW(setup_logging(dir.path(), {.console = false}), fs::filesystem_error);
        struct stat st {};
        ASSERT_EQ(::stat(elsewhere.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0755u);
        EXPECT_FALSE(fs::exists(fs::symlink_status(elsewhere.path() / "epp.log")));
    }
}

TEST(RedactionTest, Table) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {R"({"password":"secret"})", R"({"password":"********"})"},
        {R"({"a":{"password":"x"},"password":"y"})", R"({"a":{"password":"********"},"password":"********"})"},
        {R"({"password": "spaced"})", R"({"password": "********"})"},
        {"{\n  \"password\" : \"pretty\"\n}", "{\n  \"password\" : \"********\"\n}"},
        {R"({"password":123})", R"({"password":123})"},
        {R"({"password":"a\"b","x":1})", R"({"password":"********","x":1})"},
        {R"({"password":"unterminated)", R"({"password":"********)"},
        {R"({"uninstall":"u","upgrade":"g","other":"o"})", R"({"uninstall":"********","upgrade":"********","other":"o"})"},
        {R"({"note":"password"})", R"({"note":"password"})"},
        {"", ""},
        {R"(["no needle"])", R"(["no needle"])"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(redact_sensitive_json_values(c.in), c.out) << c.in;
    }
}

TEST(RedactionTest, SensitiveHeaders) {
    EXPECT_TRUE(is_sensitive_http_header("Authorization: Client a_b"));
    EXPECT_TRUE(is_sensitive_http_header("x-verify: abc"));
    EXPECT_TRUE(is_sensitive_http_header("X-Verify:abc"));
    EXPECT_FALSE(is_sensitive_http_header("Content-Type: application/json"));
    EXPECT_FALSE(is_sensitive_http_header("X-Verify-Not: a"));
}

TEST(InfraAdapterTest, LevelsAndCut) {
    testing::LogCapture logs;
    EppLoggerInfraAdapter adapter(get_logger("main"));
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
    EXPECT_EQ(lines[2].message, "f:1 - " + std::string(4095, 'z'));
}

}  // namespace
}  // namespace zelk
