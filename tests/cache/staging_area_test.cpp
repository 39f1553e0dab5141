// The worker's private staging area against another user (uid 65534) who can
// write the cache's hub folder (0777 or 1777): whatever that user puts under
// the area's name is moved aside and removed, never entered; the area the
// worker holds is its own 0700 folder; publishing moves a staged folder into
// the hub between the two descriptors held.
#include "cache/staging_area.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cache/foreign_staging.hpp"
#include "cache/other_user.hpp"
#include "support/config_fixtures.hpp"
#include "support/file_helpers.hpp"
#include "support/hub_tree.hpp"
#include "support/session_harness.hpp"

namespace tamber_worker::staging_area_tests {
namespace {

namespace fs = std::filesystem;
using cache::StagingArea;
using foreign_staging::as_other_user;
using foreign_staging::HostFolder;
using foreign_staging::kOtherUser;
using test_support::write_text_file;
using testing::TempDir;

constexpr std::string_view kForeignWarning =
    "the staging folder's name holds another user's entry; it is left there and never entered";

class StagingAreaTest : public ::testing::Test {
public:
    StagingAreaTest() {
        // The other user must reach the hub.
        fs::permissions(temp.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        fs::create_directories(hub());
    }

    fs::path root() const { return temp / "root"; }
    fs::path hub() const { return root() / "hub"; }
    fs::path area() const { return hub() / ".staging-tmp"; }

    void open_hub(fs::perms mode) const { fs::permissions(hub(), mode); }

    std::vector<std::string> hub_names() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(hub())) names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    // The area is the worker's own 0700 folder, and the descriptor held is it.
    void expect_private(const StagingArea& held) const {
        struct stat at_name {};
        ASSERT_EQ(::lstat(area().c_str(), &at_name), 0);
        EXPECT_TRUE(S_ISDIR(at_name.st_mode));
        EXPECT_EQ(at_name.st_uid, ::geteuid());
        EXPECT_EQ(at_name.st_mode & 07777, 0700u);
        struct stat kept {};
        ASSERT_EQ(::fstat(held.fd(), &kept), 0);
        EXPECT_EQ(kept.st_ino, at_name.st_ino);
        EXPECT_EQ(held.path(), area());
    }

