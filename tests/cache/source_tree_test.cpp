// The reader of trees the worker does not own, against hostile shapes:
// folders swapped for links while the copy runs, leftovers of a refused run,
// a carried revision, host trees met by the listing, linked hub and
// repository folders, a tree deeper than PATH_MAX and hard-linked files.
#include "cache/source_tree.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cache/cache_copy.hpp"
#include "cache/hub_layout.hpp"
#include "cache/origin_listing.hpp"
#include "cache/staging_tree.hpp"
#include "cache/listing_fixture.hpp"
#include "support/area_staging.hpp"
#include "support/config_fixtures.hpp"
#include "support/private_mounts.hpp"
#include "support/enrollment_env.hpp"
#include "support/file_helpers.hpp"
#include "support/hub_tree.hpp"

namespace tamber_worker {
namespace {

namespace fs = std::filesystem;
using test_support::HubRepo;
using test_support::write_text_file;
using testing::TempDir;

const std::string kRevision(test_support::kRevisionA);
constexpr char kOutsideByte = 'X';

ino_t link_inode_of(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status.st_ino;
}

// Every regular file below `dir` (links not followed) that holds an outside byte.
std::vector<std::string> files_with_outside_bytes(const fs::path& dir) {
    std::vector<std::string> found;
    std::error_code error;
    if (!fs::exists(fs::symlink_status(dir, error))) return found;
    for (fs::recursive_directory_iterator it(dir, fs::directory_options::none, error), end; !error && it != end;
         it.increment(error)) {
        if (!it->is_symlink() && it->is_regular_file() &&
            testing::read_text(it->path()).find(kOutsideByte) != std::string::npos) {
            found.push_back(it->path().string());
        }
    }
    return found;
}

int exchange(const fs::path& first, const fs::path& second) {
    return static_cast<int>(
        ::syscall(SYS_renameat2, AT_FDCWD, first.c_str(), AT_FDCWD, second.c_str(), 2 /* RENAME_EXCHANGE */));
}

// Exchanges `folder` with `link` (a link to a folder outside holding the same
// names) until stopped; leaves both as they were.
class Flipper {
public:
    Flipper(fs::path folder, fs::path link) : folder_(std::move(folder)), link_(std::move(link)) {
        thread_ = std::thread([this] {
            while (!stop_.load()) {
                if (exchange(folder_, link_) == 0) ++exchanges_;
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
        });
    }
    ~Flipper() { finish(); }
    unsigned long finish() {
        if (thread_.joinable()) {
            stop_ = true;
            thread_.join();
            if (exchanges_ % 2 == 1 && exchange(folder_, link_) == 0) ++exchanges_;
        }
        return exchanges_;
    }

private:
    fs::path folder_;
    fs::path link_;
    std::atomic<bool> stop_{false};
    unsigned long exchanges_ = 0;
    std::thread thread_;
};

int race_runs() {
    const char* runs = std::getenv("TMBR_RACE_RUNS");
    return runs != nullptr ? std::max(1, std::atoi(runs)) : 12;
}

// A repository with blobs, a revision folder and a sub-folder, and for each
// of the three a folder outside holding the same names with other bytes.
struct RaceTree {
    explicit RaceTree(const fs::path& base) : repo(base / "origin" / "hub", "models--org--name") {
        for (int index = 0; index < 4; ++index) {
            repo.add_linked_file(fmt::format("weights-{}.bin", index), std::string(256 * 1024 + index, 'i'));
            repo.add_plain_file(fmt::format("sub/part-{}.json", index), std::string(4096 + index, 'j'));
        }
        repo.add_plain_file("config.json", "{\"inside\":true}");
        for (const auto& [kind, folder] : folders()) {
            const fs::path outside = base / ("outside-" + kind);
            for (const auto& entry : fs::recursive_directory_iterator(folder)) {
                // Lexical: fs::relative would follow a snapshot link into blobs/ and climb out.
                const fs::path relative = entry.path().lexically_relative(folder);
                if (fs::is_directory(fs::symlink_status(entry.path()))) {
                    fs::create_directories(outside / relative);
                } else {
                    // Same names, other bytes; links become files of outside bytes too.
                    write_text_file(outside / relative, std::string(64, kOutsideByte));
                }
            }
            fs::create_directory_symlink(outside, base / "origin" / ("swap-" + kind));
        }
    }

    std::vector<std::pair<std::string, fs::path>> folders() const {
        return {{"blobs", repo.dir() / "blobs"}, {"revision", repo.snapshot()}, {"sub", repo.snapshot() / "sub"}};
    }

