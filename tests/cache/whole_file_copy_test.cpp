// What the repository copies take from a source that changes under them:
// files changed while they were read, another user's files on a referenced
// disk, a repository folder swapped for a link, mounts inside a repository,
// and a file renamed away mid-copy.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cache/cache_copy.hpp"
#include "cache/copy_reports.hpp"
#include "cache/hub_layout.hpp"
#include "support/area_staging.hpp"
#include "support/config_fixtures.hpp"
#include "support/private_mounts.hpp"
#include "support/file_helpers.hpp"
#include "support/hub_tree.hpp"

namespace tamber_worker {
// Named apart: the cache tests compile together.
namespace whole_file_copy_test {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using test_support::HubRepo;
using test_support::write_text_file;
using cache::ProgressUpdate;

constexpr std::uint64_t kBlock = cache::kCopyBlockBytes;
constexpr std::string_view kOtherRevision = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
const std::string kRevision(test_support::kRevisionA);

struct stat status_of(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status;
}

// How a test changes a source file while a copy reads it.
enum class Change { TruncateToZero, Append, RewriteInPlace };

void change_file(const fs::path& path, Change change) {
    switch (change) {
        case Change::TruncateToZero:
            ASSERT_EQ(::truncate(path.c_str(), 0), 0);
            break;
        case Change::Append: {
            std::ofstream out(path, std::ios::binary | std::ios::app);
            out << "appended";
            break;
        }
        case Change::RewriteInPlace: {
            const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            EXPECT_EQ(::pwrite(fd, "X", 1, 0), 1);
            ::close(fd);
            break;
        }
    }
}

struct TornCase {
    std::string name;
    Change change;
    // Changed at every block, so the second attempt sees a change too.
    bool keeps_changing;
};

const std::vector<TornCase>& torn_cases() {
    static const std::vector<TornCase> cases = {
        {"truncated to 0 once", Change::TruncateToZero, false},
        {"appended to once", Change::Append, false},
        {"rewritten in place once", Change::RewriteInPlace, false},
        {"appended to at every block", Change::Append, true},
        {"rewritten in place at every block", Change::RewriteInPlace, true},
    };
    return cases;
}

// A repository with one blob of several copy blocks behind a snapshot link.
struct BigBlobRepo {
    explicit BigBlobRepo(const fs::path& hub) : repo(hub, "models--org--name") {
        const std::string content(2 * kBlock + 5, 'm');
        repo.add_linked_file("model.safetensors", content);
        repo.add_plain_file("config.json", "{}");
        blob = repo.dir() / "blobs" / test_support::sha256_hex(content);
    }
    HubRepo repo;
    fs::path blob;
};

fs::path staging_of(const fs::path& destination) {
    return test_support::area_staging(destination, kRevision);
}

TEST(WholeFiles, MountedCopyPublishesOnlyAFileThatStayedWholeWhileItWasRead) {
    for (const TornCase& entry : torn_cases()) {
        SCOPED_TRACE(entry.name);
        TempDir temp;
        const BigBlobRepo source(temp / "origin" / "hub");
        const fs::path destination = temp / "primary" / "hub" / "models--org--name";
        int changes = 0;
        test_support::CopyReports reports;
        auto record = reports.callback();
        cache::SharedCopyOptions options;
        options.progress = [&](ProgressUpdate kind, std::uint64_t bytes) {
            record(kind, bytes);
            if (kind == ProgressUpdate::Received && bytes == kBlock && (entry.keeps_changing || changes == 0)) {
                ++changes;
                change_file(source.blob, entry.change);
            }
        };
        const fs::path published = destination / "snapshots" / kRevision / "model.safetensors";
        const auto copied = cache::stage_from_shared_cache(source.repo.dir(), destination, options);
        if (!entry.keeps_changing) {
            // Copied again from its start, whole as it is now.
            ASSERT_TRUE(copied) << copied.error().display();
            EXPECT_EQ(fs::file_size(published), fs::file_size(source.blob));
            EXPECT_EQ(testing::read_text(published), testing::read_text(source.blob));
            EXPECT_GT(reports.sum(ProgressUpdate::Discarded), 0u);
            continue;
        }
        ASSERT_FALSE(copied);
        EXPECT_NE(copied.error().display().find(fmt::format("{} changed while it was copied", source.blob.string())),
                  std::string::npos)
            << copied.error().display();
        EXPECT_TRUE(copied.error().transient());
        EXPECT_FALSE(fs::exists(destination));
        // The staging stays for a next attempt, but nothing of the torn file.
        EXPECT_TRUE(fs::exists(staging_of(destination) / cache::kStagingIdentityName));
        EXPECT_FALSE(fs::exists(staging_of(destination) / "blobs" / source.blob.filename()));

        // Once the file holds still, the next staging publishes it whole.
        const auto again = cache::stage_from_shared_cache(source.repo.dir(), destination, {});
        ASSERT_TRUE(again) << again.error().display();
        EXPECT_EQ(testing::read_text(published), testing::read_text(source.blob));
    }
}

// An empty file is a whole file too: staged, not taken for one already
// complete because nothing of it is there.
TEST(WholeFiles, MountedCopyStagesEmptyFiles) {
    TempDir temp;
    HubRepo source(temp / "origin" / "hub", "models--org--name");
    source.add_plain_file("empty.txt", "");
    source.add_linked_file("empty-blob.bin", "");
    const fs::path destination = temp / "primary" / "hub" / "models--org--name";
    const auto copied = cache::stage_from_shared_cache(source.dir(), destination, {});
    ASSERT_TRUE(copied) << copied.error().display();
    for (const char* name : {"empty.txt", "empty-blob.bin"}) {
        const fs::path staged = destination / "snapshots" / kRevision / name;
        ASSERT_TRUE(fs::is_regular_file(staged)) << name;
        EXPECT_EQ(fs::file_size(staged), 0u);
    }
}

// A sparse blob (256 MiB long, two small islands of data) stays sparse in the
// copy, byte for byte the same, its end a hole too: a copy that wrote either
// hole out would take more than a quarter of the length.
TEST(WholeFiles, MountedCopyKeepsASparseFileSparse) {
    TempDir temp;
    HubRepo source(temp / "origin" / "hub", "models--org--name");
    source.add_linked_file("sparse.bin", "");
    const fs::path blob = fs::canonical(source.dir() / "snapshots" / kRevision / "sparse.bin");
    constexpr off_t kLength = off_t{256} << 20;
    {
        const int fd = ::open(blob.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, "head", 4, 0), 4);
        ASSERT_EQ(::pwrite(fd, "middle", 6, kLength / 2), 6);
        ASSERT_EQ(::ftruncate(fd, kLength), 0);
        ::close(fd);
    }
    const fs::path destination = temp / "primary" / "hub" / "models--org--name";
    const auto copied = cache::stage_from_shared_cache(source.dir(), destination, {});
    ASSERT_TRUE(copied) << copied.error().display();
    const fs::path staged = destination / "snapshots" / kRevision / "sparse.bin";
    struct stat status {};
    ASSERT_EQ(::stat(staged.c_str(), &status), 0);
    EXPECT_EQ(status.st_size, kLength);
    EXPECT_LT(status.st_blocks * 512, 64 << 20) << "the copy was allocated";
    EXPECT_EQ(std::system(fmt::format("cmp -s '{}' '{}'", blob.string(), staged.string()).c_str()), 0);
}

bool running_as_root() { return ::geteuid() == 0; }

TEST(WholeFiles, ReferencedByteCopyPublishesOnlyAFileThatStayedWhole) {
    if (!running_as_root()) GTEST_SKIP() << "needs root to give the referenced file to another user";
    for (const TornCase& entry : torn_cases()) {
        SCOPED_TRACE(entry.name);
        TempDir temp;
        const BigBlobRepo source(temp / "ro" / "hub");
        // Another user's file is copied byte by byte, never linked.
        ASSERT_EQ(::chown(source.blob.c_str(), 65534, 65534), 0);
        const fs::path destination = temp / "primary" / "hub" / "models--org--name";
        int changes = 0;
        cache::LinkContext context{.source = source.repo.dir(), .destination = destination};
        context.progress = [&](std::string_view, std::uint64_t bytes, std::uint64_t) {
            if (bytes == kBlock && (entry.keeps_changing || changes == 0)) {
                ++changes;
                change_file(source.blob, entry.change);
            }
        };
        const auto linked = cache::link_from_referenced_cache_task(std::move(context));
        const fs::path published = destination / "blobs" / source.blob.filename();
        if (entry.keeps_changing) {
            ASSERT_FALSE(linked);
            EXPECT_NE(linked.error().display().find(fmt::format("{} changed while it was copied", source.blob.string())),
                      std::string::npos)
                << linked.error().display();
            EXPECT_FALSE(fs::exists(destination));
            continue;
        }
        ASSERT_TRUE(linked) << linked.error().display();
        EXPECT_NE(status_of(published).st_ino, status_of(source.blob).st_ino);
        EXPECT_EQ(testing::read_text(published), testing::read_text(source.blob));
    }
}

// A file on a referenced disk is shared with the primary cache only when no
// one but root or the worker can write it; else the cache gets its own copy,
// which no one else can write either.
TEST(WholeFiles, ReferencedFilesAreHardLinkedOnlyWhenNoOtherUserCanWriteThem) {
    if (!running_as_root()) GTEST_SKIP() << "needs root to give referenced files to another user";
    struct Case {
        std::string name;
        uid_t owner;
        mode_t mode;
        bool linked;
        mode_t copied_mode;
    };
    const std::vector<Case> cases = {
        {"root.bin", 0, 0644, true, 0},
        {"worker-private.bin", 0, 0600, true, 0},
        {"nobody.bin", 65534, 0644, false, 0644},
        {"world-writable.bin", 0, 0666, false, 0644},
        {"group-writable.bin", 0, 0664, false, 0644},
        {"set-user-id.bin", 65534, 04755, false, 0755},
    };
    TempDir temp;
    HubRepo source(temp / "ro" / "hub", "models--org--name");
    for (const Case& entry : cases) {
        const fs::path file = source.add_plain_file(entry.name, entry.name);
        ASSERT_EQ(::chown(file.c_str(), entry.owner, entry.owner), 0);
        ASSERT_EQ(::chmod(file.c_str(), entry.mode), 0);
    }
    const fs::path destination = temp / "primary" / "hub" / "models--org--name";
    const auto linked =
        cache::link_from_referenced_cache_task(cache::LinkContext{.source = source.dir(), .destination = destination});
    ASSERT_TRUE(linked) << linked.error().display();
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.name);
        const fs::path copy = destination / "snapshots" / kRevision / entry.name;
        const struct stat original = status_of(source.snapshot() / entry.name);
        const struct stat staged = status_of(copy);
        EXPECT_EQ(testing::read_text(copy), entry.name);
        EXPECT_EQ(staged.st_ino == original.st_ino, entry.linked);
        if (!entry.linked) {
            EXPECT_EQ(staged.st_uid, ::geteuid());
            EXPECT_EQ(staged.st_mode & 07777, entry.copied_mode);
        }
    }
}