    TempDir temp;
    HostFolder host{temp / "host"};
};

const std::vector<std::pair<std::string, fs::perms>> kHubModes = {
    {"0777", fs::perms::all},
    {"1777", fs::perms::all | fs::perms::sticky_bit},
};

TEST_F(StagingAreaTest, IsMadePrivateAndHeldUnderHubsOthersCanWrite) {
    for (const auto& [label, mode] : kHubModes) {
        SCOPED_TRACE(label);
        fs::remove_all(area());
        open_hub(mode);
        auto held = StagingArea::of(root());
        ASSERT_TRUE(held) << held.error().display();
        expect_private(**held);
        auto again = StagingArea::of(root());
        ASSERT_TRUE(again);
        EXPECT_EQ(held->get(), again->get()) << "one area per root, held open";
        // Another user can neither list nor enter it.
        EXPECT_TRUE(as_other_user([&] {
            return ::open(area().c_str(), O_RDONLY | O_DIRECTORY) < 0 && errno == EACCES &&
                   ::open((area() / "x").c_str(), O_WRONLY | O_CREAT, 0644) < 0;
        }));
    }
}

// Whatever else lies under the area's name: the worker's own entry is moved
// aside and removed, never entered; another user's is never entered, moved
// or removed: the area is refused with a text naming it and its owner, and
// one WARN. The host folder a link leads to keeps what it had.
TEST_F(StagingAreaTest, WhateverElseLiesUnderTheNameIsMovedAsideNeverEntered) {
    struct Case {
        std::string name;
        // Plants the shape at `at`; `host` lies outside the cache.
        std::function<bool(const fs::path& at, const fs::path& host)> plant;
        // Planted by the other user (else by the worker's own user).
        bool by_other;
    };
    const std::vector<Case> cases = {
        {"another user's link to a host folder",
         [](const fs::path& at, const fs::path& host) { return ::symlink(host.c_str(), at.c_str()) == 0; }, true},
        {"another user's 0700 folder",
         [](const fs::path& at, const fs::path& host) {
             return ::mkdir(at.c_str(), 0700) == 0 && ::symlink(host.c_str(), (at / "models--org--name").c_str()) == 0;
         },
         true},
        {"another user's open folder",
         [](const fs::path& at, const fs::path&) { return ::mkdir(at.c_str(), 0700) == 0 && ::chmod(at.c_str(), 0777) == 0; },
         true},
        {"another user's file",
         [](const fs::path& at, const fs::path&) {
             const int fd = ::open(at.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
             return fd >= 0 && ::write(fd, "theirs", 6) == 6 && ::close(fd) == 0;
         },
         true},
        {"another user's FIFO", [](const fs::path& at, const fs::path&) { return ::mkfifo(at.c_str(), 0666) == 0; }, true},
        {"an earlier release's 0755 folder",
         [](const fs::path& at, const fs::path&) {
             fs::create_directories(at / "models--org--name" / "rev");
             write_text_file(at / "models--org--name" / "rev" / "part", "old part");
             return ::chmod(at.c_str(), 0755) == 0;
         },
         false},
        {"the worker's own link to a host folder",
         [](const fs::path& at, const fs::path& host) { return ::symlink(host.c_str(), at.c_str()) == 0; }, false},
    };
    int round = 0;
    for (const auto& [label, mode] : kHubModes) {
        for (const Case& shape : cases) {
            SCOPED_TRACE(label + ": " + shape.name);
            // A root of its own each time: the area held for a root is kept.
            const fs::path root = temp / fmt::format("root-{}", ++round);
            fs::create_directories(root / "hub");
            fs::permissions(root / "hub", mode);
            const fs::path at = root / "hub" / ".staging-tmp";
            const auto plant = [&] { return shape.plant(at, host.dir); };
            ASSERT_TRUE(shape.by_other ? as_other_user(plant) : plant());

            struct stat planted {};
            ASSERT_EQ(::lstat(at.c_str(), &planted), 0);
            test_support::LogCapture capture;
            auto held = StagingArea::of(root);
            const auto warnings = test_support::lines_with_message(capture.finish(), kForeignWarning);
            if (shape.by_other) {
                // In a sticky hub nobody else can take a name of the worker's: the area is kept under one.
                const bool sticky = (mode & fs::perms::sticky_bit) != fs::perms::none;
                if (sticky) {
                    ASSERT_TRUE(held) << held.error().display();
                    EXPECT_TRUE((*held)->name().starts_with(".staging-tmp-")) << (*held)->name();
                    struct stat kept {};
                    ASSERT_EQ(::lstat((*held)->path().c_str(), &kept), 0);
                    EXPECT_TRUE(S_ISDIR(kept.st_mode));
                    EXPECT_EQ(kept.st_uid, ::geteuid());
                    EXPECT_EQ(kept.st_mode & 07777, 0700u);
                    auto folder = (*held)->folder("models--org--name/rev");
                    ASSERT_TRUE(folder) << folder.error().display();
                    ASSERT_TRUE(folder->file("part", O_WRONLY | O_CREAT | O_TRUNC));
                    EXPECT_TRUE(fs::is_regular_file((*held)->path() / "models--org--name" / "rev" / "part"));
                } else {
                    ASSERT_FALSE(held);
                    const std::string text = held.error().display();
                    EXPECT_NE(text.find(at.string()), std::string::npos) << text;
                    EXPECT_NE(text.find("owned by uid 65534"), std::string::npos) << text;
                    EXPECT_NE(text.find("rm -r " + at.string()), std::string::npos) << text;
                }
                ASSERT_EQ(warnings.size(), 1u);
                EXPECT_EQ(warnings[0]["fields"]["path"], at.string());
                EXPECT_EQ(warnings[0]["fields"]["owner_uid"], kOtherUser);
                struct stat left {};
                ASSERT_EQ(::lstat(at.c_str(), &left), 0);
                EXPECT_EQ(left.st_ino, planted.st_ino) << "another user's entry stays where it lay";
                EXPECT_EQ(left.st_uid, kOtherUser);
                host.expect_untouched();
                continue;
            }
            ASSERT_TRUE(held) << held.error().display();
            EXPECT_TRUE(warnings.empty());

            struct stat status {};
            ASSERT_EQ(::lstat(at.c_str(), &status), 0);
            EXPECT_TRUE(S_ISDIR(status.st_mode));
            EXPECT_EQ(status.st_uid, ::geteuid());
            EXPECT_EQ(status.st_mode & 07777, 0700u);
            EXPECT_TRUE(fs::is_empty(at)) << "nothing of what lay there is continued";
            std::vector<std::string> names;
            for (const auto& entry : fs::directory_iterator(root / "hub")) names.push_back(entry.path().filename());
            EXPECT_EQ(names, std::vector<std::string>{".staging-tmp"}) << "what was moved aside is removed";
            // Written through the area: lands in the worker's folder only.
            auto folder = (*held)->folder("models--org--name/rev");
            ASSERT_TRUE(folder) << folder.error().display();
            ASSERT_TRUE(folder->file("part", O_WRONLY | O_CREAT | O_TRUNC));
            EXPECT_TRUE(fs::is_regular_file(at / "models--org--name" / "rev" / "part"));
            host.expect_untouched();
        }
    }
}

// The area held is exchanged for another user's link while it is held (a
// 0777 hub lets that user rename the worker's folder): what the worker
// already holds keeps writing into its own folder; the next look-up finds
// the name changed and refuses another user's link, never following or
// removing it; once the name is free a new area is made.
TEST_F(StagingAreaTest, AnAreaExchangedWhileHeldIsNeverFollowed) {
    open_hub(fs::perms::all);
    auto held = StagingArea::of(root());
    ASSERT_TRUE(held);
    const fs::path moved = hub() / "moved";
    ASSERT_TRUE(as_other_user([&] {
        return ::rename(area().c_str(), moved.c_str()) == 0 && ::symlink(host.dir.c_str(), area().c_str()) == 0;
    }));
    auto folder = (*held)->folder("models--org--name/rev");
    ASSERT_TRUE(folder) << folder.error().display();
    ASSERT_TRUE(folder->file("part", O_WRONLY | O_CREAT | O_TRUNC));
    EXPECT_TRUE(fs::is_regular_file(moved / "models--org--name" / "rev" / "part"));

    auto refused = StagingArea::of(root());
    ASSERT_FALSE(refused);
    EXPECT_TRUE(fs::is_symlink(area()));
    ASSERT_TRUE(as_other_user([&] { return ::unlink(area().c_str()) == 0; }));
    auto again = StagingArea::of(root());
    ASSERT_TRUE(again) << again.error().display();
    EXPECT_NE(held->get(), again->get());
    expect_private(**again);
    ASSERT_TRUE((*again)->folder("models--org--name/rev"));
    host.expect_untouched();
}

// Publishing is one rename from the area into the hub; an occupied name is
// refused with a text naming both paths, and the staged folder stays.
TEST_F(StagingAreaTest, PublishesAStagedFolderIntoTheHubAndRemovesByDescriptor) {
    open_hub(fs::perms::all | fs::perms::sticky_bit);
    auto held = StagingArea::of(root());
    ASSERT_TRUE(held);
    const StagingArea& area_held = **held;
    const std::string staged = StagingArea::repo_staging_name("models--org--name");
    EXPECT_EQ(staged, "models--org--name.repo");
    EXPECT_EQ(StagingArea::revision_staging_name("models--org--name", "abc"), "models--org--name.repo-abc");
    auto folder = area_held.fresh(staged);
    ASSERT_TRUE(folder);
    ASSERT_TRUE(folder->file("config.json", O_WRONLY | O_CREAT | O_TRUNC));

    fs::create_directories(hub() / "models--org--name" / "refs");
    auto refused = area_held.publish(staged, "models--org--name");
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().display().find((area() / staged).string()), std::string::npos) << refused.error().display();
    EXPECT_NE(refused.error().display().find((hub() / "models--org--name").string()), std::string::npos);
    EXPECT_TRUE(area_held.status(staged + "/config.json"));

    fs::remove_all(hub() / "models--org--name");
    ASSERT_TRUE(area_held.publish(staged, "models--org--name"));
    EXPECT_TRUE(fs::is_regular_file(hub() / "models--org--name" / "config.json"));
    EXPECT_FALSE(area_held.status(staged));

    // Removal inside the area: a link in it is removed, never followed.
    auto below = area_held.folder("models--org--name/rev");
    ASSERT_TRUE(below);
    ASSERT_TRUE(below->link("escape", host.dir.string()));
    ASSERT_TRUE(area_held.remove("models--org--name/rev"));
    EXPECT_FALSE(area_held.status("models--org--name/rev"));
    EXPECT_TRUE(area_held.status("models--org--name"));
    ASSERT_TRUE(area_held.remove("models--org--name"));
    ASSERT_TRUE(area_held.remove("absent"));
    host.expect_untouched();
    EXPECT_FALSE(area_held.publish("../x", "models--org--name"));
    EXPECT_FALSE(area_held.remove(".."));
}

// What earlier releases staged beside a repository in the hub (the copies'
// "<repo dir>.staging-tmp…", the import's ".<repo dir>.tmbr-import-…") is
// removed by descriptor, links among it never followed; other repositories'
// entries stay, and so does another user's entry under such a name, with one
// WARN naming it and its owner.
TEST_F(StagingAreaTest, EarlierReleasesStagingsBesideTheRepositoryAreRemoved) {
    open_hub(fs::perms::all | fs::perms::sticky_bit);
    auto held = StagingArea::of(root());
    ASSERT_TRUE(held);
    fs::create_directories(hub() / "models--org--name.staging-tmp" / "blobs");
    fs::create_directory_symlink(host.dir, hub() / "models--org--name.staging-tmp" / "blobs" / "out");
    fs::create_directory_symlink(host.dir, hub() / "models--org--name.staging-tmp-abc");
    fs::create_directories(hub() / ".models--org--name.tmbr-import-0123" / "snapshots");
    fs::create_directory_symlink(host.dir, hub() / ".models--org--name.tmbr-import-0123" / "snapshots" / "out");
    fs::create_directories(hub() / "models--org--name2.staging-tmp");
    fs::create_directories(hub() / ".models--org--name2.tmbr-import-0123");
    fs::create_directories(hub() / "models--org--name");
    const fs::path theirs = hub() / ".models--org--name.tmbr-import-theirs";
    ASSERT_TRUE(as_other_user([&] { return ::mkdir(theirs.c_str(), 0755) == 0; }));

    test_support::LogCapture capture;
    (*held)->remove_old_stagings("models--org--name");
    const auto warnings = test_support::lines_with_message(
        capture.finish(), "not removing another user's entry under a name the worker removes; it is left there");
    EXPECT_EQ(hub_names(), (std::vector<std::string>{".models--org--name.tmbr-import-theirs",
                                                     ".models--org--name2.tmbr-import-0123", ".staging-tmp",
                                                     "models--org--name", "models--org--name2.staging-tmp"}));
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0]["fields"]["path"], theirs.string());
    EXPECT_EQ(warnings[0]["fields"]["owner_uid"], kOtherUser);
    host.expect_untouched();
}

