#include "node/storage_roots.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <mutex>
#include <set>
#include <system_error>

#include <fmt/format.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "core/config.hpp"
#include "core/mount_table.hpp"
#include "node/path_trust.hpp"
#include "util/log.hpp"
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

// The folder of a cache root that holds the repositories.
constexpr std::string_view kHubName = "hub";

const log::Target storage_logger{"tamber_worker::node::storage_roots"};

// The kernel's own file systems: nothing written there is kept, and most of
// them refuse new folders.
struct PseudoFileSystem {
    long magic;
    std::string_view name;
};
constexpr std::array<PseudoFileSystem, 8> kPseudoFileSystems = {{
    {PROC_SUPER_MAGIC, "/proc"},
    {SYSFS_MAGIC, "/sys"},
    {CGROUP_SUPER_MAGIC, "cgroup"},
    {CGROUP2_SUPER_MAGIC, "cgroup2"},
    {DEBUGFS_MAGIC, "debugfs"},
    {TRACEFS_MAGIC, "tracefs"},
    {SECURITYFS_MAGIC, "securityfs"},
    {DEVPTS_SUPER_MAGIC, "devpts"},
}};

std::string errno_text(int error) { return std::generic_category().message(error); }

// Once per process for each kind and path: resolution runs at every use.
bool first_time(std::string_view kind, std::string_view path) {
    static std::mutex mutex;
    static std::set<std::string, std::less<>> said;
    const std::lock_guard lock(mutex);
    return said.insert(fmt::format("{}:{}", kind, path)).second;
}

std::string absolute_text(const std::string& path) {
    std::error_code error;
    const std::filesystem::path whole = std::filesystem::absolute(path, error);
    return error ? path : whole.lexically_normal().string();
}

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

// Once per folder: the variables and the remembered folder may name the same one.
void note_untrusted(CacheRoots& roots, StorageRoot root, std::string reason) {
    const bool noted = std::ranges::any_of(roots.untrusted_roots, [&root](const UntrustedRoot& untrusted) {
        return same_location(untrusted.root.host_path, root.host_path);
    });
    if (!noted) roots.untrusted_roots.push_back({std::move(root), std::move(reason)});
}

// The first writable disk left out above the primary: what refuses the
// stagings and imports that would otherwise go to the folder in its place.
void note_left_out_disk(CacheRoots& roots, const CacheDisk& disk, const std::string& problem) {
    if (roots.left_out_disk) return;
    roots.left_out_disk = fmt::format(
        "the cache disk {} of the node manifest is left out ({}), and nothing is staged or imported into another "
        "folder in its place; fix the disk, or remove it from the node manifest's cache disks",
        disk.host_path, problem);
}

// Why nothing may be kept at a path whose nearest existing folder is
// `existing`: it is on one of the kernel's file systems.
std::optional<std::string> kernel_file_system_problem(const std::filesystem::path& existing,
                                                      const std::filesystem::path& whole) {
    struct statfs volume {};
    if (::statfs(existing.c_str(), &volume) != 0) return std::nullopt;
    for (const PseudoFileSystem& pseudo : kPseudoFileSystems) {
        if (volume.f_type == pseudo.magic) {
            return fmt::format("{} is on the kernel's {} file system, which keeps no files", whole.string(),
                               pseudo.name);
        }
    }
    return std::nullopt;
}

}  // namespace

namespace {

// A path made whole, and the entry itself or else the nearest folder above it that is there.
struct Located {
    std::filesystem::path whole;
    std::filesystem::path existing;
    struct stat status {};
    int missing_error = 0;  // why the path itself is not there
};

std::expected<Located, std::string> locate(const std::filesystem::path& path) {
    std::error_code error;
    Located found;
    found.whole = std::filesystem::absolute(path, error);
    if (error) return std::unexpected(fmt::format("{}: {}", path.string(), error.message()));
    found.whole = found.whole.lexically_normal();
    found.existing = found.whole;
    while (::stat(found.existing.c_str(), &found.status) != 0) {
        if (found.missing_error == 0) found.missing_error = errno;
        if (!found.existing.has_relative_path()) {
            return std::unexpected(fmt::format("{}: {}", found.whole.string(), errno_text(found.missing_error)));
        }
        found.existing = found.existing.parent_path();
    }
    return found;
}

}  // namespace

