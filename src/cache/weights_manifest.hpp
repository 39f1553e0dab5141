// Checking model files against a weights manifest (`protocol::WeightsManifest`),
// and the verification marker that lets a later check skip the hashing.
//
// The marker lies beside the directory it describes: for hub/models--org--name
// it is hub/models--org--name.tmbr.manifest.ok, written through a new file
// ending in ".tmbr.manifest.ok.tmp" and a rename, so readers see the previous
// marker or the complete new one. It is read, written and removed from the
// hub's descriptor, and only the worker's own marker vouches for anything or
// is removed: in a hub others write, another user may put a file there. It records the manifest and, per file, the size and
// modification time seen when the content was verified; it stays accepted
// while the manifest is the same and no file changed its size or time.
//
// Everything here is blocking file-system work for the pool for blocking jobs.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "protocol/weights_manifest.hpp"
#include "cache/copy_errors.hpp"
#include "util/json_record.hpp"
#include "util/unique_fd.hpp"

namespace tamber_worker::cache {

using protocol::ManifestFile;
using protocol::WeightsManifest;

inline constexpr std::string_view kManifestPathLabel = "weights manifest file path";

// The error of manifest checks and weights verification.
struct WeightsError {
    enum class Kind {
        InvalidManifest,  // the message
        MarkerPath,       // "verification marker path is not valid UTF-8"
        Mismatch,         // the message
        Io,               // "{context}: {system error}"
        Serialize,        // "serialize manifest verification marker: {message}"
        Refused,          // the message
        Cancelled,        // "Model transfer cancelled by the operator"
        TaskPanicked,     // "verification task panicked: {message}"
    };

    Kind kind = Kind::InvalidManifest;
    std::string message;
    std::error_code error;

    [[nodiscard]] std::string display() const;
    bool operator==(const WeightsError&) const = default;
};

[[nodiscard]] WeightsError with_io_context(std::string context, std::error_code error);

struct RepositoryRefusal;
// Why a repository could not be read for a verification (another user's
// entry, a link, or a name that could not be read): `Refused` with its text.
[[nodiscard]] WeightsError repository_refused(const RepositoryRefusal& refusal);

// The one rule for relative paths taken from manifests, plans and payloads:
// not empty, no leading "/", no backslash or NUL, no empty, "." or ".."
// component. Error: "invalid {label}: expected a canonical relative path".
[[nodiscard]] std::expected<void, std::string> check_relative_path(std::string_view path, std::string_view label);
// The rule on every file path of the manifest, the first failure as `InvalidManifest`.
[[nodiscard]] std::expected<void, WeightsError> check_manifest_paths(const WeightsManifest& manifest);
// The path rule, then `directory / relative`.
[[nodiscard]] std::expected<std::filesystem::path, WeightsError> join_manifest_path(
    const std::filesystem::path& directory, std::string_view relative);

struct FileStamp {
    std::uint64_t size = 0;
    // Nanoseconds since the epoch; 0 before it, saturating at the largest signed value.
    std::int64_t mtime_ns = 0;
};
// Size and modification stamp of a regular file (links followed); none otherwise.
[[nodiscard]] std::optional<FileStamp> stat_regular_file(const std::filesystem::path& path);

struct MarkerFile {
    std::string path;
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;

    bool operator==(const MarkerFile&) const = default;
};

struct VerificationMarker {
    std::uint32_t version = 2;
    WeightsManifest manifest;
    std::int64_t verified_at = 0;
    std::string node_id;
    std::vector<MarkerFile> files;