// The worker's area renamed away (by an operator) keeps stagings nothing
// resumes: when the root's area is settled anew it is found by its mark,
// whatever its name, and removed with one INFO; while a staging of the
// process still holds it, it stays. An operator's own private folder,
// another user's folder and the worker's repositories stay.
TEST_F(StagingAreaTest, TheWorkersAreaUnderAnotherNameIsRemovedOnceNothingHoldsIt) {
    open_hub(fs::perms::all | fs::perms::sticky_bit);
    auto held = StagingArea::of(root());
    ASSERT_TRUE(held) << held.error().display();
    {
        auto staging = (*held)->folder("models--org--name.repo/blobs");
        ASSERT_TRUE(staging);
        ASSERT_TRUE(staging->file("part", O_WRONLY | O_CREAT | O_TRUNC));
    }
    fs::rename(area(), hub() / "renamed-by-hand");
    fs::create_directories(hub() / "kept-by-hand" / "inside");
    fs::permissions(hub() / "kept-by-hand", fs::perms::owner_all);
    test_support::HubRepo repo(hub(), "models--org--name");
    repo.add_linked_file("w.bin", "complete");
    const fs::path theirs = hub() / "theirs";
    ASSERT_TRUE(as_other_user([&] { return ::mkdir(theirs.c_str(), 0700) == 0; }));

    // Still written into by a staging of the process: kept.
    auto settled = StagingArea::of(root());
    ASSERT_TRUE(settled) << settled.error().display();
    expect_private(**settled);
    EXPECT_TRUE(fs::exists(hub() / "renamed-by-hand" / "models--org--name.repo" / "blobs" / "part"));

    // Nothing holds it any more; the next area settled finds it.
    held->reset();
    fs::rename(area(), hub() / "renamed-again");
    settled->reset();
    test_support::LogCapture capture;
    auto again = StagingArea::of(root());
    const auto removals = test_support::lines_with_message(
        capture.finish(), "removing the worker's staging area found under another name; nothing resumes its stagings");
    ASSERT_TRUE(again) << again.error().display();
    expect_private(**again);
    EXPECT_EQ(hub_names(), (std::vector<std::string>{".staging-tmp", "kept-by-hand", "models--org--name", "theirs"}));
    ASSERT_EQ(removals.size(), 2u);
    EXPECT_TRUE(fs::exists(hub() / "kept-by-hand" / "inside"));
    EXPECT_TRUE(fs::exists(repo.snapshot() / "w.bin"));
}

