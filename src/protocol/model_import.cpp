/*
 * Turns the JSON of the folder import commands into typed payloads, writes two of the replies back
 * to JSON, and checks operation ids and paths. Each reading function goes through one helper,
 * which reads by the Codec tables in the header and reduces a failure to its text. Reading does
 * not run the validators, so a payload that parsed must still be passed to them.
 */
#include "protocol/model_import.hpp"

#include "protocol/record_support.hpp"
#include "protocol/white_space.hpp"

namespace tamber_worker::protocol {

namespace {

template <class T>
std::expected<T, std::string> read_record(const json::Value& value) {
    auto record = json::read<T>(value);
    if (!record) return std::unexpected(record.error().text());
    return std::move(*record);
}

// Compares whole components, not substrings: "/a/../b" splits into "", "a", ".." and is caught,
// while "/a/..b" passes.
bool has_parent_component(std::string_view path) {
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = path.find('/', start);
        // After the last slash the count is npos, which takes the rest of the path, so the final
        // component of "/a/.." is compared before the loop can end.
        if (path.substr(start, slash == std::string_view::npos ? slash : slash - start) == "..") return true;
        if (slash == std::string_view::npos) return false;
        start = slash + 1;
    }
}

constexpr std::size_t kMaxOperationIdBytes = 128;

}  // namespace

std::expected<ImportMode, std::string> import_mode_from_value(const json::Value& value) {
    return read_record<ImportMode>(value);
}

std::string_view import_mode_name(ImportMode mode) { return json::Codec<ImportMode>::to_name(mode); }

std::expected<ProbeModelFolderPayload, std::string> ProbeModelFolderPayload::from_value(const json::Value& value) {
    return read_record<ProbeModelFolderPayload>(value);
}

std::expected<ImportModelFolderPayload, std::string> ImportModelFolderPayload::from_value(const json::Value& value) {
    return read_record<ImportModelFolderPayload>(value);
}

std::expected<DeleteModelFolderUnitsPayload, std::string> DeleteModelFolderUnitsPayload::from_value(
    const json::Value& value) {
    return read_record<DeleteModelFolderUnitsPayload>(value);
}

std::expected<CancelModelImportPayload, std::string> CancelModelImportPayload::from_value(const json::Value& value) {
    return read_record<CancelModelImportPayload>(value);
}

json::Value DeleteModelFolderUnitsResponse::to_value() const { return json::write(*this); }

json::Value CancelModelImportResponse::to_value() const { return json::write(*this); }

std::optional<ImportRefusal> validate_operation_id(std::string_view operation_id) {
    if (operation_id.size() > kMaxOperationIdBytes || is_blank(operation_id)) {
        return ImportRefusal{"operationId must contain 1 to 128 characters"};
    }
    return std::nullopt;
}

// The first failing check decides the answer, so "../x" is refused as not absolute and never
// reaches the traversal check.
std::optional<ImportRefusal> validate_import_path(std::string_view path) {
    if (is_blank(path)) return ImportRefusal{"path is required"};
    if (!path.starts_with('/')) return ImportRefusal{"path must be absolute"};
    if (auto problem = nul_byte_problem("path", path)) return ImportRefusal{std::move(*problem)};
    if (has_parent_component(path)) return ImportRefusal{"path traversal ('..') is not allowed", false};
    return std::nullopt;
}

}  // namespace tamber_worker::protocol