// The origin's repository folder swapped for a link to the destination is
// refused when it is opened, never answered as already staged.
TEST(WholeFiles, RepositoryFolderSwappedForALinkToTheDestinationIsNotTakenForIt) {
    TempDir temp;
    HubRepo old(temp / "primary" / "hub", "models--org--name", std::string(kOtherRevision));
    old.add_plain_file("config.json", "old");
    write_text_file(cache::ownership_marker_path(old.dir()), "{}");
    const fs::path swapped = temp / "origin" / "hub" / "models--org--name";
    fs::create_directories(swapped.parent_path());
    fs::create_directory_symlink(old.dir(), swapped);

    const std::vector<std::pair<std::string, std::function<std::expected<void, cache::CopyError>()>>> copies = {
        {"mounted origin", [&] { return cache::stage_from_shared_cache(swapped, old.dir(), {}); }},
        {"referenced disk",
         [&] { return cache::link_from_referenced_cache_task({.source = swapped, .destination = old.dir()}); }},
    };
    for (const auto& [name, copy] : copies) {
        SCOPED_TRACE(name);
        const auto result = copy();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().display(),
                  fmt::format("copy failed: refusing repository folder {}: it is a symbolic link", swapped.string()));
        EXPECT_EQ(testing::read_text(old.snapshot() / "config.json"), "old");
    }
}

