/*
 * Decides whether a process may use the GUI channel, judging it by the executable it runs. Checks
 * of file type, owner and mode come first, then the verification of a detached signature, whose
 * verdict can be reused while the executable, signature and anchor files stay the same. The small
 * path and team functions supply the trust used when the options leave it empty. The callback
 * built at the end wraps the check, shares one cache between calls and limits how many refusals
 * reach the log.
 */
#include "gui/gui_peer_validator.h"

#include "core/logging.h"
#include "core/paths.h"
#include "gui/log_rate_limit.h"
#include "os/process_facts.h"

#include <spdlog/spdlog.h>

#include <sys/stat.h>

#ifndef ZELK_GUI_TEAM_ID
#error "ZELK_GUI_TEAM_ID must be defined by the build"
#endif

namespace zelk {

const char* gui_team_id() { return ZELK_GUI_TEAM_ID; }

std::filesystem::path gui_anchor_path() { return get_resources_dir() / "gui_anchor.pem"; }

CodeSigningTrust gui_client_trust() { return {gui_anchor_path(), gui_team_id()}; }

std::filesystem::path code_signature_path_for(const std::filesystem::path& executable) {
    std::filesystem::path signature = executable;
    // Appends to the file name itself: "/opt/x/gui" gives "/opt/x/gui.p7s". The / operator would
    // name a file inside it instead.
    signature += ".p7s";
    return signature;
}

bool validate_gui_peer(pid_t pid, const GuiPeerCheckOptions& options, std::string* reason) {
    // Answers false itself, so each failed check can store its reason and leave in one statement.
    // The caller may pass a null reason; on success the string is left untouched.
    auto refuse = [&](std::string text) {
        if (reason) *reason = std::move(text);
        return false;
    };
    // Held open for the check: a pid given to another process meanwhile makes it fail, not check that process.
    const auto process = os::open_process(pid);
    if (!process) {
        return refuse("process " + std::to_string(pid) + " is gone");
    }
    std::string error;
    const auto exe = os::open_process_executable(*process, &error);
    if (!exe) {
        return refuse(error);
    }
    const auto& st = exe->status;
    if (!S_ISREG(st.st_mode)) {
        return refuse("executable is not a regular file: " + exe->path.string());
    }
    if (st.st_uid != options.owner_uid) {
        return refuse("executable is owned by uid " + std::to_string(st.st_uid) + ": " + exe->path.string());
    }
    // Either write bit is enough to refuse: 0755 leaves 0 under the mask, 0775 leaves 020.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return refuse("executable is writable by group or others: " + exe->path.string());
    }
    // A copy, as the options are const. Anchor and team are filled in separately, so a caller may
    // set just one of them.
    CodeSigningTrust trust = options.trust;
    if (trust.anchor_pem.empty()) trust.anchor_pem = gui_anchor_path();
    if (trust.team_id.empty()) trust.team_id = gui_team_id();
    const auto signature = code_signature_path_for(exe->path);
    // Taken before the verification: a change while it runs leaves a key that the next check no longer matches.
    const PeerCheckIdentity identity{file_identity(st), file_identity_at(signature.c_str()),
                                     file_identity_at(trust.anchor_pem.c_str())};
    // An empty verdict means the signature holds, other text is the reason for refusal, and
    // nullopt means nothing is cached. Refusals are stored too, so an unchanged bad file is not
    // verified again at each connection.
    std::optional<PeerVerdictCache::Verdict> verdict = options.cache ? options.cache->find(identity) : std::nullopt;
    if (!verdict) {
        // Verify the very file the process runs (the open descriptor), not whatever the path names now.
        const std::filesystem::path opened = "/proc/self/fd/" + std::to_string(exe->fd.get());
        const auto check = verify_file_signature(opened, signature, trust);
        verdict = check ? std::string() : "code signature of " + exe->path.string() + ": " + check.error().message;
        if (options.cache) {
            options.cache->count_verification();
            options.cache->store(identity, *verdict);
        }
    }
    if (!verdict->empty()) {
        return refuse(*verdict);
    }
    return true;
}

IpcPeerValidator make_gui_peer_validator(GuiPeerCheckOptions options) {
    if (!options.cache) options.cache = std::make_shared<PeerVerdictCache>();
    // Shared by pointer, so copies of the returned callable count against one limit.
    auto refusals = std::make_shared<LogRateLimit>(10, std::chrono::seconds(60));
    return [options = std::move(options), refusals](int, pid_t pid) {
        std::string reason;
        if (validate_gui_peer(pid, options, &reason)) {
            return true;
        }
        std::uint64_t held_back = 0;
        if (refusals->allow(&held_back)) {
            auto logger = get_logger("gui-comm");
            if (held_back > 0) {
                SPDLOG_LOGGER_ERROR(logger, "{} more failed validations were not logged", held_back);
            }
            SPDLOG_LOGGER_ERROR(logger, "Failed validation: {}", reason);
        }
        return false;
    };
}

}  // namespace zelk
