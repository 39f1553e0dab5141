#include "node/storage_roots.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "util/white_space.hpp"
#include "node/worker_state.hpp"

namespace tamber_worker::node {

namespace {

// Folders an operator may browse through but not pick (matched by equality).
constexpr std::array<std::string_view, 4> kBrowseOnlyFolders = {"/", "/root", "/home", "/var"};

// Folders that are never a cache, nor anything under them.
constexpr std::array<std::string_view, 17> kSystemDirectories = {
    "/bin",  "/boot", "/dev", "/etc", "/lib", "/lib32", "/lib64",  "/libx32", "/proc", "/run", "/sbin", "/sys", "/usr",
    "/var/lib/containerd", "/var/lib/docker", "/var/lib/kubelet", "/var/run",
};

constexpr std::string_view kDefaultHubFolder = "/root/.cache/huggingface";

// A path as its components: repeated separators and "." do not count; ".." is kept as a name.
struct Components {
    bool absolute = false;
    std::vector<std::string_view> names;

    explicit Components(std::string_view path) : absolute(path.starts_with('/')) {
        std::size_t start = 0;
        while (start <= path.size()) {
            const std::size_t slash = std::min(path.find('/', start), path.size());
            const std::string_view name = path.substr(start, slash - start);
            if (!name.empty() && name != ".") names.push_back(name);
            start = slash + 1;
        }
    }

