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

// The verdict goes by the path's text. Repeated slashes, "." and a trailing slash make no
// difference ("//usr//local" falls under /usr), but ".." is not resolved, so "/srv/../etc" is
// Selectable here; following ".." and links is path_within_root's part. Prefixes match whole
// names: "/usrx" is not under /usr.
TEST(NodePathPolicy, Verdicts) {
    using Kind = node::PathVerdict::Kind;
    const struct {
        const char* path;
        Kind kind;
        // Compared in full. A denial quotes the path as it was passed, with a quote or newline
        // escaped, but names the system directory in its plain form: "/etc/" is reported under
        // /etc.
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

// Both arguments are resolved before they are compared, and a name that does not exist yet is
// still judged. For root/not-yet/../../outside the first ".." cancels not-yet and the second
// leaves root, which gives dir/outside: not within.
TEST(PathWithinRoot, NeitherDotDotNorALinkLeadsOut) {
    TempDir dir;
    const auto root = dir / "root";
    const auto outside = dir / "outside";
    std::filesystem::create_directories(root / "models" / "a");
    std::filesystem::create_directories(outside);
    // The first argument is the target and the second the link, so "escape" sits inside root but
    // points out of it, while "inner-link" stays inside and must still count as within.
    std::filesystem::create_directory_symlink(outside, root / "escape");
    std::filesystem::create_directory_symlink(root / "models", root / "inner-link");
    // A second name for root itself. It is used once in the candidate and once as the root, so
    // resolving only one of the two sides would fail one of those cases.
    std::filesystem::create_directory_symlink(root, dir / "root-link");

    // dir/rootx shares the characters of root but not its last name, so a plain string prefix test
    // would wrongly accept it. The relative "root/models" is refused against an absolute root.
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

// Two existing folders are compared by where they lead, so a link equals its target. When a side
// is missing only the text is left: "//", "." and a trailing slash are ignored, but "/absent/x/.."
// is not folded into "/absent". The last two checks rely on the host having no /absent.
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
    // GoogleTest builds a new fixture for each test, so every TEST_F starts with these three
    // unset, whatever the host's environment holds. TMBR_MANIFEST_PATH is not among them; the test
    // that depends on it sets it itself.
    StorageEnvironment() {
        for (const char* name : {"TMBR_CACHE_HOST_PATH", "HF_HOME", "TMBR_MODELS_SHARED_PATH"}) env.unset(name);
    }

    // Builds a manifest from a fixed start plus `members`, which must be empty or begin with a
    // comma: `,"cacheDisks":[]` gives `{"image":"","dataRoot":"/d","cacheDisks":[]}`. The text is
    // spliced in unescaped, so a path containing a quote or backslash would break the JSON.
    static node::Manifest manifest_of(const std::string& members) {
        auto manifest = json::read_text<node::Manifest>(R"({"image":"","dataRoot":"/d")" + members + "}");
        // An ASSERT would not compile in a function that returns a value. A manifest that cannot
        // be read therefore marks the test failed, and the test goes on with a default Manifest.
        EXPECT_TRUE(manifest.has_value()) << (manifest ? "" : manifest.error().text());
        return manifest.value_or(node::Manifest{});
    }

    // Initialised before the constructor's body runs, although declared below it, so the body can
    // already use it.
    ScopedEnv env;
};

TEST_F(StorageEnvironment, WithoutAnythingTheDefaultPrimaryIsSynthesised) {
    env.set("HF_HOME", "");  // empty counts as unset
    // No manifest, no remembered folder, and false for the last argument, which asks for the
    // primary's folder not to be made; the expected path lies outside the test's own folders.
    const node::CacheRoots roots = node::resolve_storage_roots(std::nullopt, std::nullopt, false);
    const node::StorageRoot expected{std::nullopt, "/var/lib/tamber/hf-cache", "/root/.cache/huggingface", "models-local",
                               true, false};
    EXPECT_EQ(roots.primary, expected);
    // The synthesised primary is also listed in roots, so a caller that walks roots meets it
    // without a special case.
    EXPECT_EQ(roots.roots, std::vector<node::StorageRoot>{expected});
    EXPECT_TRUE(roots.reference_roots.empty());
    EXPECT_FALSE(roots.shared_origin.has_value());
    EXPECT_FALSE(roots.free_space_floor_gb.has_value());
    EXPECT_FALSE(roots.allow_unmanaged);
    EXPECT_TRUE(roots.shared_origin_inventory);
}

TEST_F(StorageEnvironment, TheFirstWritableDiskIsThePrimary) {
    TempDir dir;
    // The folders have to exist before resolving, because a disk whose folder is missing is left
    // out, and both the count of 4 and the indexes below would shift.
    for (const char* name : {"ro1", "rw", "ro2", "rw2"}) std::filesystem::create_directories(dir / name);
    const std::string at = dir.path().string();
    const node::Manifest manifest = manifest_of(
        R"(,"cacheDisks":[{"hostPath":")" + at + R"(/ro1","readOnly":true,"label":"old"},{"hostPath":")" + at +
        R"(/rw","budgetGb":100,"containerPath":" "},{"hostPath":")" + at +
        R"(/ro2","readOnly":true,"containerPath":"/in/ro2"},{"hostPath":")" + at + R"(/rw2"}],)"
        R"("eviction":{"allowUnmanaged":true,"freeSpaceFloorGb":50},"sharedOriginInventory":false)");
    // "/local" is a remembered folder that must lose here: a writable disk that can serve outranks
    // it. ro1 is passed over as read-only, so rw at index 1 becomes the primary.
    const node::CacheRoots roots = node::resolve_storage_roots(manifest, "/local", true);
    ASSERT_EQ(roots.roots.size(), 4u);
    // The budget 100 is read as 100.0, and the blank containerPath " " counts as not given, so the
    // default container path takes its place.
    EXPECT_EQ(roots.primary,
              (node::StorageRoot{100.0, at + "/rw", "/root/.cache/huggingface", std::nullopt, true, false}));
    EXPECT_EQ(roots.primary_source, node::PrimarySource::CacheDisk);
    // Roots keep the manifest's order; the primary is not moved to the front. The second writable
    // disk, at index 3, stays listed but is not the default download.
    EXPECT_EQ(roots.roots[1], roots.primary);
    EXPECT_FALSE(roots.roots[3].is_default_download);
    EXPECT_EQ(roots.roots[0].label, "old");
    EXPECT_EQ(roots.roots[2].container_path, "/in/ro2");
    EXPECT_EQ(roots.reference_roots, (std::vector<std::string>{at + "/ro1", at + "/ro2"}));
    EXPECT_EQ(roots.free_space_floor_gb, 50.0);
    EXPECT_TRUE(roots.allow_unmanaged);
    EXPECT_FALSE(roots.shared_origin_inventory);
}

