#include "cache/cache_copy.hpp"

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cache/copy_reports.hpp"
#include "cache/hub_layout.hpp"
#include "cache/link_shapes.hpp"
#include "cache/repository.hpp"
#include "cache/staging_area.hpp"
#include "support/area_staging.hpp"
#include "support/config_fixtures.hpp"
#include "support/file_helpers.hpp"
#include "support/hub_tree.hpp"

namespace tamber_worker {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using test_support::HubRepo;
using test_support::write_text_file;
using cache::CopyError;
using test_support::CopyReports;
using cache::ProgressUpdate;

constexpr std::string_view kCopyRevisionB = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";

ino_t inode_of(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    return status.st_ino;
}

// A referenced repository: a linked weight file, a plain config, a nested file.
HubRepo referenced_repo(const fs::path& hub) {
    HubRepo repo(hub, "models--org--name");
    repo.add_linked_file("model.safetensors", std::string(3000, 'w'));
    repo.add_plain_file("config.json", "{\"a\":1}");
    repo.add_linked_file("sub/tokenizer.json", "tok");
    return repo;
}

TEST(LinkTargetRule, RelativeLinksInsideTheRepositoryOnly) {
    struct Case {
        std::string link;
        std::string target;
        bool allowed;
    };
    const std::vector<Case> cases = {
        {"snapshots/rev/model.bin", "../../blobs/abc", true},
        {"snapshots/rev/sub/a.bin", "../../../blobs/abc", true},
        {"snapshots/rev/a.bin", "b.bin", true},
        {"snapshots/rev/a.bin", "./sub/../b.bin", true},
        {"snapshots/rev/a.bin", "/etc/passwd", false},
        {"snapshots/rev/a.bin", "../../../../etc/passwd", false},
        {"a.bin", "../x", false},
        {"snapshots/rev/a.bin", "../../../models--other--repo/blobs/x", false},
    };
    for (const Case& entry : cases) {
        const auto problem = cache::link_target_problem(entry.link, entry.target);
        EXPECT_EQ(!problem.has_value(), entry.allowed) << entry.link << " -> " << entry.target;
        if (problem) {
            EXPECT_NE(problem->find(entry.target), std::string::npos) << *problem;
        }
    }
}

TEST(LinkFromReferencedCache, HardLinksEveryFileAndKeepsRelativeLinks) {
    TempDir temp;
    const HubRepo source = referenced_repo(temp / "ro" / "hub");
    const fs::path destination = temp / "primary" / "hub" / "models--org--name";
    std::atomic<int> checks{0};
    cache::LinkContext context{.source = source.dir(), .destination = destination};
    context.cancelled = [&checks] {
        ++checks;
        return false;
    };
    const auto linked = cache::link_from_referenced_cache_task(std::move(context));
    ASSERT_TRUE(linked) << linked.error().display();

    EXPECT_TRUE(cache::has_resolved_snapshot(destination));
    const fs::path snapshot = destination / "snapshots" / std::string(test_support::kRevisionA);
    EXPECT_TRUE(fs::is_symlink(snapshot / "model.safetensors"));
    EXPECT_EQ(testing::read_text(snapshot / "model.safetensors"), std::string(3000, 'w'));
    EXPECT_EQ(testing::read_text(snapshot / "sub" / "tokenizer.json"), "tok");
    // Same file system: the data is shared, not copied.
    EXPECT_EQ(inode_of(snapshot / "config.json"), inode_of(source.snapshot() / "config.json"));
    EXPECT_FALSE(fs::exists(test_support::area_staging(destination)));
    EXPECT_FALSE(fs::exists(cache::path_with_suffix(destination, cache::kStagingSuffix)));
    EXPECT_GT(checks.load(), 5);
}

TEST(LinkFromReferencedCache, CopiesBytesWithTheSourceModeAcrossFileSystems) {
    TempDir temp;
    struct stat shm {}, tmp {};
    if (::stat("/dev/shm", &shm) != 0 || ::stat(temp.path().c_str(), &tmp) != 0 || shm.st_dev == tmp.st_dev) {
        GTEST_SKIP() << "no second file system at /dev/shm";
    }
    const TempDir other(fs::path("/dev/shm"));
    const HubRepo source = referenced_repo(other / "hub");
    ::chmod((source.snapshot() / "config.json").c_str(), 0640);
    const fs::path destination = temp / "hub" / "models--org--name";
    const auto linked = cache::link_from_referenced_cache_task(
        cache::LinkContext{.source = source.dir(), .destination = destination});
    const fs::path copied = destination / "snapshots" / std::string(test_support::kRevisionA) / "config.json";
    ASSERT_TRUE(linked) << linked.error().display();
    EXPECT_EQ(testing::read_text(copied), "{\"a\":1}");
    EXPECT_EQ(testing::mode_of(copied), 0640u);
    EXPECT_NE(inode_of(copied), inode_of(source.snapshot() / "config.json"));
}

TEST(LinkFromReferencedCache, CancellationLeavesTheOldCopyAndANextAttemptStartsClean) {
    TempDir temp;
    const HubRepo source = referenced_repo(temp / "ro" / "hub");
    const fs::path hub = temp / "primary" / "hub";
    HubRepo old(hub, "models--org--name");
    old.add_plain_file("old.bin", "old");
    write_text_file(cache::ownership_marker_path(old.dir()), "{}");

    // Cancelled a few checks into the linking, once the staging folder is made.
    const fs::path staging = test_support::area_staging(old.dir());
    std::atomic<int> checks{0};
    cache::LinkContext context{.source = source.dir(), .destination = old.dir()};
    context.cancelled = [&checks, &staging] { return fs::exists(staging) && ++checks > 4; };
    const auto cancelled = cache::link_from_referenced_cache_task(std::move(context));
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().kind, CopyError::Kind::Cancelled);
    EXPECT_EQ(cancelled.error().display(), "copy failed: Model transfer cancelled by the operator");
    EXPECT_EQ(testing::read_text(old.snapshot() / "old.bin"), "old");
    EXPECT_TRUE(fs::exists(staging));
    write_text_file(staging / "leftover", "stale");

