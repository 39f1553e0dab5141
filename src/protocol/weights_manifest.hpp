// The weights manifest: the controller's list of a model revision's files
// with their sizes and SHA-256 digests, a total and a root hash over the list.
// It arrives inside staging, launch and seed payloads and is kept in the
// verification marker and the private model sidecar.
//
// Reading: every key required, unknown keys ignored, a repeated key refused,
// positional form with every position present. `json::read<WeightsManifest>`
// reads a parsed value, `json::read_text<WeightsManifest>` text; `json::write`
// gives "version", "files" ("path", "sha256", "size"), "total_size",
// "root_sha256" in this order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "util/json_record.hpp"

namespace tamber_worker::protocol {

struct ManifestFile {
    // Relative to the snapshot directory, "/"-separated.
    std::string path;
    // 64 lower-case hex digits when well formed; carried as given.
    std::string sha256;
    std::uint64_t size = 0;

    bool operator==(const ManifestFile&) const = default;
};

struct WeightsManifest {
    std::uint32_t version = 0;
    std::vector<ManifestFile> files;
    std::uint64_t total_size = 0;
    std::string root_sha256;

    bool operator==(const WeightsManifest&) const = default;

    // The sizes add up to `total_size` without overflowing 64 bits, and the
    // root hash of the file list equals `root_sha256` byte for byte.
    [[nodiscard]] bool is_consistent() const;
};

// SHA-256, as 64 lower-case hex digits, of "path\nsha256\nsize\n" for every
// file, the files sorted by path as byte strings (stable for equal paths).
// Independent of the list's order; the total size is not part of it.
[[nodiscard]] std::string manifest_root_sha256(const std::vector<ManifestFile>& files);

}  // namespace tamber_worker::protocol

namespace tamber_worker::json {

template <>
struct Codec<protocol::ManifestFile> : RecordCodec<protocol::ManifestFile> {
    using T = protocol::ManifestFile;
    static constexpr std::string_view name = "struct ManifestFile";
    static constexpr auto fields = std::tuple{
        required("path", &T::path),
        required("sha256", &T::sha256),
        required("size", &T::size),
    };
};

template <>
struct Codec<protocol::WeightsManifest> : RecordCodec<protocol::WeightsManifest> {
    using T = protocol::WeightsManifest;
    static constexpr std::string_view name = "struct WeightsManifest";
    static constexpr auto fields = std::tuple{
        required("version", &T::version),
        required("files", &T::files),
        required("total_size", &T::total_size),
        required("root_sha256", &T::root_sha256),
    };
};

}  // namespace tamber_worker::json
