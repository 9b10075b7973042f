#pragma once

// The records an engine reply decodes into, and the decoding rules. A reply may carry results of several
// command categories; the driver takes one answer out of it (`BWResponseData`).

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelk {

// The engine's command categories, in the order decoding tries them.
enum class BWNamespaces : int {
    onAccess = 0,
    productConfigurationGeneral = 1,
    fileScanQuarantine = 2,
};

inline constexpr BWNamespaces kAllBWNamespaces[] = {BWNamespaces::onAccess, BWNamespaces::productConfigurationGeneral,
                                                    BWNamespaces::fileScanQuarantine};

const char* to_text(BWNamespaces ns);
std::optional<BWNamespaces> bw_namespace_from_text(std::string_view text);

// One quarantined file as the engine reports it.
class BWQuaratinedItem {
public:
    BWQuaratinedItem(std::string item_id, std::string file_path, double quarantined_time, std::string threat_name)
        : item_id_(std::move(item_id)),
          file_path_(std::move(file_path)),
          quarantined_time_(quarantined_time),
          threat_name_(std::move(threat_name)) {}

    const std::string& itemId() const { return item_id_; }
    const std::string& filePath() const { return file_path_; }
    double quarantinedTime() const { return quarantined_time_; }  // seconds since 1970-01-01 UTC
    const std::string& threatName() const { return threat_name_; }
    // The path's exact bytes, when filePath cannot carry them (not UTF-8, or holding U+FFFD): "filePathHex".
    const std::optional<std::string>& exactPath() const { return exact_path_; }
    void setExactPath(std::string bytes) { exact_path_ = std::move(bytes); }

    // "<path> (<abbreviated date> <short time>, ‟<threat>”)", the time in the local zone.
    std::string text() const;

    bool operator==(const BWQuaratinedItem&) const = default;

private:
    std::string item_id_;
    std::string file_path_;
    double quarantined_time_;
    std::string threat_name_;
    std::optional<std::string> exact_path_;
};

// The payload of a method result: a quarantine list when "output" has "items", otherwise none.
struct BWOutput {
    enum class Kind { quarantinedItems, none };
    Kind kind = Kind::none;
    std::vector<BWQuaratinedItem> items;  // only for quarantinedItems
    std::optional<std::uint64_t> total_count;  // "totalCount": how many the quarantine holds, when told
    bool operator==(const BWOutput&) const = default;
};

// The result of one method of one category.
struct BasicResponseData {
    std::string methodName;
    std::int64_t error = 0;
    std::optional<BWOutput> output;
    std::optional<std::string> reason;  // why a method failed, when the engine says
    std::optional<std::string> note;    // what else the engine did that the log is to say
};

// The one answer a command takes from a reply. Built only by decoding.
class BWResponseData {
public:
    const std::optional<std::string>& bwNamespace() const { return bw_namespace_; }
    const std::optional<std::string>& methodName() const { return method_name_; }
    std::int64_t errorCode() const { return error_code_; }
    const std::optional<BWOutput>& output() const { return output_; }
    // The engine's text for why the method failed ("reason" beside "error"), when it gave one.
    const std::optional<std::string>& reason() const { return reason_; }
    // The engine's text on what else the method did ("note" beside "error"), e.g. where a restore kept the file it
    // found at the path.
    const std::optional<std::string>& note() const { return note_; }
    bool succeeded() const { return error_code_ == 0; }
    // The list when the output is a quarantine list (possibly empty); empty otherwise.
    std::optional<std::vector<BWQuaratinedItem>> quarantinedItems() const;
    // How many items the quarantine holds, when a quarantine list tells it.
    std::optional<std::uint64_t> quarantineTotal() const;

    // Decodes the "data" object of a reply. Throws std::invalid_argument when "data" is not an object; a
    // category that breaks the rules is skipped, and none that decodes gives errorCode -1.
    static BWResponseData decode(const nlohmann::json& data);

private:
    BWResponseData() = default;

    std::optional<std::string> bw_namespace_;
    std::optional<std::string> method_name_;
    std::int64_t error_code_ = -1;
    std::optional<BWOutput> output_;
    std::optional<std::string> reason_;
    std::optional<std::string> note_;
};

struct BWResponse {
    BWResponseData data;
};

// The root of a reply.
struct BWBasicResult {
    std::optional<std::string> name;
    std::optional<BWResponse> response;

    // Throws std::invalid_argument (or nlohmann::json::exception) when the reply breaks the rules.
    static BWBasicResult decode(const nlohmann::json& root);
};

// The reply parser: the `BWResponseData` of the reply's "response", or none when the text does not decode
// or has no "response".
std::optional<BWResponseData> parse_result(std::string_view reply_text);

}  // namespace zelk
