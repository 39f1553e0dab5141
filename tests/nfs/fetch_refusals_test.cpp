// What a whole-repository fetch from a real NFSv3 server (nfs-ganesha) meets
// again on every attempt is refused at once, never retried as a passing
// fault: a staging area it may not use, a file system mounted inside the
// repository on the server. Nothing is written where it does not belong.
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "cache/other_user.hpp"
#include "nfs_staging_fixture.hpp"

namespace tamber_worker::cache_wiring_tests {
namespace {

// The wrapping a transient failure gets once its attempts are spent.
constexpr std::string_view kRetried = "whole-repo fetch failed after";

// Another user's folder under the staging area's name in a hub where they
// may rename the worker's entries (0777): the fetch is refused with the area
// named, in one attempt, and their folder stays as they made it, with nothing
// of the repository in it or in the hub. In a sticky hub, where nobody else
// can take a name of the worker's, the area is kept under one and the fetch
// goes through, their folder left as it was.
TEST_F(StagingFromRealNfsOrigin, AStagingAreaItMayNotUseIsRefusedWithoutRetrying) {
    test_support::HubRepo repo(root() / "hub", "models--org--name");
    repo.add_linked_file("model.safetensors", "weights");
    const fs::path hub = cache::hub_dir(primary());
    fs::create_directories(hub);
    fs::permissions(hub, fs::perms::all);
    const fs::path theirs = hub / std::string(cache::kStagingAreaName);
    fs::create_directories(theirs);
    test_support::write_text_file(theirs / "note", "theirs");
    foreign_staging::give_to(theirs, foreign_staging::kOtherUser);
    const auto planted = foreign_staging::contents_of(theirs);

    const auto fetched = fetch("org/name");
    ASSERT_FALSE(fetched);
    EXPECT_TRUE(fetched.error().starts_with("create staging dir: refusing the staging folder " + theirs.string()))
        << fetched.error();
    EXPECT_NE(fetched.error().find("rm -r " + theirs.string()), std::string::npos) << fetched.error();
    EXPECT_EQ(fetched.error().find(kRetried), std::string::npos) << fetched.error();
    EXPECT_EQ(foreign_staging::contents_of(theirs), planted);
    struct stat status {};
    ASSERT_EQ(::lstat(theirs.c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, foreign_staging::kOtherUser);
    EXPECT_FALSE(fs::exists(cache::hub_repo_dir(primary(), "org/name")));

    fs::permissions(hub, fs::perms::all | fs::perms::sticky_bit);
    const auto sticky = fetch("org/name");
    ASSERT_TRUE(sticky) << sticky.error();
    EXPECT_TRUE(fs::exists(cache::hub_repo_dir(primary(), "org/name")));
    EXPECT_EQ(foreign_staging::contents_of(theirs), planted);
    ASSERT_EQ(::lstat(theirs.c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, foreign_staging::kOtherUser);
}

// A file system mounted inside the repository on the server (present when
// the server started, so it serves it) is not walked into: the fetch is
// refused by the mount's path at once, whether the mount holds a folder of
// the snapshot or lies deeper, and nothing reaches the cache.
TEST_F(StagingFromRealNfsOrigin, AFileSystemMountedInsideTheRepositoryIsNotCrossed) {
    struct Case {
        std::string repo_id;
        std::string mounted;  // relative to the snapshot
    };
    const std::vector<Case> cases = {{"org/top", "inner"}, {"org/deep", "a/b/inner"}};
    std::vector<fs::path> mounts;
    for (const Case& c : cases) {
        test_support::HubRepo repo(root() / "hub", cache::repo_dir_name(c.repo_id));
        repo.add_plain_file("config.json", "{}");
        const fs::path at = repo.snapshot() / c.mounted;
        fs::create_directories(at);
        if (::mount("tmpfs", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m") != 0) {
            for (const fs::path& made : mounts) ::umount2(made.c_str(), MNT_DETACH);
            GTEST_SKIP() << "cannot mount a tmpfs at " << at << ": " << std::strerror(errno);
        }
        mounts.push_back(at);
        test_support::write_text_file(at / "mounted.bin", "bytes of another file system");
    }
    // Detached whatever the assertions do; the server's own view goes with it.
    struct Unmount {
        const std::vector<fs::path>& mounts;
        ~Unmount() {
            for (const fs::path& at : mounts) ::umount2(at.c_str(), MNT_DETACH);
        }
    } unmount{mounts};
    // The server claims the file systems below its exports when it starts.
    ASSERT_TRUE(server->stop());
    std::string why;
    ASSERT_TRUE(server->start(why)) << why;

    for (const Case& c : cases) {
        SCOPED_TRACE(c.repo_id);
        const std::string revision(test_support::kRevisionA);
        const std::string path = "snapshots/" + revision + "/" + c.mounted;
        const auto fetched = fetch(c.repo_id);
        ASSERT_FALSE(fetched);
        EXPECT_EQ(fetched.error(), "nfs origin: refusing " + path + ": it lies on another file system of the server "
                                   "than the repository (a mount inside it)");
        EXPECT_FALSE(fs::exists(cache::hub_repo_dir(primary(), c.repo_id)));
    }
}

}  // namespace
}  // namespace tamber_worker::cache_wiring_tests