    HubRepo repo;
};

// The published tree holds every inside file with its bytes and nothing of outside.
void expect_inside_copy(const HubRepo& source, const fs::path& destination) {
    for (const auto& [path, content] : source.files()) {
        EXPECT_EQ(testing::read_text(destination / "snapshots" / kRevision / path), content) << path;
    }
    EXPECT_TRUE(files_with_outside_bytes(destination).empty());
}

enum class RaceCopy { Mounted, ReferencedBytes, ReferencedLinks };

void run_race(const fs::path& base, RaceCopy kind_of_copy) {
    const bool referenced = kind_of_copy != RaceCopy::Mounted;
    RaceTree tree(base);
    if (kind_of_copy == RaceCopy::ReferencedBytes) {
        // A second link to every file: the copy must copy bytes, never link.
        fs::create_directories(base / "keep");
        int index = 0;
        for (const auto& entry : fs::recursive_directory_iterator(tree.repo.dir())) {
            if (entry.is_symlink() || !entry.is_regular_file()) continue;
            fs::create_hard_link(entry.path(), base / "keep" / std::to_string(index++));
        }
    }
    const fs::path hub = base / "primary" / "hub";
    const fs::path destination = hub / "models--org--name";
    const int runs = race_runs();
    for (const auto& [kind, folder] : tree.folders()) {
        SCOPED_TRACE(kind);
        unsigned long exchanges = 0;
        int published = 0;
        int escapes = 0;
        for (int run = 0; run < runs; ++run) {
            Flipper flipper(folder, base / "origin" / ("swap-" + kind));
            std::expected<void, cache::CopyError> copied;
            if (referenced) {
                copied = cache::link_from_referenced_cache_task({.source = tree.repo.dir(), .destination = destination});
            } else {
                copied = cache::stage_from_shared_cache(tree.repo.dir(), destination, {});
            }
            exchanges += flipper.finish();
            // No staging folder ever holds outside bytes.
            fs::create_directories(hub);
            for (const auto& entry : fs::directory_iterator(hub)) {
                const auto outside = files_with_outside_bytes(entry.path());
                EXPECT_TRUE(outside.empty()) << entry.path();
                if (!outside.empty()) ++escapes;
            }
            if (copied) {
                ++published;
                expect_inside_copy(tree.repo, destination);
            } else {
                EXPECT_EQ(copied.error().display().find("copy failed: Invalid argument"), std::string::npos);
            }
            fs::remove_all(hub);
        }
        const char* copy = kind_of_copy == RaceCopy::Mounted           ? "mounted-path copy"
                           : kind_of_copy == RaceCopy::ReferencedBytes ? "referenced-cache byte copy"
                                                                       : "referenced-cache hard links";
        std::printf("race %s (%s): %d runs, %lu exchanges, %d published, %d runs left outside bytes\n", kind.c_str(),
                    copy, runs, exchanges, published, escapes);
    }
}

TEST(SourceTreeRace, MountedCopyNeverPublishesOutsideBytesWhileFoldersAreSwapped) {
    TempDir temp;
    run_race(temp.path(), RaceCopy::Mounted);
}

TEST(SourceTreeRace, ReferencedByteCopyNeverPublishesOutsideBytesWhileFoldersAreSwapped) {
    TempDir temp;
    run_race(temp.path(), RaceCopy::ReferencedBytes);
}

// The same file system, files of one link: hard links made from the opened
// descriptors, never through a swapped folder.
TEST(SourceTreeRace, ReferencedHardLinksNeverLinkOutsideFilesWhileFoldersAreSwapped) {
    TempDir temp;
    run_race(temp.path(), RaceCopy::ReferencedLinks);
}

class SourceTreeCopy : public ::testing::Test {
protected:
    fs::path destination() const { return temp / "primary" / "hub" / "models--org--name"; }
    fs::path staging() const { return test_support::area_staging(destination(), kRevision); }

