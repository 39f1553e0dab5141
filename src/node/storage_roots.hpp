// Where on the host the worker may keep models: the fixed node path policy
// (which folders an operator may pick, only browse through, or never use) and
// the resolution of the manifest's cache disks, the shared origin, the
// recorded local models folder and the environment into `CacheRoots`.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "node/manifest.hpp"

namespace tamber_worker::node {

struct PathVerdict {
    enum class Kind { Denied, Traversable, Selectable };

    Kind kind = Kind::Selectable;
    std::string reason;

    bool operator==(const PathVerdict&) const = default;
};

struct StorageRoot {
    std::optional<double> budget_gb;
    std::string host_path;
    std::string container_path;
    std::optional<std::string> label;
    // Downloads go here; true for exactly one root, the primary.
    bool is_default_download = false;
    bool read_only = false;

    bool operator==(const StorageRoot&) const = default;
};

// The primary folder when no cache disk, variable or remembered folder names one.
inline constexpr std::string_view kDefaultPrimaryFolder = "/var/lib/tamber/hf-cache";

// Where the primary folder was taken from, so that start-up can say it.
enum class PrimarySource {
    CacheDisk,      // the manifest's first cache disk that is not read-only
    CacheHostPath,  // TMBR_CACHE_HOST_PATH
    HfHome,         // HF_HOME
    Remembered,     // the local models folder of the worker state file
    Default,
};

// A folder the worker would have written into that someone other than root or
// the worker's user can change (node/path_trust.hpp): never used, and never
// remembered, until it is fixed; the cache status shows why.
struct UntrustedRoot {
    StorageRoot root;
    std::string reason;

    bool operator==(const UntrustedRoot&) const = default;
};

struct CacheRoots {
    StorageRoot primary;
    PrimarySource primary_source = PrimarySource::Default;
    std::optional<double> free_space_floor_gb;
    bool allow_unmanaged = false;
    // The manifest's cache disks in order, then the synthesised primary when no disk is writable.
    std::vector<StorageRoot> roots;
    // Read-only roots other than the primary's folder: models may be linked from them.
    std::vector<std::string> reference_roots;
    std::optional<SharedOrigin> shared_origin;
    bool shared_origin_inventory = true;
    // The writable cache disks and primary candidates passed over for that, in order.
    std::vector<UntrustedRoot> untrusted_roots;
    // When no candidate could serve: why the primary (the last candidate,
    // kept so that the status shows it) cannot, naming it and the fix.
    // Nothing is staged, seeded or imported into it, nor read from it.
    std::optional<std::string> primary_refusal;
    // A writable cache disk or a primary candidate ranked above the primary
    // was passed over because its disk is not mounted: the primary stands in
    // for it, and is never remembered in its place (the one passed over is
    // tried again at the next start).
    bool stands_in_for_unmounted_disk = false;
    // The first writable cache disk of the node manifest that was left out
    // ranked above the primary (its folder cannot serve: not mounted, not
    // writable, a path or hub others can change): why, naming the disk and
    // the fix. The operator named that disk, so a staging or an import into
    // the primary is refused with this text rather than served by the
    // folder that stands in for it; only without such a disk does the next
    // candidate serve.
    std::optional<std::string> left_out_disk;

    bool operator==(const CacheRoots&) const = default;

    // Resolution with the local models folder of the worker state (an
    // unreadable state counts as none); the first also creates a synthesised
    // primary folder.
    [[nodiscard]] static CacheRoots resolve_creating_primary(const std::optional<Manifest>& manifest);
    [[nodiscard]] static CacheRoots resolve(const std::optional<Manifest>& manifest);
};

// The verdict on a path exactly as given (no link or ".." resolution).
[[nodiscard]] PathVerdict node_path_policy(std::string_view path);

// Whether `candidate` really lies at or under `root`: both are resolved
// (links and "..") before they are compared, so neither a ".." nor a symbolic
// link inside the root leads out of it. A root that cannot be resolved, or a
// relative candidate, is never a match.
[[nodiscard]] bool path_within_root(const std::filesystem::path& candidate, const std::filesystem::path& root);

// Whether two paths name the same folder (resolved when both resolve, else as written).
[[nodiscard]] bool same_location(const std::filesystem::path& first, const std::filesystem::path& second);

// What a folder must be to serve.
enum class FolderNeed {
    Existing,          // a folder that is there (read from)
    ExistingWritable,  // a folder that is there and may be written (never made: it may be an unmounted disk)
    Makeable,          // a writable folder, or one that can be made where it is named
};

// Why `path` cannot serve as such a folder (it is not a folder, is on one of
// the kernel's file systems such as /proc or /sys, is not writable, or is
// missing), naming the path made whole; nothing when it can. Nor can a path
// at or below a mount point the system declares (/etc/fstab, a mount unit)
// with nothing mounted on it now (core/mount_table.hpp): that disk is absent,
// and what is made or kept there lies on the file system beneath.
[[nodiscard]] std::optional<std::string> folder_problem(const std::filesystem::path& path, FolderNeed need);

// Why nothing may be kept at `path` (or below it): it is on one of the
// kernel's file systems, such as /proc or /sys; nothing when it is not.
[[nodiscard]] std::optional<std::string> kernel_file_system_problem(const std::filesystem::path& path);

// The variable's value; none when unset, empty or not UTF-8.
[[nodiscard]] std::optional<std::string> env_os_nonempty(const char* name);

// Why a cache folder the worker would write into cannot serve although it is
// there: someone other than root or the worker's user can change a folder on
// the path from `/` to its hub, by its mode or its ACL (node/path_trust.hpp).
// The text names that folder, its owner and mode, and the fix.
[[nodiscard]] std::optional<std::string> untrusted_hub_problem(const std::filesystem::path& folder);

// Never fails. A cache disk whose folder cannot serve is left out (never
// made), with one WARN; so is a writable one whose path to its hub others can
// change, and any primary candidate so. Without a writable disk the primary is the first of
// TMBR_CACHE_HOST_PATH, HF_HOME, the remembered folder and the default that
// can serve (as a whole path; each one passed over is said once), made when
// `create_primary` unless it is the remembered one: from `/` by descriptor,
// beneath folders judged as opened (node/path_trust.hpp). When none can, the
// default is the primary all the same, refused (`primary_refusal`).
[[nodiscard]] CacheRoots resolve_storage_roots(const std::optional<Manifest>& manifest,
                                               const std::optional<std::string>& local_models_path,
                                               bool create_primary);

}  // namespace tamber_worker::node