// A tmpfs or a bind mount inside a repository brings in what was never part
// of it: both copies refuse the entry by name.
TEST(WholeFiles, EntriesOnAnotherMountInsideTheRepositoryAreRefusedByName) {
    struct Case {
        std::string name;
        // The entry of the snapshot that becomes a mount point, and how.
        std::string entry;
        std::function<int(const fs::path& point, const fs::path& outside)> mount;
    };
    const std::vector<Case> cases = {
        {"tmpfs folder", "mounted",
         [](const fs::path& point, const fs::path&) {
             if (::mount("tmpfs", point.c_str(), "tmpfs", 0, "size=1m") != 0) return -1;
             write_text_file(point / "inside.bin", "from the tmpfs");
             return 0;
         }},
        {"bind-mounted folder of the same file system", "bound",
         [](const fs::path& point, const fs::path& outside) {
             return ::mount(outside.c_str(), point.c_str(), nullptr, MS_BIND, nullptr);
         }},
        {"bind-mounted file", "config.json",
         [](const fs::path& point, const fs::path& outside) {
             return ::mount((outside / "host.txt").c_str(), point.c_str(), nullptr, MS_BIND, nullptr);
         }},
    };
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.name);
        TempDir temp;
        HubRepo source(temp / "origin" / "hub", "models--org--name");
        source.add_plain_file("config.json", "{}");
        fs::create_directories(source.snapshot() / "mounted");
        fs::create_directories(source.snapshot() / "bound");
        write_text_file(temp / "outside" / "host.txt", "host file");
        const fs::path point = source.snapshot() / entry.entry;
        const int status = testing::in_private_mounts([&] {
            if (entry.mount(point, temp / "outside") != 0) {
                std::perror("mount inside the repository");
                return 77;
            }
            const std::string expected =
                fmt::format("refusing {}: it lies on another file system than the repository", point.string());
            const auto staged = cache::stage_from_shared_cache(source.dir(), temp / "primary" / "hub" / "models--a--b", {});
            const auto linked = cache::link_from_referenced_cache_task(
                {.source = source.dir(), .destination = temp / "primary" / "hub" / "models--c--d"});
            for (const auto* result : {&staged, &linked}) {
                if (*result) return 1;
                if (result->error().display().find(expected) == std::string::npos) {
                    std::fprintf(stderr, "%s\n", result->error().display().c_str());
                    return 2;
                }
            }
            return fs::exists(temp / "primary" / "hub" / "models--a--b") ||
                           fs::exists(temp / "primary" / "hub" / "models--c--d")
                       ? 3
                       : 0;
        });
        if (status == 77) GTEST_SKIP() << "cannot mount inside a private mount namespace here";
        EXPECT_EQ(status, 0);
    }
}