    const auto linked =
        cache::link_from_referenced_cache_task(cache::LinkContext{.source = source.dir(), .destination = old.dir()});
    ASSERT_TRUE(linked) << linked.error().display();
    EXPECT_FALSE(fs::exists(old.dir() / "leftover"));
    EXPECT_FALSE(fs::exists(staging));
    EXPECT_TRUE(fs::exists(old.dir() / "snapshots" / std::string(test_support::kRevisionA) / "config.json"));
}

TEST(LinkFromReferencedCache, RefusesLinksThatLeakHostFiles) {
    for (const std::string target : {"/etc/hostname", "../../../../../../etc/hostname"}) {
        TempDir temp;
        HubRepo source(temp / "ro" / "hub", "models--org--name");
        source.add_plain_file("config.json", "{}");
        fs::create_symlink(target, source.snapshot() / "leak");
        const fs::path destination = temp / "primary" / "hub" / "models--org--name";
        const auto linked =
            cache::link_from_referenced_cache_task(cache::LinkContext{.source = source.dir(), .destination = destination});
        ASSERT_FALSE(linked) << target;
        EXPECT_EQ(linked.error().kind, CopyError::Kind::Message);
        EXPECT_NE(linked.error().display().find("refusing symbolic link snapshots/"), std::string::npos)
            << linked.error().display();
        EXPECT_FALSE(fs::exists(destination));
    }
}