TEST_F(StorageEnvironment, SynthesisedPrimaryFolderFollowsTheVariablesThenTheLocalFolder) {
    TempDir dir;
    // The only disk is read-only and so cannot be the primary, which forces a synthesised one. It
    // stays in the manifest to show how it is listed beside that primary.
    const node::Manifest read_only_only = manifest_of(R"(,"cacheDisks":[{"hostPath":")" + (dir / "ro").string() +
                                                R"(","readOnly":true}])");
    const auto local = (dir / "local").string();
    const auto hf_home = (dir / "hf").string();
    const auto cache = (dir / "cache").string();
    std::filesystem::create_directories(dir / "ro");
    std::filesystem::create_directories(local);

    // Each step adds a stronger source while the weaker ones stay set, so every check proves
    // precedence: the remembered folder first, then HF_HOME over it, then TMBR_CACHE_HOST_PATH
    // over both.
    EXPECT_EQ(node::resolve_storage_roots(read_only_only, local, false).primary.host_path, local);
    env.set("HF_HOME", hf_home);
    node::CacheRoots roots = node::resolve_storage_roots(read_only_only, local, false);
    EXPECT_EQ(roots.primary.host_path, hf_home);
    // HF_HOME gives the path inside the container as well as the one on the host.
    EXPECT_EQ(roots.primary.container_path, hf_home);
    env.set("TMBR_CACHE_HOST_PATH", cache);
    // The first call here that may make folders. It makes only the one chosen: cache appears,
    // while hf_home, set but outranked, must not.
    roots = node::resolve_storage_roots(read_only_only, local, true);
    EXPECT_EQ(roots.primary.host_path, cache);
    EXPECT_TRUE(std::filesystem::is_directory(cache));
    EXPECT_FALSE(std::filesystem::exists(hf_home));
    ASSERT_EQ(roots.roots.size(), 2u);
    // A synthesised primary comes after the manifest's disks, hence index 1 behind the read-only
    // disk.
    EXPECT_EQ(roots.roots[1], roots.primary);
    // HF_HOME still decides the container path of a disk that names none, even though
    // TMBR_CACHE_HOST_PATH now decides the primary's host folder.
    EXPECT_EQ(roots.roots[0].container_path, hf_home);
    EXPECT_EQ(roots.reference_roots, std::vector<std::string>{(dir / "ro").string()});

    // A read-only disk that is the primary's own folder is no reference root.
    const node::Manifest same_as_primary = manifest_of(R"(,"cacheDisks":[{"hostPath":")" + cache + R"(/","readOnly":true}])");
    // Relies on TMBR_CACHE_HOST_PATH still being set to cache from above. The disk's path differs
    // from the primary's only by a trailing slash, so comparing the raw strings would list the
    // primary as its own reference.
    EXPECT_TRUE(node::resolve_storage_roots(same_as_primary, std::nullopt, false).reference_roots.empty());
}