    TempDir temp;
    HubRepo source{temp / "origin" / "hub", "models--org--name"};
};

// A staging folder not written by this reader (an older worker, anyone) is
// never resumed, however well its lengths match; a refused run leaves none.
TEST_F(SourceTreeCopy, LeftoversOfARefusedRunAreNeverPublished) {
    source.add_linked_file("model.safetensors", std::string(1000, 'm'));
    source.add_plain_file("config.json", "{\"a\":1}");
    const std::string blob = test_support::sha256_hex(std::string(1000, 'm'));
    write_text_file(staging() / cache::kStagingIdentityName, kRevision);
    write_text_file(staging() / "blobs" / blob, std::string(1000, kOutsideByte));
    write_text_file(staging() / "snapshots" / kRevision / "config.json", std::string(7, kOutsideByte));
    ASSERT_TRUE(cache::stage_from_shared_cache(source.dir(), destination(), {}));
    expect_inside_copy(source, destination());

    // A refused run discards what it staged.
    fs::remove_all(destination());
    fs::create_symlink("/etc/hostname", source.snapshot() / "leak");
    const auto refused = cache::stage_from_shared_cache(source.dir(), destination(), {});
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().display().find("refusing symbolic link snapshots/"), std::string::npos);
    EXPECT_FALSE(fs::exists(staging()));
    fs::remove(source.snapshot() / "leak");
    ASSERT_TRUE(cache::stage_from_shared_cache(source.dir(), destination(), {}));
    expect_inside_copy(source, destination());
}

// Item 3: the old revision carried into the new copy is judged in the merged
// tree, where `blobs/q -> .` turns its dangling link into a way out.
TEST_F(SourceTreeCopy, ACarriedRevisionNeverLeadsOutOfTheMergedTree) {
    const std::string secret_path = (temp / "outside" / "secret").string();
    write_text_file(temp / "outside" / "secret", std::string(16, kOutsideByte));
    const std::string escape = "../../blobs/q/q/q/q/q/../../../../outside/secret";
    const std::string old_revision(40, 'b');

    // Staged from the origin the dangling link is refused outright.
    source.add_plain_file("config.json", "{}");
    fs::create_symlink(escape, source.snapshot() / "e.json");
    const auto dangling = cache::stage_from_shared_cache(source.dir(), destination(), {});
    ASSERT_FALSE(dangling);
    EXPECT_NE(dangling.error().display().find("refusing symbolic link snapshots/" + kRevision + "/e.json -> " + escape),
              std::string::npos)
        << dangling.error().display();
    fs::remove(source.snapshot() / "e.json");

    // An old copy that holds it already (an older worker staged it) is not carried out.
    HubRepo old(temp / "primary" / "hub", "models--org--name", old_revision);
    old.add_plain_file("config.json", "old");
    fs::create_symlink(escape, old.snapshot() / "e.json");
    write_text_file(cache::ownership_marker_path(old.dir()), "{}");
    fs::create_directories(source.dir() / "blobs");
    fs::create_directory_symlink(".", source.dir() / "blobs" / "q");
    const auto staged = cache::stage_from_shared_cache(source.dir(), destination(),
                                                       {.replace_other_revision = true});
    ASSERT_TRUE(staged) << staged.error().display();
    EXPECT_EQ(cache::resolve_ref_revision(destination()), kRevision);
    EXPECT_EQ(testing::read_text(destination() / "snapshots" / old_revision / "config.json"), "old");
    EXPECT_FALSE(fs::exists(fs::symlink_status(destination() / "snapshots" / old_revision / "e.json")));
    const fs::path root = fs::canonical(destination());
    for (const auto& entry : fs::recursive_directory_iterator(destination())) {
        if (!entry.is_symlink()) continue;
        const std::string resolved = fs::weakly_canonical(entry.path()).native();
        EXPECT_TRUE(resolved == root.native() || resolved.starts_with(root.native() + "/")) << entry.path();
    }
    (void)secret_path;
}

TEST_F(SourceTreeCopy, LinkedHubOrRepositoryFoldersAreRefusedALinkedOriginRootIsNot) {
    source.add_linked_file("model.safetensors", "weights");
    // The operator's configured root may be a link.
    fs::create_directory_symlink(temp / "origin", temp / "configured");
    const fs::path through_root = temp / "configured" / "hub" / "models--org--name";
    ASSERT_TRUE(cache::stage_from_shared_cache(through_root, destination(), {}));
    fs::remove_all(destination());

    fs::create_directories(temp / "other");
    fs::create_directory_symlink(temp / "origin" / "hub", temp / "other" / "hub");
    const auto hub_link = cache::stage_from_shared_cache(temp / "other" / "hub" / "models--org--name", destination(), {});
    ASSERT_FALSE(hub_link);
    EXPECT_EQ(hub_link.error().display(),
              fmt::format("copy failed: refusing hub folder {}: it is a symbolic link", (temp / "other" / "hub").string()));

    fs::create_directories(temp / "third" / "hub");
    const fs::path repo_link = temp / "third" / "hub" / "models--org--name";
    fs::create_directory_symlink(source.dir(), repo_link);
    for (const bool referenced : {false, true}) {
        const auto copied = referenced ? cache::link_from_referenced_cache_task({.source = repo_link, .destination = destination()})
                                       : cache::stage_from_shared_cache(repo_link, destination(), {});
        ASSERT_FALSE(copied);
        EXPECT_EQ(copied.error().display(),
                  fmt::format("copy failed: refusing repository folder {}: it is a symbolic link", repo_link.string()));
        EXPECT_FALSE(fs::exists(destination()));
    }
}

// 14 folders of 255 bytes below a repository with a 170-character name: the
// deepest file lies beyond PATH_MAX and is copied like any other.
TEST(SourceTreePathMax, EntriesBeyondPathMaxAreCopied) {
    TempDir temp;
    const std::string repo_name = "models--org--" + std::string(157, 'r');
    const fs::path hub = temp / "origin" / "hub";
    HubRepo source(hub, repo_name);
    source.add_plain_file("config.json", "{}");
    // Made through descriptors: the path is too long for one call.
    int dir = ::open(source.snapshot().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dir, 0);
    std::vector<std::string> names;
    for (int level = 0; level < 14; ++level) {
        names.push_back(std::string(254, 'a' + level) + "d");
        ASSERT_EQ(::mkdirat(dir, names.back().c_str(), 0755), 0);
        const int below = ::openat(dir, names.back().c_str(), O_RDONLY | O_DIRECTORY);
        ::close(dir);
        dir = below;
        ASSERT_GE(dir, 0);
    }
    const int file = ::openat(dir, "deepest.bin", O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(file, 0);
    ASSERT_EQ(::write(file, "deep", 4), 4);
    ::close(file);
    ::close(dir);

    // The deepest file, read back through descriptors.
    auto read_deepest = [&names](const fs::path& snapshot) {
        int at = ::open(snapshot.c_str(), O_RDONLY | O_DIRECTORY);
        for (const std::string& name : names) {
            const int below = at < 0 ? -1 : ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY);
            if (at >= 0) ::close(at);
            at = below;
        }
        if (at < 0) return std::string("<missing folder>");
        const int in = ::openat(at, "deepest.bin", O_RDONLY);
        ::close(at);
        if (in < 0) return std::string("<missing file>");
        std::string text(16, '\0');
        const ssize_t got = ::read(in, text.data(), text.size());
        ::close(in);
        text.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
        return text;
    };
    const fs::path staged = temp / "primary" / "hub" / repo_name;
    const auto copied = cache::stage_from_shared_cache(source.dir(), staged, {});
    ASSERT_TRUE(copied) << copied.error().display();
    EXPECT_EQ(read_deepest(staged / "snapshots" / kRevision), "deep");
    const fs::path linked = temp / "linked" / "hub" / repo_name;
    const auto link_copied = cache::link_from_referenced_cache_task({.source = source.dir(), .destination = linked});
    ASSERT_TRUE(link_copied) << link_copied.error().display();
    EXPECT_EQ(read_deepest(linked / "snapshots" / kRevision), "deep");
    // The system cannot remove it by path either.
    ASSERT_TRUE(cache::remove_tree(temp / "origin"));
    ASSERT_TRUE(cache::remove_tree(temp / "primary"));
    ASSERT_TRUE(cache::remove_tree(temp / "linked"));
}

// A file with a second link elsewhere (maybe outside the repository) is
// copied, never linked into the primary cache; a file of its own is linked.
TEST(SourceTreeHardLinks, AFileWithAnotherLinkIsCopiedNeverLinked) {
    TempDir temp;
    HubRepo source(temp / "ro" / "hub", "models--org--name");
    source.add_plain_file("config.json", "{}");
    const fs::path shared = source.add_plain_file("shared.bin", "host bytes");
    fs::create_hard_link(shared, temp / "host-file");
    const fs::path destination = temp / "primary" / "hub" / "models--org--name";
    const auto linked = cache::link_from_referenced_cache_task({.source = source.dir(), .destination = destination});
    ASSERT_TRUE(linked) << linked.error().display();
    const fs::path snapshot = destination / "snapshots" / kRevision;
    EXPECT_EQ(testing::read_text(snapshot / "shared.bin"), "host bytes");
    EXPECT_NE(link_inode_of(snapshot / "shared.bin"), link_inode_of(temp / "host-file"));
    EXPECT_EQ(link_inode_of(snapshot / "config.json"), link_inode_of(source.snapshot() / "config.json"));
}

TEST(LinkJudgement, ChainsOfFortyLinksResolveAndFortyOneLoop) {
    for (const unsigned length : {40u, 41u}) {
        cache::TreeShape shape;
        shape.files.insert("target");
        for (unsigned index = 1; index <= length; ++index) {
            shape.links.emplace(fmt::format("c{:02}", index),
                                index == length ? std::string("target") : fmt::format("c{:02}", index + 1));
        }
        const auto resolved = cache::resolve_link(shape, "c01");
        EXPECT_EQ(resolved.outcome,
                  length == 40 ? cache::LinkResolution::Outcome::Inside : cache::LinkResolution::Outcome::Loop)
            << length;
    }
}

// The kernel counts the links followed on the way to a failure too: a
// failure met past the 40th link of a resolution is a loop there, while the
// same link resolved on its own keeps its failure.
TEST(LinkJudgement, AFailurePastTheFortiethLinkIsALoop) {
    using Outcome = cache::LinkResolution::Outcome;
    cache::TreeShape shape;
    shape.directories.insert("d1");
    // b1 follows 1 link, each next one twice the one before and itself: b5 follows 31.
    shape.links.emplace("b1", "d1");
    for (int index = 2; index <= 5; ++index) {
        shape.links.emplace(fmt::format("b{}", index), fmt::format("b{0}/../b{0}", index - 1));
    }
    shape.links.emplace("leaves", "b5/../..");                  // 32 links, then out
    shape.links.emplace("missing", "b5/../absent");             // 32 links, then nothing
    shape.links.emplace("through-leaves", "b5/../leaves");      // out only after 64 links
    shape.links.emplace("through-missing", "b5/../missing");    // nothing only after 64 links
    shape.links.emplace("short-way-out", "b4/../leaves");       // 16 + 32 links
    shape.links.emplace("near-way-out", "b3/../leaves");        // 8 + 32 links: the 40th is the last
    const std::map<std::string, Outcome> expected = {
        {"leaves", Outcome::Leaves},          {"missing", Outcome::Missing},
        {"through-leaves", Outcome::Loop},    {"through-missing", Outcome::Loop},
        {"short-way-out", Outcome::Loop},     {"near-way-out", Outcome::Leaves},
    };
    // Each verdict alike whether the links met were remembered first or not.
    for (const bool remembered : {false, true}) {
        const cache::TreeShape judged = shape;
        if (remembered) {
            for (const auto& [path, target] : judged.links) (void)cache::resolve_link(judged, path);
        }
        for (const auto& [path, outcome] : expected) {
            EXPECT_EQ(cache::resolve_link(judged, path).outcome, outcome) << path << (remembered ? " remembered" : "");
        }
        // The links followed up to the answer: all of a resolution, or those before its failure.
        EXPECT_EQ(cache::resolve_link(judged, "b5").links, 31u);
        EXPECT_EQ(cache::resolve_link(judged, "leaves").links, 32u);
        EXPECT_EQ(cache::resolve_link(judged, "near-way-out").links, 40u);
    }
}

// Leaving to the hub or the cache root and coming back into the same
// repository by name resolves inside, as the kernel resolves it there.
TEST_F(SourceTreeCopy, ALinkThatComesBackIntoTheSameRepositoryIsKept) {
    source.add_linked_file("model.safetensors", "weights");
    const std::string blob = test_support::sha256_hex("weights");
    fs::create_symlink("../../../models--org--name/blobs/" + blob, source.snapshot() / "via-hub");
    fs::create_symlink("../../../../hub/models--org--name/blobs/" + blob, source.snapshot() / "via-root");
    const auto copied = cache::stage_from_shared_cache(source.dir(), destination(), {});
    ASSERT_TRUE(copied) << copied.error().display();
    EXPECT_EQ(testing::read_text(destination() / "snapshots" / kRevision / "via-hub"), "weights");
    EXPECT_EQ(testing::read_text(destination() / "snapshots" / kRevision / "via-root"), "weights");

    fs::remove_all(destination());
    fs::create_symlink("../../../models--org--other/blobs/" + blob, source.snapshot() / "other");
    const auto refused = cache::stage_from_shared_cache(source.dir(), destination(), {});
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().display().find("refusing symbolic link snapshots/" + kRevision + "/other -> "),
              std::string::npos)
        << refused.error().display();
}

// The origin listing: links to host trees are never entered, and nothing of their
// size reaches the listing.
TEST(SourceTreeListing, LinksToHostTreesAreNeitherEnteredNorCounted) {
    TempDir temp;
    const fs::path host = temp / "host";
    write_text_file(host / "usr" / "lib" / "big.so", std::string(100000, 'h'));
    const fs::path hub = temp / "origin" / "hub";
    HubRepo repo(hub, "models--org--name");
    repo.add_linked_file("model.safetensors", std::string(100, 'w'));
    repo.add_plain_file("config.json", "{}");
    fs::create_directory_symlink(host / "usr", repo.snapshot() / "usr");
    fs::create_directory_symlink(host, repo.snapshot() / "rootfs");
    fs::create_symlink(host / "usr" / "lib" / "big.so", repo.snapshot() / "big.so");
    fs::create_directory_symlink(host, repo.dir() / "blobs" / "host");

    boost::asio::thread_pool pool(1);
    const auto listed = testing::run_to_end(
        cache::list_origin_snapshots(listing_fixture::path_origin(temp / "origin"), "org/name", pool));
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_TRUE(*listed);
    auto files = (*listed)->files;
    std::ranges::sort(files);
    EXPECT_EQ(files, (std::vector<cache::OriginSnapshotFile>{{"config.json", 2}, {"model.safetensors", 100}}));
    EXPECT_EQ((*listed)->total_bytes, 102u);

    const auto inventory = cache::list_path_origin_inventory(temp / "origin", 10);
    ASSERT_EQ(inventory.size(), 1u);
    EXPECT_LT(inventory.front().size_bytes, 100000u);

    // A repository folder that is a link is not listed at all.
    fs::create_directory_symlink(host, hub / "models--org--host");
    write_text_file(host / "refs" / "main", kRevision);
    fs::create_directories(host / "snapshots" / kRevision);
    EXPECT_EQ(cache::list_path_origin_inventory(temp / "origin", 10).size(), 1u);
    const auto linked = testing::run_to_end(
        cache::list_origin_snapshots(listing_fixture::path_origin(temp / "origin"), "org/host", pool));
    ASSERT_TRUE(linked);
    EXPECT_FALSE(*linked);
    pool.join();
}

// A caller keeps a resumable staging only for a read that may succeed next
// time; whatever the tree itself refuses discards it. The display text is
// the same either way.
TEST(SourceTreeErrors, AReadThatFailedForNowIsTransientWhatTheTreeRefusesIsNot) {
    TempDir temp;
    const fs::path root = temp / "tree";
    write_text_file(root / "renamed.bin", "gone");
    write_text_file(root / "swapped.bin", "file");
    fs::create_directories(root / "folder");
    ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0644), 0);
    auto folder = cache::SourceFolder::open_root(root);
    ASSERT_TRUE(folder);
    // Listed, then changed before it is opened.
    fs::rename(root / "renamed.bin", temp / "elsewhere");
    fs::remove(root / "swapped.bin");
    fs::create_symlink("/etc/hostname", root / "swapped.bin");
    fs::remove(root / "folder");
    fs::create_symlink("/etc", root / "folder");

    const auto renamed = folder->file("renamed.bin");
    ASSERT_FALSE(renamed);
    EXPECT_TRUE(renamed.error().transient());
    EXPECT_FALSE(renamed.error().refused());
    EXPECT_EQ(renamed.error().display(), "copy failed: cannot open file renamed.bin: No such file or directory");
    for (const auto& refused : {folder->file("swapped.bin").error(), folder->file("fifo").error(),
                                folder->folder("folder").error(), folder->link("fifo").error()}) {
        EXPECT_TRUE(refused.refused()) << refused.display();
        EXPECT_FALSE(refused.transient()) << refused.display();
        EXPECT_EQ(refused.category(), 9u) << refused.display();
    }

    struct Case {
        int error;
        bool transient;
    };
    for (const Case& item : {Case{EIO, true}, Case{ESTALE, true}, Case{ENOENT, true}, Case{ETIMEDOUT, true},
                             Case{EACCES, false}, Case{ELOOP, false}, Case{ENOTDIR, false}, Case{EINVAL, false}}) {
        const auto failure = cache::CopyError::read_failure("cannot read x", item.error);
        EXPECT_EQ(failure.transient(), item.transient) << item.error;
        EXPECT_EQ(failure.refused(), !item.transient) << item.error;
        EXPECT_EQ(failure.display(), "copy failed: cannot read x");
    }
}

