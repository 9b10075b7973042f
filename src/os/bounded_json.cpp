#include "os/bounded_json.h"

#include <string.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace zelk {
namespace {

using nlohmann::json;

constexpr int kParseErrorId = 101;

// Byte (counted from 1) of the bracket that opens the first container past the limit; 0 when none is found.
// Only for the error text: the builder below decides.
std::size_t too_deep_byte(std::string_view text) {
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxJsonDepth) {
                return i + 1;
            }
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return 0;
}

struct TooDeep {};

// Builds the document from the parser's events and never opens a container past the limit. With a record level,
// a record holding a too deep value is left out of the document and handed over instead.
class BoundedBuilder final : public nlohmann::json_sax<json> {
public:
    BoundedBuilder(std::size_t record_level, const std::function<void(json&&)>* on_too_deep,
                   std::size_t max_list_items = SIZE_MAX, const ScalarItemTaker* take_scalar = nullptr)
        : record_level_(record_level),
          on_too_deep_(on_too_deep),
          max_list_items_(max_list_items),
          take_scalar_(take_scalar) {}

    json root;
    std::size_t left_out = 0;  // list items past max_list_items

    bool null() override { return value(json()); }
    bool boolean(bool v) override { return value(json(v)); }
    bool number_integer(number_integer_t v) override { return value(json(v)); }
    bool number_unsigned(number_unsigned_t v) override { return value(json(v)); }
    bool number_float(number_float_t v, const string_t&) override { return value(json(v)); }
    bool string(string_t& v) override { return value(json(std::move(v))); }
    bool binary(binary_t& v) override { return value(json(std::move(v))); }

    bool start_object(std::size_t) override { return open(json::value_t::object); }
    bool start_array(std::size_t) override { return open(json::value_t::array); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }

    bool key(string_t& k) override {
        if (skipping_ == 0) {
            key_ = std::move(k);
        }
        return true;
    }

    // The library's text quotes what it read ("last read: '...'", "number overflow parsing '...'"): a piece of a
    // reply, perhaps a credential, that would reach a log line with the error. Only the reason is kept.
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& error) override {
        std::string reason = error.what();
        reason.erase(0, reason.find("] ") == std::string::npos ? 0 : reason.find("] ") + 2);
        reason.erase(0, reason.starts_with("parse error") ? reason.find(": ") + 2 : 0);
        const std::size_t quoted = reason.find("; last read:");
        reason.resize(quoted != std::string::npos ? quoted : std::min(reason.size(), reason.find(" '")));
        throw json::parse_error::create(kParseErrorId, position, reason, nullptr);
    }

private:
    bool value(json&& v) {
        if (skipping_ == 0 && take_scalar_ != nullptr && *take_scalar_ && in_record_list() &&
            (*take_scalar_)(list_key_, v)) {
            return true;
        }
        if (skipping_ == 0 && !list_full()) {
            add(std::move(v));
        }
        return true;
    }

    // The innermost open container is a list whose items sit at the records' level.
    bool in_record_list() const {
        return record_level_ != 0 && stack_.size() + 1 == record_level_ && stack_.back()->is_array();
    }

    // The innermost open container is a list of records that holds its share already; counts the item refused.
    bool list_full() {
        if (!in_record_list() || stack_.back()->size() < max_list_items_) {
            return false;
        }
        ++left_out;
        return true;
    }

    json* add(json&& v) {
        if (stack_.empty()) {
            root = std::move(v);
            return &root;
        }
        json& parent = *stack_.back();
        if (parent.is_array()) {
            auto& items = parent.get_ref<json::array_t&>();
            items.push_back(std::move(v));
            return &items.back();
        }
        json& slot = parent[key_];
        slot = std::move(v);
        return &slot;
    }

    bool open(json::value_t kind) {
        if (skipping_ > 0) {
            ++skipping_;
            return true;
        }
        if (list_full()) {
            skipping_ = 1;
            return true;
        }
        if (stack_.size() >= kMaxJsonDepth) {
            if (record_level_ == 0 || stack_.size() < record_level_) {
                throw TooDeep{};
            }
            skipping_ = 1;
            record_too_deep_ = true;
            return true;
        }
        if (record_level_ != 0 && stack_.size() + 1 == record_level_ && !stack_.back()->is_array()) {
            record_key_ = key_;
        }
        if (record_level_ != 0 && stack_.size() + 2 == record_level_) {
            list_key_ = !stack_.empty() && stack_.back()->is_object() ? key_ : std::string();
        }
        stack_.push_back(add(json(kind)));
        return true;
    }

    bool close() {
        if (skipping_ > 0) {
            --skipping_;
            return true;
        }
        stack_.pop_back();
        if (record_too_deep_ && stack_.size() + 1 == record_level_) {
            record_too_deep_ = false;
            json& parent = *stack_.back();
            json record;
            if (parent.is_array()) {
                auto& items = parent.get_ref<json::array_t&>();
                record = std::move(items.back());
                items.pop_back();
            } else {
                record = std::move(parent[record_key_]);
                parent.erase(record_key_);
            }
            (*on_too_deep_)(std::move(record));
        }
        return true;
    }

    std::size_t record_level_;
    const std::function<void(json&&)>* on_too_deep_;
    std::size_t max_list_items_;
    const ScalarItemTaker* take_scalar_;
    std::string list_key_;      // of the open list at the level above the records
    std::vector<json*> stack_;  // the open containers, outermost first
    std::string key_;           // of the next member of the innermost object
    std::string record_key_;    // of the open record, when it is an object's member
    std::size_t skipping_ = 0;  // open containers of a too deep value being left out
    bool record_too_deep_ = false;
};