TEST_F(StorageEnvironment, SharedOrigin) {
    TempDir dir;
    std::filesystem::create_directories(dir / "primary");
    // Gives the primary's folder a second name, so that the check below needs the link resolved
    // and cannot pass on equal text.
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
        // `subpath` is spliced in as raw JSON, so the caller brings its own quotes or passes null.
        // TMBR_MODELS_SHARED_PATH is still "/shared" here, so each call also shows the manifest's
        // origin winning.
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
    // The leading space is kept: a subpath is tested for being blank but not trimmed. "  " ends up
    // the same as null, while " models" passes through unchanged.
    with_subpath.subpath = " models";
    EXPECT_EQ(nfs_with(R"(" models")"), (node::SharedOrigin{with_subpath}));
}

TEST_F(StorageEnvironment, ResolveReadsTheRecordedLocalFolder) {
    TempDir dir;
    // The worker state is looked for beside the manifest, as worker-state.json, so pointing this
    // variable into the test's folder also keeps the host's own state out of it.
    env.set("TMBR_MANIFEST_PATH", (dir / "manifest.json").string());
    const auto local = (dir / "local").string();
    // Recording the path does not need the folder to exist, but resolving does: a remembered
    // folder that is missing gives way to the default, so it is created before the loop.
    ASSERT_TRUE(node::persist_local_models_path(dir / "manifest.json", local).has_value());
    std::filesystem::create_directories(local);
    // Both entry points must agree on the folder and its source; they differ in whether they may
    // make the primary's folder.
    for (const bool creating : {false, true}) {
        const node::CacheRoots roots = creating ? node::CacheRoots::resolve_creating_primary(std::nullopt)
                                                : node::CacheRoots::resolve(std::nullopt);
        EXPECT_EQ(roots.primary.host_path, local);
        EXPECT_EQ(roots.primary_source, node::PrimarySource::Remembered);
    }

    // An unreadable state counts as no folder.
    std::ofstream(dir / "worker-state.json") << "{";
    // The remembered folder still exists, so the fall to the default comes from the broken state
    // file alone.
    EXPECT_EQ(node::CacheRoots::resolve(std::nullopt).primary.host_path, "/var/lib/tamber/hf-cache");
}

// What each kind of folder must be: one that is there (a disk, a shared
// origin), one that is there and writable (never made), or one that can be
// made. The kernel's file systems serve as none.
TEST(FolderProblem, Table) {
    TempDir dir;
    std::filesystem::create_directories(dir / "folder");
    std::ofstream(dir / "file") << "x";
    std::filesystem::create_directory_symlink(dir / "folder", dir / "link");
    using Need = node::FolderNeed;
    // Makeable accepts several missing levels (folder/new/deeper) but not a path that is, or runs
    // through, a file. The kernel's file systems are refused for each need, even where the folder
    // exists, as /proc/self does, or nothing is there yet, as with /sys/tamber/cache.
    const struct {
        std::filesystem::path path;
        Need need;
        const char* problem;  // a part of the text; empty: none
    } cases[] = {
        {dir / "folder", Need::Existing, ""},
        {dir / "folder", Need::ExistingWritable, ""},
        {dir / "link", Need::ExistingWritable, ""},
        {dir / "folder" / "new" / "deeper", Need::Makeable, ""},
        {dir / "missing", Need::Existing, "No such file or directory"},
        {dir / "missing", Need::ExistingWritable, "No such file or directory"},
        {dir / "file", Need::Existing, "is not a folder"},
        {dir / "file", Need::Makeable, "is not a folder"},
        {dir / "file" / "below", Need::Makeable, "is not a folder"},
        {"/proc/tamber-cache", Need::Makeable, "on the kernel's /proc file system"},
        {"/proc/self", Need::Existing, "on the kernel's /proc file system"},
        {"/sys/kernel", Need::ExistingWritable, "on the kernel's /sys file system"},
        {"/sys/tamber/cache", Need::Makeable, "on the kernel's /sys file system"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        const std::optional<std::string> problem = node::folder_problem(c.path, c.need);
        if (*c.problem == '\0') {
            // The streamed part is evaluated only when the check fails, which is when there is a
            // text to dereference.
            EXPECT_FALSE(problem.has_value()) << *problem;
            continue;
        }
        ASSERT_TRUE(problem.has_value());
        EXPECT_NE(problem->find(c.problem), std::string::npos) << *problem;
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "folder" / "new"));  // judged, never made
}

