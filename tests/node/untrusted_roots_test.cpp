// Resolution passes over a cache folder whose path others can change, as it
// passes over any folder that cannot serve: said once, never used, never made,
// and the repositories in it kept for when the folder is fixed.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "cache/other_user.hpp"
#include "cache/staging_area.hpp"
#include "node/storage_roots.hpp"
#include "support/config_fixtures.hpp"
#include "support/posix_acl.hpp"
#include "support/private_mounts.hpp"
#include "support/session_harness.hpp"

namespace tamber_worker {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

class UntrustedRoots : public ::testing::Test {
protected:
    UntrustedRoots() {
        for (const char* name : {"TMBR_CACHE_HOST_PATH", "HF_HOME", "TMBR_MODELS_SHARED_PATH"}) env.unset(name);
        fs::create_directories(at() / "open" / "disk" / "hub" / "models--org--kept");
        std::ofstream(at() / "open" / "disk" / "hub" / "models--org--kept" / "weights") << "bytes";
        ::chmod((at() / "open").c_str(), 0777);
        fs::create_directories(at() / "safe");
    }

    [[nodiscard]] fs::path at() const { return dir.path(); }

    TempDir dir;
    ScopedEnv env;
};

std::vector<json::Value> warnings_naming(const std::vector<json::Value>& lines, const std::string& folder) {
    std::vector<json::Value> found;
    for (const json::Value& line : lines) {
        if (line["level"] == "WARN" && json::dump(line).find(folder) != std::string::npos) found.push_back(line);
    }
    return found;
}

TEST_F(UntrustedRoots, AWritableDiskIsLeftOutWithOneWarnAndAReadOnlyOneStillServes) {
    const std::string disk = (at() / "open" / "disk").string();
    const std::string open = (at() / "open").string();
    env.set("TMBR_CACHE_HOST_PATH", (at() / "safe" / "fallback").string());
    auto manifest = json::read_text<node::Manifest>(
        R"({"image":"","dataRoot":"/d","cacheDisks":[{"hostPath":")" + disk + R"(","label":"nvme0"},{"hostPath":")" +
        disk + R"(","label":"archive","readOnly":true}]})");
    ASSERT_TRUE(manifest.has_value());

    test_support::LogCapture capture;
    const node::CacheRoots roots = node::resolve_storage_roots(*manifest, std::nullopt, true);
    const node::CacheRoots again = node::resolve_storage_roots(*manifest, std::nullopt, true);
    const auto warned = warnings_naming(capture.finish(), open);

    EXPECT_EQ(roots, again);
    EXPECT_EQ(roots.primary.host_path, (at() / "safe" / "fallback").string());
    EXPECT_EQ(roots.primary_source, node::PrimarySource::CacheHostPath);
    // Read only: never written, so whoever can change its path changes only what is read.
    ASSERT_EQ(roots.roots.size(), 2u);
    EXPECT_TRUE(roots.roots[0].read_only);
    ASSERT_EQ(roots.untrusted_roots.size(), 1u);
    EXPECT_EQ(roots.untrusted_roots[0].root.host_path, disk);
    EXPECT_EQ(roots.untrusted_roots[0].root.label, "nvme0");
    const std::string& reason = roots.untrusted_roots[0].reason;
    EXPECT_NE(reason.find(open + " (owner uid 0, group 0, mode 0777) is writable by others"), std::string::npos)
        << reason;
    EXPECT_NE(reason.find("chmod o-w " + open), std::string::npos) << reason;

    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0]["fields"]["host_path"], disk);
    EXPECT_EQ(warned[0]["fields"]["problem"], reason);

    // Kept as it was, and used again once the folder is fixed.
    EXPECT_TRUE(fs::exists(at() / "open" / "disk" / "hub" / "models--org--kept" / "weights"));
    ASSERT_EQ(::chmod(open.c_str(), 0755), 0);
    const node::CacheRoots fixed = node::resolve_storage_roots(*manifest, std::nullopt, true);
    EXPECT_EQ(fixed.primary.host_path, disk);
    EXPECT_EQ(fixed.primary_source, node::PrimarySource::CacheDisk);
    EXPECT_TRUE(fixed.untrusted_roots.empty());
}