// Each link is resolved once per shape and met again from memory: the
// verdicts must not depend on which links were judged first. A shape with
// chains, a link reached through another link's folder, a way out and back
// by name, loops, a file used as a folder and dangling links, judged in path
// order, in reverse order and each link on a fresh shape.
TEST(LinkJudgement, RememberedResolutionsGiveTheVerdictsOfAFreshJudgement) {
    cache::TreeShape shape;
    shape.above = {"models--org--name", "hub"};
    shape.directories = {"blobs", "snapshots", "snapshots/r", "snapshots/r/sub"};
    shape.files = {"blobs/b", "snapshots/r/sub/f"};
    // c01 -> … -> c39 -> blobs/b: 39 hops from c01.
    for (unsigned index = 1; index <= 39; ++index) {
        shape.links.emplace(fmt::format("snapshots/r/c{:02}", index),
                            index == 39 ? std::string("../../blobs/b") : fmt::format("c{:02}", index + 1));
    }
    const std::map<std::string, std::string> more = {
        {"snapshots/r/x", "c01"},                                     // 40 hops: inside
        {"snapshots/r/y", "x"},                                       // 41 hops: a loop
        {"snapshots/r/up", "sub/.."},                                 // the folder itself
        {"snapshots/r/via", "s/f"},                                   // through a linked folder
        {"snapshots/r/s", "sub"},
        {"snapshots/r/back", "../../../models--org--name/blobs/b"},  // out and back by name
        {"snapshots/r/hub", "../../../../hub/models--org--name/blobs/b"},
        {"snapshots/r/away", "../../../models--org--other/blobs/b"},
        {"snapshots/r/root", "../../../../../etc/passwd"},
        {"snapshots/r/abs", "/etc/passwd"},
        {"snapshots/r/p", "q"},  // a cycle
        {"snapshots/r/q", "p"},
        {"snapshots/r/into-p", "p/f"},
        {"snapshots/r/file-as-folder", "sub/f/g"},
        {"snapshots/r/through-file", "c01/g"},
        {"snapshots/r/dangling", "sub/none"},
        {"snapshots/r/via-dangling", "dangling"},
        {"snapshots/r/up-link", "upper/blobs/b"},
        {"snapshots/r/upper", "../../../models--org--name"},
    };
    shape.links.insert(more.begin(), more.end());

    using Outcome = cache::LinkResolution::Outcome;
    const std::map<std::string, std::pair<Outcome, std::string>> expected = {
        {"snapshots/r/c01", {Outcome::Inside, "blobs/b"}},
        {"snapshots/r/x", {Outcome::Inside, "blobs/b"}},
        {"snapshots/r/y", {Outcome::Loop, ""}},
        {"snapshots/r/up", {Outcome::Inside, "snapshots/r"}},
        {"snapshots/r/via", {Outcome::Inside, "snapshots/r/sub/f"}},
        {"snapshots/r/back", {Outcome::Inside, "blobs/b"}},
        {"snapshots/r/hub", {Outcome::Inside, "blobs/b"}},
        {"snapshots/r/away", {Outcome::Leaves, ""}},
        {"snapshots/r/root", {Outcome::Leaves, ""}},
        {"snapshots/r/abs", {Outcome::Leaves, ""}},
        {"snapshots/r/p", {Outcome::Loop, ""}},
        {"snapshots/r/into-p", {Outcome::Loop, ""}},
        {"snapshots/r/file-as-folder", {Outcome::Broken, ""}},
        {"snapshots/r/through-file", {Outcome::Broken, ""}},
        {"snapshots/r/dangling", {Outcome::Missing, ""}},
        {"snapshots/r/via-dangling", {Outcome::Missing, ""}},
        {"snapshots/r/up-link", {Outcome::Inside, "blobs/b"}},
        {"snapshots/r/upper", {Outcome::Inside, ""}},
    };
    auto verdicts = [&](auto order) {
        std::map<std::string, std::pair<Outcome, std::string>> found;
        for (const std::string& path : order) {
            const auto resolved = cache::resolve_link(shape, path);
            found[path] = {resolved.outcome, resolved.path};
        }
        return found;
    };
    std::vector<std::string> forward;
    for (const auto& [path, target] : shape.links) forward.push_back(path);
    const auto in_order = verdicts(forward);
    const cache::TreeShape copy = shape;  // a copy starts with nothing remembered
    const auto reversed = verdicts(std::vector<std::string>(forward.rbegin(), forward.rend()));
    std::map<std::string, std::pair<Outcome, std::string>> fresh;
    for (const std::string& path : forward) {
        const cache::TreeShape alone = copy;
        const auto resolved = cache::resolve_link(alone, path);
        fresh[path] = {resolved.outcome, resolved.path};
    }
    EXPECT_EQ(in_order, fresh);
    EXPECT_EQ(reversed, fresh);
    for (const auto& [path, verdict] : expected) {
        EXPECT_EQ(fresh.at(path), verdict) << path;
    }
    // A change of where the tree is published is judged afresh.
    shape.above.clear();
    EXPECT_EQ(cache::resolve_link(shape, "snapshots/r/back").outcome, Outcome::Leaves);
}

