#include "cache/staging_purge.hpp"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cache/foreign_staging.hpp"
#include "cache/hub_layout.hpp"
#include "cache/other_user.hpp"
#include "cache/racing_user.hpp"
#include "cache/staging_area.hpp"
#include "node/path_trust.hpp"
#include "cache/repo_watch.hpp"
#include "support/config_fixtures.hpp"
#include "support/hub_tree.hpp"
#include "support/session_harness.hpp"

namespace tamber_worker {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using test_support::HubRepo;
using test_support::write_text_file;

TEST(StagingPurge, BlankIdTouchesNothing) {
    TempDir root;
    fs::create_directories(root / "hub" / "models--x.staging-tmp");
    const auto outcome = cache::purge_repo_staging_task(root.path(), "   ");
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "purge_repo_required: a repo id is required");
    EXPECT_TRUE(fs::exists(root / "hub" / "models--x.staging-tmp"));
}

TEST(StagingPurge, CompleteRepositoryKeptItsStagingSiblingsRemoved) {
    TempDir root;
    const fs::path hub = root / "hub";
    HubRepo repo(hub, "models--org--name");
    repo.add_linked_file("w.bin", "complete");
    write_text_file(cache::ownership_marker_path(repo.dir()), "{}");
    write_text_file(hub / ".staging-tmp" / "models--org--name" / "part", std::string(100, 'p'));
    write_text_file(hub / "models--org--name.staging-tmp" / "a", std::string(10, 'a'));
    write_text_file(hub / ("models--org--name.staging-tmp-" + std::string(40, 'e')) / "b", std::string(20, 'b'));
    write_text_file(hub / "models--org--name.staging-tmpXYZ" / "c", std::string(30, 'c'));
    // The model import's, beside the repository.
    write_text_file(hub / ".models--org--name.tmbr-import-0123" / "i", "i");
    write_text_file(hub / ".models--org--name2.tmbr-import-0123" / "j", "j");
    // Moved aside by the staging writer and left when its removal failed.
    write_text_file(hub / ".discarded-models--org--name.staging-tmp-0123abcd" / "e", "e");
    write_text_file(hub / ".discarded-models--org--name2.staging-tmp-0123abcd" / "f", "f");
    // Not a directory: left in place.
    write_text_file(hub / "models--org--name.staging-tmp.note", "keep");
    // Another repository's staging is not ours.
    write_text_file(hub / "models--org--name2.staging-tmp" / "d", "d");

    const auto outcome = cache::purge_repo_staging_task(root.path(), " org/name ");
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(*outcome, (cache::StagingPurgeOutcome{0.0, true, false}));
    EXPECT_TRUE(fs::exists(repo.snapshot() / "w.bin"));
    EXPECT_TRUE(fs::exists(cache::ownership_marker_path(repo.dir())));
    EXPECT_FALSE(fs::exists(hub / ".staging-tmp" / "models--org--name"));
    EXPECT_FALSE(fs::exists(hub / "models--org--name.staging-tmp"));
    EXPECT_FALSE(fs::exists(hub / ("models--org--name.staging-tmp-" + std::string(40, 'e'))));
    EXPECT_FALSE(fs::exists(hub / "models--org--name.staging-tmpXYZ"));
    EXPECT_FALSE(fs::exists(hub / ".models--org--name.tmbr-import-0123"));
    EXPECT_TRUE(fs::exists(hub / ".models--org--name2.tmbr-import-0123"));
    EXPECT_TRUE(fs::exists(hub / "models--org--name.staging-tmp.note"));
    EXPECT_TRUE(fs::exists(hub / "models--org--name2.staging-tmp"));
    EXPECT_FALSE(fs::exists(hub / ".discarded-models--org--name.staging-tmp-0123abcd"));
    EXPECT_TRUE(fs::exists(hub / ".discarded-models--org--name2.staging-tmp-0123abcd"));
    // The purge held the repository's guard: its removals fall in the quiet period.
    EXPECT_TRUE(cache::process_repo_watch_registry().is_quiet("models--org--name"));
}