// Without a disk the primary is the first candidate that can serve: one whose
// path others can change is passed over, never made, and noted once.
TEST_F(UntrustedRoots, PrimaryCandidatesAreJudgedInTurn) {
    const std::string open = (at() / "open").string();
    const std::string safe = (at() / "safe").string();
    using Source = node::PrimarySource;
    const struct {
        std::optional<std::string> cache_host_path;
        std::optional<std::string> hf_home;
        std::optional<std::string> local;
        std::string primary;
        Source source;
        std::vector<std::string> untrusted;
    } cases[] = {
        {open + "/new", safe + "/hf", std::nullopt, safe + "/hf", Source::HfHome, {open + "/new"}},
        {open + "/disk", std::nullopt, safe, safe, Source::Remembered, {open + "/disk"}},
        {open + "/disk", open + "/disk", safe, safe, Source::Remembered, {open + "/disk"}},
        {std::nullopt, std::nullopt, open + "/disk", "/var/lib/tamber/hf-cache", Source::Default, {open + "/disk"}},
        {safe + "/made", open + "/new", std::nullopt, safe + "/made", Source::CacheHostPath, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cache_host_path.value_or("-") + " " + c.hf_home.value_or("-") + " " + c.local.value_or("-"));
        c.cache_host_path ? env.set("TMBR_CACHE_HOST_PATH", *c.cache_host_path) : env.unset("TMBR_CACHE_HOST_PATH");
        c.hf_home ? env.set("HF_HOME", *c.hf_home) : env.unset("HF_HOME");
        // Made only when it serves (the default is outside the test's folders: judged only).
        const node::CacheRoots roots =
            node::resolve_storage_roots(std::nullopt, c.local, c.source != Source::Default);
        EXPECT_EQ(roots.primary.host_path, c.primary);
        EXPECT_EQ(roots.primary_source, c.source);
        std::vector<std::string> untrusted;
        for (const node::UntrustedRoot& root : roots.untrusted_roots) {
            untrusted.push_back(root.root.host_path);
            EXPECT_FALSE(root.root.is_default_download);
            EXPECT_NE(root.reason.find("chmod o-w " + open), std::string::npos) << root.reason;
        }
        EXPECT_EQ(untrusted, c.untrusted);
    }
    EXPECT_FALSE(fs::exists(at() / "open" / "new"));
    EXPECT_TRUE(fs::is_directory(at() / "safe" / "made"));
}

// A cache disk whose hub gives another user write through an ACL is left
// out as one whose mode lets them: the reason names the hub and the entry.
TEST_F(UntrustedRoots, AnAclOnTheHubLeavesTheDiskOut) {
    const fs::path disk = at() / "safe" / "acl-disk";
    fs::create_directories(disk / "hub");
    ASSERT_TRUE(testing::give_write_through_acl(disk / "hub", 65534));
    env.set("TMBR_CACHE_HOST_PATH", (at() / "safe" / "fallback").string());
    auto manifest = json::read_text<node::Manifest>(R"({"image":"","dataRoot":"/d","cacheDisks":[{"hostPath":")" +
                                                    disk.string() + R"(","label":"nvme0"}]})");
    ASSERT_TRUE(manifest.has_value());
    const node::CacheRoots roots = node::resolve_storage_roots(*manifest, std::nullopt, true);
    EXPECT_EQ(roots.primary.host_path, (at() / "safe" / "fallback").string());
    EXPECT_FALSE(roots.primary_refusal.has_value());
    ASSERT_EQ(roots.untrusted_roots.size(), 1u);
    const std::string& reason = roots.untrusted_roots[0].reason;
    EXPECT_NE(reason.find((disk / "hub").string() + " (owner uid 0"), std::string::npos) << reason;
    EXPECT_NE(reason.find("setfacl -x u:65534 " + (disk / "hub").string()), std::string::npos) << reason;
}

