// Resolution passes over a cache folder whose path others can change, as it
// passes over any folder that cannot serve: said once, never used, never made,
// and the repositories in it kept for when the folder is fixed.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "node/storage_roots.hpp"
#include "support/config_fixtures.hpp"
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

}  // namespace
}  // namespace tamber_worker