// A walk lists at most its limit of entries in all its folders, refused by
// name with the limit, and ends at the next entry once stopped or cancelled.
TEST(SourceTreeBounds, AWalkStopsAtItsLimitAndWhenStoppedOrCancelled) {
    TempDir temp;
    HubRepo repo(temp / "origin" / "hub", "models--org--name");
    for (int index = 0; index < 200; ++index) {
        fs::create_symlink("../../blobs", repo.snapshot() / fmt::format("l{:03}", index));
    }
    auto folder = cache::SourceFolder::open_repository(repo.dir());
    ASSERT_TRUE(folder);
    ASSERT_TRUE(cache::read_tree_shape(*folder));

    const auto limited = cache::read_tree_shape(*folder, nullptr, {.entry_limit = 50});
    ASSERT_FALSE(limited);
    EXPECT_TRUE(limited.error().refused());
    EXPECT_EQ(limited.error().display(),
              fmt::format("copy failed: refusing {}: the tree holds more than 50 entries", repo.dir().string()));
    const auto bytes = cache::source_tree_bytes(*folder, {.entry_limit = 50});
    ASSERT_FALSE(bytes);
    EXPECT_EQ(bytes.error().display(), limited.error().display());

    const std::atomic<bool> stop{true};
    const auto stopped = cache::read_tree_shape(*folder, nullptr, {.stop = &stop});
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().kind, cache::CopyError::Kind::Cancelled);

    // A shutdown ends every walk, and once it is over walks go on again.
    cache::stop_walks_for_shutdown(true);
    const auto shutting = cache::read_tree_shape(*folder);
    cache::stop_walks_for_shutdown(false);
    ASSERT_FALSE(shutting);
    EXPECT_EQ(shutting.error().kind, cache::CopyError::Kind::Cancelled);
    EXPECT_TRUE(cache::read_tree_shape(*folder));

    // Cancelled half way: not one entry more is listed.
    int asked = 0;
    const auto cancelled = cache::read_tree_shape(*folder, nullptr, {.cancelled = [&asked] { return ++asked > 100; }});
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().kind, cache::CopyError::Kind::Cancelled);
    EXPECT_EQ(asked, 101);
}

