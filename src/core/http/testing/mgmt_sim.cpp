/*
 * Runs the simulated management service as a Python child process and steers it from the test
 * process. The constructor issues a server certificate, spawns the child and polls for a ready
 * file that names two ports: one for the HTTPS traffic under test, one for plain HTTP control
 * requests. The methods that script replies, queue actions or read the journal go through
 * control(), so the state they change or read lives in the child. stop() ends the child and also
 * serves the constructor's failure paths.
 */
#include "core/http/testing/mgmt_sim.h"

#include "core/utils.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <stdexcept>
#include <strings.h>
#include <thread>

extern char** environ;

namespace zelk::testing {
namespace {

// libcurl's write callback: a body may arrive in several pieces, each added to the caller's
// string. Returning any other count than the bytes received would make libcurl abort the transfer.
size_t append(char* data, size_t size, size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

}  // namespace

MgmtSim::MgmtSim() : MgmtSim(Options{}) {}

MgmtSim::MgmtSim(Options options) {
    // One initialisation per process, even when several simulators are constructed, possibly on
    // different threads.
    static std::once_flag curl_once;
    std::call_once(curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

    pki_ = std::make_unique<TestPki>(dir_.path());
    pki_->issue("server", TestPki::CertOptions("server").common_name("127.0.0.1").host("127.0.0.1").host(
                              "localhost").host("::1"));

    const auto ready = dir_.path() / "ready.json";
    const auto log = dir_.path() / "sim.log";
    std::vector<std::string> args = {python3_path(),
                                     (source_dir() / "tools/mgmt_sim/mgmt_sim.py").string(),
                                     "--ca",
                                     (dir_.path() / "ca").string(),
                                     "--server",
                                     (dir_.path() / "server").string(),
                                     "--ready-file",
                                     ready.string(),
                                     "--exit-on-stdin-eof"};
    if (options.script) {
        args.insert(args.end(), {"--script", options.script->string()});
    }
    // argv points into the strings of args, so it is built only after the last insertion; a later
    // change to args could leave the pointers dangling.
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);

    // The child reads stdin until this process closes the pipe, or dies.
    int pipe_fds[2];
    // O_CLOEXEC keeps the write end out of the child. If the child inherited it, its stdin would
    // never reach end of file when this process dies. The dup2 onto descriptor 0 below yields a
    // copy without the flag.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe2 failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // File actions run in the order added: descriptor 1 must already be the log file here, so that
    // stderr joins stdout in it.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // posix_spawn makes no PATH search, so argv[0] has to be a path, and it returns the error
    // number instead of setting errno.
    int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[0]);
    stdin_fd_ = pipe_fds[1];
    if (rc != 0) {
        ::close(stdin_fd_);
        throw std::runtime_error("cannot start the simulated service: " + args[0]);
    }

    // A steady clock keeps a change of the system time from shortening or stretching the wait.
    const auto deadline = std::chrono::steady_clock::now() + options.start_timeout;
    while (true) {
        if (auto text = read_file(ready)) {
            auto info = nlohmann::json::parse(*text);
            port_ = info.at("port").get<int>();
            control_port_ = info.at("control_port").get<int>();
            break;
        }
        int status = 0;
        // With WNOHANG the call returns 0 while the child still runs; its pid means that it has
        // ended and is now reaped.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            // The pid is reaped and may be reused by the system, so stop() must not signal it; it
            // then only closes the pipe.
            pid_ = -1;
            stop();
            throw std::runtime_error("simulated service ended at start: " + log_text());
        }
        if (std::chrono::steady_clock::now() > deadline) {
            // The destructor does not run for a constructor that throws, so the child is ended
            // here. The log stays readable because dir_ still exists.
            stop();
            throw std::runtime_error("simulated service did not get ready: " + log_text());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    base_url_ = "https://127.0.0.1:" + std::to_string(port_);
}

// The child is gone before the members are destroyed, among them dir_, which holds its log and
// certificates.
MgmtSim::~MgmtSim() {
    stop();
}

// Works from any stage of the start and may be called twice: each resource is released only if
// held, and its member then goes back to -1.
void MgmtSim::stop() {
    if (stdin_fd_ >= 0) {
        ::close(stdin_fd_);
        stdin_fd_ = -1;
    }
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        // SIGKILL cannot be ignored, so this wait is short; it reaps the child so that no zombie
        // remains. Only an interrupted wait is repeated, any other error ends the loop.
        while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }
}

// Makes one request on a handle of its own and returns the parsed reply. Anything but status 200
// throws, and so does a reply that is not JSON, even for callers that drop the result.
nlohmann::json MgmtSim::control(const char* method, const std::string& path,
                                const std::optional<nlohmann::json>& body) const {
    CURL* curl = curl_easy_init();
    if (curl == nullptr) {
        throw std::runtime_error("curl_easy_init failed");
    }
    const std::string url = "http://127.0.0.1:" + std::to_string(control_port_) + path;
    // libcurl does not copy what CURLOPT_POSTFIELDS points to, so the payload must live until the
    // transfer is over.
    const std::string payload = body ? body->dump() : std::string();
    std::string reply;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method);
    // Keeps libcurl from using signals for its timeouts, which would be unsafe in a process with
    // several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
    curl_slist* headers = nullptr;
    if (body) {
        headers = curl_slist_append(headers, "Content-Type: application/json");
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, payload.c_str());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(payload.size()));
    }
    CURLcode code = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // The list may be freed only after the transfer that uses it. Both releases come before the
    // check below, so its throw leaks nothing.
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    // An HTTP error status still gives CURLE_OK, so the status is checked as well; the message
    // carries both and the reply text.
    if (code != CURLE_OK || status != 200) {
        throw std::runtime_error("control request " + path + " failed: " + curl_easy_strerror(code) + " " +
                                 std::to_string(status) + " " + reply);
    }
    return nlohmann::json::parse(reply);
}

