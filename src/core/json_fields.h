#pragma once

#include <nlohmann/json.hpp>

#include <optional>

// Reader and writer helpers for the record JSON forms: a required key that is missing fails with the JSON
// library's out-of-range error, a value of the wrong type with its type error, unknown keys are ignored.
namespace zelk::json_fields {

template <class T>
nlohmann::json optional_value(const std::optional<T>& value) {
    return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

template <class T>
void read_required(const nlohmann::json& j, const char* key, T& out) {
    j.at(key).get_to(out);
}

// Required key whose value may be null (an empty member).
template <class T>
void read_required_nullable(const nlohmann::json& j, const char* key, std::optional<T>& out) {
    const auto& value = j.at(key);
    if (value.is_null()) {
        out.reset();
    } else {
        out = value.template get<T>();
    }
}

// Key read only when present; a missing key keeps the default, null empties the member.
template <class T>
void read_when_present(const nlohmann::json& j, const char* key, std::optional<T>& out) {
    if (!j.is_object()) {
        j.at(key);  // the library's type error for a non-object
    }
    auto it = j.find(key);
    if (it == j.end()) {
        return;
    }
    if (it->is_null()) {
        out.reset();
    } else {
        out = it->template get<T>();
    }
}

// Enumerations travel as their 32-bit integer values.
template <class E>
void read_enum(const nlohmann::json& j, const char* key, E& out) {
    out = static_cast<E>(j.at(key).template get<std::int32_t>());
}

template <class E>
std::int32_t enum_value(E value) {
    return static_cast<std::int32_t>(value);
}

}  // namespace zelk::json_fields
