// The record framework: every message and record of the worker is a plain
// struct whose JSON form is declared once, as a table of fields, and read and
// written by the code here. Reading is strict and uniform: keys matched
// exactly, a key given twice is an error, unknown keys ignored or rejected per
// record, optional versus null versus default per field, a positional (array)
// form with the record's length policy, enumerations, tagged unions, integer
// ranges — with the system's standard error texts.
//
// Declaring a record:
//
//     struct CacheDisk { std::string host_path; std::optional<std::string> label; bool read_only = false; };
//
//     template <> struct json::Codec<CacheDisk> : json::RecordCodec<CacheDisk> {
//         static constexpr std::string_view name = "struct CacheDisk";
//         static constexpr auto fields = std::tuple{
//             json::required("hostPath", &CacheDisk::host_path),
//             json::optional("label", &CacheDisk::label),
//             json::defaulted("readOnly", &CacheDisk::read_only),
//         };
//         static constexpr json::RecordPolicy policy{.array = json::ArrayForm::TrailingDefaults};
//     };
//
// then `json::read<CacheDisk>(value)`, `json::read_text<CacheDisk>(text)` and `json::write(disk)`.
// Absent defaulted fields keep the value the struct's default member initialiser gives.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "util/json.hpp"

namespace tamber_worker::json {

template <class T>
using Result = std::expected<T, ReadError>;

// Codec<T> provides `static Result<T> read(const Value&)`, `static Value write(const T&)`
// and `static std::string expecting()` (what a type error says was expected).
template <class T>
struct Codec;

template <class T>
[[nodiscard]] Result<T> read(const Value& value) {
    return Codec<T>::read(value);
}

template <class T>
[[nodiscard]] Value write(const T& record) {
    return Codec<T>::write(record);
}

// Reads a record from JSON text; errors carry " at line L column C".
template <class T>
[[nodiscard]] Result<T> read_text(std::string_view text) {
    auto value = parse(text);
    if (!value) return std::unexpected(std::move(value.error()));
    auto record = Codec<T>::read(*value);
    if (!record) {
        ReadError error = std::move(record.error());
        locate(text, error);
        return std::unexpected(std::move(error));
    }
    return record;
}

// ---------------------------------------------------------------------------
// Scalars and containers

template <>
struct Codec<bool> {
    static std::string expecting() { return "a boolean"; }
    static Result<bool> read(const Value& value) {
        if (!value.is_boolean()) return std::unexpected(errors::invalid_type(value, expecting()));
        return value.get<bool>();
    }
    static Value write(bool value) { return value; }
};

template <>
struct Codec<std::string> {
    static std::string expecting() { return "a string"; }
    static Result<std::string> read(const Value& value) {
        if (!value.is_string()) return std::unexpected(errors::invalid_type(value, expecting()));
        return value.get_ref<const std::string&>();
    }
    static Value write(const std::string& value) { return value; }
};

// Any JSON value, null included.
template <>
struct Codec<Value> {
    static std::string expecting() { return "any valid JSON value"; }
    static Result<Value> read(const Value& value) { return value; }
    static Value write(const Value& value) { return value; }
};

namespace detail {
template <class I>
constexpr std::string_view integer_name() {
    if constexpr (std::is_same_v<I, std::uint8_t>) return "u8";
    else if constexpr (std::is_same_v<I, std::uint16_t>) return "u16";
    else if constexpr (std::is_same_v<I, std::uint32_t>) return "u32";
    else if constexpr (std::is_same_v<I, std::uint64_t>) return "u64";
    else if constexpr (std::is_same_v<I, std::int8_t>) return "i8";
    else if constexpr (std::is_same_v<I, std::int16_t>) return "i16";
    else if constexpr (std::is_same_v<I, std::int32_t>) return "i32";
    else return "i64";
}
}  // namespace detail

template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
struct Codec<I> {
    static std::string expecting() { return std::string(detail::integer_name<I>()); }
    static Result<I> read(const Value& value) {
        if (value.is_number_unsigned()) {
            const auto number = value.get<std::uint64_t>();
            if (number > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) {
                return std::unexpected(errors::invalid_value(fmt::format("integer `{}`", number), expecting()));
            }
            return static_cast<I>(number);
        }
        if (value.is_number_integer()) {
            const auto number = value.get<std::int64_t>();
            if constexpr (std::is_unsigned_v<I>) {
                if (number < 0 || static_cast<std::uint64_t>(number) > std::numeric_limits<I>::max()) {
                    return std::unexpected(errors::invalid_value(fmt::format("integer `{}`", number), expecting()));
                }
            } else {
                if (number < std::numeric_limits<I>::min() || number > std::numeric_limits<I>::max()) {
                    return std::unexpected(errors::invalid_value(fmt::format("integer `{}`", number), expecting()));
                }
            }
            return static_cast<I>(number);
        }
        return std::unexpected(errors::invalid_type(value, expecting()));
    }
    static Value write(I value) { return value; }
};

template <>
struct Codec<double> {
    static std::string expecting() { return "f64"; }
    static Result<double> read(const Value& value) {
        if (!value.is_number()) return std::unexpected(errors::invalid_type(value, expecting()));
        return value.get<double>();
    }
    static Value write(double value) { return value; }
};

// Null gives none; anything else is read as T.
template <class T>
struct Codec<std::optional<T>> {
    static std::string expecting() { return Codec<T>::expecting(); }
    static Result<std::optional<T>> read(const Value& value) {
        if (value.is_null()) return std::optional<T>();
        auto inner = Codec<T>::read(value);
        if (!inner) return std::unexpected(std::move(inner.error()));
        return std::optional<T>(std::move(*inner));
    }
    static Value write(const std::optional<T>& value) { return value ? Codec<T>::write(*value) : Value(nullptr); }
};

template <class T>
struct Codec<std::vector<T>> {
    static std::string expecting() { return "a sequence"; }
    static Result<std::vector<T>> read(const Value& value) {
        if (!value.is_array()) return std::unexpected(errors::invalid_type(value, expecting()));
        std::vector<T> items;
        items.reserve(value.size());
        std::size_t index = 0;
        for (const Value& element : value) {
            auto item = Codec<T>::read(element);
            if (!item) return std::unexpected(std::move(item.error()).inside(index));
            items.push_back(std::move(*item));
            ++index;
        }
        return items;
    }
    static Value write(const std::vector<T>& items) {
        Value array = Value::array();
        for (const T& item : items) array.push_back(Codec<T>::write(item));
        return array;
    }
};

// Maps keyed by text; a key given twice keeps the later value. Written in
// ascending byte order of the keys.
template <class T>
struct Codec<std::map<std::string, T>> {
    static std::string expecting() { return "a map"; }
    static Result<std::map<std::string, T>> read(const Value& value) {
        if (!value.is_object()) return std::unexpected(errors::invalid_type(value, expecting()));
        std::map<std::string, T> entries;
        std::size_t index = 0;
        for (const auto& [key, member] : value.items()) {
            auto item = Codec<T>::read(member);
            if (!item) return std::unexpected(std::move(item.error()).inside(index));
            entries.insert_or_assign(key, std::move(*item));
            ++index;
        }
        return entries;
    }
    static Value write(const std::map<std::string, T>& entries) {
        Value object = Value::object();
        for (const auto& [key, item] : entries) object[key] = Codec<T>::write(item);
        return object;
    }
};

// ---------------------------------------------------------------------------
// Records

enum class Presence {
    Required,  // absent: "missing field"
    Optional,  // absent or null: none (the member is a std::optional)
    Default,   // absent: the struct's default; null: a type error
};

template <class Record, class Member>
struct Field {
    using record_type = Record;
    using member_type = Member;