// Both copies that recreate links (a mounted origin's, a referenced cache's)
// judge each link as the kernel resolves it in the tree; what they accept
// resolves inside the copy.
TEST(LinkShapes, EveryCopyRefusesALinkWhoseResolutionLeavesTheRepository) {
    for (const link_shapes::LinkShape& shape : link_shapes::link_shapes()) {
        SCOPED_TRACE(shape.name);
        TempDir temp;
        HubRepo source(temp / "origin" / "hub", "models--org--name");
        source.add_plain_file("config.json", "{}");
        source.add_linked_file("model.safetensors", "weights");
        link_shapes::make_links(source.dir(), shape);
        const fs::path staged = temp / "primary" / "hub" / "models--org--name";
        const fs::path linked = temp / "linked" / "hub" / "models--org--name";
        const std::vector<std::pair<fs::path, std::expected<void, CopyError>>> copies = {
            {staged, cache::stage_from_shared_cache(source.dir(), staged, {})},
            {linked, cache::link_from_referenced_cache_task({.source = source.dir(), .destination = linked})},
        };
        for (const auto& [destination, copied] : copies) {
            if (!shape.refused.empty()) {
                ASSERT_FALSE(copied) << destination;
                EXPECT_NE(copied.error().display().find("refusing symbolic link " + shape.refused + " -> "),
                          std::string::npos)
                    << copied.error().display();
                EXPECT_FALSE(fs::exists(destination));
                continue;
            }
            ASSERT_TRUE(copied) << copied.error().display();
            EXPECT_TRUE(cache::has_resolved_snapshot(destination));
            const fs::path root = fs::canonical(destination);
            for (const auto& [path, target] : shape.links) {
                EXPECT_EQ(fs::read_symlink(destination / path), target) << path;
                const std::string resolved = fs::weakly_canonical(destination / path).native();
                EXPECT_TRUE(resolved == root.native() || resolved.starts_with(root.native() + "/")) << resolved;
            }
        }
    }
}

TEST(ReplaceRepository, UnownedRepositoryIsNeverReplaced) {
    TempDir temp;
    const HubRepo source = referenced_repo(temp / "ro" / "hub");
    HubRepo mine(temp / "primary" / "hub", "models--org--name", std::string(kCopyRevisionB));
    mine.add_plain_file("operator.bin", "placed by hand");
    const auto linked =
        cache::link_from_referenced_cache_task(cache::LinkContext{.source = source.dir(), .destination = mine.dir()});
    ASSERT_FALSE(linked);
    EXPECT_NE(linked.error().display().find("does not own"), std::string::npos) << linked.error().display();
    EXPECT_EQ(testing::read_text(mine.snapshot() / "operator.bin"), "placed by hand");

    // The caller that created the directory itself may replace it.
    const auto created = cache::link_from_referenced_cache_task(cache::LinkContext{
        .source = source.dir(), .destination = mine.dir(), .policy = cache::ReplacePolicy::CreatedByCaller});
    ASSERT_TRUE(created) << created.error().display();
    EXPECT_EQ(cache::resolve_ref_revision(mine.dir()), std::string(test_support::kRevisionA));
}

TEST(ReplaceRepository, KeepsSnapshotsOfOtherRevisionsAndRemovesTheAsideCopy) {
    TempDir temp;
    const HubRepo source = referenced_repo(temp / "ro" / "hub");
    const fs::path hub = temp / "primary" / "hub";
    // The worker's copy at another revision, which an engine may be running on.
    HubRepo old(hub, "models--org--name", std::string(kCopyRevisionB));
    old.add_linked_file("model.safetensors", "old weights");
    old.add_plain_file("config.json", "old");
    // A stale copy of the new revision with a bad file, replaced as a whole.
    write_text_file(old.dir() / "snapshots" / std::string(test_support::kRevisionA) / "config.json", "corrupt");
    write_text_file(cache::ownership_marker_path(old.dir()), "{}");
    const fs::path old_weights = old.snapshot() / "model.safetensors";
    const ino_t old_blob_inode = inode_of(old_weights);

    const auto linked =
        cache::link_from_referenced_cache_task(cache::LinkContext{.source = source.dir(), .destination = old.dir()});
    ASSERT_TRUE(linked) << linked.error().display();
    EXPECT_EQ(cache::resolve_ref_revision(old.dir()), std::string(test_support::kRevisionA));
    EXPECT_EQ(testing::read_text(old.dir() / "snapshots" / std::string(test_support::kRevisionA) / "config.json"),
              "{\"a\":1}");
    // The other revision is still there, its link still leads to the same blob.
    EXPECT_EQ(testing::read_text(old_weights), "old weights");
    EXPECT_EQ(inode_of(old_weights), old_blob_inode);
    // The replaced repository went through the staging area and is gone from it too.
    EXPECT_TRUE(fs::is_empty(test_support::staging_area_path(old.dir())));
    EXPECT_TRUE(fs::exists(cache::ownership_marker_path(old.dir())));
}