// A file that cannot be read for now (renamed away after its folder was
// listed) ends the staging but keeps what it copied; the next staging resumes.
TEST(WholeFiles, AFileRenamedAwayKeepsTheStagingForTheNextAttempt) {
    TempDir temp;
    HubRepo source(temp / "origin" / "hub", "models--org--name");
    const std::string first(kBlock + 1, 'a');
    const std::string second(kBlock + 1, 'b');
    source.add_linked_file("a.bin", first);
    source.add_linked_file("b.bin", second);
    source.add_plain_file("config.json", "{}");
    const fs::path blobs = source.dir() / "blobs";
    const fs::path destination = temp / "primary" / "hub" / "models--org--name";
    const fs::path staging = staging_of(destination);
    fs::create_directories(temp / "aside");

    // At the first block, the blob not yet begun is renamed away.
    fs::path renamed;
    cache::SharedCopyOptions options;
    options.progress = [&](ProgressUpdate kind, std::uint64_t bytes) {
        if (kind != ProgressUpdate::Received || bytes != kBlock || !renamed.empty()) return;
        for (const std::string& content : {first, second}) {
            const std::string blob = test_support::sha256_hex(content);
            if (fs::exists(staging / "blobs" / blob)) continue;
            renamed = blob;
            fs::rename(blobs / blob, temp / "aside" / blob);
            return;
        }
    };
    const auto interrupted = cache::stage_from_shared_cache(source.dir(), destination, options);
    ASSERT_FALSE(interrupted);
    ASSERT_FALSE(renamed.empty());
    EXPECT_TRUE(interrupted.error().transient());
    EXPECT_NE(interrupted.error().display().find(fmt::format("cannot open file blobs/{}", renamed.string())),
              std::string::npos)
        << interrupted.error().display();
    EXPECT_NE(interrupted.error().display().find("the next staging resumes it"), std::string::npos)
        << interrupted.error().display();
    EXPECT_FALSE(fs::exists(destination));
    EXPECT_TRUE(fs::exists(staging / cache::kStagingIdentityName));

    fs::rename(temp / "aside" / renamed, blobs / renamed);
    test_support::CopyReports reports;
    const auto resumed = cache::stage_from_shared_cache(source.dir(), destination, {.progress = reports.callback()});
    ASSERT_TRUE(resumed) << resumed.error().display();
    EXPECT_EQ(reports.times(ProgressUpdate::Restart), 0);
    EXPECT_GE(reports.sum(ProgressUpdate::Baseline), kBlock + 1);
    EXPECT_EQ(testing::read_text(destination / "snapshots" / kRevision / "a.bin"), first);
    EXPECT_EQ(testing::read_text(destination / "snapshots" / kRevision / "b.bin"), second);
}

}  // namespace
}  // namespace whole_file_copy_test
}  // namespace tamber_worker
