// The size walks of a hub others may write (a sticky 1777 hub, where uid
// 65534 makes entries of its own): the cache status's model sizes and the
// models the eviction weighs. Each repository is sized on a walk of its own
// from the hub's descriptor: a link at a name, a link leaving a repository,
// another user's folder and a tree past the bound change nothing but
// themselves, and nothing outside the hub is ever counted.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cache/cache_status.hpp"
#include "cache/entry_owner.hpp"
#include "cache/hub_layout.hpp"
#include "cache/listing_fixture.hpp"
#include "cache/other_user.hpp"
#include "support/exchanged_folders.hpp"
#include "support/session_harness.hpp"

namespace tamber_worker::hub_size_walks_tests {
namespace {

namespace fs = std::filesystem;
using foreign_staging::as_other_user;
using foreign_staging::kOtherUser;
using listing_fixture::add_sparse_file;
using testing::TempDir;

constexpr std::uint64_t kGiB = 1ull << 30;
// The bound of these walks: every repository but the large one fits.
constexpr std::uint64_t kBound = 24;

std::uint64_t bytes_of(const fs::path& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 ? static_cast<std::uint64_t>(status.st_size) : 0;
}

// A sparse file of `size` bytes that only root may read.
void root_only_file(const fs::path& path, std::uint64_t size) {
    test_support::write_text_file(path, "");
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
}

class HubSizeWalks : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(hub);
        foreign_staging::open_hub_to_others(hub, root.path().parent_path());
        // A host folder shaped like a repository, with a large file only root may read.
        fs::create_directories(host / "refs");
        fs::create_directories(host / "snapshots" / "r");
        root_only_file(host / "snapshots" / "r" / "secret.bin", 64 * kGiB);

        // The worker's own repository: 1 GiB.
        const test_support::HubRepo own(hub, "models--org--own");
        add_sparse_file(own, "weights.bin", kGiB);
        own_bytes = kGiB + bytes_of(own.dir() / "refs" / "main");
        // The worker's own repository whose snapshot links out of it: 0.5 GiB of its own.
        const test_support::HubRepo leaving(hub, "models--org--leaving");
        add_sparse_file(leaving, "weights.bin", kGiB / 2);
        fs::create_symlink(host / "snapshots" / "r" / "secret.bin", leaving.snapshot() / "secret.bin");
        fs::create_directory_symlink(host, leaving.snapshot() / "host");
        fs::create_directory_symlink("../../..", leaving.snapshot() / "up");
        leaving_bytes = kGiB / 2 + bytes_of(leaving.dir() / "refs" / "main");
        // The worker's own repository past the bound: 3 GiB it cannot size within it.
        const test_support::HubRepo large(hub, "models--org--large");
        add_sparse_file(large, "weights.bin", 3 * kGiB);
        for (std::uint64_t i = 0; i < kBound; ++i) add_sparse_file(large, "part-" + std::to_string(i), 0);

        // Another user's own: a link at a repository's name to the host
        // folder, and a folder of theirs holding 2 GiB.
        const fs::path linked = hub / "models--org--linked";
        const fs::path theirs = hub / "models--other--theirs";
        ASSERT_TRUE(as_other_user([&] {
            if (::symlink(host.c_str(), linked.c_str()) != 0 || ::mkdir(theirs.c_str(), 0755) != 0) return false;
            const int fd = ::open((theirs / "weights.bin").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            const bool made = fd >= 0 && ::ftruncate(fd, static_cast<off_t>(2 * kGiB)) == 0;
            if (fd >= 0) ::close(fd);
            return made;
        }));
    }

    [[nodiscard]] node::StorageRoot disk(bool read_only = false) const {
        return node::StorageRoot{.host_path = root.path().string(), .label = "nvme", .is_default_download = true,
                                 .read_only = read_only};
    }

    TempDir root;
    fs::path hub = root / "hub";
    fs::path host = root / "host";
    std::uint64_t own_bytes = 0;
    std::uint64_t leaving_bytes = 0;
};

TEST_F(HubSizeWalks, TheStatusSizesOnlyTheWorkersRepositoriesWithinTheHub) {
    test_support::LogCapture capture;
    const cache::CacheDiskStatus row = cache::cache_disk_row(0, disk(), true, {.entry_limit = kBound});
    // own 1 GiB + leaving 0.5 GiB; not the large one, theirs, the link's host folder or the secret.
    EXPECT_EQ(row.used_by_models_gb, 1.5);
    const auto warned = test_support::lines_with_message(
        capture.finish(), "cache disk model sizes leave out entries of the hub that cannot be sized");
    ASSERT_EQ(warned.size(), 2u) << json::dump(json::Value(warned));
    std::string large;
    std::string foreign;
    for (const json::Value& line : warned) {
        const std::string entries = line["fields"]["entries"].get<std::string>();
        (entries.starts_with("models--org--large") ? large : foreign) = entries;
    }
    EXPECT_EQ(large, "models--org--large");
    // Another user's entries are named with their owner.
    const std::string owner = " (" + cache::owner_text(kOtherUser) + ")";
    EXPECT_NE(foreign.find("models--other--theirs" + owner), std::string::npos) << foreign;
    EXPECT_NE(foreign.find("models--org--linked" + owner), std::string::npos) << foreign;

    // A disk the worker never writes: another user's repositories are its models.
    EXPECT_EQ(cache::cache_disk_row(0, disk(true), true, {.entry_limit = kBound}).used_by_models_gb, 3.5);
    // Stopped (a shutdown): no figure rather than a part of one.
    const std::atomic<bool> stop{true};
    EXPECT_EQ(cache::cache_disk_row(0, disk(), true, {.stop = &stop}).used_by_models_gb, std::nullopt);
}

TEST_F(HubSizeWalks, TheModelsWeighedForEvictionAreTheWorkersOwnSizedWithinTheHub) {
    std::map<std::string, std::uint64_t> sizes;
    const util::UniqueFd held = test_support::hold_folder(hub);
    for (const cache::HubModelEntry& entry : cache::list_held_hub_models(held.get(), hub, {.entry_limit = kBound})) {
        sizes[entry.name] = entry.size_bytes;
        EXPECT_EQ(entry.path, hub / entry.name);
        EXPECT_GT(entry.modified, 0);
    }
    EXPECT_EQ(sizes, (std::map<std::string, std::uint64_t>{{"models--org--leaving", leaving_bytes},
                                                            {"models--org--own", own_bytes}}));
    // Within the default bound the large one is sized too.
    EXPECT_EQ(cache::list_held_hub_models(held.get(), hub).size(), 3u);
    // The size helpers never follow the name itself or anything below it.
    EXPECT_EQ(cache::tree_size_bytes(hub / "models--org--linked"), 0u);
    EXPECT_EQ(cache::dir_size_bytes(hub / "models--org--leaving"), leaving_bytes);
    EXPECT_EQ(cache::tree_size_bytes(hub / "models--org--leaving"), leaving_bytes);
    const std::atomic<bool> stop{true};
    EXPECT_TRUE(cache::list_held_hub_models(held.get(), hub, {.stop = &stop}).empty());
    EXPECT_FALSE(cache::folder_bytes(hub / "models--org--own", cache::kCopyDepthLimit, {.stop = &stop}));
}

}  // namespace
}  // namespace tamber_worker::hub_size_walks_tests