    std::string_view key;
    Member Record::*member;
    Presence presence;
    // A second name the key is also read under (never written).
    std::string_view alias{};
    // Optional fields: leave the key out when none (instead of writing null).
    bool omit_none = false;
    // Default fields: null also gives the default.
    bool null_is_default = false;
    // Custom reader and writer for this field's value.
    Result<Member> (*reader)(const Value&) = nullptr;
    Value (*writer)(const Member&) = nullptr;

    constexpr Field also_read_as(std::string_view name) const {
        Field copy = *this;
        copy.alias = name;
        return copy;
    }
    constexpr Field omitted_when_none() const {
        Field copy = *this;
        copy.omit_none = true;
        return copy;
    }
    constexpr Field null_as_default() const {
        Field copy = *this;
        copy.null_is_default = true;
        return copy;
    }
    constexpr Field read_with(Result<Member> (*function)(const Value&)) const {
        Field copy = *this;
        copy.reader = function;
        return copy;
    }
    constexpr Field write_with(Value (*function)(const Member&)) const {
        Field copy = *this;
        copy.writer = function;
        return copy;
    }

    Result<Member> read_value(const Value& value) const {
        if (reader != nullptr) return reader(value);
        return Codec<Member>::read(value);
    }
    Value write_value(const Member& value) const {
        if (writer != nullptr) return writer(value);
        return Codec<Member>::write(value);
    }
};

template <class Record, class Member>
constexpr Field<Record, Member> required(std::string_view key, Member Record::*member) {
    return {key, member, Presence::Required};
}

template <class Record, class Member>
constexpr Field<Record, std::optional<Member>> optional(std::string_view key, std::optional<Member> Record::*member) {
    return {key, member, Presence::Optional};
}

template <class Record, class Member>
constexpr Field<Record, Member> defaulted(std::string_view key, Member Record::*member) {
    return {key, member, Presence::Default};
}

enum class UnknownKeys { Ignore, Reject };

enum class ArrayForm {
    Refuse,            // only an object is read
    AllPositions,      // every position present; too few: invalid length
    TrailingDefaults,  // optional and defaulted positions may be left off at the end
};

struct RecordPolicy {
    UnknownKeys unknown = UnknownKeys::Ignore;
    ArrayForm array = ArrayForm::AllPositions;
};

namespace detail {

template <class Codec>
constexpr RecordPolicy policy_of() {
    if constexpr (requires { Codec::policy; }) {
        return Codec::policy;
    } else {
        return RecordPolicy{};
    }
}

std::string length_expectation(std::string_view name, std::size_t count);

}  // namespace detail

// Base of the Codec of a record type T; the Codec declares `name`, `fields`
// and optionally `policy` and `check` (a value check run after a successful
// read: `static std::optional<std::string> check(const T&)` giving the error text).
template <class T>
struct RecordCodec {
    static std::string expecting() { return std::string(Codec<T>::name); }