// Another user's folder kept at the area's name of a hub others may rename
// in refuses every staging of the root with a text naming its owner, but is
// said once while it stays; once the area was settled again, a new one is
// said again.
TEST_F(StagingAreaTest, AnotherUsersEntryKeptAtTheNameIsSaidOnce) {
    open_hub(fs::perms::all);
    const auto plant = [&] { return as_other_user([&] { return ::mkdir(area().c_str(), 0700) == 0; }); };
    ASSERT_TRUE(plant());
    test_support::LogCapture capture;
    for (int staging = 0; staging < 3; ++staging) {
        auto refused = StagingArea::of(root());
        ASSERT_FALSE(refused);
        EXPECT_NE(refused.error().display().find("owned by uid 65534"), std::string::npos) << refused.error().display();
    }
    ASSERT_TRUE(as_other_user([&] { return ::rmdir(area().c_str()) == 0; }));
    auto settled = StagingArea::of(root());
    ASSERT_TRUE(settled) << settled.error().display();
    fs::rename(area(), hub() / "moved");
    ASSERT_TRUE(plant());
    EXPECT_FALSE(StagingArea::of(root()));
    EXPECT_EQ(test_support::lines_with_message(capture.finish(), kForeignWarning).size(), 2u);
}

// A squatted area: in a sticky hub another user's entry at the area's name
// (made before the worker's first staging) never refuses a staging. The
// area is kept under a name of the worker's own, an earlier such area first
// (its stagings resume); the entry is left there, said once; the fix of a
// refusal names what to remove and never asks for a sticky bit the hub has.
TEST_F(StagingAreaTest, ASquattedAreaInAStickyHubIsKeptUnderANameOfTheWorkersOwn) {
    const struct {
        const char* name;
        std::function<bool(const fs::path& at)> squat;
        bool earlier_area;  // the worker kept an area under another name before
    } cases[] = {
        {"a folder", [](const fs::path& at) { return ::mkdir(at.c_str(), 0700) == 0; }, false},
        {"an open folder", [](const fs::path& at) { return ::mkdir(at.c_str(), 0777) == 0 && ::chmod(at.c_str(), 0777) == 0; }, false},
        {"a link", [](const fs::path& at) { return ::symlink("/etc", at.c_str()) == 0; }, false},
        {"a folder, with an earlier area of the worker's", [](const fs::path& at) { return ::mkdir(at.c_str(), 0700) == 0; },
         true},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path root = temp / fmt::format("squatted-{}", ++round);
        const fs::path hub_path = root / "hub";
        fs::create_directories(hub_path);
        fs::permissions(hub_path, fs::perms::all | fs::perms::sticky_bit);
        const fs::path squatted = hub_path / ".staging-tmp";
        ASSERT_TRUE(as_other_user([&] { return c.squat(squatted); }));
        struct stat planted {};
        ASSERT_EQ(::lstat(squatted.c_str(), &planted), 0);
        const fs::path earlier = hub_path / ".staging-tmp-0123456789abcdef";
        if (c.earlier_area) {
            fs::create_directories(earlier / "models--org--name.repo");
            write_text_file(earlier / "models--org--name.repo" / "part", "resumed");
            fs::permissions(earlier, fs::perms::owner_all);
            ASSERT_EQ(::setxattr(earlier.c_str(), "user.tamber.staging-area", "1", 1, 0), 0);
        }

        test_support::LogCapture capture;
        std::shared_ptr<StagingArea> first;
        for (int staging = 0; staging < 10; ++staging) {
            auto held = StagingArea::of(root);
            ASSERT_TRUE(held) << held.error().display();
            if (!first) first = *held;
            EXPECT_EQ(held->get(), first.get()) << "one area, held";
        }
        EXPECT_EQ(test_support::lines_with_message(capture.finish(), kForeignWarning).size(), 1u);
        EXPECT_TRUE(first->name().starts_with(".staging-tmp-")) << first->name();
        if (c.earlier_area) {
            EXPECT_EQ(first->path(), earlier);
            EXPECT_TRUE(first->status("models--org--name.repo/part")) << "an earlier area's staging resumes";
        }
        // Staged and published through it.
        auto staged = first->fresh("models--org--name.repo");
        ASSERT_TRUE(staged) << staged.error().display();
        ASSERT_TRUE(staged->file("config.json", O_WRONLY | O_CREAT | O_TRUNC));
        ASSERT_TRUE(first->publish("models--org--name.repo", "models--org--name"));
        EXPECT_TRUE(fs::is_regular_file(hub_path / "models--org--name" / "config.json"));
        // The other user's entry stays as it was.
        struct stat left {};
        ASSERT_EQ(::lstat(squatted.c_str(), &left), 0);
        EXPECT_EQ(left.st_ino, planted.st_ino);
        host.expect_untouched();
    }
}

