// The node path policy, root containment against ".." and symbolic links, and
// the resolution of storage roots from the manifest, the worker state and the
// environment.
#include <gtest/gtest.h>

#include <fstream>

#include "node/storage_roots.hpp"
#include "support/config_fixtures.hpp"
#include "node/worker_state.hpp"

namespace tamber_worker {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

TEST(NodePathPolicy, Verdicts) {
    using Kind = node::PathVerdict::Kind;
    const struct {
        const char* path;
        Kind kind;
        const char* reason;
    } cases[] = {
        {"/", Kind::Traversable, "Browse to a specific subdirectory before selecting a cache folder."},
        {"//", Kind::Traversable, "Browse to a specific subdirectory before selecting a cache folder."},
        {"/var", Kind::Traversable, "Browse to a specific subdirectory before selecting a cache folder."},
        {"/home/./", Kind::Traversable, "Browse to a specific subdirectory before selecting a cache folder."},
        {"/root", Kind::Traversable, "Browse to a specific subdirectory before selecting a cache folder."},
        {"/var/lib/docker/volumes", Kind::Denied, R"("/var/lib/docker/volumes" is at or under the system directory /var/lib/docker)"},
        {"/var/run", Kind::Denied, R"("/var/run" is at or under the system directory /var/run)"},
        {"/run/x", Kind::Denied, R"("/run/x" is at or under the system directory /run)"},
        {"/etc/", Kind::Denied, R"("/etc/" is at or under the system directory /etc)"},
        {"//usr//local", Kind::Denied, R"("//usr//local" is at or under the system directory /usr)"},
        {"/lib64", Kind::Denied, R"("/lib64" is at or under the system directory /lib64)"},
        {"/etc/a\"b\n", Kind::Denied, R"("/etc/a\"b\n" is at or under the system directory /etc)"},
        {"/var/lib/models", Kind::Selectable, "Allowed by the fixed node policy."},
        {"/usrx", Kind::Selectable, "Allowed by the fixed node policy."},
        {"/srv/../etc", Kind::Selectable, "Allowed by the fixed node policy."},
        {"/home/user", Kind::Selectable, "Allowed by the fixed node policy."},
        {"etc", Kind::Selectable, "Allowed by the fixed node policy."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(node::node_path_policy(c.path), (node::PathVerdict{c.kind, c.reason})) << c.path;
    }
}

TEST(PathWithinRoot, NeitherDotDotNorALinkLeadsOut) {
    TempDir dir;
    const auto root = dir / "root";
    const auto outside = dir / "outside";
    std::filesystem::create_directories(root / "models" / "a");
    std::filesystem::create_directories(outside);
    std::filesystem::create_directory_symlink(outside, root / "escape");
    std::filesystem::create_directory_symlink(root / "models", root / "inner-link");
    std::filesystem::create_directory_symlink(root, dir / "root-link");

    const struct {
        std::filesystem::path candidate;
        std::filesystem::path root;
        bool within;
    } cases[] = {
        {root, root, true},
        {root / "models" / "a", root, true},
        {root / "models" / "not-yet", root, true},
        {root / "inner-link" / "a", root, true},
        {dir / "root-link" / "models", root, true},
        {root / "models" / "a", dir / "root-link", true},
        {root / ".." / "outside", root, false},
        {root / "models" / ".." / ".." / "outside", root, false},
        {root / "not-yet" / ".." / ".." / "outside", root, false},
        {root / "escape", root, false},
        {root / "escape" / "file", root, false},
        {dir / "rootx", root, false},
        {outside, root, false},
        {"root/models", root, false},
        {root / "models", dir / "absent", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(node::path_within_root(c.candidate, c.root), c.within) << c.candidate << " in " << c.root;
    }
}

TEST(SameLocation, ResolvesWhenBothExist) {
    TempDir dir;
    std::filesystem::create_directories(dir / "a");
    std::filesystem::create_directory_symlink(dir / "a", dir / "link");
    EXPECT_TRUE(node::same_location(dir / "a", dir / "link"));
    EXPECT_TRUE(node::same_location(dir / "a", (dir / "a").string() + "//"));
    EXPECT_FALSE(node::same_location(dir / "a", dir / "absent"));
    EXPECT_TRUE(node::same_location("/absent//x/", "/absent/./x"));
    EXPECT_FALSE(node::same_location("/absent/x/..", "/absent"));
}

// The three variables that resolution reads, cleared for the test.
class StorageEnvironment : public ::testing::Test {
protected:
    StorageEnvironment() {
        for (const char* name : {"TMBR_CACHE_HOST_PATH", "HF_HOME", "TMBR_MODELS_SHARED_PATH"}) env.unset(name);
    }

    static node::Manifest manifest_of(const std::string& members) {
        auto manifest = json::read_text<node::Manifest>(R"({"image":"","dataRoot":"/d")" + members + "}");
        EXPECT_TRUE(manifest.has_value()) << (manifest ? "" : manifest.error().text());
        return manifest.value_or(node::Manifest{});
    }

    ScopedEnv env;
};

TEST_F(StorageEnvironment, WithoutAnythingTheDefaultPrimaryIsSynthesised) {
    env.set("HF_HOME", "");  // empty counts as unset
    const node::CacheRoots roots = node::resolve_storage_roots(std::nullopt, std::nullopt, false);
    const node::StorageRoot expected{std::nullopt, "/var/lib/tamber/hf-cache", "/root/.cache/huggingface", "models-local",
                               true, false};
    EXPECT_EQ(roots.primary, expected);
    EXPECT_EQ(roots.roots, std::vector<node::StorageRoot>{expected});
    EXPECT_TRUE(roots.reference_roots.empty());
    EXPECT_FALSE(roots.shared_origin.has_value());
    EXPECT_FALSE(roots.free_space_floor_gb.has_value());
    EXPECT_FALSE(roots.allow_unmanaged);
    EXPECT_TRUE(roots.shared_origin_inventory);
}

TEST_F(StorageEnvironment, TheFirstWritableDiskIsThePrimary) {
    const node::Manifest manifest = manifest_of(
        R"(,"cacheDisks":[{"hostPath":"/ro1","readOnly":true,"label":"old"},{"hostPath":"/rw","budgetGb":100,)"
        R"("containerPath":" "},{"hostPath":"/ro2","readOnly":true,"containerPath":"/in/ro2"},{"hostPath":"/rw2"}],)"
        R"("eviction":{"allowUnmanaged":true,"freeSpaceFloorGb":50},"sharedOriginInventory":false)");
    const node::CacheRoots roots = node::resolve_storage_roots(manifest, "/local", true);
    ASSERT_EQ(roots.roots.size(), 4u);
    EXPECT_EQ(roots.primary, (node::StorageRoot{100.0, "/rw", "/root/.cache/huggingface", std::nullopt, true, false}));
    EXPECT_EQ(roots.roots[1], roots.primary);
    EXPECT_FALSE(roots.roots[3].is_default_download);
    EXPECT_EQ(roots.roots[0].label, "old");
    EXPECT_EQ(roots.roots[2].container_path, "/in/ro2");
    EXPECT_EQ(roots.reference_roots, (std::vector<std::string>{"/ro1", "/ro2"}));
    EXPECT_EQ(roots.free_space_floor_gb, 50.0);
    EXPECT_TRUE(roots.allow_unmanaged);
    EXPECT_FALSE(roots.shared_origin_inventory);
}

TEST_F(StorageEnvironment, SynthesisedPrimaryFolderFollowsTheVariablesThenTheLocalFolder) {
    TempDir dir;
    const node::Manifest read_only_only = manifest_of(R"(,"cacheDisks":[{"hostPath":")" + (dir / "ro").string() +
                                                R"(","readOnly":true}])");
    const auto local = (dir / "local").string();
    const auto hf_home = (dir / "hf").string();
    const auto cache = (dir / "cache").string();

    EXPECT_EQ(node::resolve_storage_roots(read_only_only, local, false).primary.host_path, local);
    env.set("HF_HOME", hf_home);
    node::CacheRoots roots = node::resolve_storage_roots(read_only_only, local, false);
    EXPECT_EQ(roots.primary.host_path, hf_home);
    EXPECT_EQ(roots.primary.container_path, hf_home);
    env.set("TMBR_CACHE_HOST_PATH", cache);
    roots = node::resolve_storage_roots(read_only_only, local, true);
    EXPECT_EQ(roots.primary.host_path, cache);
    EXPECT_TRUE(std::filesystem::is_directory(cache));
    EXPECT_FALSE(std::filesystem::exists(hf_home));
    ASSERT_EQ(roots.roots.size(), 2u);
    EXPECT_EQ(roots.roots[1], roots.primary);
    EXPECT_EQ(roots.roots[0].container_path, hf_home);
    EXPECT_EQ(roots.reference_roots, std::vector<std::string>{(dir / "ro").string()});

    // A read-only disk that is the primary's own folder is no reference root.
    const node::Manifest same_as_primary = manifest_of(R"(,"cacheDisks":[{"hostPath":")" + cache + R"(/","readOnly":true}])");
    EXPECT_TRUE(node::resolve_storage_roots(same_as_primary, std::nullopt, false).reference_roots.empty());
}

TEST_F(StorageEnvironment, SharedOrigin) {
    TempDir dir;
    std::filesystem::create_directories(dir / "primary");
    std::filesystem::create_directory_symlink(dir / "primary", dir / "primary-link");
    const std::string disk = R"(,"cacheDisks":[{"hostPath":")" + (dir / "primary").string() + R"("}])";

    // The variable gives a path origin, unless it is the primary's own folder.
    env.set("TMBR_MODELS_SHARED_PATH", "/shared");
    EXPECT_EQ(node::resolve_storage_roots(manifest_of(disk), std::nullopt, false).shared_origin,
              (node::SharedOrigin{node::SharedOrigin::Path{"/shared"}}));
    env.set("TMBR_MODELS_SHARED_PATH", (dir / "primary-link").string());
    EXPECT_FALSE(node::resolve_storage_roots(manifest_of(disk), std::nullopt, false).shared_origin.has_value());

    // The manifest's origin wins over the variable.
    env.set("TMBR_MODELS_SHARED_PATH", "/shared");
    EXPECT_EQ(node::resolve_storage_roots(manifest_of(disk + R"(,"sharedOrigin":{"kind":"path","hostPath":"/nas"})"),
                                    std::nullopt, false)
                  .shared_origin,
              (node::SharedOrigin{node::SharedOrigin::Path{"/nas"}}));

    // An NFS origin keeps its subpath only when it says something.
    const auto nfs_with = [&](const std::string& subpath) {
        return node::resolve_storage_roots(
                   manifest_of(disk + R"(,"sharedOrigin":{"kind":"nfs","host":"h","export":"/e","uid":5,"subpath":)" +
                               subpath + "}"),
                   std::nullopt, false)
            .shared_origin;
    };
    const node::SharedOrigin::Nfs expected{"h", "/e", std::nullopt, std::nullopt, std::nullopt, 5, std::nullopt};
    EXPECT_EQ(nfs_with(R"("  ")"), (node::SharedOrigin{expected}));
    EXPECT_EQ(nfs_with("null"), (node::SharedOrigin{expected}));
    node::SharedOrigin::Nfs with_subpath = expected;
    with_subpath.subpath = " models";
    EXPECT_EQ(nfs_with(R"(" models")"), (node::SharedOrigin{with_subpath}));
}

TEST_F(StorageEnvironment, ResolveReadsTheRecordedLocalFolder) {
    TempDir dir;
    env.set("TMBR_MANIFEST_PATH", (dir / "manifest.json").string());
    const auto local = (dir / "local").string();
    ASSERT_TRUE(node::persist_local_models_path(dir / "manifest.json", local).has_value());
    EXPECT_EQ(node::CacheRoots::resolve(std::nullopt).primary.host_path, local);
    EXPECT_FALSE(std::filesystem::exists(local));
    EXPECT_EQ(node::CacheRoots::resolve_creating_primary(std::nullopt).primary.host_path, local);
    EXPECT_TRUE(std::filesystem::is_directory(local));

    // An unreadable state counts as no folder.
    std::ofstream(dir / "worker-state.json") << "{";
    EXPECT_EQ(node::CacheRoots::resolve(std::nullopt).primary.host_path, "/var/lib/tamber/hf-cache");
}

}  // namespace
}  // namespace tamber_worker
