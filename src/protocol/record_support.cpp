/*
 * Holds two helpers for reading records: one words the complaint about a NUL byte in a text, the
 * other copies a JSON object or reports a type error.
 */
#include "protocol/record_support.hpp"

namespace tamber_worker::protocol {

std::optional<std::string> nul_byte_problem(std::string_view name, std::string_view text) {
    // The view carries its length, so a NUL in the middle is found too.
    if (text.find('\0') == std::string_view::npos) return std::nullopt;
    return fmt::format("{} must not contain a NUL byte", name);
}

}  // namespace tamber_worker::protocol

namespace tamber_worker::protocol::records {

json::Result<json::Value> read_json_object(const json::Value& value) {
    if (!value.is_object()) return std::unexpected(json::errors::invalid_type(value, "a map"));
    json::Value object = json::Value::object();
    for (const auto& [key, member] : value.items()) object[key] = member;
    return object;
}

}  // namespace tamber_worker::protocol::records