// The hub's name in a sticky cache root belongs to whoever made it first:
// another user's folder or link there is refused, naming it and the fix,
// never written into.
TEST_F(StagingAreaTest, AHubTheWorkerDidNotMakeIsNeverStagedInto) {
    const fs::path theirs = temp / "theirs";
    fs::create_directories(theirs);
    ASSERT_EQ(::chown(theirs.c_str(), kOtherUser, kOtherUser), 0);
    ASSERT_EQ(::chmod(theirs.c_str(), 0777), 0);
    const struct {
        const char* name;
        std::function<bool(const fs::path& hub)> plant;
    } cases[] = {
        {"their folder", [](const fs::path& hub) { return ::mkdir(hub.c_str(), 0777) == 0 && ::chmod(hub.c_str(), 0777) == 0; }},
        {"their link", [&theirs](const fs::path& hub) { return ::symlink(theirs.c_str(), hub.c_str()) == 0; }},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path root = temp / fmt::format("sticky-root-{}", ++round);
        fs::create_directories(root);
        fs::permissions(root, fs::perms::all | fs::perms::sticky_bit);
        ASSERT_TRUE(as_other_user([&] { return c.plant(root / "hub"); }));
        auto refused = StagingArea::of(root);
        ASSERT_FALSE(refused);
        const std::string text = refused.error().display();
        EXPECT_NE(text.find((root / "hub").string() + " (owner uid 65534"), std::string::npos) << text;
        EXPECT_NE(text.find("chown "), std::string::npos) << text;
        EXPECT_TRUE(fs::is_empty(theirs));
    }
}

