#include "engine/bw_reply_models.h"

#include "core/utils.h"
#include "os/bounded_json.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <ctime>
#include <limits>
#include <stdexcept>

namespace zelk {

namespace {

using nlohmann::json;

[[noreturn]] void malformed(const std::string& what) { throw std::invalid_argument(what); }

const json& required(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end()) malformed(std::string("missing \"") + key + "\"");
    return *it;
}

// Optional members may be missing or null; present values must have the right type.
const json* optional_member(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

std::string read_string(const json& value, const char* key) {
    if (!value.is_string()) malformed(std::string("\"") + key + "\" is not a string");
    return value.get<std::string>();
}

// Integers only: a fraction, a boolean or a value out of range is an error (a plain conversion would
// truncate or wrap).
std::int64_t read_int64(const json& value, const char* key) {
    if (value.is_number_unsigned()) {
        const auto v = value.get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            malformed(std::string("\"") + key + "\" is out of range");
        }
        return static_cast<std::int64_t>(v);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    if (value.is_number_float()) {
        const double d = value.get<double>();
        // -2^63 is exact as a double; 2^63 is already out of range.
        if (std::trunc(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
            return static_cast<std::int64_t>(d);
        }
    }
    malformed(std::string("\"") + key + "\" is not an integer");
}

double read_double(const json& value, const char* key) {
    if (!value.is_number()) malformed(std::string("\"") + key + "\" is not a number");
    return value.get<double>();
}

BWQuaratinedItem decode_item(const json& item) {
    if (!item.is_object()) malformed("quarantine item is not an object");
    BWQuaratinedItem decoded(read_string(required(item, "itemId"), "itemId"),
                             read_string(required(item, "filePath"), "filePath"),
                             read_double(required(item, "quarantinedTime"), "quarantinedTime"),
                             read_string(required(item, "threatName"), "threatName"));
    // Only shown: a hex that is not one leaves the path as filePath has it, never a reason to drop the list.
    if (const json* hex = optional_member(item, "filePathHex"); hex && hex->is_string()) {
        if (auto bytes = hex_decode(hex->get_ref<const std::string&>()); bytes && !bytes->empty()) {
            decoded.setExactPath(std::move(*bytes));
        }
    }
    return decoded;
}

BWOutput decode_output(const json& output) {
    if (!output.is_object()) malformed("\"output\" is not an object");
    BWOutput out;
    auto it = output.find("items");
    if (it == output.end()) return out;
    if (!it->is_array()) malformed("\"items\" is not an array");
    out.kind = BWOutput::Kind::quarantinedItems;
    for (const auto& item : *it) out.items.push_back(decode_item(item));
    // Only shown as "N of M": a count that is not a whole number is left out, never a reason to drop the list.
    if (const auto total = output.find("totalCount"); total != output.end() && total->is_number_unsigned()) {
        out.total_count = total->get<std::uint64_t>();
    }
    return out;
}

BasicResponseData decode_method_result(const json& result) {
    if (!result.is_object()) malformed("method result is not an object");
    BasicResponseData r;
    r.methodName = read_string(required(result, "@name"), "@name");
    r.error = read_int64(required(result, "error"), "error");
    if (const json* output = optional_member(result, "output")) r.output = decode_output(*output);
    // Only ever logged: a reason that is not text is left out, never a reason to drop the result.
    if (const json* reason = optional_member(result, "reason"); reason && reason->is_string()) {
        r.reason = reason->get<std::string>();
    }
    if (const json* note = optional_member(result, "note"); note && note->is_string()) r.note = note->get<std::string>();
    return r;
}

}  // namespace

const char* to_text(BWNamespaces ns) {
    switch (ns) {
        case BWNamespaces::onAccess:
            return "FileScan.OnAccess";
        case BWNamespaces::productConfigurationGeneral:
            return "Product.Configuration.General";
        case BWNamespaces::fileScanQuarantine:
            return "FileScan.Quarantine";
    }
    return "";
}

std::optional<BWNamespaces> bw_namespace_from_text(std::string_view text) {
    for (auto ns : kAllBWNamespaces) {
        if (text == to_text(ns)) return ns;
    }
    return std::nullopt;
}

std::string BWQuaratinedItem::text() const {
    std::string when;
    const double t = quarantined_time_;
    // The bounds are exact doubles: the largest time_t rounds up to 2^63 as a double, which no longer fits.
    static_assert(sizeof(std::time_t) == 8);
    constexpr double kLimit = 9223372036854775808.0;  // 2^63
    if (t >= -kLimit && t < kLimit) {
        const auto seconds = static_cast<std::time_t>(t);
        std::tm local{};
        char buffer[64];
        if (localtime_r(&seconds, &local) != nullptr &&
            std::strftime(buffer, sizeof buffer, "%b %e, %Y %H:%M", &local) > 0) {
            when = buffer;
        }
    }
    return file_path_ + " (" + when + ", \u201F" + threat_name_ + "\u201D)";
}

std::optional<std::vector<BWQuaratinedItem>> BWResponseData::quarantinedItems() const {
    if (!output_ || output_->kind != BWOutput::Kind::quarantinedItems) return std::nullopt;
    return output_->items;
}

std::optional<std::uint64_t> BWResponseData::quarantineTotal() const {
    if (!output_ || output_->kind != BWOutput::Kind::quarantinedItems) return std::nullopt;
    return output_->total_count;
}

BWResponseData BWResponseData::decode(const json& data) {
    if (!data.is_object()) malformed("\"data\" is not an object");
    BWResponseData answer;
    for (auto ns : kAllBWNamespaces) {
        auto it = data.find(to_text(ns));
        if (it == data.end() || !it->is_array()) continue;
        std::vector<BasicResponseData> results;
        try {
            for (const auto& element : *it) results.push_back(decode_method_result(element));
        } catch (const std::exception&) {
            continue;  // this category breaks the rules; the next one is tried
        }
        answer.bw_namespace_ = to_text(ns);
        if (!results.empty()) {
            answer.method_name_ = results.front().methodName;
            answer.error_code_ = results.front().error;
            answer.output_ = results.front().output;
            answer.reason_ = results.front().reason;
            answer.note_ = results.front().note;
        }
        return answer;
    }
    return answer;
}

BWBasicResult BWBasicResult::decode(const json& root) {
    if (!root.is_object()) malformed("reply is not an object");
    BWBasicResult r;
    if (const json* name = optional_member(root, "name")) r.name = read_string(*name, "name");
    if (const json* response = optional_member(root, "response")) {
        if (!response->is_object()) malformed("\"response\" is not an object");
        r.response = BWResponse{BWResponseData::decode(required(*response, "data"))};
    }
    return r;
}

std::optional<BWResponseData> parse_result(std::string_view reply_text) {
    // Invalid UTF-8 fails the parse, like a text that cannot be encoded.
    json root = parse_json_or_discarded(reply_text);
    if (root.is_discarded()) return std::nullopt;
    try {
        auto result = BWBasicResult::decode(root);
        if (!result.response) return std::nullopt;
        return std::move(result.response->data);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace zelk
