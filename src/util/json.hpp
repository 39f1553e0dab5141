// JSON values and text. Values are nlohmann's ordered_json, so object members
// keep their order; `parse` also keeps a member that is given twice (as a second
// entry), so that record readers can refuse duplicate fields instead of
// silently losing one. Nesting deeper than 128 levels is refused.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace tamber_worker::json {

using Value = nlohmann::ordered_json;

inline constexpr std::size_t kMaxDepth = 128;

// A failure to read JSON text or a record. `path` locates the value the error
// is about (child indices, innermost first: readers append as errors unwind),
// so that an error found in a parsed value can be placed in the source text.
struct ReadError {
    std::string message;
    std::vector<std::size_t> path;
    // The error concerns the member's key (unknown or duplicate field) rather than its value.
    bool at_key = false;
    // (line, column), 1-based, when the record was read from text.
    std::optional<std::pair<std::size_t, std::size_t>> position;

    // The message, with " at line L column C" when the position is known.
    [[nodiscard]] std::string text() const;

    // Marks the error as found inside child `index` of the current value.
    ReadError&& inside(std::size_t index) && {
        path.push_back(index);
        return std::move(*this);
    }
};

// Parses one JSON document (nothing but white space may follow it).
[[nodiscard]] std::expected<Value, ReadError> parse(std::string_view text);

// Fills `error.position` with the place in `text` of the value (or key) that
// `error.path` names. `text` must be the text that parsed into the value.
void locate(std::string_view text, ReadError& error);

// Compact text of a value (invalid UTF-8 in strings is replaced, never thrown).
[[nodiscard]] std::string dump(const Value& value);
// Indented text (two spaces per level) for files people read.
[[nodiscard]] std::string dump_pretty(const Value& value);

// Appends a member without looking for an existing one (keeps duplicates).
Value& append_member(Value& object, std::string key, Value value);

// The first member, anywhere in `value` and in text order, whose key an
// earlier member of the same object already has: the record readers'
// "duplicate field" error, with its path. For values that are read key by key
// and would otherwise see only one of the two.
[[nodiscard]] std::optional<ReadError> find_duplicate_member(const Value& value);

// Lenient reading of an object, for payloads read key by key: a key that is
// missing or of another type reads as absent, and a value that is no object
// has no keys.
[[nodiscard]] const Value* member_of(const Value& object, std::string_view key);
[[nodiscard]] const std::string* text_member(const Value& object, std::string_view key);
// A non-negative integer.
[[nodiscard]] std::optional<std::uint64_t> unsigned_member(const Value& object, std::string_view key);

// Error texts, in the wording of the system's readers.
namespace errors {
// How a value is named in a type error: "null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"x\"", "sequence", "map".
[[nodiscard]] std::string unexpected(const Value& value);
[[nodiscard]] ReadError invalid_type(const Value& value, std::string_view expected);
[[nodiscard]] ReadError invalid_value(std::string_view unexpected_text, std::string_view expected);
[[nodiscard]] ReadError invalid_length(std::size_t length, std::string_view expected);
[[nodiscard]] ReadError missing_field(std::string_view key);
[[nodiscard]] ReadError duplicate_field(std::string_view key);
[[nodiscard]] ReadError unknown_field(std::string_view key, const std::vector<std::string_view>& expected);
[[nodiscard]] ReadError unknown_variant(std::string_view name, const std::vector<std::string_view>& expected);
[[nodiscard]] ReadError custom(std::string message);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
[[nodiscard]] std::string one_of(const std::vector<std::string_view>& names);
// A string as a quoted, escaped literal ("a\"b").
[[nodiscard]] std::string quoted(std::string_view text);
}  // namespace errors

}  // namespace tamber_worker::json