TEST(LinkFromReferencedCache, SameDirectoryThroughALinkIsLeftAlone) {
    TempDir temp;
    const HubRepo source = referenced_repo(temp / "ro" / "hub");
    fs::create_directories(temp / "primary" / "hub");
    const fs::path alias = temp / "primary" / "hub" / "models--org--name";
    fs::create_directory_symlink(source.dir(), alias);
    const auto linked =
        cache::link_from_referenced_cache_task(cache::LinkContext{.source = source.dir(), .destination = alias});
    ASSERT_TRUE(linked);
    EXPECT_TRUE(fs::is_symlink(alias));
    const auto copied = cache::stage_from_shared_cache(source.dir(), alias, {});
    ASSERT_TRUE(copied);
    EXPECT_FALSE(fs::exists(test_support::area_staging(alias, test_support::kRevisionA)));
    EXPECT_FALSE(fs::exists(cache::path_with_suffix(alias, ".staging-tmp-" + std::string(test_support::kRevisionA))));
}

class SharedCacheCopy : public ::testing::Test {
protected:
    fs::path destination() const { return temp / "primary" / "hub" / "models--org--name"; }
    fs::path staging() const { return test_support::area_staging(destination(), test_support::kRevisionA); }

    TempDir temp;
    HubRepo source{temp / "origin" / "hub", "models--org--name"};
};

TEST_F(SharedCacheCopy, ResumesCompleteAndPartialFilesOfTheSameRevision) {
    source.add_linked_file("model.safetensors", std::string(3 * 1024 * 1024 + 17, 'm'));
    source.add_plain_file("config.json", "{\"x\":true}");
    const std::string blob = test_support::sha256_hex(std::string(3 * 1024 * 1024 + 17, 'm'));
    // An interrupted earlier copy: the config complete, the blob half way.
    write_text_file(staging() / cache::kStagingIdentityName, std::string(test_support::kRevisionA) + "\n");
    write_text_file(staging() / cache::kStagingReaderMarkName, "read through descriptors\n");
    write_text_file(staging() / "snapshots" / std::string(test_support::kRevisionA) / "config.json", "{\"x\":true}");
    write_text_file(staging() / "blobs" / blob, std::string(1024 * 1024, 'm'));
    // Copied from these very files: the copy may continue them.
    test_support::record_kept_source(destination(), test_support::kRevisionA,
                                     "snapshots/" + std::string(test_support::kRevisionA) + "/config.json",
                                     source.snapshot() / "config.json");
    test_support::record_kept_source(destination(), test_support::kRevisionA, "blobs/" + blob,
                                     source.dir() / "blobs" / blob);

    CopyReports reports;
    const auto copied = cache::stage_from_shared_cache(source.dir(), destination(), {.progress = reports.callback()});
    ASSERT_TRUE(copied) << copied.error().display();
    EXPECT_EQ(reports.times(ProgressUpdate::Restart), 0);
    EXPECT_EQ(reports.sum(ProgressUpdate::Baseline), 1024u * 1024 + 10);
    // The blob's rest and refs/main.
    EXPECT_EQ(reports.sum(ProgressUpdate::Received), 2u * 1024 * 1024 + 17 + 40);
    EXPECT_EQ(testing::read_text(destination() / "blobs" / blob), std::string(3 * 1024 * 1024 + 17, 'm'));
    EXPECT_TRUE(cache::has_resolved_snapshot(destination()));
    EXPECT_FALSE(fs::exists(destination() / cache::kStagingIdentityName));
    EXPECT_FALSE(fs::exists(staging()));
}