// When no candidate can serve, the default is the primary only so that the
// status shows it: refused with the folder and the fix, and never made,
// written or staged into, nor anything through a link another user put
// there. In a mount namespace of its own, with an empty /var/lib.
TEST_F(UntrustedRoots, ARefusedDefaultIsNeverWrittenTo) {
    const fs::path host = at() / "host";
    fs::create_directories(host);
    std::ofstream(host / "canary") << "host file";
    const std::string lib = "/var/lib/tamber";
    const std::string folder(node::kDefaultPrimaryFolder);
    const struct {
        const char* name;
        mode_t lib_mode;
        std::function<bool()> plant;  // as root, in the namespace
        const char* named;            // the folder the refusal names
        const char* fix;
        bool area_refused;  // the staging area of the default is refused too
    } cases[] = {
        {"a link another user put in a folder others may write", 0777,
         [&] {
             return foreign_staging::as_other_user(
                 [&] { return ::symlink(host.c_str(), folder.c_str()) == 0; });
         },
         "/var/lib/tamber", "chmod o-w /var/lib/tamber", true},
        {"a folder others may write", 0777, [] { return true; }, "/var/lib/tamber", "chmod o-w /var/lib/tamber",
         true},
        {"a hub others may write", 0755,
         [&] { return ::mkdir(folder.c_str(), 0755) == 0 && ::mkdir((folder + "/hub").c_str(), 0777) == 0 &&
                      ::chmod((folder + "/hub").c_str(), 0777) == 0; },
         "/var/lib/tamber/hf-cache/hub", "chmod o-w /var/lib/tamber/hf-cache/hub", false},
        {"a hub with an ACL entry giving another user write", 0755,
         [&] {
             return ::mkdir(folder.c_str(), 0755) == 0 && ::mkdir((folder + "/hub").c_str(), 0755) == 0 &&
                    testing::give_write_through_acl(folder + "/hub", 65534);
         },
         "/var/lib/tamber/hf-cache/hub", "setfacl -x u:65534 /var/lib/tamber/hf-cache/hub", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int status = testing::in_private_mounts([&] {
            testing::ChildChecks check;
            if (::mount("tmpfs", "/var/lib", "tmpfs", 0, "mode=0755,size=16m") != 0) return 77;
            if (::mkdir(lib.c_str(), 0755) != 0 || ::chmod(lib.c_str(), c.lib_mode) != 0 || !c.plant()) return 3;
            const node::CacheRoots roots = node::resolve_storage_roots(std::nullopt, std::nullopt, true);
            check(roots.primary.host_path == folder, "the default is the primary: " + roots.primary.host_path);
            const std::string refusal = roots.primary_refusal.value_or("");
            check(refusal.find(std::string(c.named) + " (owner uid 0") != std::string::npos, "named: " + refusal);
            check(refusal.find(c.fix) != std::string::npos, "the fix: " + refusal);
            auto area = cache::StagingArea::of(folder);
            if (c.area_refused) {
                check(!area, "the staging area is refused");
                if (!area) check(area.error().display().find(c.fix) != std::string::npos, area.error().display());
                struct stat made {};
                check(::lstat((folder + "/hub").c_str(), &made) != 0, "nothing is made through the path");
            }
            // The host folder a link led to has what it had.
            std::size_t entries = 0;
            for ([[maybe_unused]] const auto& entry : fs::directory_iterator(host)) ++entries;
            check(entries == 1, "the host folder gained entries");
            return check.status();
        });
        EXPECT_EQ(status, 0);
    }
}

}  // namespace
}  // namespace tamber_worker