TEST(StagingPurge, TheRepositorysEntriesInTheStagingAreaAreRemovedOthersKept) {
    TempDir root;
    const fs::path hub = root / "hub";
    HubRepo repo(hub, "models--org--name");
    repo.add_linked_file("w.bin", "complete");
    const auto area = cache::StagingArea::of(root.path());
    ASSERT_TRUE(area) << area.error().display();
    const fs::path inside = (*area)->path();
    write_text_file(inside / "models--org--name" / "rev" / "part", std::string(10, 'p'));
    write_text_file(inside / "models--org--name.repo" / "a", std::string(20, 'a'));
    write_text_file(inside / ("models--org--name.repo-" + std::string(40, 'e')) / "b", std::string(30, 'b'));
    write_text_file(inside / ".discarded-models--org--name-0123456789abcdef" / "c", "c");
    write_text_file(inside / "models--org--name2" / "rev" / "part", "other");
    write_text_file(inside / "models--org--name2.repo" / "a", "other");

    const auto outcome = cache::purge_repo_staging_task(root.path(), "org/name");
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(*outcome, (cache::StagingPurgeOutcome{0.0, true, false}));
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(inside)) left.push_back(entry.path().filename().string());
    std::ranges::sort(left);
    EXPECT_EQ(left, (std::vector<std::string>{"models--org--name2", "models--org--name2.repo"}));
    EXPECT_TRUE(fs::exists(repo.snapshot() / "w.bin"));
}

// A purge handed the root it judged works beneath that folder: a root whose
// name another folder took since is never purged in its place.
TEST(StagingPurge, AHeldRootIsPurgedNotTheFolderItsNameHoldsLater) {
    struct Case {
        const char* label;
        // Made in each root: what the purge removes, relative to the hub.
        const char* leftover;
        bool incomplete;
    };
    for (const Case item : {Case{"an earlier staging beside the repository", "models--org--name.staging-tmp", false},
                            Case{"an incomplete repository", "models--org--name", true}}) {
        SCOPED_TRACE(item.label);
        TempDir temp;
        const fs::path root = temp / "primary";
        const fs::path decoy = temp / "decoy";
        for (const fs::path& made : {root, decoy}) write_text_file(made / "hub" / item.leftover / "part", "p");
        auto held = node::open_judged_folder(root, node::MakeMissing::No);
        ASSERT_TRUE(held) << held.error().text();
        fs::rename(root, temp / "moved");
        fs::rename(decoy, root);

        const auto outcome = cache::purge_repo_staging_held(*held, root, "org/name");
        ASSERT_TRUE(outcome) << outcome.error();
        EXPECT_EQ(outcome->incomplete_removed, item.incomplete);
        EXPECT_FALSE(fs::exists(temp / "moved" / "hub" / item.leftover));
        EXPECT_TRUE(fs::exists(root / "hub" / item.leftover / "part"));
    }
}

// Whether the repository is complete is read beneath it: a ref or a snapshot
// that is a link to what lies elsewhere makes no complete repository, so the
// purge removes it as incomplete (the link itself, never what it reaches).
TEST(StagingPurge, ARefOrSnapshotThatIsALinkMakesNoCompleteRepository) {
    struct Case {
        const char* label;
        const char* linked;  // below the repository, moved outside and linked back
    };
    for (const Case item : {Case{"refs/main a link", "refs/main"}, Case{"refs a link", "refs"},
                            Case{"the snapshot a link", "snapshots"}}) {
        SCOPED_TRACE(item.label);
        TempDir root;
        const fs::path hub = root / "hub";
        HubRepo repo(hub, "models--org--name");
        repo.add_plain_file("w.bin", "complete");
        const fs::path outside = root / "outside" / item.linked;
        fs::create_directories(outside.parent_path());
        fs::rename(repo.dir() / item.linked, outside);
        fs::create_symlink(outside, repo.dir() / item.linked);

        const auto outcome = cache::purge_repo_staging_task(root.path(), "org/name");
        ASSERT_TRUE(outcome) << outcome.error();
        EXPECT_TRUE(outcome->incomplete_removed);
        EXPECT_FALSE(fs::exists(fs::symlink_status(repo.dir())));
        EXPECT_TRUE(fs::exists(fs::symlink_status(outside)));
    }
}