// A caller that holds the root's area since its judgement copies and removes
// through it: a folder put under the hub's name afterwards (root's, so a walk
// from `/` would pass it) receives nothing, neither a staging nor the copy,
// nor the area a removal moves the repository into.
TEST_F(SharedCacheCopy, AHubPutUnderTheNameAfterTheJudgementReceivesNothing) {
    source.add_linked_file("model.safetensors", std::string(4096, 'm'));
    auto area = cache::StagingArea::of(temp / "primary");
    ASSERT_TRUE(area) << area.error().display();
    const fs::path judged = temp / "primary" / "hub-judged";
    const fs::path exchanged = destination().parent_path();
    fs::rename(exchanged, judged);
    fs::create_directory(exchanged);

    const auto copied = cache::stage_from_shared_cache(source.dir(), destination(), {.area = *area});
    ASSERT_TRUE(copied) << copied.error().display();
    EXPECT_TRUE(cache::has_resolved_snapshot(judged / destination().filename()));
    EXPECT_TRUE(fs::is_empty(exchanged)) << fs::directory_iterator(exchanged)->path();

    auto opened = cache::Repository::open((*area)->hub_fd(), destination().filename().native(), (*area)->hub_path());
    ASSERT_TRUE(opened && *opened);
    const auto removed = (*opened)->remove(area->get());
    ASSERT_TRUE(removed) << removed.error().display();
    EXPECT_FALSE(fs::exists(judged / destination().filename()));
    EXPECT_TRUE(fs::is_empty(exchanged)) << fs::directory_iterator(exchanged)->path();
}

// The tree judged is the tree copied: what changes in the source after the
// judgement (reported by the Baseline step, between the two) is neither
// copied unjudged nor taken as judged. An entry that came since is left out,
// a judged link stays the link judged whatever took its place, and a judged
// file that went fails the copy, keeping what it staged for the next attempt.
TEST_F(SharedCacheCopy, CopiesTheTreeItJudgedNotWhatCameSince) {
    const std::string revision(test_support::kRevisionA);
    struct Case {
        std::string name;
        std::function<void(const HubRepo&)> change;
        // Entries of the snapshot the published copy holds ("" for a failed copy).
        std::vector<std::string> published;
        std::vector<std::string> absent;
    };
    const std::vector<Case> cases = {
        {"entries added",
         [](const HubRepo& repo) {
             write_text_file(repo.snapshot() / "late.bin", "late");
             write_text_file(repo.snapshot() / "late" / "inner.bin", "late");
             write_text_file(repo.dir() / "blobs" / "late", "late");
         },
         {"weights.bin", "config.json"},
         {"late.bin", "late"}},
        {"a judged link replaced by a folder",
         [](const HubRepo& repo) {
             fs::remove(repo.snapshot() / "weights.bin");
             write_text_file(repo.snapshot() / "weights.bin" / "inner.bin", "swapped");
         },
         {"weights.bin", "config.json"},
         {}},
        {"a judged file removed", [](const HubRepo& repo) { fs::remove(repo.snapshot() / "config.json"); }, {}, {}},
    };
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.name);
        const TempDir run;
        const fs::path destination = run / "primary" / "hub" / "models--org--name";
        HubRepo repo(run / "origin" / "hub", "models--org--name");
        repo.add_linked_file("weights.bin", "weights");
        repo.add_plain_file("config.json", "{}");
        bool changed = false;
        cache::CopyProgress progress = [&](ProgressUpdate kind, std::uint64_t) {
            if (kind != ProgressUpdate::Baseline || changed) return;
            changed = true;
            entry.change(repo);
        };
        const auto copied = cache::stage_from_shared_cache(repo.dir(), destination, {.progress = progress});
        ASSERT_TRUE(changed);
        const fs::path snapshot = destination / "snapshots" / revision;
        if (entry.published.empty()) {
            ASSERT_FALSE(copied);
            EXPECT_FALSE(copied.error().refused()) << copied.error().display();
            EXPECT_NE(copied.error().display().find("config.json"), std::string::npos) << copied.error().display();
            EXPECT_FALSE(fs::exists(destination));
            EXPECT_TRUE(fs::exists(test_support::area_staging(destination, revision)));
            continue;
        }
        ASSERT_TRUE(copied) << copied.error().display();
        EXPECT_TRUE(fs::is_symlink(snapshot / "weights.bin"));
        EXPECT_EQ(testing::read_text(snapshot / "weights.bin"), "weights");
        EXPECT_EQ(testing::read_text(snapshot / "config.json"), "{}");
        for (const std::string& name : entry.absent) {
            EXPECT_FALSE(fs::exists(fs::symlink_status(snapshot / name))) << name;
        }
        EXPECT_FALSE(fs::exists(destination / "blobs" / "late"));
    }
}

