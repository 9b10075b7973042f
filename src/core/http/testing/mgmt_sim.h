#pragma once

#include "core/crypto/testing/test_pki.h"
#include "core/http/http_client.h"
#include "core/testing/temp_root.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace zelk::testing {

// The limit of one request to the simulated service in tests: no test waits for it, and a loaded machine (an 8 MiB
// reply read under the sanitizers beside thirty other tests) needs far more than the daemon's 5 s.
inline constexpr std::chrono::milliseconds kSimRequestTimeout{60000};
inline HttpClientOptions sim_client_options() { return HttpClientOptions{.default_timeout = kSimRequestTimeout}; }

// Runs tools/mgmt_sim/mgmt_sim.py as a child process on 127.0.0.1 with an ephemeral port and a test
// PKI of its own; the child is ended when the object goes (and by itself when this process dies).
class MgmtSim {
public:
    struct Options {
        std::optional<std::filesystem::path> script;  // {"replies": [...], "state": {...}} applied at start
        std::chrono::milliseconds start_timeout{30000};
    };

    MgmtSim();
    explicit MgmtSim(Options options);
    ~MgmtSim();
    MgmtSim(const MgmtSim&) = delete;
    MgmtSim& operator=(const MgmtSim&) = delete;

    int port() const { return port_; }
    // "https://127.0.0.1:PORT"
    const std::string& base_url() const { return base_url_; }
    std::string url(std::string_view path) const { return base_url_ + std::string(path); }
    // The CA that signed the service's certificate and issues its client certificates.
    std::filesystem::path ca_path() const { return pki_->ca_cert(); }
    TestPki& pki() { return *pki_; }
    // A private scratch folder that lives as long as the service.
    std::filesystem::path scratch_dir() const { return dir_.path(); }

    // Control API; each throws std::runtime_error when the service refuses.
    void add_reply(const nlohmann::json& reply);  // one reply object or an array of them
    void clear_replies();
    void set_state(const nlohmann::json& state);   // merged into the service's state
    void revoke(const std::string& serial_hex);
    // The next status report of the endpoint (its certificate name, "*" for any) is answered with these words.
    void queue_notifications(const std::string& endpoint, const std::vector<std::string>& words);
    nlohmann::json issued() const;
    // Endpoint actions: queued for the next fetch, terminations asked for, scripted envelopes for the next reports
    // of one action, and {"pending", "terminating", "history": {id: [{"body", "reply"}...]}}.
    void queue_actions(const nlohmann::json& actions);
    void terminate_actions(const std::vector<std::string>& ids);
    // "get_actions_v2" in every status report while something is pending (the default), or only in the first
    // one after actions or terminations were queued.
    void announce_actions_once(bool once);
    void script_action_replies(const std::string& id, const nlohmann::json& replies);
    nlohmann::json actions() const;
    // The stage reports of one action, oldest first.
    std::vector<nlohmann::json> action_reports(const std::string& id) const;
    void clear_actions();
    nlohmann::json journal() const;
    std::vector<nlohmann::json> requests_to(std::string_view path) const;  // journal entries of one path
    void clear_journal();
    // What the service wrote on stderr (for failure messages).
    std::string log_text() const;

    // A journal entry's header value (case-insensitive name), if present.
    static std::optional<std::string> header(const nlohmann::json& entry, std::string_view name);

private:
    nlohmann::json control(const char* method, const std::string& path,
                           const std::optional<nlohmann::json>& body) const;
    void stop();

    TempDir dir_;
    std::unique_ptr<TestPki> pki_;
    pid_t pid_ = -1;
    int stdin_fd_ = -1;
    int port_ = 0;
    int control_port_ = 0;
    std::string base_url_;
};

}  // namespace zelk::testing