    static constexpr std::size_t field_count() { return std::tuple_size_v<std::decay_t<decltype(Codec<T>::fields)>>; }

    static std::vector<std::string_view> keys() {
        std::vector<std::string_view> names;
        std::apply([&](const auto&... field) { (names.push_back(field.key), ...); }, Codec<T>::fields);
        return names;
    }

    static Result<T> read(const Value& value) {
        Result<T> result = value.is_object()  ? read_object(value)
                           : value.is_array() ? read_array(value)
                                              : std::unexpected(errors::invalid_type(value, expecting()));
        if constexpr (requires(const T& record) { Codec<T>::check(record); }) {
            if (result) {
                if (std::optional<std::string> problem = Codec<T>::check(*result)) {
                    return std::unexpected(errors::custom(std::move(*problem)));
                }
            }
        }
        return result;
    }

    static Value write(const T& record) {
        Value object = Value::object();
        std::apply([&](const auto&... field) { (write_field(object, record, field), ...); }, Codec<T>::fields);
        return object;
    }

private:
    template <class F>
    static std::optional<ReadError> read_field(T& record, const F& field, const Value& value) {
        using Member = typename F::member_type;
        if (value.is_null()) {
            if (field.presence == Presence::Optional) {
                record.*field.member = Member{};
                return std::nullopt;
            }
            if (field.presence == Presence::Default && field.null_is_default) {
                return std::nullopt;
            }
        }
        auto member = field.read_value(value);
        if (!member) return std::move(member.error());
        record.*field.member = std::move(*member);
        return std::nullopt;
    }

    template <std::size_t I, class Seen>
    static bool match_member(T& record, Seen& seen, const std::string& key, const Value& member,
                             std::optional<ReadError>& failure) {
        const auto& field = std::get<I>(Codec<T>::fields);
        if (key != field.key && (field.alias.empty() || key != field.alias)) return false;
        if (seen[I]) {
            failure = errors::duplicate_field(field.key);
        } else {
            seen[I] = true;
            failure = read_field(record, field, member);
        }
        return true;
    }

    template <class Seen, std::size_t... I>
    static bool match_any(T& record, Seen& seen, const std::string& key, const Value& member,
                          std::optional<ReadError>& failure, std::index_sequence<I...>) {
        return (match_member<I>(record, seen, key, member, failure) || ...);
    }

    template <class Seen, std::size_t... I>
    static std::optional<ReadError> first_missing(const Seen& seen, std::index_sequence<I...>) {
        std::optional<ReadError> missing;
        (void)((!seen[I] && std::get<I>(Codec<T>::fields).presence == Presence::Required &&
                (missing = errors::missing_field(std::get<I>(Codec<T>::fields).key), true)) ||
               ...);
        return missing;
    }

