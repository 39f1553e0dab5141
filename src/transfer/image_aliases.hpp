// The small files engine image staging keeps on the host:
//
// - the image alias (runtime dir/"image-aliases"/<sha256 of the reference>.json):
//   which immutable image id a requested reference was pulled as from a LAN
//   registry, so that the next staging of that reference needs no pull;
// - the image-use marker (runtime dir/"image-use"/<fnv1a of the reference>):
//   the reference's text, its modification time the image's last use, read
//   by the image age sweep;
// - the Docker client certificates for a LAN registry ("ca.crt",
//   "client.cert", "client.key" below the daemon's per-registry certificate
//   directory), so that the local daemon opens its mutually authenticated
//   TLS connection to another worker's registry with this worker's identity.
//
// Everything here is blocking file-system code.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "node/identity.hpp"
#include "util/json_record.hpp"

namespace tamber_worker::transfer {

struct ImageAlias {
    // The requested reference, exactly as it was asked for.
    std::string canonical;
    // The image id the daemon reported for the pulled image ("sha256:…").
    std::string image_id;

    bool operator==(const ImageAlias&) const = default;
};

[[nodiscard]] std::filesystem::path image_alias_path(const std::filesystem::path& dir, std::string_view reference);
[[nodiscard]] std::filesystem::path image_use_marker_path(const std::filesystem::path& dir,
                                                          std::string_view reference);

// Records that `reference` was asked for now. Failures leave no trace and are
// not reported.
void touch_image_use_marker(const std::filesystem::path& runtime_dir, std::string_view reference);

// The alias at `path`, none when it cannot be read or is not a valid record.
[[nodiscard]] std::optional<ImageAlias> read_image_alias(const std::filesystem::path& path);
// Publishes the alias whole at `path`; fails with "alias path has no parent",
// "create image alias dir: {}", "encode image alias: {}", "write image alias: {}"
// or "publish image alias: {}".
[[nodiscard]] std::expected<void, std::string> write_image_alias(const std::filesystem::path& path,
                                                                 const ImageAlias& alias);

// The daemon's per-registry certificate directory: TMBR_DOCKER_CERTS_DIR when
// set and not empty, else "/etc/docker/certs.d". (An empty value would put the
// worker's private key into whatever the working directory is.)
[[nodiscard]] std::filesystem::path registry_certs_root();

// "host:port", or "[host]:port" for a host that contains ":" and is not bracketed yet.
[[nodiscard]] std::string registry_address(std::string_view host, std::uint16_t port);

// Writes `contents` whole at `path` through a temporary file beside it. A
// private file is created with mode 0600 from its first byte; a failed write
// leaves no temporary file behind. Fails with "certificate path has no
// parent", "create certs.d: {}", "write certs.d: {}", "chmod client key: {}"
// or "publish certs.d: {}".
[[nodiscard]] std::expected<void, std::string> write_certificate_file(const std::filesystem::path& path,
                                                                      std::string_view contents, bool is_private);

// Writes "ca.crt", "client.cert" and "client.key" (private) of `identity`
// into certs_root/address, stopping at the first failure.
[[nodiscard]] std::expected<void, std::string> install_registry_client_certs(
    const std::filesystem::path& certs_root, const std::string& address, const node::WorkerIdentity& identity);

}  // namespace tamber_worker::transfer

namespace tamber_worker::json {

template <>
struct Codec<transfer::ImageAlias> : RecordCodec<transfer::ImageAlias> {
    using T = transfer::ImageAlias;
    static constexpr std::string_view name = "struct ImageAlias";
    static constexpr auto fields = std::tuple{
        required("canonical", &T::canonical),
        required("image_id", &T::image_id),
    };
    // Only the object form is ever written; anything else is not an alias.
    static constexpr RecordPolicy policy{.array = ArrayForm::Refuse};
};

}  // namespace tamber_worker::json
