#include "core/json_fields.h"

#include <cmath>
#include <limits>
#include <string>

namespace zelk {

using nlohmann::json;

namespace {

[[noreturn]] void fail_number(const json& value, const char* wanted) {
    // The value itself stays out of the message: it may come from a setting that must not be shown.
    throw json::type_error::create(302, std::string("number does not fit ") + wanted, &value);
}

// An integral double within [lo, hi]; anything else (fraction, NaN, infinity, out of range) fails.
template <typename T>
T integral_double(const json& value, const char* wanted) {
    const double d = value.get<double>();
    if (!std::isfinite(d) || std::trunc(d) != d) {
        fail_number(value, wanted);
    }
    // Both bounds are powers of two (or their negatives) and so exact as doubles.
    const double lo = static_cast<double>(std::numeric_limits<T>::min());
    const double hi_exclusive = std::ldexp(1.0, std::numeric_limits<T>::digits);
    if (d < lo || d >= hi_exclusive) {
        fail_number(value, wanted);
    }
    return static_cast<T>(d);
}

}  // namespace

std::int32_t json_to_int32(const json& value) {
    if (value.is_number_integer() && !value.is_number_unsigned()) {
        const auto v = value.get<std::int64_t>();
        if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) {
            fail_number(value, "a 32-bit integer");
        }
        return static_cast<std::int32_t>(v);
    }
    if (value.is_number_unsigned()) {
        const auto v = value.get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
            fail_number(value, "a 32-bit integer");
        }
        return static_cast<std::int32_t>(v);
    }
    if (value.is_number_float()) {
        return integral_double<std::int32_t>(value, "a 32-bit integer");
    }
    throw json::type_error::create(302, std::string("type must be number, but is ") + value.type_name(), &value);
}

std::uint64_t json_to_uint64(const json& value) {
    if (value.is_number_unsigned()) {
        return value.get<std::uint64_t>();
    }
    if (value.is_number_integer()) {
        const auto v = value.get<std::int64_t>();
        if (v < 0) {
            fail_number(value, "an unsigned 64-bit integer");
        }
        return static_cast<std::uint64_t>(v);
    }
    if (value.is_number_float()) {
        return integral_double<std::uint64_t>(value, "an unsigned 64-bit integer");
    }
    throw json::type_error::create(302, std::string("type must be number, but is ") + value.type_name(), &value);
}

namespace json_fields {

void require_object(const json& j) {
    if (!j.is_object()) {
        throw json::type_error::create(302, std::string("type must be object, but is ") + j.type_name(), &j);
    }
}

}  // namespace json_fields
}  // namespace zelk
