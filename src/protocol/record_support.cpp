#include "protocol/record_support.hpp"

namespace tamber_worker::protocol::records {

json::Result<json::Value> read_json_object(const json::Value& value) {
    if (!value.is_object()) return std::unexpected(json::errors::invalid_type(value, "a map"));
    json::Value object = json::Value::object();
    for (const auto& [key, member] : value.items()) object[key] = member;
    return object;
}

}  // namespace tamber_worker::protocol::records