// The walks of one scan share one budget of entries, however many trees it
// reads: a walk begun within it reads its tree whole, none begins once it is
// spent. A walk that outlives its time is refused as too large to read.
TEST(SourceTreeBounds, AScanSharesOneBudgetAndAWalkHasATimeLimit) {
    TempDir temp;
    std::vector<std::unique_ptr<HubRepo>> repos;
    for (int index = 0; index < 3; ++index) {
        repos.push_back(std::make_unique<HubRepo>(temp / "origin" / "hub", fmt::format("models--org--r{}", index)));
        for (int file = 0; file < 40; ++file) write_text_file(repos.back()->snapshot() / fmt::format("f{:02}", file), "x");
    }
    std::vector<cache::SourceFolder> folders;
    for (const auto& repo : repos) folders.push_back(*cache::SourceFolder::open_repository(repo->dir()));
    const auto one = cache::read_tree_shape(folders[0]);
    ASSERT_TRUE(one);
    const std::uint64_t per_tree = one->directories.size() + one->files.size() + one->links.size();

    // Room for two trees and part of the third: the third, begun within the
    // budget, is read whole (a tree a staging admitted is never cut short by
    // the trees read before it); the next walk is refused by name, with the
    // scan's limit, though its tree alone is far below a walk's.
    cache::ScanBudget budget(2 * per_tree + per_tree / 2);
    ASSERT_TRUE(cache::read_tree_shape(folders[0], nullptr, {.scan = &budget}));
    ASSERT_TRUE(cache::read_tree_shape(folders[1], nullptr, {.scan = &budget}));
    EXPECT_FALSE(budget.spent());
    const auto third = cache::read_tree_shape(folders[2], nullptr, {.scan = &budget});
    ASSERT_TRUE(third) << third.error().display();
    EXPECT_EQ(third->directories.size() + third->files.size() + third->links.size(), per_tree);
    EXPECT_TRUE(budget.spent());
    const auto fourth = cache::read_tree_shape(folders[0], nullptr, {.scan = &budget});
    ASSERT_FALSE(fourth);
    EXPECT_TRUE(fourth.error().refused());
    EXPECT_TRUE(cache::refused_by_scan(fourth.error()));
    EXPECT_EQ(fourth.error().display(),
              fmt::format("copy failed: refusing {}: the scan has read its limit of {} entries in all its trees",
                          repos[0]->dir().string(), budget.limit()));
    // Refused for itself past its own bound: not a refusal of the scan.
    const auto over = cache::read_tree_shape(folders[1], nullptr, {.entry_limit = per_tree - 1});
    ASSERT_FALSE(over);
    EXPECT_FALSE(cache::refused_by_scan(over.error()));

    const auto slow = cache::read_tree_shape(folders[0], nullptr, {.time_limit = std::chrono::nanoseconds(0)});
    ASSERT_FALSE(slow);
    // Out of time is transient: what was staged from the tree is kept.
    EXPECT_TRUE(slow.error().transient());
    EXPECT_NE(slow.error().display().find(fmt::format("cannot read {} within 0 s", repos[0]->dir().string())),
              std::string::npos)
        << slow.error().display();
}

