#include "core/json_fields.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace zelk {

using nlohmann::json;

namespace {

[[noreturn]] void fail_number(const json& value, const char* wanted) {
    // The value itself stays out of the message: it may come from a setting that must not be shown.
    throw json::type_error::create(302, std::string("number does not fit ") + wanted, &value);
}

template <typename T>
T clamped(const json& value, const char* wanted) {
    using Limits = std::numeric_limits<T>;
    if (value.is_number_unsigned()) {
        const auto v = value.get<std::uint64_t>();
        return v > static_cast<std::uint64_t>(Limits::max()) ? Limits::max() : static_cast<T>(v);
    }
    if (value.is_number_integer()) {
        const auto v = value.get<std::int64_t>();
        if (v < static_cast<std::int64_t>(Limits::min())) {
            return Limits::min();
        }
        if (v >= 0 && static_cast<std::uint64_t>(v) > static_cast<std::uint64_t>(Limits::max())) {
            return Limits::max();
        }
        return static_cast<T>(v);
    }
    if (value.is_number_float()) {
        // A fraction is no number of the member's kind, whatever its size.
        const double d = value.get<double>();
        if (!std::isfinite(d) || std::trunc(d) != d) {
            fail_number(value, wanted);
        }
        // Both bounds are powers of two (or their negatives, or zero) and so exact as doubles.
        const double lo = static_cast<double>(Limits::min());
        const double hi_exclusive = std::ldexp(1.0, Limits::digits);
        if (d < lo) {
            return Limits::min();
        }
        if (d >= hi_exclusive) {
            return Limits::max();
        }
        return static_cast<T>(d);
    }
    throw json::type_error::create(302, std::string("type must be number, but is ") + value.type_name(), &value);
}

}  // namespace

std::int32_t json_to_int32(const json& value) {
    const auto taken = clamped<std::int32_t>(value, "a 32-bit integer");
    // Brought into range means it was out of range: here that fails.
    if (value.is_number() && json(taken) != value) {
        fail_number(value, "a 32-bit integer");
    }
    return taken;
}

std::int32_t json_to_int32_clamped(const json& value) {
    return clamped<std::int32_t>(value, "a 32-bit integer");
}

std::uint64_t json_to_uint64_clamped(const json& value) {
    return clamped<std::uint64_t>(value, "an unsigned 64-bit integer");
}

namespace json_fields {

void require_object(const json& j) {
    if (!j.is_object()) {
        throw json::type_error::create(302, std::string("type must be object, but is ") + j.type_name(), &j);
    }
}

}  // namespace json_fields
}  // namespace zelk