// An area renamed away keeps resumable stagings nothing resumes: the
// worker's own private folders under a name its area had, or carrying its
// mark, are purged of the repository's entries, and removed once empty;
// another user's folder under such a name is never entered.
TEST(StagingPurge, AreasRenamedAwayArePurgedOnlyWhenTheWorkersOwn) {
    TempDir root;
    fs::permissions(root.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    const fs::path hub = root / "hub";
    fs::create_directories(hub);
    auto make_area = [&hub](const std::string& name, std::vector<std::string> stagings) {
        for (const std::string& staging : stagings) write_text_file(hub / name / staging / "part", std::string(10, 'p'));
        fs::permissions(hub / name, fs::perms::owner_all);
    };
    make_area(".staging-tmp.old", {"models--org--name.repo", "models--org--name"});
    make_area(".discarded-.staging-tmp-0123456789abcdef", {"models--org--name.repo-abc", "models--org--other.repo"});
    make_area(".staging-tmp.theirs", {"models--org--name.repo"});
    foreign_staging::give_to(hub / ".staging-tmp.theirs", foreign_staging::kOtherUser);
    // An operator's folder of another name is not an area.
    make_area("kept-by-hand", {"models--org--name.repo"});
    // The worker's own area under a name of an operator's choosing is known by its mark.
    const auto held = cache::StagingArea::of(root.path());
    ASSERT_TRUE(held) << held.error().display();
    make_area(".staging-tmp", {"models--org--name.repo", "models--org--other.repo"});
    fs::rename(hub / ".staging-tmp", hub / "renamed-by-hand");

    const auto outcome = cache::purge_repo_staging_task(root.path(), "org/name");
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_TRUE(outcome->staging_removed);
    EXPECT_FALSE(fs::exists(hub / ".staging-tmp.old")) << "emptied, then removed";
    EXPECT_FALSE(fs::exists(hub / ".discarded-.staging-tmp-0123456789abcdef" / "models--org--name.repo-abc"));
    EXPECT_TRUE(fs::exists(hub / ".discarded-.staging-tmp-0123456789abcdef" / "models--org--other.repo" / "part"));
    EXPECT_TRUE(fs::exists(hub / ".staging-tmp.theirs" / "models--org--name.repo" / "part"));
    EXPECT_TRUE(fs::exists(hub / "kept-by-hand" / "models--org--name.repo" / "part"));
    EXPECT_FALSE(fs::exists(hub / "renamed-by-hand" / "models--org--name.repo"));
    EXPECT_TRUE(fs::exists(hub / "renamed-by-hand" / "models--org--other.repo" / "part"));
}

// The area the process keeps under a name of its own while another user's
// folder holds the area's name (a sticky hub) is purged of the repository's
// entries like the area, and never removed while held, even once empty.
TEST(StagingPurge, TheAreaKeptUnderAnotherNameIsPurgedNeverRemoved) {
    TempDir root;
    fs::permissions(root.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    const fs::path hub = root / "hub";
    fs::create_directories(hub);
    fs::permissions(hub, fs::perms::all | fs::perms::sticky_bit);
    ASSERT_TRUE(foreign_staging::as_other_user([&hub] { return ::mkdir((hub / ".staging-tmp").c_str(), 0700) == 0; }));
    const auto held = cache::StagingArea::of(root.path());
    ASSERT_TRUE(held) << held.error().display();
    ASSERT_NE((*held)->name(), ".staging-tmp");
    for (const char* staging : {"models--org--name.repo", "models--org--other.repo"}) {
        auto folder = (*held)->folder(staging);
        ASSERT_TRUE(folder) << folder.error().display();
        ASSERT_TRUE(folder->file("part", O_WRONLY | O_CREAT | O_TRUNC));
    }
    struct stat before {};
    ASSERT_EQ(::fstat((*held)->fd(), &before), 0);

    for (const char* repo : {"org/name", "org/other"}) {
        SCOPED_TRACE(repo);
        const auto outcome = cache::purge_repo_staging_task(root.path(), repo);
        ASSERT_TRUE(outcome) << outcome.error();
        EXPECT_TRUE(outcome->staging_removed);
        struct stat at_name {};
        ASSERT_EQ(::lstat((*held)->path().c_str(), &at_name), 0) << "the area held stays";
        EXPECT_EQ(at_name.st_ino, before.st_ino);
    }
    EXPECT_TRUE(fs::is_empty((*held)->path()));
    EXPECT_TRUE(fs::is_directory(hub / ".staging-tmp")) << "another user's folder is left there";
}

TEST(StagingPurge, IncompleteRepositoryRemovedWithItsMarkerAndFreedSpaceCounted) {
    TempDir root;
    const fs::path hub = root / "hub";
    const fs::path repo = hub / "models--org--name";
    // No refs: nothing resolves. One sparse file of 1.5 GiB.
    fs::create_directories(repo / "blobs");
    write_text_file(repo / "blobs" / "big", "");
    ASSERT_EQ(::truncate((repo / "blobs" / "big").c_str(), 1610612736), 0);
    write_text_file(cache::ownership_marker_path(repo), "{}");

    const auto outcome = cache::purge_repo_staging_task(root.path(), "org/name");
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(*outcome, (cache::StagingPurgeOutcome{1.5, false, true}));
    EXPECT_FALSE(fs::exists(repo));
    EXPECT_FALSE(fs::exists(cache::ownership_marker_path(repo)));
}

TEST(StagingPurge, NothingToRemove) {
    TempDir root;
    const auto outcome = cache::purge_repo_staging_task(root.path(), "org/name");
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, (cache::StagingPurgeOutcome{0.0, false, false}));
}


// Another user (uid 65534) who can write the hub plants links and folders of
// theirs under every name the purge removes, under 0777 and 1777 hubs: no
// host file is removed, a link is never taken for a staging, nothing of
// theirs is removed or entered, and each one is WARNed.
class PurgeAgainstOthersTest : public ::testing::Test {
public:
    void SetUp() override {
        fs::permissions(root.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                         fs::perms::others_read | fs::perms::others_exec);
        fs::create_directories(hub);
    }

    // A host folder that looks like what the purge removes.
    void fill_host() const {
        write_text_file(host_dir / "models--org--name" / "file", "host file");
        write_text_file(host_dir / "models--org--name.staging-tmp" / "file", "host file");
        write_text_file(host_dir / "kept", "host file");
    }

    void clear_hub() const {
        std::vector<fs::path> entries;
        for (const auto& entry : fs::directory_iterator(hub)) entries.push_back(entry.path());
        for (const fs::path& entry : entries) fs::remove_all(entry);
    }

    TempDir root;
    fs::path hub = root / "hub";
    fs::path host_dir = root / "host";
};

TEST_F(PurgeAgainstOthersTest, PlantedLinksAndFoldersNeverLeadOutAndTheAnswerIsTruthful) {
    using foreign_staging::give_to;
    using foreign_staging::kOtherUser;
    const std::string repo = "models--org--name";
    struct Case {
        std::string name;
        std::function<void(const PurgeAgainstOthersTest&)> plant;
        cache::StagingPurgeOutcome outcome;
        // The path the WARN names.
        std::string warned;
    };
    const std::vector<Case> cases = {
        {"the staging area's name is a link to a host folder",
         [](const PurgeAgainstOthersTest& t) { fs::create_directory_symlink(t.host_dir, t.hub / ".staging-tmp"); },
         {0.0, false, false}, ".staging-tmp"},
        {"the staging area is another user's folder with a link under the repository's name",
         [&repo](const PurgeAgainstOthersTest& t) {
             fs::create_directories(t.hub / ".staging-tmp");
             fs::create_directory_symlink(t.host_dir / repo, t.hub / ".staging-tmp" / repo);
             give_to(t.hub / ".staging-tmp", kOtherUser);
         },
         {0.0, false, false}, ".staging-tmp"},
        {"an earlier release's staging name is a link",
         [&repo](const PurgeAgainstOthersTest& t) {
             fs::create_directory_symlink(t.host_dir / (repo + ".staging-tmp"), t.hub / (repo + ".staging-tmp"));
             ::lchown((t.hub / (repo + ".staging-tmp")).c_str(), kOtherUser, kOtherUser);
         },
         {0.0, false, false}, repo + ".staging-tmp"},
        {"another user's staging folder whose inside links out",
         [&repo](const PurgeAgainstOthersTest& t) {
             write_text_file(t.hub / (repo + ".staging-tmp-x") / "own", std::string(100, 'o'));
             fs::create_directory_symlink(t.host_dir, t.hub / (repo + ".staging-tmp-x") / "out");
             give_to(t.hub / (repo + ".staging-tmp-x"), kOtherUser);
         },
         {0.0, false, false}, repo + ".staging-tmp-x"},
        {"the repository's name is a link to a host folder",
         [&repo](const PurgeAgainstOthersTest& t) { fs::create_directory_symlink(t.host_dir / repo, t.hub / repo); },
         {0.0, false, false}, ""},
    };
    for (const fs::perms mode : {fs::perms::all, fs::perms::all | fs::perms::sticky_bit}) {
        fs::permissions(hub, mode);
        for (const Case& c : cases) {
            SCOPED_TRACE(fmt::format("{}, hub mode {:04o}", c.name, static_cast<unsigned>(mode)));
            fill_host();
            const foreign_staging::HostFolder host(host_dir);
            c.plant(*this);
            test_support::LogCapture capture;
            const auto outcome = cache::purge_repo_staging_task(root.path(), "org/name");
            const auto lines = capture.finish();
            ASSERT_TRUE(outcome) << outcome.error();
            EXPECT_EQ(*outcome, c.outcome);
            host.expect_untouched();
            if (!c.warned.empty()) {
                bool warned = false;
                // Named on its own, or among the other users' entries the
                // purge met (the hub's path and the entry's name with its owner).
                for (const auto& line : lines) {
                    if (line["level"] != "WARN") continue;
                    if (line["fields"]["path"] == (hub / c.warned).string()) warned = true;
                    if (line["fields"]["path"] == hub.string() && line["fields"].contains("entries") &&
                        line["fields"]["entries"].get<std::string>().find(c.warned + " (uid ") != std::string::npos) {
                        warned = true;
                    }
                }
                EXPECT_TRUE(warned) << "no WARN names " << c.warned;
            }
            clear_hub();
        }
    }
}

// The same user exchanges each name the purge walks (the staging area, a
// folder inside a staging, an earlier release's staging) with a link to a
// host folder, again and again while the purge runs.
TEST_F(PurgeAgainstOthersTest, ExchangesAtEveryLevelNeverRemoveAHostFile) {
    using foreign_staging::give_to;
    using foreign_staging::kOtherUser;
    const std::string repo = "models--org--name";
    const std::vector<fs::path> levels = {hub / ".staging-tmp", hub / ".staging-tmp" / repo / "sub",
                                          hub / (repo + ".staging-tmp"), hub / (repo + ".staging-tmp") / "a" / "b"};
    for (const fs::perms mode : {fs::perms::all, fs::perms::all | fs::perms::sticky_bit}) {
        fs::permissions(hub, mode);
        for (const fs::path& level : levels) {
            SCOPED_TRACE(fmt::format("{}, hub mode {:04o}", level.string(), static_cast<unsigned>(mode)));
            for (int round = 0; round < 5; ++round) {
                fill_host();
                const foreign_staging::HostFolder host(host_dir);
                for (int i = 0; i < 30; ++i) {
                    write_text_file(hub / ".staging-tmp" / repo / "sub" / fmt::format("f{}", i), "s");
                    write_text_file(hub / (repo + ".staging-tmp") / "a" / "b" / fmt::format("f{}", i), "s");
                }
                give_to(hub / ".staging-tmp", kOtherUser);
                give_to(hub / (repo + ".staging-tmp"), kOtherUser);
                const fs::path swap = level.parent_path() / "swap";
                fs::create_directory_symlink(host_dir, swap);
                ::lchown(swap.c_str(), kOtherUser, kOtherUser);
                {
                    const foreign_staging::RacingUser racer({.exchanges = {{level, swap}}, .plants = {{level, host_dir}}});
                    ::usleep(200);
                    (void)cache::purge_repo_staging_task(root.path(), "org/name");
                }
                host.expect_untouched();
                if (HasFailure()) return;
                clear_hub();
            }
        }
    }
}

}  // namespace
}  // namespace tamber_worker