    [[nodiscard]] bool starts_with(const Components& prefix) const {
        return absolute == prefix.absolute && prefix.names.size() <= names.size() &&
               std::equal(prefix.names.begin(), prefix.names.end(), names.begin());
    }
    [[nodiscard]] bool operator==(const Components& other) const {
        return absolute == other.absolute && names == other.names;
    }
};

std::optional<std::filesystem::path> canonical_or_none(const std::filesystem::path& path) {
    std::error_code error;
    std::filesystem::path resolved = std::filesystem::canonical(path, error);
    if (error) return std::nullopt;
    return resolved;
}

std::optional<SharedOrigin> shared_origin_of(const std::optional<Manifest>& manifest,
                                             const std::optional<std::string>& shared_path_variable) {
    if (manifest && manifest->shared_origin) {
        SharedOrigin origin = *manifest->shared_origin;
        if (auto* nfs = std::get_if<SharedOrigin::Nfs>(&origin.origin); nfs && nfs->subpath &&
                                                                        util::is_blank(*nfs->subpath)) {
            nfs->subpath.reset();
        }
        return origin;
    }
    if (shared_path_variable) return SharedOrigin{SharedOrigin::Path{*shared_path_variable}};
    return std::nullopt;
}

}  // namespace

PathVerdict node_path_policy(std::string_view path) {
    const Components judged(path);
    for (std::string_view folder : kBrowseOnlyFolders) {
        if (judged == Components(folder)) {
            return {PathVerdict::Kind::Traversable, "Browse to a specific subdirectory before selecting a cache folder."};
        }
    }
    for (std::string_view directory : kSystemDirectories) {
        if (judged.starts_with(Components(directory))) {
            // Quoted and escaped: the path may come from a client and hold any character.
            return {PathVerdict::Kind::Denied, fmt::format("{} is at or under the system directory {}",
                                                           json::errors::quoted(path), directory)};
        }
    }
    return {PathVerdict::Kind::Selectable, "Allowed by the fixed node policy."};
}

bool path_within_root(const std::filesystem::path& candidate, const std::filesystem::path& root) {
    if (!candidate.is_absolute()) return false;
    const auto canonical_root = canonical_or_none(root);
    if (!canonical_root) return false;
    // The candidate may not exist yet (a destination about to be created): its
    // existing part is resolved and the rest normalised, ".." included.
    std::error_code error;
    const std::filesystem::path resolved = std::filesystem::weakly_canonical(candidate, error);
    if (error) return false;
    return Components(resolved.native()).starts_with(Components(canonical_root->native()));
}

bool same_location(const std::filesystem::path& first, const std::filesystem::path& second) {
    const auto first_resolved = canonical_or_none(first);
    const auto second_resolved = canonical_or_none(second);
    if (first_resolved && second_resolved) {
        return Components(first_resolved->native()) == Components(second_resolved->native());
    }
    return Components(first.native()) == Components(second.native());
}

std::optional<std::string> env_os_nonempty(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

CacheRoots resolve_storage_roots(const std::optional<Manifest>& manifest,
                                 const std::optional<std::string>& local_models_path, bool create_primary) {
    const std::optional<std::string> cache_host_path = env_os_nonempty("TMBR_CACHE_HOST_PATH");
    const std::optional<std::string> hf_home = env_os_nonempty("HF_HOME");
    const std::optional<std::string> shared_path = env_os_nonempty("TMBR_MODELS_SHARED_PATH");
    const std::string hub_folder = hf_home.value_or(std::string(kDefaultHubFolder));

    CacheRoots roots;
    if (manifest) {
        for (const CacheDisk& disk : manifest->cache_disks) {
            const bool has_container_path = disk.container_path && !util::is_blank(*disk.container_path);
            roots.roots.push_back(StorageRoot{
                .budget_gb = disk.budget_gb,
                .host_path = disk.host_path,
                .container_path = has_container_path ? *disk.container_path : hub_folder,
                .label = disk.label,
                .is_default_download = false,
                .read_only = disk.read_only,
            });
        }
    }

    const auto writable = std::find_if(roots.roots.begin(), roots.roots.end(),
                                       [](const StorageRoot& root) { return !root.read_only; });
    if (writable != roots.roots.end()) {
        writable->is_default_download = true;
        roots.primary = *writable;
        roots.primary_source = PrimarySource::CacheDisk;
    } else {
        roots.primary_source = cache_host_path     ? PrimarySource::CacheHostPath
                               : hf_home           ? PrimarySource::HfHome
                               : local_models_path ? PrimarySource::Remembered
                                                   : PrimarySource::Default;
        const std::string folder = cache_host_path   ? *cache_host_path
                                   : hf_home           ? *hf_home
                                   : local_models_path ? *local_models_path
                                                       : std::string(kDefaultPrimaryFolder);
        if (create_primary) {
            std::error_code ignored;
            std::filesystem::create_directories(folder, ignored);
        }
        roots.primary = StorageRoot{
            .budget_gb = std::nullopt,
            .host_path = folder,
            .container_path = hub_folder,
            .label = "models-local",
            .is_default_download = true,
            .read_only = false,
        };
        roots.roots.push_back(roots.primary);
    }

    roots.shared_origin = shared_origin_of(manifest, shared_path);
    if (roots.shared_origin) {
        const auto* path_origin = std::get_if<SharedOrigin::Path>(&roots.shared_origin->origin);
        if (path_origin && same_location(path_origin->host_path, roots.primary.host_path)) {
            roots.shared_origin.reset();
        }
    }

    for (const StorageRoot& root : roots.roots) {
        if (root.read_only && !same_location(root.host_path, roots.primary.host_path)) {
            roots.reference_roots.push_back(root.host_path);
        }
    }

    if (manifest) {
        roots.free_space_floor_gb = manifest->eviction.free_space_floor_gb;
        roots.allow_unmanaged = manifest->eviction.allow_unmanaged;
        roots.shared_origin_inventory = manifest->shared_origin_inventory;
    }
    return roots;
}

CacheRoots CacheRoots::resolve_creating_primary(const std::optional<Manifest>& manifest) {
    auto local = local_models_path();
    return resolve_storage_roots(manifest, local ? *local : std::nullopt, true);
}

CacheRoots CacheRoots::resolve(const std::optional<Manifest>& manifest) {
    auto local = local_models_path();
    return resolve_storage_roots(manifest, local ? *local : std::nullopt, false);
}

}  // namespace tamber_worker::node
