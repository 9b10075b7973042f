#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace zelk::cs {

// A string-valued enumeration: every value carries a text. An enumeration opts in by
// specialising StringEnumTraits with `values`, an array of {value, text} in declaration order.
template <class E>
struct StringEnumTraits;

template <class E>
concept StringValued = std::is_enum_v<E> && requires {
    { StringEnumTraits<E>::values.size() } -> std::convertible_to<std::size_t>;
};

template <StringValued E>
constexpr std::string_view text_of(E value) {
    for (const auto& [v, t] : StringEnumTraits<E>::values) {
        if (v == value) {
            return t;
        }
    }
    return {};
}

// Exact match: no trimming, no case folding.
template <StringValued E>
constexpr std::optional<E> parse_enum(std::string_view text) {
    for (const auto& [v, t] : StringEnumTraits<E>::values) {
        if (t == text) {
            return v;
        }
    }
    return std::nullopt;
}

// From an optional raw value: an absent one gives no value.
template <StringValued E>
std::optional<E> parse_optional_enum(const std::optional<std::string>& text) {
    if (!text) {
        return std::nullopt;
    }
    return parse_enum<E>(*text);
}

// Every value in declaration order.
template <StringValued E>
constexpr auto all_values() {
    std::array<E, StringEnumTraits<E>::values.size()> out{};
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = StringEnumTraits<E>::values[i].first;
    }
    return out;
}

// Equal only when the text is present and parses to the value; C++ also gives the reversed order.
template <StringValued E>
bool operator==(E value, const std::optional<std::string>& text) {
    if (!text) {
        return false;
    }
    const auto parsed = parse_enum<E>(*text);
    return parsed && *parsed == value;
}

// Values hash by their text.
struct StringEnumHash {
    template <StringValued E>
    std::size_t operator()(E value) const {
        return std::hash<std::string_view>{}(text_of(value));
    }
};

// Types comparable with an optional text through their own text. No type of the module adopts it.
template <class T>
concept StringComparable = requires(const T& v) {
    { v.text() } -> std::convertible_to<std::string_view>;
};

template <StringComparable T>
bool string_comparable_equal(const T& value, const std::optional<std::string>& text) {
    return text && value.text() == *text;
}

template <StringComparable T>
bool string_comparable_equal(const std::optional<std::string>& text, const T& value) {
    return string_comparable_equal(value, text);
}

// Any enumeration built from raw values: an absent raw value gives no value.
template <class E, class Raw>
std::optional<E> from_optional_raw(const std::optional<Raw>& raw, std::optional<E> (*make)(Raw)) {
    if (!raw) {
        return std::nullopt;
    }
    return make(*raw);
}

}  // namespace zelk::cs
