// The node manifest: the host's part in the cluster (the app container, the
// cache disks, the shared model origin, peer serving, eviction), kept in one
// JSON file. The records below are read and written through the record
// framework; the file operations find, read, validate, patch, save and
// summarise that file.
//
// Nothing owns the manifest in memory: every user reads the file when it needs
// it. Writers (install-manifest, the controller's manifest patch) hold
// `ManifestUpdateLock` around their read–merge–save so that no change is lost.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/io_error.hpp"
#include "util/json_record.hpp"

namespace tamber_worker::node {

// GPUs given to the app container: a text passed on unchanged ("all", "none",
// …) or a list of GPU indices.
struct Gpus {
    std::variant<std::string, std::vector<std::uint32_t>> selection{std::string("all")};

    bool operator==(const Gpus&) const = default;
};

struct CacheDisk {
    std::string host_path;
    std::optional<std::string> label;
    // Blank counts as unset (the storage root then takes the hub folder).
    std::optional<std::string> container_path;
    // Gigabytes of 2^30 bytes.
    std::optional<double> budget_gb;
    bool read_only = false;

    bool operator==(const CacheDisk&) const = default;
};

struct SharedOrigin {
    // An origin already mounted on the host.
    struct Path {
        std::string host_path;

        bool operator==(const Path&) const = default;
    };
    // An NFSv3 export the worker reaches itself.
    struct Nfs {
        std::string host;
        std::string export_path;
        std::optional<std::string> subpath;
        // None: asked of the server's portmapper.
        std::optional<std::uint16_t> nfs_port;
        std::optional<std::uint16_t> mount_port;
        // AUTH_SYS credentials; none: 0.
        std::optional<std::uint32_t> uid;
        std::optional<std::uint32_t> gid;

        bool operator==(const Nfs&) const = default;
    };

    std::variant<Path, Nfs> origin;

    bool operator==(const SharedOrigin&) const = default;
};

struct PeerServe {
    bool enabled = true;
    std::uint32_t aggregate_mib_per_s = 0;
    std::uint32_t max_sessions = 4;

    bool operator==(const PeerServe&) const = default;
};

struct EvictionPolicy {
    bool allow_unmanaged = false;
    // Counts only when above 0.
    std::optional<double> free_space_floor_gb;

    bool operator==(const EvictionPolicy&) const = default;
};

struct Manifest {
    std::uint32_t schema_version = 1;
    // Blank: the manifest declares no app container (a plain worker node).
    std::string image;
    std::string container_name = "tamber";
    std::string mode = "worker";
    std::string cluster = "default";
    std::string network_mode = "host";
    Gpus gpus;
    std::string restart_policy = "unless-stopped";
    std::string data_root;
    std::vector<CacheDisk> cache_disks;
    std::optional<SharedOrigin> shared_origin;
    bool shared_origin_inventory = true;
    // Port inside the container (as text) → host port.
    std::map<std::string, std::uint16_t> ports;
    std::map<std::string, std::string> env;
    // Variable name → host file whose trimmed content is the value; only the names are ever reported.
    std::map<std::string, std::string> secrets_ref;
    std::optional<std::string> led_binary;
    PeerServe peer_serve;
    EvictionPolicy eviction;
    // While true, no model files are served to peers.
    bool external_rental = false;

    bool operator==(const Manifest&) const = default;

    // Reads the file at `path` (no validation). A missing file is `IoError::Kind::NotFound`;
    // content that is not a manifest is `InvalidData` with the reader's message and position.
    [[nodiscard]] static std::expected<Manifest, core::IoError> from_json(const std::filesystem::path& path);

    // The first rule the manifest breaks, as its text.
    [[nodiscard]] std::expected<void, std::string> validate() const;

    // Applies a controller patch (two-level merge, a null removing a nested
    // member); on failure the manifest is unchanged and the text says why.
    [[nodiscard]] std::expected<void, std::string> merge_patch(const json::Value& patch);

    // Replaces the file at `path` whole: pretty JSON, mode 0600, durable before
    // the rename. The directory must exist; on failure the old file is untouched.
    [[nodiscard]] std::expected<void, core::IoError> save(const std::filesystem::path& path) const;

    // What the worker reports of its manifest; never shows secret values or the env map.
    [[nodiscard]] json::Value summary() const;
};

// TMBR_MANIFEST_PATH when set, valid UTF-8 and not empty (used as is);
// otherwise "/etc/tamber/manifest.json". Read anew on every call.
[[nodiscard]] std::filesystem::path manifest_path();

// install-manifest's merge: the existing manifest takes the rendered one's
// identity, ports, secrets, first cache disk and environment (names listed in
// `own_env` are dropped from the existing environment first).
[[nodiscard]] Manifest merge_rendered_manifest(const Manifest& existing, const Manifest& rendered,
                                               const std::vector<std::string>& own_env);

// Serialises read–modify–save of one manifest across threads and processes
// (an exclusive flock on the manifest's directory, which a rename leaves in
// place, unlike the file itself). Released when destroyed.
class ManifestUpdateLock {
public:
    [[nodiscard]] static std::expected<ManifestUpdateLock, core::IoError> acquire(const std::filesystem::path& manifest);

