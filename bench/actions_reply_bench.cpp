// What reading one list of endpoint actions costs in memory: a reply of ACTIONS restore actions (20,000 by default,
// about 3.5 MB) read the way the actions manager reads it, once building every action (as before the limits) and
// once keeping the first 50 of the list (as now). Each way runs in a child process of its own, so that the heap of
// one does not serve the other; each prints its resident memory before, right after reading (the reply text and
// what was built are still held), and after all of it was released. Release build:
//   zelk_bench_actions_reply [ACTIONS]

#include "core/actions/action_model.h"
#include "os/bounded_json.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

namespace {

long rss_kb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}

std::string reply_text(std::size_t count) {
    std::string text = R"({"newActions":[)";
    for (std::size_t i = 0; i < count; ++i) {
        text += fmt::format(R"({}{{"id":"flood-{:05}","createdAt":{},"createdBy":7,"application":"console",)"
                            R"("type":"RESTORE_QUARANTINE","params":{{"quarantineId":"{:032x}"}}}})",
                            i == 0 ? "" : ",", i, 1'800'000'000'000 + static_cast<long long>(i), i);
    }
    return text + R"(],"terminateActions":[]})";
}

// Reads the reply as the manager does: the records, then one entry per action.
std::size_t read_actions(std::size_t count, std::size_t keep) {
    std::vector<zelk::ActionEntry> entries;
    {
        std::size_t left_out = 0;
        const auto reply = zelk::parse_json_records(reply_text(count), 3, [](nlohmann::json&&) {}, keep, left_out);
        for (const auto& item : reply.at("newActions")) entries.emplace_back(item.get<zelk::ActionInfo>());
        std::printf("  read: %5.1f MB (%zu actions built, %zu left out)\n", rss_kb() / 1024.0, entries.size(),
                    left_out);
    }
    return entries.size();
}

void measure(const char* label, std::size_t count, std::size_t keep) {
    std::fflush(stdout);
    const pid_t child = ::fork();
    if (child == 0) {
        std::printf("%s\n  before: %5.1f MB\n", label, rss_kb() / 1024.0);
        read_actions(count, keep);
        std::printf("  after:  %5.1f MB\n", rss_kb() / 1024.0);
        std::fflush(stdout);
        std::_Exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 20000;
    std::printf("a reply of %zu actions, %.2f MB\n", count, reply_text(count).size() / 1e6);
    measure("every action built (before)", count, std::numeric_limits<std::size_t>::max());
    measure("the first 50 of the list (now)", count, 50);
    return 0;
}
