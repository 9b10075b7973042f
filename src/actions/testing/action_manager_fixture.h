/*
 * Enrols one agent per suite and hands each test the parts around an action manager: a fake clock,
 * a database, recorded operations and a port that can be hooked. A test builds action JSON with
 * action(), creates the manager with make_manager() and drives it. It can then check the outcome
 * from three sides: the rows in the database, the reports the simulated service received, and the
 * handle passed to a carrying task. The certificate is shared by the whole suite, while the clock,
 * database and recordings are rebuilt for every test.
 */
#pragma once

// The action manager over the real HTTP port against the simulated service, with a certificate the service
// issued, its own database and recorded task operations.

#include "actions/action_manager.h"
#include "core/crypto/ssl_utils.h"
#include "core/http/testing/mgmt_sim_suite.h"
#include "core/scheduler/testing/recording_operations.h"
#include "core/testing/log_capture.h"
#include "core/testing/temp_root.h"
#include "messages/gui_communicator_messages.h"
#include "messages/security_messages.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zelk::testing {

// The real HTTP port, with a hook that runs while a report is on its way (as a carrying task's thread might).
class HookedPort final : public HttpClientInterface {
public:
    explicit HookedPort(std::unique_ptr<HttpClientInterface> port) : port_(std::move(port)) {}
    HttpResponse get_reply(const std::string& path) override { return port_->get_reply(path); }
    nlohmann::json patch_request(const std::string& path, const std::string& body) override {
        // The hook runs on the calling thread and finishes before the report is forwarded, so
        // whatever it changes is in place before the service sees the request.
        if (during_patch) {
            during_patch();
        }
        return port_->patch_request(path, body);
    }
    void set_url(const std::string& url) override { port_->set_url(url); }

    std::function<void()> during_patch;

private:
    std::unique_ptr<HttpClientInterface> port_;
};

class ActionManagerTest : public MgmtSimSuite {
protected:
    static void SetUpTestSuite() {
        MgmtSimSuite::SetUpTestSuite();
        cert_dir_ = std::make_unique<TempDir>();
        // Enrol once: a key pair and the certificate the service issued for it.
        auto keys = generate_key_rsa_pair();
        ASSERT_TRUE(keys);
        // No client certificate is passed yet, since this registration call is what issues it.
        HttpClient plain(sim_->base_url(), sim_->ca_path().string(), true, std::nullopt, sim_client_options());
        const HttpRequest request{.path = "api/endpoint-registration/registration/start"};
        const nlohmann::json body{
            {"token", "t"}, {"agentID", "actions-test"}, {"publicKey", *pubkey_to_pem(keys->public_key.get())}};
        const auto reply = plain.send_body_request(request, HttpMethod::Post, body.dump());
        ASSERT_EQ(reply.status, 200);
        ClientCertificate cert(cert_dir_->path(), cert_dir_->path(), "pass-phrase-of-18c");
        ASSERT_TRUE(cert.store_certificate(
            *keys, nlohmann::json::parse(reply.body).at("certificate").get<std::string>(), false));
        certificate_ = std::make_unique<ClientCertificate>(cert);
    }
    static void TearDownTestSuite() {
        // The certificate object was built on paths inside cert_dir_, so it goes before the
        // directory does.
        certificate_.reset();
        cert_dir_.reset();
        MgmtSimSuite::TearDownTestSuite();
    }

    void SetUp() override {
        MgmtSimSuite::SetUp();
        clock->set_system(std::chrono::system_clock::time_point(std::chrono::milliseconds(kNow)));
    }

    std::unique_ptr<ActionManager> make_manager(const std::string& base = "", ActionLimits limits = {}) {
        auto port = std::make_unique<HookedPort>(std::make_unique<EppHttpClientAdapter>(
            HttpClient(base.empty() ? sim_->url("/api/endpoint-registration") : base, sim_->ca_path().string(), true,
                       *certificate_, sim_client_options())));
        // Keeps a raw pointer for setting during_patch before ownership moves into the manager. It
        // must not be used once that manager is gone, and a second call repoints it to the newer
        // port.
        port_ = port.get();
        return std::make_unique<ActionManager>(std::make_unique<ActionsStorage>(db, "endpoint_actions"),
                                               std::make_unique<EppActionMapper>(ops, clock), std::move(port), clock,
                                               limits);
    }

    static nlohmann::json action(const std::string& id, const std::string& type, std::int64_t created_at,
                                 nlohmann::json params = nlohmann::json::object()) {
        return nlohmann::json{{"id", id},     {"createdAt", created_at}, {"createdBy", 9}, {"application", "console"},
                              {"type", type}, {"params", std::move(params)}};
    }
    std::optional<ActionEntry> stored(const std::string& id) {
        // Opens its own storage on the same table as make_manager(), so it shows what was written
        // to the database and not what a manager holds in memory.
        return ActionsStorage(db, "endpoint_actions").find(id);
    }
    std::vector<nlohmann::json> reports(const std::string& id) { return sim_->action_reports(id); }
    std::int64_t now_ms() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(clock->system_now().time_since_epoch()).count();
    }
    // The handle that the action manager handed to the carrying task.
    ActionHandlePtr handed_over(std::size_t index = 0) {
        const auto all = ops.sent();
        // EXPECT_GT only records the failure and goes on; at() then throws for a missing index
        // instead of reading past the end.
        EXPECT_GT(all.size(), index);
        const SentMessage& sent = all.at(index);
        if (auto* p = payload_if<messages::security::RestoreFromQuarantine>(sent)) return *p;
        if (auto* p = payload_if<messages::security::RunFullScan>(sent)) return *p;
        if (auto* p = payload_if<messages::gui_communicator::UploadLogsAction>(sent)) return *p;
        // Only the three message types above are tried. A test for an action carried by another
        // message needs its type added there, or it ends up here with a null handle.
        ADD_FAILURE() << "no handle in message " << sent.type;
        return nullptr;
    }

    static constexpr std::int64_t kNow = 1'800'000'000'000;
    static constexpr std::int64_t kTenMinutesAgo = kNow - 600'000;

    inline static std::unique_ptr<TempDir> cert_dir_;
    inline static std::unique_ptr<ClientCertificate> certificate_;
    // Before any manager: a manager keeps the logger it found.
    LogCapture logs;
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    // Declared before db, whose file lies in it: members are destroyed in reverse order, so the
    // database goes before the directory.
    TempDir dir;
    SqliteDb db{dir.path() / "db.dat"};
    RecordingOperations ops;
    HookedPort* port_ = nullptr;
};

}  // namespace zelk::testing