    bool operator==(const VerificationMarker&) const = default;
};

inline constexpr std::uint32_t kVerificationMarkerVersion = 2;

[[nodiscard]] std::filesystem::path verification_marker_path(const std::filesystem::path& directory);
// None for a missing, unreadable or malformed marker, and for a marker that
// vouches for nothing: beside another user's entry or a link at the
// repository's name, or listing a file of the repository's resolved snapshot
// that resolves outside the repository (a link leaving it). Never an error.
[[nodiscard]] std::optional<VerificationMarker> read_verification_marker(const std::filesystem::path& directory);
// The acceptance test: the marker vouches for `manifest` and every file under
// `files_dir` still has the recorded size and modification stamp.
[[nodiscard]] bool verification_marker_matches(const VerificationMarker& marker, const WeightsManifest& manifest,
                                               const std::filesystem::path& files_dir);
[[nodiscard]] bool verification_marker_is_current(const std::filesystem::path& marker_dir,
                                                  const std::filesystem::path& files_dir,
                                                  const WeightsManifest& manifest);
// Records the current stamps of the manifest's files (the caller has verified
// their content) in a new marker, replacing the old one by rename.
[[nodiscard]] std::expected<void, WeightsError> write_verification_marker(const std::filesystem::path& marker_dir,
                                                                          const std::filesystem::path& files_dir,
                                                                          const WeightsManifest& manifest,
                                                                          std::string_view node_id);
// `write_verification_marker`, a failure only logged (WARN).
void record_weights_verified(const std::filesystem::path& marker_dir, const WeightsManifest& manifest,
                             const std::filesystem::path& files_dir, std::string_view node_id);

class Repository;
// The same checks for the files below `files` (a folder below the repository
// held, such as "snapshots/<revision>"), each file's stamp read beneath the
// folder held (links followed only while they stay inside it): the marker is
// the one beside the folder in its hub, the worker's own.
// The manifest the marker vouches for while every file it lists is unchanged; none otherwise.
[[nodiscard]] std::optional<WeightsManifest> vouched_manifest(const Repository& repository, std::string_view files);
// Records, as `record_weights_verified` does, files the caller verified.
void record_weights_verified(const Repository& repository, std::string_view files, const WeightsManifest& manifest,
                             std::string_view node_id);
// The folder below the repository held whose files a marker beside it lists:
// "snapshots/<revision>" when the resolved revision has its snapshot folder,
// else "." (the repository folder itself).
[[nodiscard]] std::string verified_files_of(const Repository& repository);
// `relative` (a manifest path) of the folder `files` below the repository
// held, opened beneath it with `flags` (links followed only while they stay
// inside it). Errors: `InvalidManifest` for a path the manifest rule refuses
// and for a link that leaves ("model snapshot file \"{relative}\" resolves
// outside its repository"), else `Io` "resolve model snapshot file {relative}".
[[nodiscard]] std::expected<util::UniqueFd, WeightsError> open_file_beneath(const Repository& repository,
                                                                            std::string_view files,
                                                                            std::string_view relative, int flags);
// Deletes the marker; every error is ignored.
void remove_verification_marker(const std::filesystem::path& directory);
// The same of the marker beside the repository folder `dir_name` of the hub
// folder held open as `hub`.
void remove_verification_marker_at(int hub, std::string_view dir_name);

}  // namespace tamber_worker::cache

namespace tamber_worker::json {

template <>
struct Codec<cache::MarkerFile> : RecordCodec<cache::MarkerFile> {
    using T = cache::MarkerFile;
    static constexpr std::string_view name = "struct MarkerFile";
    static constexpr auto fields = std::tuple{
        required("path", &T::path),
        required("size", &T::size),
        required("mtime_ns", &T::mtime_ns),
    };
};

template <>
struct Codec<cache::VerificationMarker> : RecordCodec<cache::VerificationMarker> {
    using T = cache::VerificationMarker;
    static constexpr std::string_view name = "struct VerificationMarker";
    static constexpr auto fields = std::tuple{
        required("version", &T::version),
        required("manifest", &T::manifest),
        required("verified_at", &T::verified_at),
        required("node_id", &T::node_id),
        required("files", &T::files),
    };
};

}  // namespace tamber_worker::json
