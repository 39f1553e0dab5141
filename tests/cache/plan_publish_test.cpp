// Publishing staged files into a real hub tree.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "cache/hub_layout.hpp"
#include "cache/ownership_marker.hpp"
#include "cache/plan_publish.hpp"
#include "cache/source_tree.hpp"
#include "cache/staging_tree.hpp"
#include "util/unique_fd.hpp"

namespace tamber_worker::cache {
namespace {

namespace fs = std::filesystem;

// Serves both as the name of the snapshot folder and as the text expected in refs/main.
const std::string kPublishRevision = "0123456789abcdef0123456789abcdef01234567";
// Compared byte for byte with the marker after a publish, so the record must be written exactly as
// it was passed in.
const std::string kOwnRecord = R"({"repo":"org/model","by":"tamber-worker"})";

// A file that cannot be opened reads as an empty string, so comparing with non-empty text also
// proves that the file exists.
std::string publish_read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Creates the missing parent folders first. The stream is a temporary that closes at the end of
// its statement, so the bytes are in the file before the publish looks at its size.
void publish_write_text(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// The staging folder at `staging` published into `repo` of the hub above it,
// both opened by their paths, the staging removed once all is published.
std::expected<void, std::string> publish_staged(const std::vector<PublishedFile>& files, const fs::path& staging,
                                                const fs::path& repo) {
    // The staging folder and the hub stay open until the function returns, so both handles outlive
    // the publish that works through them. A failure at any step returns before the removal below,
    // which is why the tests can expect the staged files to be still there after a refusal.
    auto folder = StagingFolder::open(staging);
    if (!folder) return std::unexpected(folder.error().display());
    const util::UniqueFd hub(::open(repo.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!hub.valid()) return std::unexpected("cannot open the hub");
    auto done = publish_planned_model_blocking(files, *folder, hub.get(), repo, kPublishRevision, kOwnRecord);
    if (!done) return done;
    // The model is already published at this point, so a failed cleanup of the staging does not
    // turn the result into an error.
    std::error_code ignored;
    fs::remove_all(staging, ignored);
    return {};
}

// A temporary hub with one staging folder, laid out as the publish expects: the staging lies under
// the hub, beside the repository it will fill. The whole tree is removed with the object.
struct PublishTree {
    fs::path root;
    fs::path hub;
    fs::path repo;
    fs::path staging;

    explicit PublishTree(const fs::path& base = fs::temp_directory_path()) {
        // The process id keeps parallel test processes apart, and the object's address keeps apart
        // two trees alive at once in one process, as in the test with a second file system.
        root = base / ("plan-publish-" + std::to_string(::getpid()) + "-" +
                       std::to_string(reinterpret_cast<std::uintptr_t>(this)));
        hub = root / "hub";
        repo = hub / "models--org--model";
        staging = hub / ".staging-tmp" / "models--org--model" / kPublishRevision;
        // Only the staging, and with it the hub above it, is created. The repository stays absent,
        // so a test that needs an existing one has to make it and decide whether it gets a marker.
        fs::create_directories(staging);
    }
    ~PublishTree() { fs::remove_all(root); }

    fs::path snapshot() const { return repo / "snapshots" / kPublishRevision; }

    std::expected<void, std::string> publish(const std::vector<PublishedFile>& files) const {
        return publish_staged(files, staging, repo);
    }
};

TEST(PlanPublish, MovesStagedFilesAndWritesTheRefLast) {
    PublishTree tree;
    publish_write_text(tree.staging / "config.json", "{}");
    publish_write_text(tree.staging / "sub/dir/weights.bin", "0123456789");
    publish_write_text(tree.staging / "empty.txt", "");

    // The sizes are those of the texts just staged (2, 10 and 0 bytes); the empty file must be
    // published like the others.
    ASSERT_TRUE(tree.publish({{"config.json", 2}, {"sub/dir/weights.bin", 10}, {"empty.txt", 0}}));

    // The status is taken without following links, so a snapshot entry that linked to its content
    // elsewhere would fail here.
    for (const char* name : {"config.json", "sub/dir/weights.bin", "empty.txt"}) {
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(tree.snapshot() / name))) << name;
    }
    EXPECT_EQ(publish_read_text(tree.snapshot() / "sub/dir/weights.bin"), "0123456789");
    EXPECT_FALSE(fs::exists(tree.repo / "blobs"));
    EXPECT_EQ(publish_read_text(tree.repo / "refs" / "main"), kPublishRevision);
    // The name beside the ref must not be left behind once refs/main is in place.
    EXPECT_FALSE(fs::exists(tree.repo / "refs" / ".main.tmbr-publish"));
    EXPECT_FALSE(fs::exists(tree.staging));
    EXPECT_EQ(resolve_ref_revision(tree.repo), kPublishRevision);
    // The worker created the repository, so it carries the worker's marker.
    EXPECT_EQ(publish_read_text(ownership_marker_path(tree.repo)), kOwnRecord);
}

TEST(PlanPublish, AForeignRepositoryIsRefusedUntouched) {
    PublishTree tree;
    // The folder exists but has no marker, and that alone makes it foreign. In the test before,
    // the repository did not exist and the publish created and marked it.
    fs::create_directories(tree.repo);
    publish_write_text(tree.staging / "a.bin", "abc");
    auto refused = tree.publish({{"a.bin", 3}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "refusing to write into a model cache not owned by Tamber");
    EXPECT_TRUE(fs::exists(tree.staging / "a.bin"));
    // The refusal must come before any change: no snapshots folder appears, and the repository
    // does not gain a marker that would let a second attempt through.
    EXPECT_FALSE(fs::exists(tree.repo / "snapshots"));
    EXPECT_FALSE(fs::exists(ownership_marker_path(tree.repo)));
}

TEST(PlanPublish, TheCheckPassRefusesBeforeChangingAnything) {
    struct Case {
        const char* name;
        // Sets up the obstacle in a fresh tree, after the repository is marked and the good file
        // is staged.
        std::function<void(const PublishTree&)> prepare;
        std::vector<PublishedFile> files;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"non-canonical path", [](const PublishTree&) {}, {{"a//b", 1}},
         "invalid published model file path: expected a canonical relative path"},
        {"escaping path", [](const PublishTree&) {}, {{"../x", 1}},
         "invalid published model file path: expected a canonical relative path"},
        {"destination of another size",
         [](const PublishTree& tree) { publish_write_text(tree.snapshot() / "b.bin", "12345"); },
         {{"b.bin", 3}},
         "publish conflict: destination file b.bin is 5 bytes, expected 3"},
        {"destination link to a correct file",
         [](const PublishTree& tree) {
             // The target has the expected 3 bytes, so the size is right when the link is
             // followed; only the entry being a link can cause the refusal.
             publish_write_text(tree.root / "elsewhere", "abc");
             fs::create_directories(tree.snapshot());
             fs::create_symlink(tree.root / "elsewhere", tree.snapshot() / "b.bin");
         },
         {{"b.bin", 3}},
         "publish conflict: destination file b.bin is not a regular file"},
        {"staged link",
         [](const PublishTree& tree) {
             // Again the target has the right size, so a check that followed the link would accept
             // this source.
             publish_write_text(tree.root / "elsewhere", "abc");
             fs::create_symlink(tree.root / "elsewhere", tree.staging / "b.bin");
         },
         {{"b.bin", 3}},
         "publish source b.bin is not an exact regular file"},
        {"staged file of another size", [](const PublishTree& tree) { publish_write_text(tree.staging / "b.bin", "ab"); },
         {{"b.bin", 3}}, "publish source b.bin is not an exact regular file"},
        {"nothing staged", [](const PublishTree&) {}, {{"b.bin", 3}},
         "inspect publish source b.bin before publication: No such file or directory"},
    };
    for (const Case& sample : cases) {
        SCOPED_TRACE(sample.name);
        PublishTree tree;
        fs::create_directories(tree.repo);
        // Without the marker every case would stop at the ownership refusal and never reach the
        // error it is meant to show.
        ASSERT_TRUE(write_ownership_marker(tree.repo, kOwnRecord));
        publish_write_text(tree.staging / "a.bin", "abc");
        sample.prepare(tree);
        // The good file stands first in the list. A publish that checked and moved file by file
        // would have moved a.bin before meeting the bad entry, and the checks below would find it
        // in the snapshot.
        std::vector<PublishedFile> files = {{"a.bin", 3}};
        files.insert(files.end(), sample.files.begin(), sample.files.end());
        auto failed = tree.publish(files);
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error(), sample.error);
        EXPECT_TRUE(fs::exists(tree.staging / "a.bin"));
        EXPECT_FALSE(fs::exists(tree.snapshot() / "a.bin"));
        EXPECT_FALSE(fs::exists(tree.repo / "refs"));
    }
}

TEST(PlanPublish, PublishedFilesAreKeptAndAnInterruptedPublishCompletes) {
    PublishTree tree;
    fs::create_directories(tree.repo);
    ASSERT_TRUE(write_ownership_marker(tree.repo, kOwnRecord));
    // What a publish cut short after its first move leaves: one file in the
    // snapshot, the other still staged (with a stale copy of the first), no ref.
    publish_write_text(tree.snapshot() / "a.bin", "abc");
    // The stale copy has the same size as the published file (3 bytes), so sizes cannot tell them
    // apart; only the content read back shows that the published one was kept.
    publish_write_text(tree.staging / "a.bin", "xyz");
    publish_write_text(tree.staging / "b.bin", "defg");

    ASSERT_TRUE(tree.publish({{"a.bin", 3}, {"b.bin", 4}}));
    EXPECT_EQ(publish_read_text(tree.snapshot() / "a.bin"), "abc");
    EXPECT_EQ(publish_read_text(tree.snapshot() / "b.bin"), "defg");
    EXPECT_EQ(publish_read_text(tree.repo / "refs" / "main"), kPublishRevision);
    // The stale copy of a.bin was never moved, so it goes away with the rest of the staging.
    EXPECT_FALSE(fs::exists(tree.staging));
}

TEST(PlanPublish, AnEmptyListStillWritesTheRef) {
    PublishTree tree;
    // With no file to move, the snapshot folder still has to be created, as the ref is going to
    // name it.
    ASSERT_TRUE(tree.publish({}));
    EXPECT_TRUE(fs::is_directory(tree.snapshot()));
    EXPECT_EQ(publish_read_text(tree.repo / "refs" / "main"), kPublishRevision);
    EXPECT_FALSE(fs::exists(tree.staging));
}

// A publish that fails in its move pass (here a rename across file systems)
// has already marked the repository it created as the worker's own, so the
// next attempt is not refused as a foreign cache.
TEST(PlanPublish, ARepositoryCreatedByAFailedPublishStaysOwned) {
    if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no second file system at /dev/shm";
    PublishTree tree;
    // The second tree only supplies a staging folder on the other file system; its own hub and
    // repository are not published into.
    PublishTree other_fs("/dev/shm");
    publish_write_text(other_fs.staging / "a.bin", "abc");
    auto failed = publish_staged({{"a.bin", 3}}, other_fs.staging, tree.repo);
    // A true result means success: the move worked, so both trees lie on one file system and there
    // is no failure to examine.
    if (failed) GTEST_SKIP() << "/dev/shm shares the file system of the temporary directory";
    EXPECT_EQ(failed.error(), "publish staged file a.bin: Invalid cross-device link");
    EXPECT_TRUE(fs::is_directory(tree.repo));
    EXPECT_TRUE(has_ownership_marker(tree.repo));

    // The repository now exists, so the second attempt gets through only because the failed one
    // left its marker. It uses the tree's own staging, where the move stays within one file
    // system.
    publish_write_text(tree.staging / "a.bin", "abc");
    ASSERT_TRUE(tree.publish({{"a.bin", 3}}));
    EXPECT_EQ(resolve_ref_revision(tree.repo), kPublishRevision);
}

}  // namespace
}  // namespace tamber_worker::cache

