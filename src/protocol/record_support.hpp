// Reading pieces that several protocol records share and the record framework
// leaves to its users: enumerations that also accept their position number,
// lists read with such a reader, free-form JSON objects, and records that keep
// the keys they do not declare.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "util/json_record.hpp"

namespace tamber_worker::protocol {

// "{name} must not contain a NUL byte" when `text` holds one: a system call,
// resolver or header would take the text only up to it and act on another
// path or host than the one given.
[[nodiscard]] std::optional<std::string> nul_byte_problem(std::string_view name, std::string_view text);

}  // namespace tamber_worker::protocol

namespace tamber_worker::protocol::records {

// An enumeration value by name (as its EnumCodec reads it), or by its position
// in the enumeration's table as a JSON integer.
template <class E>
[[nodiscard]] json::Result<E> read_enum_or_position(const json::Value& value) {
    if (!value.is_number_integer()) return json::Codec<E>::read(value);
    const auto& entries = json::Codec<E>::entries;
    const std::string expected = fmt::format("variant index 0 <= i < {}", entries.size());
    if (!value.is_number_unsigned()) {
        return std::unexpected(
            json::errors::invalid_value(fmt::format("integer `{}`", value.get<std::int64_t>()), expected));
    }
    const auto position = value.get<std::uint64_t>();
    if (position >= entries.size()) {
        return std::unexpected(json::errors::invalid_value(fmt::format("integer `{}`", position), expected));
    }
    return entries[position].value;
}

// A JSON array whose every element is read by `Read`; the first bad element
// fails the list.
template <class T, json::Result<T> (*Read)(const json::Value&)>
[[nodiscard]] json::Result<std::vector<T>> read_list_with(const json::Value& value) {
    if (!value.is_array()) return std::unexpected(json::errors::invalid_type(value, "a sequence"));
    std::vector<T> items;
    items.reserve(value.size());
    std::size_t index = 0;
    for (const json::Value& element : value) {
        auto item = Read(element);
        if (!item) return std::unexpected(std::move(item.error()).inside(index));
        items.push_back(std::move(*item));
        ++index;
    }
    return items;
}

// A JSON object of text keys to any values, in the order given; a key given
// twice keeps its first place and its later value.
[[nodiscard]] json::Result<json::Value> read_json_object(const json::Value& value);

// Base of the Codec of a record that keeps every key its table does not
// declare. Besides `name` and `fields` the Codec declares `rest`, a pointer to
// a json::Value member that receives the other members as an object, in their
// order and with any repeats. Only the object form is read. The kept members
// are written after the declared ones. A `check` sees the record before `rest`
// is filled.
template <class T>
struct RecordWithRestCodec : json::RecordCodec<T> {
    static json::Result<T> read(const json::Value& value) {
        if (!value.is_object()) return std::unexpected(json::errors::invalid_type(value, json::Codec<T>::expecting()));
        json::Value declared = json::Value::object();
        json::Value rest = json::Value::object();
        std::vector<std::size_t> original_index;
        std::size_t index = 0;
        for (const auto& [key, member] : value.items()) {
            if (is_declared(key)) {
                json::append_member(declared, key, member);
                original_index.push_back(index);
            } else {
                json::append_member(rest, key, member);
            }
            ++index;
        }
        auto record = json::RecordCodec<T>::read(declared);
        if (!record) {
            json::ReadError error = std::move(record.error());
            if (!error.path.empty()) error.path.back() = original_index.at(error.path.back());
            return std::unexpected(std::move(error));
        }
        (*record).*json::Codec<T>::rest = std::move(rest);
        return record;
    }

    static json::Value write(const T& record) {
        json::Value object = json::RecordCodec<T>::write(record);
        const json::Value& rest = record.*json::Codec<T>::rest;
        if (rest.is_object()) {
            for (const auto& [key, member] : rest.items()) json::append_member(object, key, member);
        }
        return object;
    }

private:
    static bool is_declared(std::string_view key) {
        return std::apply(
            [&](const auto&... field) {
                return ((key == field.key || (!field.alias.empty() && key == field.alias)) || ...);
            },
            json::Codec<T>::fields);
    }
};

}  // namespace tamber_worker::protocol::records
