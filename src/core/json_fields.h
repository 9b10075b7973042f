#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <type_traits>

// The JSON form of a record is one table of fields, each naming its key, its member and its rule once; the
// same table writes and reads the record (write_fields / read_fields).
// Reading: the value must be an object; a required key that is missing fails with the JSON library's
// out-of-range error, a value of the wrong type with its type error; unknown keys are ignored.
namespace zelk {

// An integral number (an integral double too) within the range of a 32-bit integer; anything else fails with a
// type error that leaves the value itself out of the message.
std::int32_t json_to_int32(const nlohmann::json& value);
// Integral numbers (an integral double too) brought into the member's range: a value beyond it takes the nearest
// one the member holds, so one number out of range costs that member only. A fraction or another JSON type fails
// with a type error that leaves the value itself out of the message.
std::int32_t json_to_int32_clamped(const nlohmann::json& value);
std::uint64_t json_to_uint64_clamped(const nlohmann::json& value);

namespace json_fields {

enum class Rule {
    Required,      // always written; the key must be there
    NullForEmpty,  // an optional member written as null when empty; the key must be there, null empties it
    Optional,      // like NullForEmpty, but a missing key keeps the member as it is
};

// How a value travels: the JSON library's conversion, enumerations as their 32-bit integer value.
struct Plain {
    template <class T>
    static nlohmann::json write(const T& value) {
        if constexpr (std::is_enum_v<T>) {
            return static_cast<std::int32_t>(value);
        } else {
            return nlohmann::json(value);
        }
    }
    template <class T>
    static void read(const nlohmann::json& j, T& out) {
        if constexpr (std::is_enum_v<T>) {
            out = static_cast<T>(j.get<std::int32_t>());
        } else if constexpr (std::is_same_v<T, nlohmann::json>) {
            out = j;
        } else {
            j.get_to(out);
        }
    }
};

// Numbers read with json_to_int32_clamped / json_to_uint64_clamped.
struct Clamped {
    template <class T>
    static nlohmann::json write(const T& value) {
        return value;
    }
    static void read(const nlohmann::json& j, std::int32_t& out) { out = json_to_int32_clamped(j); }
    static void read(const nlohmann::json& j, std::uint64_t& out) { out = json_to_uint64_clamped(j); }
};

template <class R>
struct Field {
    const char* key;
    void (*write)(nlohmann::json& out, const char* key, const R& record);
    void (*read)(const nlohmann::json& in, const char* key, R& record);  // null in a record only written
};

namespace detail {

template <class>
struct MemberOf;
template <class R, class M>
struct MemberOf<M R::*> {
    using Record = R;
    using Member = M;
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <auto Member, Rule rule, class Codec>
void write_member(nlohmann::json& out, const char* key, const typename MemberOf<decltype(Member)>::Record& record) {
    const auto& value = record.*Member;
    if constexpr (rule == Rule::Required) {
        out[key] = Codec::write(value);
    } else {
        out[key] = value ? Codec::write(*value) : nlohmann::json(nullptr);
    }
}

template <auto Member, Rule rule, class Codec>
void read_member(const nlohmann::json& in, const char* key, typename MemberOf<decltype(Member)>::Record& record) {
    auto& member = record.*Member;
    if constexpr (rule == Rule::Required) {
        Codec::read(in.at(key), member);
    } else {
        const nlohmann::json* value = nullptr;
        if constexpr (rule == Rule::NullForEmpty) {
            value = &in.at(key);
        } else {
            const auto it = in.find(key);
            if (it == in.end()) return;
            value = &*it;
        }
        if (value->is_null()) {
            member.reset();
        } else {
            typename std::remove_reference_t<decltype(member)>::value_type read{};
            Codec::read(*value, read);
            member = std::move(read);
        }
    }
}

}  // namespace detail

template <auto Member, Rule rule = Rule::Required, class Codec = Plain>
constexpr Field<typename detail::MemberOf<decltype(Member)>::Record> field(const char* key) {
    static_assert(rule == Rule::Required || detail::IsOptional<typename detail::MemberOf<decltype(Member)>::Member>::value,
                  "only an optional member can be empty");
    return {key, &detail::write_member<Member, rule, Codec>, &detail::read_member<Member, rule, Codec>};
}

// A field of a record that is only written (reports): no reader is made.
template <auto Member, Rule rule = Rule::Required, class Codec = Plain>
constexpr Field<typename detail::MemberOf<decltype(Member)>::Record> written(const char* key) {
    return {key, &detail::write_member<Member, rule, Codec>, nullptr};
}

// nlohmann's own object conversion is lenient on null; every record here must be an object.
void require_object(const nlohmann::json& j);

template <class R, std::size_t N>
void write_fields(nlohmann::json& j, const R& record, const std::array<Field<R>, N>& fields) {
    j = nlohmann::json::object();
    for (const auto& f : fields) f.write(j, f.key, record);
}

template <class R, std::size_t N>
void read_fields(const nlohmann::json& j, R& record, const std::array<Field<R>, N>& fields) {
    require_object(j);
    for (const auto& f : fields) {
        if (f.read != nullptr) f.read(j, f.key, record);
    }
}

// null for an empty optional (records written by hand: event payloads).
template <class T>
nlohmann::json optional_value(const std::optional<T>& value) {
    return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

}  // namespace json_fields
}  // namespace zelk

// Defines to_json and from_json of a record from its field table.
#define ZELK_JSON_RECORD(Record, table)                                                                      \
    ZELK_JSON_WRITTEN_RECORD(Record, table)                                                                  \
    void from_json(const nlohmann::json& j, Record& v) { ::zelk::json_fields::read_fields(j, v, table); }
// Defines to_json only, for a record that is never read back.
#define ZELK_JSON_WRITTEN_RECORD(Record, table) \
    void to_json(nlohmann::json& j, const Record& v) { ::zelk::json_fields::write_fields(j, v, table); }
