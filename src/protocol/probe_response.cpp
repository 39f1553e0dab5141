/*
 * Gives access to the fields that the unit variants share, and converts the probe reply to and
 * from JSON through its Codec table.
 */
#include "protocol/probe_response.hpp"

namespace tamber_worker::protocol {

// The lambda spells out its reference return type; with a deduced one it would return a copy, and
// the caller would get a reference to a destroyed string.
const std::string& ProbeImportUnit::id() const {
    return std::visit([](const auto& unit) -> const std::string& { return unit.id; }, variant);
}

std::uint64_t ProbeImportUnit::size_bytes() const {
    return std::visit([](const auto& unit) { return unit.size_bytes; }, variant);
}

const ProbeModes& ProbeImportUnit::modes() const {
    return std::visit([](const auto& unit) -> const ProbeModes& { return unit.modes; }, variant);
}

json::Value ProbeModelFolderResponse::to_value() const { return json::write(*this); }

std::expected<ProbeModelFolderResponse, std::string> ProbeModelFolderResponse::from_value(const json::Value& value) {
    auto record = json::read<ProbeModelFolderResponse>(value);
    if (!record) return std::unexpected(record.error().text());
    return std::move(*record);
}

}  // namespace tamber_worker::protocol