// A copy cancelled while its tree is judged ends with the cancellation and
// publishes nothing; the same copy uncancelled is staged.
TEST_F(SourceTreeCopy, ACopyCancelledWhileItsTreeIsReadEndsAtOnce) {
    source.add_linked_file("model.safetensors", "weights");
    for (int index = 0; index < 500; ++index) {
        fs::create_symlink("model.safetensors", source.snapshot() / fmt::format("alias-{:03}", index));
    }
    int asked = 0;
    const auto cancelled = cache::stage_from_shared_cache(
        source.dir(), destination(), {.cancelled = [&asked] { return ++asked > 20; }});
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().kind, cache::CopyError::Kind::Cancelled);
    EXPECT_LT(asked, 40);
    EXPECT_FALSE(fs::exists(destination()));
    const auto linked = cache::link_from_referenced_cache_task(
        {.source = source.dir(), .destination = destination(), .cancelled = [] { return true; }});
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error().kind, cache::CopyError::Kind::Cancelled);
    EXPECT_FALSE(fs::exists(destination()));
    ASSERT_TRUE(cache::stage_from_shared_cache(source.dir(), destination(), {}));
}

// A file system mounted inside the repository (a tmpfs, a bind mount of a
// host folder) is another tree: refused by name, never entered or counted.
TEST_F(SourceTreeCopy, AMountInsideTheRepositoryIsRefusedByName) {
    source.add_linked_file("model.safetensors", "weights");
    fs::create_directories(source.snapshot() / "mounted");
    const int status = testing::in_private_tmpfs(source.snapshot() / "mounted", [&] {
        write_text_file(source.snapshot() / "mounted" / "host.bin", std::string(4096, kOutsideByte));
        const auto copied = cache::stage_from_shared_cache(source.dir(), destination(), {});
        if (copied || !copied.error().refused() ||
            copied.error().display() != fmt::format("copy failed: refusing {}: it lies on another file system than the "
                                                    "repository (a mount inside it)",
                                                    (source.snapshot() / "mounted").string())) {
            std::fprintf(stderr, "%s\n", copied ? "staged" : copied.error().display().c_str());
            return 1;
        }
        if (fs::exists(destination())) return 2;
        auto folder = cache::SourceFolder::open_repository(source.dir());
        const auto bytes = folder ? cache::source_tree_bytes(*folder) : std::unexpected(folder.error());
        // The blob and refs/main; nothing of the mount.
        if (!bytes || *bytes != 7 + kRevision.size()) return 3;
        return 0;
    });
    if (status == 77) GTEST_SKIP() << "mount namespaces are not available";
    EXPECT_EQ(status, 0);
    ASSERT_TRUE(cache::stage_from_shared_cache(source.dir(), destination(), {}));
}

}  // namespace
}  // namespace tamber_worker