// A disk whose folder is missing may be one not mounted: it is left out and
// never made, and the primary is the next that can serve.
TEST_F(StorageEnvironment, ACacheDiskThatCannotServeIsLeftOutAndNeverMade) {
    TempDir dir;
    // Making nvme0/models here would put the models on the file system under the mount point,
    // where they would be hidden once the disk is mounted.
    std::filesystem::create_directories(dir / "nvme0");  // the mount point, without its disk
    std::filesystem::create_directories(dir / "archive");
    std::ofstream(dir / "a-file") << "x";
    const std::string at = dir.path().string();
    // The folder used instead: the test's own, never the host's default.
    env.set("TMBR_CACHE_HOST_PATH", at + "/fallback");
    // Three ways to be unable to serve: a missing folder under an existing one, a file in the
    // folder's place, and a path on the kernel's file system.
    for (const std::string& bad : {at + "/nvme0/models", at + "/a-file", std::string("/proc/tamber-disk")}) {
        SCOPED_TRACE(bad);
        const node::Manifest manifest =
            manifest_of(R"(,"cacheDisks":[{"hostPath":")" + bad + R"(","label":"nvme0"},{"hostPath":")" + at +
                        R"(/archive","readOnly":true},{"hostPath":")" + at + R"(/gone","readOnly":true}])");
        // Passing true matters: even when the primary's folder may be made, neither the bad disk
        // nor the missing read-only one is created.
        const node::CacheRoots roots = node::resolve_storage_roots(manifest, std::nullopt, true);
        EXPECT_EQ(roots.primary.host_path, at + "/fallback");
        EXPECT_EQ(roots.primary_source, node::PrimarySource::CacheHostPath);
        ASSERT_EQ(roots.roots.size(), 2u);  // the archive and the synthesised primary
        EXPECT_EQ(roots.roots[0].host_path, at + "/archive");
        EXPECT_EQ(roots.reference_roots, std::vector<std::string>{at + "/archive"});
        EXPECT_FALSE(std::filesystem::exists(dir / "nvme0" / "models"));
        EXPECT_FALSE(std::filesystem::exists(dir / "gone"));
        // The primary only stands in: what refuses stagings and imports names the disk.
        ASSERT_TRUE(roots.left_out_disk);
        EXPECT_NE(roots.left_out_disk->find("the cache disk " + bad + " of the node manifest is left out"),
                  std::string::npos)
            << *roots.left_out_disk;
    }
}

// Which left-out disk the primary stands in for: the first writable disk
// of the manifest, whether the folder in its place is the next disk or a
// synthesised primary, and whether it cannot serve by being missing or by a
// hub others may write; never a read-only disk, a disk after the primary,
// or no disk at all.
TEST_F(StorageEnvironment, ThePrimaryStandsInOnlyForAWritableDiskRankedAboveIt) {
    TempDir dir;
    for (const char* folder : {"kept", "archive", "open/hub"}) std::filesystem::create_directories(dir / folder);
    // Sets mode 0777 without the sticky bit. Only the hub is opened up, not the disk's own folder,
    // so the disk is refused for what lies beneath it.
    std::filesystem::permissions(dir / "open" / "hub", std::filesystem::perms::all);
    const std::string at = dir.path().string();
    env.set("TMBR_CACHE_HOST_PATH", at + "/fallback");
    // Doubled braces are literal ones in a fmt string: disk("gone", true) yields
    // {"hostPath":"<at>/gone","readOnly":true}, one element for the cacheDisks array.
    const auto disk = [&at](const std::string& folder, bool read_only = false) {
        return fmt::format(R"({{"hostPath":"{}/{}"{}}})", at, folder, read_only ? R"(,"readOnly":true)" : "");
    };
    // `primary` and `left_out` are relative to `at`. The first and third rows hold the same two
    // disks in opposite order: only a missing disk ranked above the kept one is reported.
    const struct {
        const char* name;
        std::vector<std::string> disks;
        std::string primary;
        std::string left_out;  // empty: none
    } cases[] = {
        {"a missing disk before a kept one", {disk("gone"), disk("kept")}, "/kept", "/gone"},
        {"a disk whose hub others may write", {disk("open")}, "/fallback", "/open"},
        {"a missing disk after the primary", {disk("kept"), disk("gone")}, "/kept", ""},
        {"a read-only disk missing", {disk("gone", true), disk("archive", true)}, "/fallback", ""},
        {"no disk", {}, "/fallback", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string listed;
        // The comma goes in front of every element but the first, so an empty list gives "[]" and
        // two disks give "[a,b]".
        for (const std::string& one : c.disks) listed += (listed.empty() ? "" : ",") + one;
        const node::Manifest manifest = manifest_of(R"(,"cacheDisks":[)" + listed + "]");
        const node::CacheRoots roots = node::resolve_storage_roots(manifest, std::nullopt, false);
        EXPECT_EQ(roots.primary.host_path, at + c.primary);
        if (c.left_out.empty()) {
            EXPECT_FALSE(roots.left_out_disk) << *roots.left_out_disk;
            continue;
        }
        ASSERT_TRUE(roots.left_out_disk);
        EXPECT_NE(roots.left_out_disk->find(fmt::format("the cache disk {}{} of the node manifest", at, c.left_out)),
                  std::string::npos)
            << *roots.left_out_disk;
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "gone"));
}