TEST_F(SharedCacheCopy, StagingOfAnotherRevisionOrOversizedFilesStartOver) {
    source.add_plain_file("config.json", "12345");
    source.add_plain_file("weights.bin", "abc");
    write_text_file(staging() / cache::kStagingIdentityName, std::string(kCopyRevisionB));
    write_text_file(staging() / "junk", "from another revision");
    CopyReports restart;
    ASSERT_TRUE(cache::stage_from_shared_cache(source.dir(), destination(), {.progress = restart.callback()}));
    EXPECT_EQ(restart.times(ProgressUpdate::Restart), 1);
    EXPECT_EQ(restart.sum(ProgressUpdate::Baseline), 0u);
    EXPECT_FALSE(fs::exists(destination() / "junk"));

    // A staged file longer than its source is copied again.
    fs::remove_all(destination());
    write_text_file(staging() / cache::kStagingIdentityName, std::string(test_support::kRevisionA));
    write_text_file(staging() / cache::kStagingReaderMarkName, "read through descriptors\n");
    const fs::path staged_weights = staging() / "snapshots" / std::string(test_support::kRevisionA) / "weights.bin";
    write_text_file(staged_weights, "abcdef");
    CopyReports oversized;
    ASSERT_TRUE(cache::stage_from_shared_cache(source.dir(), destination(), {.progress = oversized.callback()}));
    EXPECT_EQ(oversized.sum(ProgressUpdate::Baseline), 3u);
    EXPECT_EQ(oversized.sum(ProgressUpdate::Discarded), 3u);
    EXPECT_EQ(testing::read_text(source.snapshot() / "weights.bin"),
              testing::read_text(destination() / "snapshots" / std::string(test_support::kRevisionA) / "weights.bin"));
}

TEST_F(SharedCacheCopy, ExistingDestinationOfTheSameOrAnotherRevision) {
    source.add_plain_file("config.json", "new");
    // Same revision already there: the staging goes, the destination stays.
    HubRepo same(temp / "primary" / "hub", "models--org--name");
    same.add_plain_file("config.json", "kept");
    ASSERT_TRUE(cache::stage_from_shared_cache(source.dir(), destination(), {}));
    EXPECT_EQ(testing::read_text(same.snapshot() / "config.json"), "kept");
    EXPECT_FALSE(fs::exists(staging()));

    // Another revision: a conflict, and the finished staging stays resumable.
    fs::remove_all(destination());
    HubRepo other(temp / "primary" / "hub", "models--org--name", std::string(kCopyRevisionB));
    other.add_plain_file("config.json", "other");
    const auto conflict = cache::stage_from_shared_cache(source.dir(), destination(), {});
    ASSERT_FALSE(conflict);
    EXPECT_EQ(conflict.error().display(),
              "publish conflict: destination already holds revision " + std::string(kCopyRevisionB));
    EXPECT_EQ(testing::read_text(staging() / cache::kStagingIdentityName), std::string(test_support::kRevisionA));
    CopyReports again;
    fs::remove_all(destination());
    ASSERT_TRUE(cache::stage_from_shared_cache(source.dir(), destination(), {.progress = again.callback()}));
    EXPECT_EQ(again.sum(ProgressUpdate::Received), 0u);
    EXPECT_EQ(again.sum(ProgressUpdate::Baseline), 3u + 40);
}

TEST_F(SharedCacheCopy, IncompleteDestinationIsReplacedOnlyWhenTheWorkerOwnsIt) {
    source.add_plain_file("config.json", "new");
    write_text_file(destination() / "blobs" / "partial", "half");
    const auto refused = cache::stage_from_shared_cache(source.dir(), destination(), {});
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().display().find("does not own"), std::string::npos);
    EXPECT_TRUE(fs::exists(destination() / "blobs" / "partial"));

    write_text_file(cache::ownership_marker_path(destination()), "{}");
    ASSERT_TRUE(cache::stage_from_shared_cache(source.dir(), destination(), {}));
    EXPECT_TRUE(cache::has_resolved_snapshot(destination()));
    EXPECT_FALSE(fs::exists(destination() / "blobs" / "partial"));
}

