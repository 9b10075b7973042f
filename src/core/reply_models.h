#pragma once

// What a log line may show of a document the daemon reads: each reply has a model, the list of its members whose
// values hold no secret (identifiers, flags, counts, states, times, versions, the service's error text, addresses).
// A name is on a list exactly as it came, or it is not: nothing is folded or unescaped.

#include <span>
#include <string_view>

namespace zelk {

struct ReplyModel {
    std::string_view name;
    // Members whose values a line shows; an array's items count as the member that holds it.
    std::span<const std::string_view> shown_members;
    // Keys of key-value entries ({"key": K, "value": V}) whose V a line shows.
    std::span<const std::string_view> shown_entry_keys;

    bool shows(std::string_view member) const;
    bool shows_entry(std::string_view key) const;
};

enum class Reply {
    unknown,            // nothing shown: every value described
    envelope,           // {"isSuccessful", "error"} alone
    status,             // the status report's reply (notification words)
    configuration,      // the configuration reply
    actions,            // the list of endpoint actions
    action_report,      // the stage report the daemon sends for an action
    region,             // region lookup and refresh (the service addresses)
    certificate,        // the certificate request and renewal
    download_url,       // the engine package's address
    client_version,     // the offered version of the agent
    telemetry,          // the telemetry collector's answer
};

const ReplyModel& reply_model(Reply reply);

// The model of the reply to a request path (relative to the client's address, a query ignored); Reply::unknown
// for a path the daemon does not read a reply of.
const ReplyModel& reply_model_for_path(std::string_view path);

// The model of a body the daemon sends to a path: an action's stage report, else Reply::unknown.
const ReplyModel& request_model_for_path(std::string_view path);

// Whether the trace shows the value of a header of this name (Content-Type, Content-Length, Date, Server, ...);
// header names are compared without ASCII case, as HTTP defines them.
bool is_shown_header(std::string_view name);

}  // namespace zelk