void MgmtSim::add_reply(const nlohmann::json& reply) {
    control("POST", "/control/replies", reply);
}

void MgmtSim::clear_replies() {
    control("DELETE", "/control/replies", std::nullopt);
}

void MgmtSim::set_state(const nlohmann::json& state) {
    control("POST", "/control/state", state);
}

void MgmtSim::queue_notifications(const std::string& endpoint, const std::vector<std::string>& words) {
    control("POST", "/control/notifications", nlohmann::json{{"endpoint", endpoint}, {"actions", words}});
}

void MgmtSim::revoke(const std::string& serial_hex) {
    control("POST", "/control/revoke", nlohmann::json{{"serial", serial_hex}});
}

void MgmtSim::queue_actions(const nlohmann::json& actions) {
    control("POST", "/control/actions/queue", nlohmann::json{{"actions", actions}});
}

void MgmtSim::terminate_actions(const std::vector<std::string>& ids) {
    control("POST", "/control/actions/terminate", nlohmann::json{{"ids", ids}});
}

void MgmtSim::announce_actions_once(bool once) {
    control("POST", "/control/actions/announce", nlohmann::json{{"mode", once ? "once" : "while_pending"}});
}

void MgmtSim::script_action_replies(const std::string& id, const nlohmann::json& replies) {
    control("POST", "/control/actions/replies", nlohmann::json{{"id", id}, {"replies", replies}});
}

nlohmann::json MgmtSim::actions() const {
    return control("GET", "/control/actions", std::nullopt);
}

std::vector<nlohmann::json> MgmtSim::action_reports(const std::string& id) const {
    std::vector<nlohmann::json> out;
    // Kept in a local because the iterator below points into it. An id without history gives an
    // empty vector.
    const auto state = actions();
    if (const auto it = state.at("history").find(id); it != state.at("history").end()) {
        for (const auto& report : *it) {
            out.push_back(report.at("body"));
        }
    }
    return out;
}

void MgmtSim::clear_actions() {
    control("DELETE", "/control/actions", std::nullopt);
}

nlohmann::json MgmtSim::issued() const {
    return control("GET", "/control/issued", std::nullopt);
}

nlohmann::json MgmtSim::journal() const {
    return control("GET", "/control/journal", std::nullopt);
}

std::vector<nlohmann::json> MgmtSim::requests_to(std::string_view path) const {
    std::vector<nlohmann::json> out;
    for (const auto& entry : journal()) {
        // The path is compared whole and without the query, which the journal keeps apart: a
        // request for "/q?a=1" is found under "/q".
        if (entry.at("path").get<std::string>() == path) {
            out.push_back(entry);
        }
    }
    return out;
}

void MgmtSim::clear_journal() {
    control("DELETE", "/control/journal", std::nullopt);
}

std::string MgmtSim::log_text() const {
    return read_file(dir_.path() / "sim.log").value_or("");
}

std::optional<std::string> MgmtSim::header(const nlohmann::json& entry, std::string_view name) {
    for (const auto& pair : entry.at("headers")) {
        const auto key = pair.at(0).get<std::string>();
        // strncasecmp looks at name.size() characters only, so without the length check "Content"
        // would match "Content-Type". The length also matters because a string_view need not end
        // in a null character. The first matching header wins.
        if (key.size() == name.size() && ::strncasecmp(key.c_str(), name.data(), name.size()) == 0) {
            return pair.at(1).get<std::string>();
        }
    }
    return std::nullopt;
}

}  // namespace zelk::testing