    static Result<T> read_object(const Value& value) {
        T record{};
        std::array<bool, field_count()> seen{};
        std::size_t index = 0;
        for (const auto& [key, member] : value.items()) {
            std::optional<ReadError> failure;
            const bool matched =
                match_any(record, seen, key, member, failure, std::make_index_sequence<field_count()>{});
            if (!matched && detail::policy_of<Codec<T>>().unknown == UnknownKeys::Reject) {
                failure = errors::unknown_field(key, keys());
            }
            if (failure) return std::unexpected(std::move(*failure).inside(index));
            ++index;
        }
        if (auto missing = first_missing(seen, std::make_index_sequence<field_count()>{})) {
            return std::unexpected(std::move(*missing));
        }
        return record;
    }

    template <std::size_t I>
    static std::optional<ReadError> read_position(T& record, const Value& array) {
        const auto& field = std::get<I>(Codec<T>::fields);
        if (I < array.size()) {
            if (auto failure = read_field(record, field, array[I])) return std::move(*failure).inside(I);
            return std::nullopt;
        }
        if (detail::policy_of<Codec<T>>().array == ArrayForm::AllPositions || field.presence == Presence::Required) {
            return errors::invalid_length(I, detail::length_expectation(Codec<T>::name, field_count()));
        }
        return std::nullopt;
    }

    template <std::size_t... I>
    static std::optional<ReadError> read_positions(T& record, const Value& array, std::index_sequence<I...>) {
        std::optional<ReadError> failure;
        (void)(((failure = read_position<I>(record, array)), !failure.has_value()) && ...);
        return failure;
    }

    static Result<T> read_array(const Value& value) {
        if (detail::policy_of<Codec<T>>().array == ArrayForm::Refuse) {
            return std::unexpected(errors::invalid_type(value, expecting()));
        }
        T record{};
        if (auto failure = read_positions(record, value, std::make_index_sequence<field_count()>{})) {
            return std::unexpected(std::move(*failure));
        }
        if (value.size() > field_count()) {
            return std::unexpected(errors::invalid_length(value.size(), "fewer elements in array"));
        }
        return record;
    }

    template <class F>
    static void write_field(Value& object, const T& record, const F& field) {
        const auto& member = record.*field.member;
        if constexpr (requires { member.has_value(); }) {
            if (field.omit_none && !member.has_value()) return;
        }
        object[std::string(field.key)] = field.write_value(member);
    }
};

// ---------------------------------------------------------------------------
// Enumerations: a JSON string naming the value, or a one-member object
// {"name": null}.

template <class E>
struct EnumEntry {
    std::string_view name;
    E value;
};

// Base of the Codec of an enumeration E; the Codec declares `name`
// ("enum X") and `entries` (a std::array of EnumEntry<E>).
template <class E>
struct EnumCodec {
    static std::string expecting() { return std::string(Codec<E>::name); }

    static std::vector<std::string_view> names() {
        std::vector<std::string_view> list;
        for (const auto& entry : Codec<E>::entries) list.push_back(entry.name);
        return list;
    }

    static Result<E> from_name(std::string_view text) {
        for (const auto& entry : Codec<E>::entries) {
            if (entry.name == text) return entry.value;
        }
        return std::unexpected(errors::unknown_variant(text, names()));
    }

    static Result<E> read(const Value& value) {
        if (value.is_string()) return from_name(value.get_ref<const std::string&>());
        if (value.is_object()) {
            if (value.size() != 1) return std::unexpected(errors::invalid_value("map", "map with a single key"));
            const auto member = value.items().begin();
            auto variant = from_name(member.key());
            if (!variant) return variant;
            if (!member.value().is_null()) {
                return std::unexpected(std::move(errors::invalid_type(member.value(), "unit variant")).inside(0));
            }
            return variant;
        }
        return std::unexpected(errors::invalid_type(value, expecting()));
    }

    static std::string_view to_name(E value) {
        for (const auto& entry : Codec<E>::entries) {
            if (entry.value == value) return entry.name;
        }
        return {};
    }

    static Value write(E value) { return std::string(to_name(value)); }
};

// ---------------------------------------------------------------------------
// Internally tagged unions: an object whose tag member (anywhere among the
// members) names the variant, the variant's own members beside it; or an array
// whose first element is the tag and the rest the variant's positional form.

template <class Variant>
struct TaggedVariant {
    using type = Variant;
    std::string_view tag_value;
};

template <class Variant>
constexpr TaggedVariant<Variant> variant(std::string_view tag_value) {
    return {tag_value};
}

// Base of the Codec of a union type U holding a std::variant member; the Codec
// declares `name` ("internally tagged enum X"), `tag` (the tag key),
// `alternatives` (the std::variant member pointer) and `variants` (a tuple of
// `json::variant<V>("tag value")`, one per alternative, each V a record).
template <class U>
struct TaggedUnionCodec {
    static std::string expecting() { return std::string(Codec<U>::name); }