    ManifestUpdateLock(ManifestUpdateLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    ManifestUpdateLock& operator=(ManifestUpdateLock&& other) noexcept;
    ManifestUpdateLock(const ManifestUpdateLock&) = delete;
    ManifestUpdateLock& operator=(const ManifestUpdateLock&) = delete;
    ~ManifestUpdateLock();

private:
    explicit ManifestUpdateLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

}  // namespace tamber_worker::node

namespace tamber_worker::json {

// A text is always the text (never split into indices); otherwise a list of u32.
template <>
struct Codec<node::Gpus> {
    static std::string expecting() { return "untagged enum Gpus"; }
    static Result<node::Gpus> read(const Value& value);
    static Value write(const node::Gpus& gpus);
};

template <>
struct Codec<node::CacheDisk> : RecordCodec<node::CacheDisk> {
    static constexpr std::string_view name = "struct CacheDisk";
    static constexpr auto fields = std::tuple{
        required("hostPath", &node::CacheDisk::host_path),
        optional("label", &node::CacheDisk::label),
        optional("containerPath", &node::CacheDisk::container_path),
        optional("budgetGb", &node::CacheDisk::budget_gb),
        defaulted("readOnly", &node::CacheDisk::read_only),
    };
    static constexpr RecordPolicy policy{.array = ArrayForm::TrailingDefaults};
};

template <>
struct Codec<node::SharedOrigin::Path> : RecordCodec<node::SharedOrigin::Path> {
    static constexpr std::string_view name = "struct variant SharedOrigin::Path";
    static constexpr auto fields = std::tuple{required("hostPath", &node::SharedOrigin::Path::host_path)};
    static constexpr RecordPolicy policy{.array = ArrayForm::TrailingDefaults};
};

template <>
struct Codec<node::SharedOrigin::Nfs> : RecordCodec<node::SharedOrigin::Nfs> {
    static constexpr std::string_view name = "struct variant SharedOrigin::Nfs";
    static constexpr auto fields = std::tuple{
        required("host", &node::SharedOrigin::Nfs::host),
        required("export", &node::SharedOrigin::Nfs::export_path),
        optional("subpath", &node::SharedOrigin::Nfs::subpath),
        optional("nfsPort", &node::SharedOrigin::Nfs::nfs_port),
        optional("mountPort", &node::SharedOrigin::Nfs::mount_port),
        optional("uid", &node::SharedOrigin::Nfs::uid),
        optional("gid", &node::SharedOrigin::Nfs::gid),
    };
    static constexpr RecordPolicy policy{.array = ArrayForm::TrailingDefaults};
};

template <>
struct Codec<node::SharedOrigin> : TaggedUnionCodec<node::SharedOrigin> {
    static constexpr std::string_view name = "internally tagged enum SharedOrigin";
    static constexpr std::string_view tag = "kind";
    static constexpr auto alternatives = &node::SharedOrigin::origin;
    static constexpr auto variants =
        std::tuple{variant<node::SharedOrigin::Path>("path"), variant<node::SharedOrigin::Nfs>("nfs")};
};

template <>
struct Codec<node::PeerServe> : RecordCodec<node::PeerServe> {
    static constexpr std::string_view name = "struct PeerServe";
    static constexpr auto fields = std::tuple{
        defaulted("enabled", &node::PeerServe::enabled),
        defaulted("aggregateMiBps", &node::PeerServe::aggregate_mib_per_s).also_read_as("aggregateMibps"),
        defaulted("maxSessions", &node::PeerServe::max_sessions),
    };
    static constexpr RecordPolicy policy{.array = ArrayForm::TrailingDefaults};
};

template <>
struct Codec<node::EvictionPolicy> : RecordCodec<node::EvictionPolicy> {
    static constexpr std::string_view name = "struct EvictionPolicy";
    static constexpr auto fields = std::tuple{
        defaulted("allowUnmanaged", &node::EvictionPolicy::allow_unmanaged),
        optional("freeSpaceFloorGb", &node::EvictionPolicy::free_space_floor_gb),
    };
    static constexpr RecordPolicy policy{.array = ArrayForm::TrailingDefaults};
};

template <>
struct Codec<node::Manifest> : RecordCodec<node::Manifest> {
    static constexpr std::string_view name = "struct Manifest";
    static constexpr auto fields = std::tuple{
        defaulted("schemaVersion", &node::Manifest::schema_version),
        required("image", &node::Manifest::image),
        defaulted("containerName", &node::Manifest::container_name),
        defaulted("mode", &node::Manifest::mode),
        defaulted("cluster", &node::Manifest::cluster),
        defaulted("networkMode", &node::Manifest::network_mode),
        defaulted("gpus", &node::Manifest::gpus),
        defaulted("restartPolicy", &node::Manifest::restart_policy),
        required("dataRoot", &node::Manifest::data_root),
        defaulted("cacheDisks", &node::Manifest::cache_disks),
        optional("sharedOrigin", &node::Manifest::shared_origin),
        defaulted("sharedOriginInventory", &node::Manifest::shared_origin_inventory),
        defaulted("ports", &node::Manifest::ports),
        defaulted("env", &node::Manifest::env),
        defaulted("secretsRef", &node::Manifest::secrets_ref),
        optional("ledBinary", &node::Manifest::led_binary),
        defaulted("peerServe", &node::Manifest::peer_serve),
        defaulted("eviction", &node::Manifest::eviction),
        defaulted("externalRental", &node::Manifest::external_rental),
    };
    static constexpr RecordPolicy policy{.unknown = UnknownKeys::Reject, .array = ArrayForm::TrailingDefaults};
};

}  // namespace tamber_worker::json