// Without a disk the primary is the first of the variables, the remembered
// folder and the default that can serve, as a whole path; a remembered folder
// that is gone is never made again, and the default it remembers is the default.
TEST_F(StorageEnvironment, ThePrimaryIsTheFirstFolderThatCanServe) {
    TempDir dir;
    std::ofstream(dir / "a-file") << "x";
    std::filesystem::create_directories(dir / "remembered");
    const std::string at = dir.path().string();
    const std::string remembered = at + "/remembered";
    using Source = node::PrimarySource;
    // A missing folder is acceptable from a variable, since it can be made (at/hf, at/new/cache),
    // but not as the remembered one (at/unmounted/models), which falls to the default. Remembering
    // the default path itself reports Source::Default, not Remembered.
    const struct {
        std::optional<std::string> cache_host_path;
        std::optional<std::string> hf_home;
        std::optional<std::string> local;
        std::string primary;
        Source source;
    } cases[] = {
        {"/proc/tamber-cache", std::nullopt, remembered, remembered, Source::Remembered},
        {at + "/a-file", at + "/hf", remembered, at + "/hf", Source::HfHome},
        {at + "/a-file", "/sys/hf", std::nullopt, "/var/lib/tamber/hf-cache", Source::Default},
        {std::nullopt, std::nullopt, at + "/unmounted/models", "/var/lib/tamber/hf-cache", Source::Default},
        {std::nullopt, std::nullopt, "/var/lib/tamber/hf-cache", "/var/lib/tamber/hf-cache", Source::Default},
        {at + "/new/cache", std::nullopt, remembered, at + "/new/cache", Source::CacheHostPath},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cache_host_path.value_or("-") + " " + c.hf_home.value_or("-") + " " + c.local.value_or("-"));
        // Each case sets or unsets both variables, so no value carries over from the case before.
        c.cache_host_path ? env.set("TMBR_CACHE_HOST_PATH", *c.cache_host_path) : env.unset("TMBR_CACHE_HOST_PATH");
        c.hf_home ? env.set("HF_HOME", *c.hf_home) : env.unset("HF_HOME");
        // Not made: a judgement only (the default is outside the test's folders).
        const node::CacheRoots roots = node::resolve_storage_roots(std::nullopt, c.local, false);
        EXPECT_EQ(roots.primary.host_path, c.primary);
        EXPECT_EQ(roots.primary_source, c.source);
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "unmounted"));

    // A relative folder is taken whole.
    const std::filesystem::path before = std::filesystem::current_path();
    // The current folder belongs to the whole process, so it is put back right after resolving,
    // before TempDir goes out of scope. HF_HOME is already unset by the last case above.
    std::filesystem::current_path(dir.path());
    env.set("TMBR_CACHE_HOST_PATH", "relative/cache");
    const node::CacheRoots relative = node::resolve_storage_roots(std::nullopt, std::nullopt, true);
    std::filesystem::current_path(before);
    // The stored path is absolute, so it still names the same folder after the current folder has
    // changed back.
    EXPECT_EQ(relative.primary.host_path, at + "/relative/cache");
    EXPECT_TRUE(std::filesystem::is_directory(dir / "relative" / "cache"));
}

}  // namespace
}  // namespace tamber_worker