json parse_with(std::string_view text, std::size_t record_level, const std::function<void(json&&)>* on_too_deep,
                std::size_t max_list_items = SIZE_MAX, std::size_t* left_out = nullptr,
                const ScalarItemTaker* take_scalar = nullptr) {
    BoundedBuilder builder(record_level, on_too_deep, max_list_items, take_scalar);
    try {
        json::sax_parse(text.begin(), text.end(), &builder, json::input_format_t::json, /*strict=*/true,
                        /*ignore_comments=*/false);
    } catch (const TooDeep&) {
        throw json::parse_error::create(kParseErrorId, too_deep_byte(text), nesting_refusal_text(), nullptr);
    }
    if (left_out != nullptr) {
        *left_out = builder.left_out;
    }
    return std::move(builder.root);
}

}  // namespace

std::string nesting_refusal_text() {
    return "JSON nested deeper than " + std::to_string(kMaxJsonDepth) + " levels";
}

bool is_nesting_refusal(const json::parse_error& error) {
    return std::string_view(error.what()).ends_with(": " + nesting_refusal_text());
}

json parse_json(std::string_view text) {
    return parse_with(text, 0, nullptr);
}

json parse_json_or_discarded(std::string_view text) noexcept {
    try {
        return parse_json(text);
    } catch (...) {
        return json(json::value_t::discarded);
    }
}

json parse_json_records(std::string_view text, std::size_t record_level,
                        const std::function<void(json&& partial)>& on_too_deep) {
    std::size_t left_out = 0;
    return parse_json_records(text, record_level, on_too_deep, SIZE_MAX, left_out);
}

json parse_json_records(std::string_view text, std::size_t record_level,
                        const std::function<void(json&& partial)>& on_too_deep, std::size_t max_list_items,
                        std::size_t& left_out) {
    if (record_level < 2 || record_level > kMaxJsonDepth) {
        throw std::invalid_argument("a record level lies between 2 and the depth limit");
    }
    return parse_with(text, record_level, &on_too_deep, max_list_items, &left_out);
}

json parse_json_records(std::string_view text, std::size_t record_level,
                        const std::function<void(json&& partial)>& on_too_deep, std::size_t max_list_items,
                        std::size_t& left_out, const ScalarItemTaker& take_scalar) {
    if (record_level < 2 || record_level > kMaxJsonDepth) {
        throw std::invalid_argument("a record level lies between 2 and the depth limit");
    }
    return parse_with(text, record_level, &on_too_deep, max_list_items, &left_out, &take_scalar);
}

void wipe_json_strings(nlohmann::json& document) noexcept {
    if (document.is_string()) {
        auto& text = document.get_ref<std::string&>();
        if (!text.empty()) ::explicit_bzero(text.data(), text.size());
        text.clear();
    } else if (document.is_structured()) {
        // As deep as the readers allow (kMaxJsonDepth).
        for (auto& item : document) wipe_json_strings(item);
    }
}

}  // namespace zelk