std::optional<std::string> folder_problem(const std::filesystem::path& path, FolderNeed need) {
    const auto located = locate(path);
    if (!located) return located.error();
    const auto& [whole, existing, status, missing_error] = *located;
    if (auto problem = kernel_file_system_problem(existing, whole)) return problem;
    // Neither made nor used: it would lie on the file system beneath the disk,
    // and another folder once the disk is mounted.
    if (const auto disk = core::unmounted_disk_of(whole)) {
        return fmt::format("{}; mount the disk there, or name a folder on a disk that is mounted",
                           core::unmounted_disk_text(whole, *disk));
    }
    const bool writable = need != FolderNeed::Existing;
    if (existing == whole) {
        if (!S_ISDIR(status.st_mode)) return fmt::format("{} is not a folder", whole.string());
        if (writable && ::access(whole.c_str(), W_OK | X_OK) != 0) {
            return fmt::format("{} is not writable: {}", whole.string(), errno_text(errno));
        }
        return std::nullopt;
    }
    if (need != FolderNeed::Makeable) return fmt::format("{}: {}", whole.string(), errno_text(missing_error));
    if (!S_ISDIR(status.st_mode)) {
        return fmt::format("cannot make {}: {} is not a folder", whole.string(), existing.string());
    }
    if (::access(existing.c_str(), W_OK | X_OK) != 0) {
        return fmt::format("cannot make {}: {} is not writable: {}", whole.string(), existing.string(),
                           errno_text(errno));
    }
    return std::nullopt;
}

std::optional<std::string> kernel_file_system_problem(const std::filesystem::path& path) {
    const auto located = locate(path);
    if (!located) return std::nullopt;
    return kernel_file_system_problem(located->existing, located->whole);
}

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

std::optional<std::string> untrusted_hub_problem(const std::filesystem::path& folder) {
    if (auto untrusted = path_trust_problem(folder / kHubName)) return untrusted->text();
    return std::nullopt;
}

std::optional<std::string> env_os_nonempty(const char* name) {
    // A value that is not UTF-8 is said at start as one that does not read.
    return core::env_var_nonempty(name);
}

