// Fixtures of the inventory, origin listing, status and eviction tests: cache
// roots in temporary directories, private repositories with their sidecar,
// node manifests naming the roots, and an NFS origin served from a directory.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "cache/private_metadata.hpp"
#include "node/manifest.hpp"
#include "node/storage_roots.hpp"
#include "nfs/origin.hpp"
#include "support/config_fixtures.hpp"
#include "support/dir_nfs_origin.hpp"
#include "support/hub_tree.hpp"
#include "util/json_record.hpp"

namespace tamber_worker::listing_fixture {

namespace fs = std::filesystem;

// A repository with a resolved snapshot holding one plain file of `size` bytes.
inline test_support::HubRepo complete_repo(const fs::path& hub, const std::string& dir_name, std::size_t size = 3) {
    test_support::HubRepo repo(hub, dir_name);
    repo.add_plain_file("config.json", std::string(size, 'c'));
    return repo;
}

// A sparse file of `size` bytes inside a repository's snapshot.
inline void add_sparse_file(const test_support::HubRepo& repo, const std::string& name, std::uint64_t size) {
    const fs::path path = repo.snapshot() / name;
    test_support::write_text_file(path, "");
    if (::truncate(path.c_str(), static_cast<off_t>(size)) != 0) std::abort();
}

// A repository on a disk that others write, whose snapshot holds one GGUF
// file of its own (16 bytes) beside links out of it: to a 1 TiB sparse file,
// to a 3 GiB sparse ".gguf", to a folder holding a ".gguf", and `rootfs -> /`.
// Outside files are made in `outside`.
inline test_support::HubRepo hostile_repo(const fs::path& hub, const fs::path& outside) {
    test_support::HubRepo repo(hub, "models--org--hostile");
    repo.add_linked_file("model.Q4_K_M.gguf", std::string(16, 'q'));
    test_support::write_text_file(outside / "tera.bin", "");
    test_support::write_text_file(outside / "big.Q8_0.gguf", "");
    test_support::write_text_file(outside / "folder" / "far.Q2_K.gguf", std::string(32, 'f'));
    if (::truncate((outside / "tera.bin").c_str(), static_cast<off_t>(1ull << 40)) != 0 ||
        ::truncate((outside / "big.Q8_0.gguf").c_str(), static_cast<off_t>(3ull << 30)) != 0) {
        std::abort();
    }
    fs::create_symlink(outside / "tera.bin", repo.snapshot() / "tera.bin");
    fs::create_symlink(outside / "big.Q8_0.gguf", repo.snapshot() / "big.Q8_0.gguf");
    fs::create_directory_symlink(outside / "folder", repo.snapshot() / "folder");
    fs::create_directory_symlink("/", repo.snapshot() / "rootfs");
    fs::create_directory_symlink(outside, repo.dir() / "blobs" / "elsewhere");
    return repo;
}

// A private repository ("tmbr/<slug>") as the import publishes it, with a
// valid sidecar unless told otherwise.
struct PrivateModelRepo {
    fs::path dir;
    protocol::WeightsManifest manifest;

    PrivateModelRepo(const fs::path& hub, const std::string& slug, bool with_sidecar = true)
        : dir(hub / ("models--tmbr--" + slug)),
          manifest(test_support::manifest_of({{"model.safetensors", std::string(64, 'w')}})) {
        test_support::write_text_file(dir / "refs" / "main", manifest.root_sha256);
        test_support::write_text_file(dir / "snapshots" / manifest.root_sha256 / "model.safetensors",
                                      std::string(64, 'w'));
        if (with_sidecar) {
            const cache::PrivateModelMetadata metadata{1, "tmbr/" + slug, manifest, {}};
            test_support::write_text_file(dir / cache::kPrivateSidecarName, json::dump(json::write(metadata)));
        }
    }
};

inline node::SharedOrigin path_origin(const fs::path& host_path) {
    return node::SharedOrigin{node::SharedOrigin::Path{host_path.string()}};
}

inline node::SharedOrigin nfs_origin(std::string host = "filer", std::string export_path = "/srv/models",
                                     std::optional<std::string> subpath = std::nullopt) {
    node::SharedOrigin::Nfs settings;
    settings.host = std::move(host);
    settings.export_path = std::move(export_path);
    settings.subpath = std::move(subpath);
    return node::SharedOrigin{settings};
}

// Roots with one writable primary disk at `primary`.
inline node::CacheRoots primary_roots(const fs::path& primary) {
    node::CacheRoots roots;
    roots.primary = node::StorageRoot{.budget_gb = std::nullopt,
                                      .host_path = primary.string(),
                                      .container_path = "/models",
                                      .label = "fast",
                                      .is_default_download = true,
                                      .read_only = false};
    roots.roots.push_back(roots.primary);
    return roots;
}

// Installs a directory-backed NFS client for the life of the object.
class InstalledDirOrigin {
public:
    explicit InstalledDirOrigin(const fs::path& root) : origin_(std::make_shared<testing::DirNfsOrigin>(root)) {
        nfs::install_origin_client(origin_);
    }
    ~InstalledDirOrigin() { nfs::install_origin_client(nullptr); }
    InstalledDirOrigin(const InstalledDirOrigin&) = delete;
    InstalledDirOrigin& operator=(const InstalledDirOrigin&) = delete;

    testing::DirNfsOrigin& operator*() const { return *origin_; }
    testing::DirNfsOrigin* operator->() const { return origin_.get(); }

private:
    std::shared_ptr<testing::DirNfsOrigin> origin_;
};

// Writes a valid node manifest whose one cache disk is `primary`.
inline fs::path write_node_manifest(const fs::path& dir, const fs::path& primary,
                                    const node::EvictionPolicy& eviction = {},
                                    std::optional<node::SharedOrigin> origin = std::nullopt) {
    node::Manifest manifest;
    manifest.data_root = (dir / "data").string();
    manifest.cache_disks.push_back(node::CacheDisk{.host_path = primary.string(),
                                                   .label = std::string("fast"),
                                                   .container_path = std::nullopt,
                                                   .budget_gb = std::nullopt,
                                                   .read_only = false});
    manifest.shared_origin = std::move(origin);
    manifest.eviction = eviction;
    const fs::path path = dir / "manifest.json";
    test_support::write_text_file(path, json::dump(json::write(manifest)));
    return path;
}

}  // namespace tamber_worker::listing_fixture
