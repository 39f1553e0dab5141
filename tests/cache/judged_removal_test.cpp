// Removal removes what it judged: another user's repository put under every
// name the worker removes in a hub others may write (the staging area's
// name, an earlier release's staging name, a name the purge removes, a
// model the controller agreed to evict), placed there before the removal or
// exchanged in while it runs, is never removed by root; the worker's own
// entry exchanged after its judgement puts the other entry back.
#include "cache/tree_removal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cache/eviction.hpp"
#include "cache/foreign_staging.hpp"
#include "cache/hub_layout.hpp"
#include "cache/other_user.hpp"
#include "cache/ownership_marker.hpp"
#include "cache/staging_area.hpp"
#include "cache/staging_purge.hpp"
#include "cache/target_locks.hpp"
#include "support/config_fixtures.hpp"
#include "support/hub_tree.hpp"
#include "support/posix_acl.hpp"
#include "support/session_harness.hpp"
#include "util/unique_fd.hpp"

namespace tamber_worker::judged_removal_tests {
namespace {

namespace fs = std::filesystem;
using foreign_staging::as_other_user;
using foreign_staging::give_to;
using foreign_staging::kOtherUser;
using foreign_staging::OtherUserRacer;
using test_support::write_text_file;
using testing::TempDir;

constexpr std::string_view kRepo = "models--org--name";
constexpr std::string_view kTheirCanary = "their weights, never removed by root";

// The hubs the other user may write: by their mode, or by an access ACL
// entry that gives that user write (the mode bits then show the mask as
// root's group's write).
struct HubMode {
    std::string label;
    fs::perms mode;
    bool acl = false;
};
const std::vector<HubMode> kHubModes = {
    {"0777", fs::perms::all},
    {"1777", fs::perms::all | fs::perms::sticky_bit},
    {"0755 with an ACL entry giving uid 65534 write", fs::perms::owner_all | fs::perms::group_read |
                                                          fs::perms::group_exec | fs::perms::others_read |
                                                          fs::perms::others_exec,
     true},
};

class JudgedRemovalTest : public ::testing::Test {
public:
    JudgedRemovalTest() {
        // The other user must reach the hub.
        fs::permissions(temp.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    }

    // A cache root of its own for each case: the area held per root is kept.
    fs::path fresh_root(fs::perms mode, bool acl = false) {
        const fs::path root = temp / fmt::format("root-{}", ++roots_);
        fs::create_directories(root / "hub");
        fs::permissions(root / "hub", mode);
        if (acl) {
            EXPECT_TRUE(testing::give_write_through_acl(root / "hub", kOtherUser));
        }
        return root;
    }

    // Another user's repository at `at`: a folder of theirs with a canary
    // (its ref resolves to no snapshot: incomplete, as the purge removes).
    static void make_theirs(const fs::path& at) {
        write_text_file(at / "refs" / "main", "unresolved");
        write_text_file(at / "snapshots" / "rev" / "canary", std::string(kTheirCanary));
        give_to(at, kOtherUser);
    }

    // The worker's own folder at `name` of the hub, made when absent, with a
    // file in it; the other user may take the name meanwhile, so nothing
    // here may fail.
    static void make_own(const fs::path& hub, std::string_view name) {
        const util::UniqueFd hub_fd(::open(hub.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        const std::string own(name);
        if (::mkdirat(hub_fd.get(), own.c_str(), 0755) != 0) return;
        const util::UniqueFd folder(::openat(hub_fd.get(), own.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!folder.valid()) return;
        const util::UniqueFd file(::openat(folder.get(), "own", O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
    }

    // Another user's repository is whole somewhere below the root (where
    // a removal may have left it: its own name, the name it was exchanged
    // to, the area), exactly once.
    static void expect_theirs_whole(const fs::path& root) {
        int found = 0;
        std::error_code error;
        for (fs::recursive_directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
            if (it->path().filename() != "canary" || it->is_symlink()) continue;
            std::FILE* file = std::fopen(it->path().c_str(), "r");
            if (file == nullptr) continue;
            std::string text(kTheirCanary.size() + 1, '\0');
            text.resize(std::fread(text.data(), 1, text.size(), file));
            std::fclose(file);
            struct stat folder {};
            const fs::path repo = it->path().parent_path().parent_path().parent_path();
            if (text == kTheirCanary && ::lstat(repo.c_str(), &folder) == 0 && folder.st_uid == kOtherUser &&
                fs::exists(repo / "refs" / "main")) {
                ++found;
            }
        }
        EXPECT_FALSE(error) << error.message();
        EXPECT_EQ(found, 1) << "another user's repository was removed";
    }

    TempDir temp;

private:
    int roots_ = 0;
};

// What each removal is run as: the purge, the removal of earlier releases'
// stagings, the area's look-up, the eviction of a model.
struct Removal {
    std::string name;
    // The hub entry the worker removes.
    std::string target;
    std::function<void(const fs::path& root)> run;
};

std::vector<Removal> removals() {
    const std::string repo(kRepo);
    auto purge = [](const fs::path& root) { (void)cache::purge_repo_staging_task(root, "org/name"); };
    return {
        {"the staging area's name", std::string(cache::kStagingAreaName),
         [purge](const fs::path& root) {
             (void)cache::StagingArea::of(root);
             purge(root);
         }},
        {"an earlier release's staging name", repo + std::string(cache::kStagingSuffix),
         [purge, repo](const fs::path& root) {
             if (auto area = cache::StagingArea::of(root); area) (*area)->remove_old_stagings(repo);
             purge(root);
         }},
        {"a name the purge removes", ".discarded-" + repo + "-0123456789abcdef", purge},
        {"an incomplete repository the purge removes", repo, purge},
        {"a model the controller agreed to evict", repo,
         [repo](const fs::path& root) {
             cache::ModelTargetLocks locks;
             const cache::HubModelEntry entry{.name = repo, .path = root / "hub" / repo};
             auto area = cache::StagingArea::of(root);
             ASSERT_TRUE(area) << area.error().display();
             (void)cache::evict_idle_model(locks, **area, entry, "org/name");
         }},
    };
}

// Placed under the name before the removal runs: left where it lies, and
// one WARN names it.
TEST_F(JudgedRemovalTest, AnotherUsersRepositoryPlacedUnderANameTheWorkerRemovesIsLeftThere) {
    for (const auto& [label, mode, acl] : kHubModes) {
        for (const Removal& removal : removals()) {
            SCOPED_TRACE(fmt::format("hub {}: {}", label, removal.name));
            const fs::path root = fresh_root(mode, acl);
            const fs::path theirs = root / "hub" / "models--their--own";
            make_theirs(theirs);
            ASSERT_TRUE(as_other_user([&] { return ::rename(theirs.c_str(), (root / "hub" / removal.target).c_str()) == 0; }));
            test_support::LogCapture capture;
            removal.run(root);
            const auto lines = capture.finish();
            EXPECT_TRUE(fs::exists(root / "hub" / removal.target / "snapshots" / "rev" / "canary"));
            expect_theirs_whole(root);
            // Named on its own, or among the other users' entries a loop over
            // the hub met (the hub's path and the entry's name with its owner).
            bool warned = false;
            for (const auto& line : lines) {
                if (line["level"] != "WARN" || !line["fields"].contains("path")) continue;
                warned = warned || line["fields"]["path"] == (root / "hub" / removal.target).string() ||
                         (line["fields"]["path"] == (root / "hub").string() && line["fields"].contains("entries") &&
                          line["fields"]["entries"].get<std::string>().find(removal.target + " (uid ") !=
                              std::string::npos);
            }
            EXPECT_TRUE(warned) << "no WARN names " << removal.target;
        }
    }
}

// Exchanged in (renameat2 RENAME_EXCHANGE) and renamed in again and again
// while the worker's own entry under the name is removed: never removed.
TEST_F(JudgedRemovalTest, AnotherUsersRepositoryExchangedUnderANameTheWorkerRemovesIsNeverRemoved) {
    constexpr int kRounds = 8;
    for (const auto& [label, mode, acl] : kHubModes) {
        for (const Removal& removal : removals()) {
            SCOPED_TRACE(fmt::format("hub {}: {}", label, removal.name));
            const fs::path root = fresh_root(mode, acl);
            const fs::path hub = root / "hub";
            const fs::path theirs = hub / "models--their--own";
            const fs::path target = hub / removal.target;
            make_theirs(theirs);
            {
                OtherUserRacer racer;
                racer.start([&] {
                    (void)foreign_staging::exchange(theirs, target);
                    (void)::syscall(SYS_renameat2, AT_FDCWD, theirs.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
                    (void)::syscall(SYS_renameat2, AT_FDCWD, target.c_str(), AT_FDCWD, theirs.c_str(), RENAME_NOREPLACE);
                });
                for (int round = 0; round < kRounds; ++round) {
                    if (removal.target != cache::kStagingAreaName) make_own(hub, removal.target);
                    removal.run(root);
                }
            }
            expect_theirs_whole(root);
            if (HasFailure()) return;
        }
    }
}

// The worker's own folder and another user's are exchanged again and again
// (a 0777 hub) while the worker's is removed by the default judgement: each
// removal removes the worker's folder, or refuses naming the other user, and
// the other user's folder is put back (or kept in the area under a name that
// says so), never removed.
TEST_F(JudgedRemovalTest, AnEntryExchangedAfterItsJudgementIsPutBackNotRemoved) {
    constexpr int kRounds = 300;
    const fs::path root = fresh_root(fs::perms::all);
    const fs::path hub = root / "hub";
    auto area = cache::StagingArea::of(root);
    ASSERT_TRUE(area) << area.error().display();
    const util::UniqueFd hub_fd(::open(hub.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const fs::path own = hub / "models--org--own";
    const fs::path theirs = hub / "models--their--own";
    make_theirs(theirs);
    int removed = 0;
    int refused = 0;
    int put_back = 0;
    {
        OtherUserRacer racer;
        racer.start([&] { (void)foreign_staging::exchange(own, theirs); });
        for (int round = 0; round < kRounds; ++round) {
            // The worker's folder is made again under whichever name is free.
            if (::mkdir(own.c_str(), 0755) != 0) (void)::mkdir(theirs.c_str(), 0755);
            const auto outcome = cache::remove_tree_at(hub_fd.get(), own.filename().native(), own, {}, area->get());
            if (outcome) {
                removed += outcome->existed ? 1 : 0;
                continue;
            }
            ++refused;
            const std::string text = outcome.error().display();
            if (text.find("after it was judged") != std::string::npos) ++put_back;
            EXPECT_NE(text.find(own.string()), std::string::npos) << text;
            EXPECT_NE(text.find("uid 65534"), std::string::npos) << text;
            EXPECT_TRUE(outcome.error().refused()) << text;
        }
    }
    RecordProperty("removed", removed);
    RecordProperty("refused", refused);
    // How often the race fell between the judgement and the rename.
    RecordProperty("put_back", put_back);
    EXPECT_GT(removed, 0);
    expect_theirs_whole(root);
    // Nothing of the other user's lies in the area under a name the purge removes.
    for (const auto& entry : fs::directory_iterator((*area)->path())) {
        struct stat status {};
        ASSERT_EQ(::lstat(entry.path().c_str(), &status), 0);
        if (status.st_uid == kOtherUser) {
            EXPECT_TRUE(entry.path().filename().string().starts_with(cache::kExchangedPrefix)) << entry.path();
        }
    }
}

// A caller that judged an entry passes its identity: another entry under the
// name by now is refused with its owner, and stays.
TEST_F(JudgedRemovalTest, TheIdentityJudgedIsWhatIsRemoved) {
    const fs::path root = fresh_root(fs::perms::all);
    const fs::path hub = root / "hub";
    auto area = cache::StagingArea::of(root);
    ASSERT_TRUE(area);
    make_own(hub, kRepo);
    struct stat judged {};
    ASSERT_EQ(::lstat((hub / kRepo).c_str(), &judged), 0);
    const fs::path theirs = hub / "models--their--own";
    make_theirs(theirs);
    ASSERT_EQ(foreign_staging::exchange(hub / kRepo, theirs), 0);
    const int hub_fd = (*area)->hub_fd();
    const auto refused =
        cache::remove_judged_at(hub_fd, kRepo, cache::EntryIdentity::of(judged), area->get(), hub / kRepo);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().refused());
    EXPECT_NE(refused.error().display().find("uid 65534"), std::string::npos) << refused.error().display();
    expect_theirs_whole(root);
    EXPECT_TRUE(fs::exists(hub / kRepo / "snapshots" / "rev" / "canary"));

    // The judged folder itself, under its new name, is removed through the area.
    const auto removed = cache::remove_judged_at(hub_fd, "models--their--own", cache::EntryIdentity::of(judged),
                                                 area->get(), theirs);
    ASSERT_TRUE(removed) << removed.error().display();
    EXPECT_TRUE(removed->existed);
    EXPECT_FALSE(fs::exists(theirs));
    EXPECT_TRUE(fs::is_empty((*area)->path()));
}

}  // namespace
}  // namespace tamber_worker::judged_removal_tests