CacheRoots resolve_storage_roots(const std::optional<Manifest>& manifest,
                                 const std::optional<std::string>& local_models_path, bool create_primary) {
    const std::optional<std::string> cache_host_path = env_os_nonempty("TMBR_CACHE_HOST_PATH");
    const std::optional<std::string> hf_home = env_os_nonempty("HF_HOME");
    const std::optional<std::string> shared_path = env_os_nonempty("TMBR_MODELS_SHARED_PATH");
    // HF_HOME is also where engines find the hub: never a folder on /proc or /sys.
    const std::optional<std::string> hf_home_problem =
        hf_home ? kernel_file_system_problem(*hf_home) : std::nullopt;
    const std::string hub_folder = hf_home && !hf_home_problem ? *hf_home : std::string(kDefaultHubFolder);
    bool hf_home_said = false;

    CacheRoots roots;
    // Disks whose folder cannot serve, said once the primary is known.
    std::vector<std::pair<const CacheDisk*, std::string>> left_out;
    if (manifest) {
        for (const CacheDisk& disk : manifest->cache_disks) {
            const bool has_container_path = disk.container_path && !util::is_blank(*disk.container_path);
            StorageRoot root{
                .budget_gb = disk.budget_gb,
                .host_path = disk.host_path,
                .container_path = has_container_path ? *disk.container_path : hub_folder,
                .label = disk.label,
                .is_default_download = false,
                .read_only = disk.read_only,
            };
            // A missing folder is never made: it may be a disk that is not
            // mounted, and its models would fill the file system beneath.
            if (auto problem = folder_problem(disk.host_path,
                                              disk.read_only ? FolderNeed::Existing : FolderNeed::ExistingWritable)) {
                // Ranked above every writable disk after it and every other candidate.
                const bool above_primary = std::ranges::none_of(roots.roots, [](const StorageRoot& kept) {
                    return !kept.read_only;
                });
                if (!disk.read_only && above_primary && core::unmounted_disk_of(disk.host_path)) {
                    roots.stands_in_for_unmounted_disk = true;
                }
                if (!disk.read_only && above_primary) note_left_out_disk(roots, disk, *problem);
                left_out.emplace_back(&disk, std::move(*problem));
                continue;
            }
            if (!disk.read_only) {
                if (auto untrusted = untrusted_hub_problem(disk.host_path)) {
                    const bool above_primary = std::ranges::none_of(roots.roots, [](const StorageRoot& kept) {
                        return !kept.read_only;
                    });
                    if (above_primary) note_left_out_disk(roots, disk, *untrusted);
                    note_untrusted(roots, std::move(root), *untrusted);
                    left_out.emplace_back(&disk, std::move(*untrusted));
                    continue;
                }
            }
            roots.roots.push_back(std::move(root));
        }
    }

    const auto writable = std::find_if(roots.roots.begin(), roots.roots.end(),
                                       [](const StorageRoot& root) { return !root.read_only; });
    if (writable != roots.roots.end()) {
        writable->is_default_download = true;
        roots.primary = *writable;
        roots.primary_source = PrimarySource::CacheDisk;
    } else {
        // The first candidate that can serve; the ones before it are said.
        struct Candidate {
            PrimarySource source;
            std::string folder;
        };
        std::vector<Candidate> candidates;
        if (cache_host_path) candidates.push_back({PrimarySource::CacheHostPath, absolute_text(*cache_host_path)});
        if (hf_home) candidates.push_back({PrimarySource::HfHome, absolute_text(*hf_home)});
        if (local_models_path) {
            // The default remembered by an earlier start is still the default.
            const bool is_default = Components(*local_models_path) == Components(kDefaultPrimaryFolder);
            candidates.push_back({is_default ? PrimarySource::Default : PrimarySource::Remembered, *local_models_path});
        }
        candidates.push_back({PrimarySource::Default, std::string(kDefaultPrimaryFolder)});

        const auto candidate_root = [&hub_folder](const std::string& folder, bool primary) {
            return StorageRoot{
                .budget_gb = std::nullopt,
                .host_path = folder,
                .container_path = hub_folder,
                .label = "models-local",
                .is_default_download = primary,
                .read_only = false,
            };
        };
        std::vector<std::pair<const Candidate*, std::string>> refused;
        const Candidate* chosen = &candidates.back();
        for (const Candidate& candidate : candidates) {
            // A remembered folder that is gone may be a disk not mounted: never made.
            const FolderNeed need =
                candidate.source == PrimarySource::Remembered
                    ? FolderNeed::ExistingWritable
                    : FolderNeed::Makeable;
            std::optional<std::string> problem = folder_problem(candidate.folder, need);
            // Judged before anything is made through the path, and again once made.
            std::optional<std::string> untrusted = problem ? std::nullopt : untrusted_hub_problem(candidate.folder);
            if (!problem && !untrusted && create_primary && need == FolderNeed::Makeable) {
                // Made beneath the folders judged, and judged as made.
                auto made = open_judged_folder(candidate.folder, MakeMissing::Yes);
                if (!made && made.error().unusable) {
                    problem = fmt::format("cannot make {}: {}", candidate.folder, made.error().text());
                } else if (!made) {
                    untrusted = made.error().text();
                } else if (auto hub = open_judged_child(*made, kHubName, MakeMissing::No); !hub && !hub.error().missing) {
                    untrusted = hub.error().text();
                }
            }
            if (untrusted) {
                problem = untrusted;
                if (&candidate != &candidates.back()) {
                    note_untrusted(roots, candidate_root(candidate.folder, false), *untrusted);
                }
            }
            if (!problem || &candidate == &candidates.back()) {
                chosen = &candidate;
                // Kept so that the status shows it, never used.
                if (problem) roots.primary_refusal = fmt::format("the primary cache folder {} cannot serve: {}",
                                                                 candidate.folder, *problem);
                if (problem && first_time("default", candidate.folder)) {
                    // Nothing else is left: the start goes on, and says why downloads are refused.
                    storage_logger.warn("the primary cache folder cannot serve",
                                        {{"path", candidate.folder}, {"problem", *problem}});
                }
                break;
            }
            refused.emplace_back(&candidate, std::move(*problem));
        }
        for (const auto& [candidate, problem] : refused) {
            // A remembered folder that is a left-out disk's is said with the disk.
            const bool a_left_out_disk = std::ranges::any_of(left_out, [&](const auto& disk) {
                return Components(disk.first->host_path) == Components(candidate->folder);
            });
            if (candidate->source == PrimarySource::CacheHostPath || candidate->source == PrimarySource::HfHome) {
                const bool is_hf_home = candidate->source == PrimarySource::HfHome;
                hf_home_said = hf_home_said || is_hf_home;
                core::warn_unusable_setting(is_hf_home ? "HF_HOME" : "TMBR_CACHE_HOST_PATH",
                                            *(is_hf_home ? hf_home : cache_host_path), problem, chosen->folder);
            } else if (!a_left_out_disk && first_time("remembered", candidate->folder)) {
                storage_logger.warn("the remembered primary cache folder cannot serve; it is kept for when it can",
                                    {{"path", candidate->folder},
                                     {"problem", problem},
                                     {"using", chosen->folder},
                                     {"to_change", "set TMBR_CACHE_HOST_PATH to another folder"}});
            }
        }
        roots.stands_in_for_unmounted_disk =
            roots.stands_in_for_unmounted_disk || std::ranges::any_of(refused, [](const auto& passed) {
                return core::unmounted_disk_of(passed.first->folder).has_value();
            });
        roots.primary_source = chosen->source;
        roots.primary = candidate_root(chosen->folder, true);
        roots.roots.push_back(roots.primary);
    }

    if (hf_home_problem && !hf_home_said) {
        // Not the primary folder's source, yet still the engines' hub path.
        core::warn_unusable_setting("HF_HOME", *hf_home, *hf_home_problem,
                                    fmt::format("{} as the engines' hub path; the primary cache folder is {}",
                                                kDefaultHubFolder, roots.primary.host_path));
    }

    for (const auto& [disk, problem] : left_out) {
        if (!first_time("disk", disk->host_path)) continue;
        storage_logger.warn("a cache disk of the node manifest is left out: its folder cannot serve",
                            {{"host_path", disk->host_path},
                             {"label", disk->label ? json::Value(*disk->label) : json::Value(nullptr)},
                             {"problem", problem},
                             {"primary", roots.primary.host_path}});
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
