// Payloads and replies of the model folder import commands: probe a host
// folder, import units of it into the primary cache, delete units of it, and
// cancel an import. Payloads refuse unknown keys and, in array form, take
// exactly one element per key.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/probe_response.hpp"
#include "util/json_record.hpp"

namespace tamber_worker::protocol {

// How a source reaches the cache: hard links, a rename, or a copy.
enum class ImportMode { Link, Move, Copy };

// Reads "mode": a JSON string naming the mode, or {"<mode>": null}.
[[nodiscard]] std::expected<ImportMode, std::string> import_mode_from_value(const json::Value& value);
[[nodiscard]] std::string_view import_mode_name(ImportMode mode);

// cmd:probe_model_folder
struct ProbeModelFolderPayload {
    std::string path;

    [[nodiscard]] static std::expected<ProbeModelFolderPayload, std::string> from_value(const json::Value& value);
};

// cmd:import_model_folder
struct ImportModelFolderPayload {
    std::string operation_id;
    std::string path;
    ImportMode mode = ImportMode::Copy;
    std::optional<std::string> slug;                  // raw weights only
    std::optional<std::string> expected_root_sha256;  // raw weights only
    ProbeModelFolderResponse expected;
    std::vector<std::string> selected_unit_ids;

    [[nodiscard]] static std::expected<ImportModelFolderPayload, std::string> from_value(const json::Value& value);
};

// cmd:delete_model_folder_units
struct DeleteModelFolderUnitsPayload {
    std::string path;
    ProbeModelFolderResponse expected;
    std::vector<std::string> selected_unit_ids;

    [[nodiscard]] static std::expected<DeleteModelFolderUnitsPayload, std::string> from_value(const json::Value& value);
};

// cmd:cancel_model_import
struct CancelModelImportPayload {
    std::string operation_id;

    [[nodiscard]] static std::expected<CancelModelImportPayload, std::string> from_value(const json::Value& value);
};

struct DeleteModelFolderUnitsResponse {
    std::vector<std::string> deleted_unit_ids;
    std::vector<std::string> already_absent_unit_ids;

    [[nodiscard]] json::Value to_value() const;
};

struct CancelModelImportResponse {
    std::string operation_id;
    bool stopped = false;  // an import with this id was running and has ended

    [[nodiscard]] json::Value to_value() const;
};

// A payload value the import refuses before any effect. Most refusals are
// answered as a bad payload ("bad payload: {}"); a path traversal is answered
// with its text alone.
struct ImportRefusal {
    std::string text;
    bool bad_payload = true;

    friend bool operator==(const ImportRefusal&, const ImportRefusal&) = default;
};

// 1 to 128 bytes, not all white space; the id itself is kept untrimmed.
[[nodiscard]] std::optional<ImportRefusal> validate_operation_id(std::string_view operation_id);

// A non-blank absolute path without a NUL byte or a ".." component.
[[nodiscard]] std::optional<ImportRefusal> validate_import_path(std::string_view path);

}  // namespace tamber_worker::protocol

namespace tamber_worker::json {

template <>
struct Codec<protocol::ImportMode> : EnumCodec<protocol::ImportMode> {
    using E = protocol::ImportMode;
    static constexpr std::string_view name = "enum ImportMode";
    static constexpr std::array entries{EnumEntry<E>{"link", E::Link}, EnumEntry<E>{"move", E::Move},
                                        EnumEntry<E>{"copy", E::Copy}};
};

template <>
struct Codec<protocol::ProbeModelFolderPayload> : RecordCodec<protocol::ProbeModelFolderPayload> {
    using T = protocol::ProbeModelFolderPayload;
    static constexpr std::string_view name = "struct ProbeModelFolderPayload";
    static constexpr auto fields = std::tuple{required("path", &T::path)};
    static constexpr RecordPolicy policy{.unknown = UnknownKeys::Reject, .array = ArrayForm::AllPositions};
};

template <>
struct Codec<protocol::ImportModelFolderPayload> : RecordCodec<protocol::ImportModelFolderPayload> {
    using T = protocol::ImportModelFolderPayload;
    static constexpr std::string_view name = "struct ImportModelFolderPayload";
    static constexpr auto fields = std::tuple{
        required("operationId", &T::operation_id),
        required("path", &T::path),
        required("mode", &T::mode),
        optional("slug", &T::slug),
        optional("expectedRootSha256", &T::expected_root_sha256),
        required("expected", &T::expected),
        required("selectedUnitIds", &T::selected_unit_ids),
    };
    static constexpr RecordPolicy policy{.unknown = UnknownKeys::Reject, .array = ArrayForm::AllPositions};
};

template <>
struct Codec<protocol::DeleteModelFolderUnitsPayload> : RecordCodec<protocol::DeleteModelFolderUnitsPayload> {
    using T = protocol::DeleteModelFolderUnitsPayload;
    static constexpr std::string_view name = "struct DeleteModelFolderUnitsPayload";
    static constexpr auto fields = std::tuple{
        required("path", &T::path),
        required("expected", &T::expected),
        required("selectedUnitIds", &T::selected_unit_ids),
    };
    static constexpr RecordPolicy policy{.unknown = UnknownKeys::Reject, .array = ArrayForm::AllPositions};
};

template <>
struct Codec<protocol::CancelModelImportPayload> : RecordCodec<protocol::CancelModelImportPayload> {
    using T = protocol::CancelModelImportPayload;
    static constexpr std::string_view name = "struct CancelModelImportPayload";
    static constexpr auto fields = std::tuple{required("operationId", &T::operation_id)};
    static constexpr RecordPolicy policy{.unknown = UnknownKeys::Reject, .array = ArrayForm::AllPositions};
};

template <>
struct Codec<protocol::DeleteModelFolderUnitsResponse> : RecordCodec<protocol::DeleteModelFolderUnitsResponse> {
    using T = protocol::DeleteModelFolderUnitsResponse;
    static constexpr std::string_view name = "struct DeleteModelFolderUnitsResponse";
    static constexpr auto fields = std::tuple{
        required("deletedUnitIds", &T::deleted_unit_ids),
        required("alreadyAbsentUnitIds", &T::already_absent_unit_ids),
    };
};

template <>
struct Codec<protocol::CancelModelImportResponse> : RecordCodec<protocol::CancelModelImportResponse> {
    using T = protocol::CancelModelImportResponse;
    static constexpr std::string_view name = "struct CancelModelImportResponse";
    static constexpr auto fields =
        std::tuple{required("operationId", &T::operation_id), required("stopped", &T::stopped)};
};

}  // namespace tamber_worker::json
