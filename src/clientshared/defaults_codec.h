/*
 * Converts setting values to and from the JSON of the defaults store, through a DefaultsCodec
 * specialisation picked at compile time by the value's static type. decode() checks the JSON kind
 * before it reads, so a mismatch comes back as an empty optional instead of a library exception.
 * Lists hand each element to the codec of the element type, which makes nested lists work by
 * recursion. A type without a specialisation does not compile, because the primary template is
 * only declared.
 */
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace zelk::cs {

using Bytes = std::vector<std::uint8_t>;
using TimePoint = std::chrono::system_clock::time_point;

// How setting values are kept in the defaults store (JSON): booleans and numbers as themselves
// (integers must fit the type; a boolean is no number), texts as strings, byte buffers as
// {"$data": base64}, time points as {"$date": nanoseconds since the Unix epoch}, lists and maps of
// texts as arrays and objects. decode() answers nothing for a stored value of another kind.
template <class T>
struct DefaultsCodec;

template <>
struct DefaultsCodec<bool> {
    static nlohmann::json encode(bool v) { return v; }
    static std::optional<bool> decode(const nlohmann::json& j) {
        return j.is_boolean() ? std::optional<bool>(j.get<bool>()) : std::nullopt;
    }
};

// std::integral also admits bool, so the constraint leaves that type to its own specialisation. A
// stored 5.0 is refused, since neither integer test below accepts a floating-point number.
template <class I>
    requires(std::integral<I> && !std::same_as<I, bool>)
struct DefaultsCodec<I> {
    static nlohmann::json encode(I v) { return v; }
    static std::optional<I> decode(const nlohmann::json& j) {
        // Unsigned is tested first because is_number_integer() is true for it as well, and reading
        // 2^64-1 as int64_t would give -1. With I = uint8_t, 255 is accepted and 256 falls through
        // to nullopt.
        if (j.is_number_unsigned()) {
            const auto u = j.get<std::uint64_t>();
            if (u <= static_cast<std::uint64_t>(std::numeric_limits<I>::max())) {
                return static_cast<I>(u);
            }
        } else if (j.is_number_integer()) {
            const auto s = j.get<std::int64_t>();
            if (std::in_range<I>(s)) {
                return static_cast<I>(s);
            }
        }
        return std::nullopt;
    }
};

template <>
struct DefaultsCodec<double> {
    static nlohmann::json encode(double v) { return v; }
    static std::optional<double> decode(const nlohmann::json& j) {
        return j.is_number() ? std::optional<double>(j.get<double>()) : std::nullopt;
    }
};

template <>
struct DefaultsCodec<std::string> {
    static nlohmann::json encode(const std::string& v) { return v; }
    static std::optional<std::string> decode(const nlohmann::json& j) {
        return j.is_string() ? std::optional<std::string>(j.get<std::string>()) : std::nullopt;
    }
};

// As a full specialisation this wins over the general vector one below, so bytes become base64
// text and not an array of numbers.
template <>
struct DefaultsCodec<Bytes> {
    static nlohmann::json encode(const Bytes& v);
    static std::optional<Bytes> decode(const nlohmann::json& j);
};

template <>
struct DefaultsCodec<TimePoint> {
    static nlohmann::json encode(TimePoint v) {
        return {{"$date", std::chrono::duration_cast<std::chrono::nanoseconds>(v.time_since_epoch()).count()}};
    }
    static std::optional<TimePoint> decode(const nlohmann::json& j) {
        if (!j.is_object() || j.size() != 1 || !j.contains("$date") || !j["$date"].is_number_integer()) {
            return std::nullopt;
        }
        return TimePoint(std::chrono::duration_cast<TimePoint::duration>(
            std::chrono::nanoseconds(j["$date"].get<std::int64_t>())));
    }
};

template <class E>
struct DefaultsCodec<std::vector<E>> {
    static nlohmann::json encode(const std::vector<E>& v) {
        // Starting from an explicit array keeps an empty list as [], not null, which decode()
        // would refuse.
        auto a = nlohmann::json::array();
        for (const auto& e : v) {
            a.push_back(DefaultsCodec<E>::encode(e));
        }
        return a;
    }
    static std::optional<std::vector<E>> decode(const nlohmann::json& j) {
        if (!j.is_array()) {
            return std::nullopt;
        }
        std::vector<E> out;
        for (const auto& e : j) {
            auto d = DefaultsCodec<E>::decode(e);
            // One unreadable element refuses the whole list, so a caller cannot mistake a
            // shortened list for the stored one.
            if (!d) {
                return std::nullopt;
            }
            out.push_back(std::move(*d));
        }
        return out;
    }
};

template <>
struct DefaultsCodec<std::map<std::string, std::string>> {
    static nlohmann::json encode(const std::map<std::string, std::string>& v) {
        auto o = nlohmann::json::object();
        for (const auto& [k, s] : v) {
            o[k] = s;
        }
        return o;
    }
    static std::optional<std::map<std::string, std::string>> decode(const nlohmann::json& j) {
        if (!j.is_object()) {
            return std::nullopt;
        }
        std::map<std::string, std::string> out;
        for (const auto& [k, v] : j.items()) {
            // As with lists, one value that is no text refuses the whole map.
            if (!v.is_string()) {
                return std::nullopt;
            }
            out.emplace(k, v.get<std::string>());
        }
        return out;
    }
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// The stored type of a setting: T itself, or what an optional T holds.
template <class T>
struct OptionalInner {
    using type = T;
};
// Peels one optional layer only: optional<optional<int>> gives optional<int>.
template <class T>
struct OptionalInner<std::optional<T>> {
    using type = T;
};

}  // namespace zelk::cs
