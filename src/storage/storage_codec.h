#pragma once

#include "core/utils.h"
#include "os/bounded_json.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace zelk {

// How a unit turns its value into stored text and back.
template <class T>
struct ContentCodec {
    std::function<std::string(const T&)> serialize;
    // Throws on content it cannot read.
    std::function<T(std::string_view)> deserialize;
};

// Parses stored JSON strictly: exceptions on, no comments, no trailing text.
inline nlohmann::json parse_stored_json(std::string_view text) {
    return parse_json(text);
}

// Compact JSON, members in byte order; outside text with invalid UTF-8 is replaced so a stray byte in a
// file name cannot stop a status from being stored.
template <class T>
std::string serialize_json_record(const T& value) {
    nlohmann::json j = value;
    return dump_json(j);
}

// Reads into the type's default value, which supplies members that are read only when present.
template <class T>
T deserialize_json_record(std::string_view text) {
    T value{};
    parse_stored_json(text).get_to(value);
    return value;
}

template <class T>
ContentCodec<T> json_codec() {
    return {&serialize_json_record<T>, &deserialize_json_record<T>};
}

// Logs "Failed to deserialize persistent storage data read from '{}': {}" on the logger "main".
void log_unreadable_content(std::string_view source, std::string_view reason);
// Logs "sqlite storage is empty, record_id: {}" on the logger "main".
void log_empty_row(std::string_view record_id);

// Unreadable content gives a warning and an empty snapshot; the stored copy is left as it is. The reason goes
// to `error` when one is given.
template <class T>
std::shared_ptr<const T> deserialize_content_loudly(const ContentCodec<T>& codec, std::string_view text,
                                                    std::string_view source, std::string* error = nullptr) {
    try {
        return std::make_shared<const T>(codec.deserialize(text));
    } catch (const std::exception& e) {
        log_unreadable_content(source, e.what());
        if (error != nullptr) {
            *error = e.what();
        }
        return nullptr;
    }
}

}  // namespace zelk