    static std::vector<std::string_view> tag_values() {
        std::vector<std::string_view> names;
        std::apply([&](const auto&... entry) { (names.push_back(entry.tag_value), ...); }, Codec<U>::variants);
        return names;
    }

    static Result<U> read(const Value& value) {
        if (value.is_object()) return read_object(value);
        if (value.is_array()) return read_array(value);
        return std::unexpected(errors::invalid_type(value, expecting()));
    }

    static Value write(const U& union_value) {
        return std::visit(
            [&](const auto& alternative) {
                using V = std::decay_t<decltype(alternative)>;
                Value object = Value::object();
                object[std::string(Codec<U>::tag)] = std::string(tag_of<V>());
                Value members = Codec<V>::write(alternative);
                for (auto& [key, member] : members.items()) object[key] = std::move(member);
                return object;
            },
            union_value.*Codec<U>::alternatives);
    }

    template <class V>
    static constexpr std::string_view tag_of() {
        std::string_view found;
        std::apply(
            [&](const auto&... entry) {
                ((std::is_same_v<typename std::decay_t<decltype(entry)>::type, V> ? (found = entry.tag_value, 0) : 0),
                 ...);
            },
            Codec<U>::variants);
        return found;
    }

private:
    // Reads `rest` as the variant named `tag`; `shift` maps an index in `rest`
    // back to the index in the original value.
    template <class Shift>
    static Result<U> read_variant(const Value& tag, const Value& rest, std::size_t tag_index, Shift shift) {
        if (!tag.is_string()) {
            return std::unexpected(errors::invalid_type(tag, "variant identifier").inside(tag_index));
        }
        const std::string& name = tag.get_ref<const std::string&>();
        std::optional<Result<U>> outcome;
        std::apply(
            [&](const auto&... entry) {
                (void)((!outcome && entry.tag_value == name &&
                        [&] {
                            using V = typename std::decay_t<decltype(entry)>::type;
                            auto alternative = Codec<V>::read(rest);
                            if (!alternative) {
                                ReadError error = std::move(alternative.error());
                                if (!error.path.empty()) error.path.back() = shift(error.path.back());
                                outcome = std::unexpected(std::move(error));
                            } else {
                                outcome = make_union(std::move(*alternative));
                            }
                            return true;
                        }()) ||
                       ...);
            },
            Codec<U>::variants);
        if (!outcome) return std::unexpected(errors::unknown_variant(name, tag_values()).inside(tag_index));
        return std::move(*outcome);
    }

    // A union whose variant is not default-constructible is built by aggregate
    // initialisation, its variant member first.
    template <class V>
    static U make_union(V alternative) {
        if constexpr (std::is_default_constructible_v<U>) {
            U union_value{};
            union_value.*Codec<U>::alternatives = std::move(alternative);
            return union_value;
        } else {
            return U{std::move(alternative)};
        }
    }

    static Result<U> read_object(const Value& value) {
        std::optional<std::size_t> tag_index;
        Value rest = Value::object();
        std::vector<std::size_t> original_index;
        std::size_t index = 0;
        for (const auto& [key, member] : value.items()) {
            if (key == Codec<U>::tag) {
                if (tag_index) return std::unexpected(errors::duplicate_field(Codec<U>::tag).inside(index));
                tag_index = index;
            } else {
                append_member(rest, key, member);
                original_index.push_back(index);
            }
            ++index;
        }
        if (!tag_index) return std::unexpected(errors::missing_field(Codec<U>::tag));
        const Value& tag = nth_member(value, *tag_index);
        return read_variant(tag, rest, *tag_index, [&](std::size_t i) { return original_index.at(i); });
    }

    static const Value& nth_member(const Value& object, std::size_t n) {
        const auto& members = object.get_ref<const Value::object_t&>();
        return (members.begin() + static_cast<std::ptrdiff_t>(n))->second;
    }

    static Result<U> read_array(const Value& value) {
        if (value.empty()) return std::unexpected(errors::missing_field(Codec<U>::tag));
        Value rest = Value::array();
        for (std::size_t i = 1; i < value.size(); ++i) rest.push_back(value[i]);
        return read_variant(value[0], rest, 0, [](std::size_t i) { return i + 1; });
    }
};

// "data did not match any variant of untagged enum X"
[[nodiscard]] ReadError untagged_mismatch(std::string_view type_name);

}  // namespace tamber_worker::json