namespace tamber_worker::cache {
namespace {

// Links planted among the snapshot's directories never carry files out of it.
TEST(PlanPublish, DestinationsOutsideTheSnapshotAreRefused) {
    // Two places for the link: as the folder "sub" inside a real snapshot, or as the snapshot
    // folder itself. Either way "sub/x.bin" would end up in "elsewhere".
    for (const bool planted_before_check : {true, false}) {
        SCOPED_TRACE(planted_before_check ? "link in an existing snapshot" : "link as the snapshot");
        PublishTree tree;
        fs::create_directories(tree.repo / "snapshots");
        // The repository counts as the worker's own, so the refusal must come from the path check
        // and not from the ownership check.
        ASSERT_TRUE(write_ownership_marker(tree.repo, kOwnRecord));
        const fs::path elsewhere = tree.root / "elsewhere";
        fs::create_directories(elsewhere);
        if (planted_before_check) {
            fs::create_directories(tree.snapshot());
            fs::create_directory_symlink(elsewhere, tree.snapshot() / "sub");
        } else {
            fs::create_directory_symlink(elsewhere, tree.snapshot());
        }
        publish_write_text(tree.staging / "sub" / "x.bin", "abc");
        auto refused = tree.publish({{"sub/x.bin", 3}});
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "publish conflict: destination directory of sub/x.bin leaves the snapshot");
        // Not even the folder "sub" may have been created through the link.
        EXPECT_TRUE(fs::is_empty(elsewhere));
        EXPECT_TRUE(fs::exists(tree.staging / "sub" / "x.bin"));
    }
}

// The termination signal's flag is up: the publish stops before its next
// file, nothing staged is lost and no ref names the revision; the same call
// once the flag is down publishes the whole model.
TEST(PlanPublish, AShutdownStopsThePublishWithTheStagedFilesKept) {
    PublishTree tree;
    publish_write_text(tree.staging / "config.json", "{}");
    publish_write_text(tree.staging / "weights.bin", "0123456789");
    const std::vector<PublishedFile> files{{"config.json", 2}, {"weights.bin", 10}};
    stop_walks_for_shutdown(true);
    const auto stopped = tree.publish(files);
    // The flag is not tied to this tree, so it is lowered before the first assertion: a failing
    // ASSERT returns from the test at once and would leave it up for the tests that follow.
    stop_walks_for_shutdown(false);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error(), "publish stopped: the worker is shutting down");
    EXPECT_EQ(publish_read_text(tree.staging / "weights.bin"), "0123456789");
    EXPECT_FALSE(fs::exists(tree.repo / "refs" / "main"));

    // The stopped attempt kept the staging, so the same list can be published without staging
    // anything again.
    ASSERT_TRUE(tree.publish(files));
    EXPECT_EQ(publish_read_text(tree.snapshot() / "weights.bin"), "0123456789");
    EXPECT_EQ(resolve_ref_revision(tree.repo), kPublishRevision);
}

}  // namespace
}  // namespace tamber_worker::cache