TEST_F(SharedCacheCopy, RefusesDeepTreesAndEscapingLinks) {
    fs::path deep = source.snapshot();
    for (int level = 0; level < 16; ++level) deep /= "d";
    write_text_file(deep / "f", "x");
    const auto too_deep = cache::stage_from_shared_cache(source.dir(), destination(), {});
    ASSERT_FALSE(too_deep);
    std::string deepest = "snapshots/" + std::string(test_support::kRevisionA);
    for (int level = 0; level < 15; ++level) deepest += "/d";
    EXPECT_EQ(too_deep.error().display(),
              "copy failed: source tree too deep: " + deepest + " lies more than 16 folders below the repository");
    // Refused: nothing of it is kept for a next attempt.
    EXPECT_FALSE(fs::exists(staging()));

    fs::remove_all(source.snapshot() / "d");
    fs::create_symlink("/etc/hostname", source.snapshot() / "leak");
    const auto leaked = cache::stage_from_shared_cache(source.dir(), destination(), {});
    ASSERT_FALSE(leaked);
    EXPECT_NE(leaked.error().display().find("refusing symbolic link"), std::string::npos);
    EXPECT_FALSE(fs::exists(destination()));
}

TEST_F(SharedCacheCopy, SourceWithoutRevisionAndCancellation) {
    source.add_plain_file("config.json", "x");
    fs::remove(source.dir() / "refs" / "main");
    const auto no_revision = cache::stage_from_shared_cache(source.dir(), destination(), {});
    ASSERT_FALSE(no_revision);
    EXPECT_EQ(no_revision.error().display(), "copy failed: source repo has no valid revision");

    write_text_file(source.dir() / "refs" / "main", std::string(test_support::kRevisionA));
    const auto cancelled =
        cache::stage_from_shared_cache(source.dir(), destination(), {.cancelled = [] { return true; }});
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().kind, CopyError::Kind::Cancelled);
    EXPECT_FALSE(fs::exists(destination()));
}

// The one resumable copy of both directions (a model staged from a mounted
// origin, a local model seeded into one): what others planted under the names
// it writes is replaced, never written through, and a FIFO, socket or device
// in the source is refused without being opened.
TEST_F(SharedCacheCopy, NeverWritesThroughPlantedEntriesAndRefusesSpecialFiles) {
    source.add_plain_file("config.json", "{\"x\":true}");
    source.add_linked_file("weights.bin", "weights");
    const std::string revision(test_support::kRevisionA);
    // A resumable staging directory whose "snapshots" leads elsewhere and
    // whose blobs folder holds a directory under a blob's name.
    fs::create_directories(temp / "outside");
    write_text_file(staging() / cache::kStagingIdentityName, revision);
    write_text_file(staging() / cache::kStagingReaderMarkName, "read through descriptors\n");
    fs::create_directory_symlink(temp / "outside", staging() / "snapshots");
    write_text_file(staging() / "blobs" / test_support::sha256_hex("weights") / "inner", "planted");

    const auto copied = cache::stage_from_shared_cache(source.dir(), destination(), {});
    ASSERT_TRUE(copied) << copied.error().display();
    EXPECT_TRUE(fs::is_empty(temp / "outside"));
    EXPECT_EQ(testing::read_text(destination() / "snapshots" / revision / "weights.bin"), "weights");
    EXPECT_EQ(testing::read_text(destination() / "snapshots" / revision / "config.json"), "{\"x\":true}");

    // A FIFO would block a reader for good: refused by name, before any open.
    fs::remove_all(destination());
    const fs::path pipe = source.snapshot() / "pipe";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    const auto refused = cache::stage_from_shared_cache(source.dir(), destination(), {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(),
              fmt::format("copy failed: unsupported entry {}: only directories, regular files and symbolic links are copied",
                          pipe.string()));
    EXPECT_FALSE(fs::exists(destination()));
}

}  // namespace
}  // namespace tamber_worker