// Racing: each root's hub name is made and removed by the other user as
// fast as they can while the worker stages into that root (a sticky cache
// root): no staging is ever published into their folder.
TEST_F(StagingAreaTest, AHubAnotherUserKeepsMakingAndRemovingGetsNoStaging) {
    constexpr int kRoots = 40;
    std::vector<fs::path> roots;
    for (int i = 0; i < kRoots; ++i) {
        roots.push_back(temp / fmt::format("raced-{}", i));
        fs::create_directories(roots.back());
        fs::permissions(roots.back(), fs::perms::all | fs::perms::sticky_bit);
    }
    foreign_staging::OtherUserRacer racer;
    // Every other pass makes the folders, the next removes them: each name
    // holds their folder about half the time.
    racer.start([&roots, made = false]() mutable {
        made = !made;
        for (const fs::path& root : roots) {
            const fs::path hub_path = root / "hub";
            if (made && ::mkdir(hub_path.c_str(), 0777) == 0) (void)::chmod(hub_path.c_str(), 0777);
            if (!made) (void)::rmdir(hub_path.c_str());
        }
    });
    int staged = 0;
    int into_theirs = 0;
    for (const fs::path& root : roots) {
        auto held = StagingArea::of(root);
        if (!held) continue;
        struct stat hub_status {};
        ASSERT_EQ(::fstat((*held)->hub_fd(), &hub_status), 0);
        auto folder = (*held)->fresh("models--org--name.repo");
        if (!folder || !(*held)->publish("models--org--name.repo", "models--org--name")) continue;
        ++staged;
        if (hub_status.st_uid != ::geteuid()) ++into_theirs;
    }
    racer.stop();
    EXPECT_EQ(into_theirs, 0) << "of " << staged << " stagings";
    for (const fs::path& root : roots) {
        struct stat hub_status {};
        if (::lstat((root / "hub" / "models--org--name").c_str(), &hub_status) != 0) continue;
        ASSERT_EQ(::lstat((root / "hub").c_str(), &hub_status), 0);
        EXPECT_EQ(hub_status.st_uid, ::geteuid()) << root;
    }
}

}  // namespace
}  // namespace tamber_worker::staging_area_tests
