// The staging writer against whoever else can write the cache's hub folder
// (0777 or 1777) or the shared origin: staging folders left under the staging
// name, what earlier releases staged beside the repository, another user
// racing for the repository's name and the old staging names while a copy
// runs, FIFOs under a file's name, a hub folder that is another user's link.
// Nothing of theirs is continued or published, and no byte lands outside the
// cache.
#include "cache/staging_tree.hpp"

#include <fcntl.h>
#include <sys/types.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cache/cache_copy.hpp"
#include "cache/foreign_staging.hpp"
#include "cache/hub_layout.hpp"
#include "cache/other_user.hpp"
#include "support/area_staging.hpp"
#include "support/config_fixtures.hpp"
#include "support/file_helpers.hpp"
#include "support/hub_tree.hpp"
#include "support/session_harness.hpp"
#include "util/unique_fd.hpp"

namespace tamber_worker::staging_writer_tests {
namespace {

namespace fs = std::filesystem;
using test_support::HubRepo;
using test_support::write_text_file;
using testing::TempDir;
using foreign_staging::as_other_user;
using foreign_staging::contents_of;
using foreign_staging::exchange;
using foreign_staging::give_to;
using foreign_staging::HostFolder;
using foreign_staging::kOtherUser;
using foreign_staging::OtherUserRacer;

constexpr char kForeignByte = 'X';
const std::string kRevision(test_support::kRevisionA);
constexpr std::string_view kDiscardWarning = "discarding a staging folder the worker does not continue";

class StagingWriterTest : public ::testing::Test {
public:
    fs::path hub() const { return temp / "primary" / "hub"; }
    fs::path destination() const { return hub() / "models--org--name"; }
    // The mounted copy's staging folder, in the root's private area.
    fs::path staging() const { return test_support::area_staging(destination(), kRevision); }
    // The names earlier releases staged under, beside the repository.
    fs::path old_staging(std::string_view suffix = "") const {
        return cache::path_with_suffix(destination(), ".staging-tmp" + std::string(suffix));
    }

    void add_source_files() {
        source.add_linked_file("model.safetensors", std::string(300 * 1024, 'm'));
        source.add_linked_file("sub/part.json", std::string(5000, 'p'));
        source.add_plain_file("config.json", "{\"inside\":true}");
    }

    // A staging folder as an earlier copy would leave it, but with foreign
    // bytes of the right lengths in every file.
    void plant_staging(const fs::path& at) const {
        write_text_file(at / cache::kStagingIdentityName, kRevision);
        write_text_file(at / cache::kStagingReaderMarkName, "read through descriptors\n");
        for (const auto& [path, content] : source.files()) {
            write_text_file(at / "blobs" / test_support::sha256_hex(content), std::string(content.size(), kForeignByte));
        }
    }

    // The published copy holds the source's bytes, every entry the worker's.
    void expect_own_copy() const {
        for (const auto& [path, content] : source.files()) {
            EXPECT_EQ(testing::read_text(destination() / "snapshots" / kRevision / path), content) << path;
        }
        for (const auto& entry : fs::recursive_directory_iterator(destination())) {
            struct stat status {};
            ASSERT_EQ(::lstat(entry.path().c_str(), &status), 0);
            EXPECT_EQ(status.st_uid, ::geteuid()) << entry.path();
            if (entry.is_regular_file() && !entry.is_symlink()) {
                EXPECT_EQ(testing::read_text(entry.path()).find(kForeignByte), std::string::npos) << entry.path();
            }
        }
    }

    // The hub holds the repository and the staging area, which is empty: no
    // staging folder and nothing discarded left behind.
    void expect_hub_holds_only_the_repository() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(hub())) names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{".staging-tmp", "models--org--name"}));
        EXPECT_TRUE(fs::is_empty(test_support::staging_area_path(destination())));
    }

    TempDir temp;
    HubRepo source{temp / "origin" / "hub", "models--org--name"};
};

// What another user (or an older attempt gone wrong) can leave under the
// staging name; each is discarded with one WARN naming its owner, never
// continued, under either kind of hub folder others may write.
TEST_F(StagingWriterTest, AStagingFolderThatIsNotPlainlyTheWorkersIsDiscardedNotResumed) {
    add_source_files();
    struct Case {
        std::string name;
        // Plants the shape under the staging name; `host` is outside the cache.
        std::function<void(StagingWriterTest&, const fs::path& host)> plant;
        uid_t owner;
    };
    const std::vector<Case> cases = {
        {"another user's folder",
         [](StagingWriterTest& test, const fs::path&) {
             test.plant_staging(test.staging());
             give_to(test.staging(), kOtherUser);
         },
         kOtherUser},
        {"another user's file inside",
         [](StagingWriterTest& test, const fs::path&) {
             test.plant_staging(test.staging());
             give_to(test.staging() / "blobs", kOtherUser);
         },
         kOtherUser},
        {"a folder others may write",
         [](StagingWriterTest& test, const fs::path&) {
             test.plant_staging(test.staging());
             fs::permissions(test.staging(), fs::perms::all);
         },
         0},
        {"a link that leads out",
         [](StagingWriterTest& test, const fs::path& host) {
             test.plant_staging(test.staging());
             fs::remove_all(test.staging() / "blobs");
             fs::create_directory_symlink(host, test.staging() / "blobs");
         },
         0},
        {"a link under the staging name",
         [](StagingWriterTest& test, const fs::path& host) {
             test.plant_staging(host / "planted");
             fs::create_directory_symlink(host / "planted", test.staging());
             give_to(test.staging(), kOtherUser);
         },
         kOtherUser},
    };
    for (const fs::perms hub_mode : {fs::perms::all, fs::perms::all | fs::perms::sticky_bit}) {
        for (const Case& shape : cases) {
            SCOPED_TRACE(fmt::format("{} under a {:o} hub", shape.name, static_cast<unsigned>(hub_mode)));
            fs::remove_all(temp / "primary");
            fs::remove_all(temp / "host");
            fs::create_directories(hub());
            fs::permissions(hub(), hub_mode);
            fs::create_directories(temp / "host");
            shape.plant(*this, temp / "host");
            const HostFolder host(temp / "host");

            test_support::LogCapture capture;
            const auto staged = cache::stage_from_shared_cache(source.dir(), destination(), {});
            const auto warnings = test_support::lines_with_message(capture.finish(), kDiscardWarning);
            ASSERT_TRUE(staged) << staged.error().display();
            expect_own_copy();
            expect_hub_holds_only_the_repository();
            host.expect_untouched();
            ASSERT_EQ(warnings.size(), 1u);
            EXPECT_EQ(warnings[0]["fields"]["path"], staging().string());
            EXPECT_EQ(warnings[0]["fields"]["owner_uid"], shape.owner);
        }
    }
}

// The worker's own staging folder of the revision is continued: its files
// are kept (the foreign bytes here show that they were not copied again).
TEST_F(StagingWriterTest, TheWorkersOwnStagingFolderIsContinued) {
    add_source_files();
    fs::create_directories(hub());
    plant_staging(staging());
    // Recorded as copied from the source's files, as the copy records them.
    for (const auto& [path, content] : source.files()) {
        const std::string blob = test_support::sha256_hex(content);
        if (!fs::exists(source.dir() / "blobs" / blob)) continue;
        test_support::record_kept_source(destination(), kRevision, "blobs/" + blob, source.dir() / "blobs" / blob);
    }
    test_support::LogCapture capture;
    const auto staged = cache::stage_from_shared_cache(source.dir(), destination(), {});
    EXPECT_TRUE(test_support::lines_with_message(capture.finish(), kDiscardWarning).empty());
    ASSERT_TRUE(staged) << staged.error().display();
    const std::string blob = source.files().front().second;
    EXPECT_EQ(testing::read_text(destination() / "blobs" / test_support::sha256_hex(blob)),
              std::string(blob.size(), kForeignByte));
}

// What earlier releases staged beside the repository in the hub is never
// continued: the worker's own resumable-looking folder is removed, another
// user's link to a host folder and another user's folder are left as they
// lie (links never followed), and the copy is made from the source.
TEST_F(StagingWriterTest, EarlierReleasesStagingsBesideTheRepositoryAreRemovedNotResumed) {
    add_source_files();
    fs::permissions(temp.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    for (const fs::perms hub_mode : {fs::perms::all, fs::perms::all | fs::perms::sticky_bit}) {
        SCOPED_TRACE(fmt::format("a {:o} hub", static_cast<unsigned>(hub_mode)));
        fs::remove_all(temp / "primary");
        fs::remove_all(temp / "host");
        fs::create_directories(hub());
        fs::permissions(temp / "primary", fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        fs::permissions(hub(), hub_mode);
        fs::create_directories(temp / "host");
        const HostFolder host(temp / "host");
        plant_staging(old_staging("-" + kRevision));
        ASSERT_TRUE(as_other_user([&] {
            return ::symlink(host.dir.c_str(), old_staging().c_str()) == 0 &&
                   ::mkdir(old_staging("-replaced").c_str(), 0755) == 0 &&
                   ::symlink(host.dir.c_str(), (old_staging("-replaced") / "blobs").c_str()) == 0;
        }));
        const auto staged = cache::stage_from_shared_cache(source.dir(), destination(), {});
        ASSERT_TRUE(staged) << staged.error().display();
        expect_own_copy();
        host.expect_untouched();
        // The worker's own is removed; another user's are left as they lie.
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(hub())) names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{".staging-tmp", "models--org--name", "models--org--name.staging-tmp",
                                                   "models--org--name.staging-tmp-replaced"}));
        EXPECT_TRUE(fs::is_symlink(old_staging()));
        EXPECT_TRUE(fs::is_symlink(old_staging("-replaced") / "blobs"));
        EXPECT_TRUE(fs::is_empty(test_support::staging_area_path(destination())));
    }
}

// Another user (uid 65534) with a 0777 or a 1777 hub puts a folder of
// theirs (a link to a host file, FIFOs under the blobs' names) under the
// repository's name and links to a host folder under the old staging names
// while a mounted copy or a referenced-disk link runs: once, or exchanging
// their folder with whatever lies under the repository's name again and
// again. No host file is created, written or removed; a folder under either
// name is wholly theirs as they made it or wholly the worker's copy, never a
// mix; and a copy that reports success published the worker's own tree.
TEST_F(StagingWriterTest, AnotherUserRacingForTheNamesNeverGetsTheirsPublished) {
    add_source_files();
    fs::permissions(temp.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    const fs::path theirs = hub() / "theirs";
    const fs::path host_dir = temp / "host";
    const auto plant_theirs = [&] {
        fs::create_directories(theirs / "snapshots" / kRevision);
        write_text_file(theirs / cache::kStagingIdentityName, kRevision);
        fs::create_symlink(host_dir / "canary", theirs / "snapshots" / kRevision / "config.json");
        fs::create_directories(theirs / "blobs");
        for (const auto& [path, content] : source.files()) {
            const fs::path blob = theirs / "blobs" / test_support::sha256_hex(content);
            if (!fs::exists(fs::symlink_status(blob))) ASSERT_EQ(::mkfifo(blob.c_str(), 0666), 0);
        }
        give_to(theirs, kOtherUser);
    };
    std::map<std::string, std::uintmax_t> planted;
    // A folder as the other user made it: every entry theirs, nothing added or grown.
    const auto theirs_untouched = [&](const fs::path& at) {
        for (const auto& entry : fs::recursive_directory_iterator(at)) {
            struct stat status {};
            if (::lstat(entry.path().c_str(), &status) != 0 || status.st_uid != kOtherUser) return false;
        }
        return contents_of(at) == planted && testing::read_text(at / cache::kStagingIdentityName) == kRevision;
    };
    const auto own_copy_at = [&](const fs::path& at) {
        for (const auto& [path, content] : source.files()) {
            std::error_code error;
            if (!fs::is_regular_file(at / "snapshots" / kRevision / path, error)) return false;
            if (testing::read_text(at / "snapshots" / kRevision / path) != content) return false;
        }
        for (const auto& entry : fs::recursive_directory_iterator(at)) {
            struct stat status {};
            if (::lstat(entry.path().c_str(), &status) != 0 || status.st_uid != ::geteuid()) return false;
        }
        return true;
    };
    struct Kind {
        std::string name;
        bool referenced;
    };
    for (const Kind& kind : {Kind{"mounted copy", false}, Kind{"referenced-disk link", true}}) {
        for (const fs::perms hub_mode : {fs::perms::all, fs::perms::all | fs::perms::sticky_bit}) {
            for (const bool again_and_again : {false, true}) {
                SCOPED_TRACE(fmt::format("{} under a {:o} hub, {}", kind.name, static_cast<unsigned>(hub_mode),
                                         again_and_again ? "exchanged again and again" : "taken once"));
                fs::remove_all(temp / "primary");
                fs::remove_all(host_dir);
                fs::create_directories(hub());
                fs::permissions(temp / "primary", fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
                fs::permissions(hub(), hub_mode);
                fs::create_directories(host_dir);
                const HostFolder host(host_dir);
                plant_theirs();
                planted = contents_of(theirs);

                OtherUserRacer racer;
                const auto take_names = [&] {
                    (void)::symlink(host_dir.c_str(), old_staging().c_str());
                    (void)::symlink(host_dir.c_str(), old_staging("-" + kRevision).c_str());
                    if (exchange(theirs, destination()) != 0) (void)::rename(theirs.c_str(), destination().c_str());
                };
                bool raced = false;
                const auto race = [&] {
                    if (std::exchange(raced, true)) return;
                    if (!again_and_again) {
                        EXPECT_TRUE(as_other_user([&] {
                            take_names();
                            return fs::exists(fs::symlink_status(destination()));
                        }));
                        return;
                    }
                    racer.start([&] {
                        take_names();
                        // And back, so the name is free at times.
                        if (exchange(destination(), theirs) != 0) (void)::rename(destination().c_str(), theirs.c_str());
                    });
                };
                std::expected<void, cache::CopyError> outcome;
                if (kind.referenced) {
                    cache::LinkContext context{.source = source.dir(), .destination = destination()};
                    context.progress = [&](std::string_view, std::uint64_t, std::uint64_t) { race(); };
                    outcome = cache::link_from_referenced_cache_task(std::move(context));
                } else {
                    outcome = cache::stage_from_shared_cache(
                        source.dir(), destination(),
                        {.progress = [&](cache::ProgressUpdate update, std::uint64_t) {
                            if (update == cache::ProgressUpdate::Received) race();
                        }});
                }
                racer.stop();
                ASSERT_TRUE(raced);
                host.expect_untouched();
                bool ours_found = false;
                for (const fs::path& at : {destination(), theirs}) {
                    const auto status = fs::symlink_status(at);
                    if (!fs::exists(status)) continue;
                    ASSERT_TRUE(fs::is_directory(status)) << at;
                    const bool own = own_copy_at(at);
                    ours_found = ours_found || own;
                    EXPECT_TRUE(own || theirs_untouched(at)) << at << " mixes the worker's files and theirs";
                }
                if (outcome) {
                    EXPECT_TRUE(ours_found) << "a copy reported published lies under neither name";
                } else if (!again_and_again) {
                    EXPECT_NE(outcome.error().display().find("refusing to replace " + destination().string()),
                              std::string::npos)
                        << outcome.error().display();
                    EXPECT_TRUE(theirs_untouched(destination()));
                }
            }
        }
    }
}

// A FIFO under a file's name, with a reader or without, is refused at once;
// a link under it is refused, never written through.
TEST_F(StagingWriterTest, AFileThatIsNotRegularIsRefusedWithoutWaiting) {
    fs::create_directories(temp / "host");
    const HostFolder host(temp / "host");
    auto folder = cache::StagingFolder::fresh(temp / "stage" / "folder");
    ASSERT_TRUE(folder) << folder.error().display();
    ASSERT_EQ(::mkfifoat(folder->fd(), "lonely", 0666), 0);
    ASSERT_EQ(::mkfifoat(folder->fd(), "read", 0666), 0);
    const int reader = ::openat(folder->fd(), "read", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    ASSERT_EQ(::symlinkat((host.dir / "canary").c_str(), folder->fd(), "link"), 0);
    for (const char* name : {"lonely", "read"}) {
        for (const int flags : {O_WRONLY | O_CREAT | O_TRUNC, O_WRONLY | O_CREAT | O_APPEND}) {
            const auto opened = folder->file(name, flags);
            ASSERT_FALSE(opened) << name;
            EXPECT_EQ(opened.error().display(), fmt::format("copy failed: refusing to write {}: it is not a regular file", name));
        }
    }
    EXPECT_FALSE(folder->file("link", O_WRONLY | O_CREAT | O_APPEND));
    ::close(reader);
    host.expect_untouched();

    // A regular file's descriptor blocks as usual.
    auto plain = folder->file("plain", O_WRONLY | O_CREAT | O_TRUNC);
    ASSERT_TRUE(plain) << plain.error().display();
    EXPECT_EQ(::fcntl(plain->get(), F_GETFL) & O_NONBLOCK, 0);
}

// The folder above a staging folder may be a link only when the worker's
// user made it: another user's link there (in a shared origin) is refused.
TEST_F(StagingWriterTest, AHubFolderThatIsAnotherUsersLinkIsRefused) {
    fs::create_directories(temp / "host");
    const HostFolder host(temp / "host");
    fs::create_directories(temp / "origin-root");
    fs::create_directory_symlink(temp / "host", temp / "origin-root" / "hub");
    const fs::path staged = temp / "origin-root" / "hub" / "models--org--name.staging-tmp";
    ASSERT_EQ(::lchown((temp / "origin-root" / "hub").c_str(), kOtherUser, kOtherUser), 0);
    for (const bool fresh : {false, true}) {
        const auto made = fresh ? cache::StagingFolder::fresh(staged) : cache::StagingFolder::make(staged);
        ASSERT_FALSE(made);
        EXPECT_NE(made.error().display().find("hub (owner uid 65534, group 65534, mode 0777) is owned by uid 65534"),
                  std::string::npos)
            << made.error().display();
    }
    host.expect_untouched();

    ASSERT_EQ(::lchown((temp / "origin-root" / "hub").c_str(), ::geteuid(), ::getegid()), 0);
    ASSERT_TRUE(cache::StagingFolder::make(staged));
    EXPECT_TRUE(fs::is_directory(temp / "host" / "models--org--name.staging-tmp"));
}

// A staging folder reached by its path below a folder others may write
// (sticky, as /tmp): another user's link or folder at a component on the way,
// there or missing, is refused, never followed, made through or removed
// through, whichever way the staging folder is reached; the worker's own
// folder there serves.
TEST_F(StagingWriterTest, AnotherUsersEntryOnTheWayToAStagingFolderIsRefused) {
    using Outcome = std::expected<void, std::string>;
    const auto shown = [](const auto& done) -> Outcome {
        if (done) return {};
        return std::unexpected(done.error().display());
    };
    const std::vector<std::pair<std::string, std::function<Outcome(const fs::path&)>>> ways{
        {"make", [&](const fs::path& at) { return shown(cache::StagingFolder::make(at)); }},
        {"fresh", [&](const fs::path& at) { return shown(cache::StagingFolder::fresh(at)); }},
        {"resume",
         [&](const fs::path& at) {
             return shown(cache::StagingFolder::resume(at, {cache::kStagingIdentityName, kRevision, {}, destination()}));
         }},
        {"open", [&](const fs::path& at) { return shown(cache::StagingFolder::open(at)); }},
        {"remove", [](const fs::path& at) -> Outcome {
             if (const auto removed = cache::remove_tree(at); !removed) return std::unexpected(removed.error().message());
             return {};
         }},
    };
    enum class Planted { TheirLink, TheirFolder, OwnFolder };
    struct Case {
        const char* name;
        Planted planted;
        // Below the planted entry `a`.
        const char* below;
    };
    const std::vector<Case> cases{
        {"their link, the hub behind it", Planted::TheirLink, "hub/staged"},
        {"their link, a missing folder behind it", Planted::TheirLink, "made/hub/staged"},
        {"their folder", Planted::TheirFolder, "hub/staged"},
        {"the worker's folder", Planted::OwnFolder, "hub/staged"},
    };
    const fs::path shared = temp / "shared";
    fs::create_directories(shared);
    fs::permissions(temp.path(), fs::perms::others_exec, fs::perm_options::add);
    fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
    for (const Case& one : cases) {
        for (const auto& [way, run] : ways) {
            SCOPED_TRACE(fmt::format("{}: {}", one.name, way));
            const fs::path host_dir = temp / "host";
            fs::remove_all(host_dir);
            fs::create_directories(host_dir / "hub" / "staged");
            write_text_file(host_dir / "hub" / "staged" / cache::kStagingIdentityName, kRevision);
            const HostFolder host(host_dir);
            const fs::path planted = shared / "a";
            fs::remove_all(planted);
            if (one.planted == Planted::OwnFolder) {
                fs::create_directories(planted / "hub" / "staged");
            } else {
                ASSERT_TRUE(as_other_user([&] {
                    return one.planted == Planted::TheirLink ? ::symlink(host_dir.c_str(), planted.c_str()) == 0
                                                             : ::mkdir(planted.c_str(), 0755) == 0;
                }));
            }

            const Outcome outcome = run(planted / one.below);
            host.expect_untouched();
            if (one.planted == Planted::OwnFolder) {
                EXPECT_TRUE(outcome) << outcome.error();
                continue;
            }
            EXPECT_FALSE(outcome);
            if (one.planted == Planted::TheirFolder) EXPECT_TRUE(fs::is_empty(planted));
        }
    }
}

// Learning whose the worker's new files are in a folder of a read-only disk
// reached through a link (as an entry of another user's there is judged)
// leaves the folder's times and names as they were.
TEST(FolderTimes, LearningTheWorkersFileOwnerLeavesAFoldersTimesAsTheyWere) {
    TempDir temp;
    fs::create_directories(temp / "disk" / "hub");
    fs::create_directory_symlink(temp / "disk", temp / "linked");
    const fs::path hub = temp / "linked" / "hub";
    const std::array<timespec, 2> past{timespec{1000, 0}, timespec{1000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, hub.c_str(), past.data(), 0), 0);
    struct stat before {};
    ASSERT_EQ(::stat(hub.c_str(), &before), 0);
    const util::UniqueFd folder(::open(hub.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder.valid());

    EXPECT_EQ(cache::creation_owner(folder.get()), ::geteuid());
    struct stat after {};
    ASSERT_EQ(::stat(hub.c_str(), &after), 0);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(after.st_ctim.tv_sec, before.st_ctim.tv_sec);
    EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec);
    EXPECT_TRUE(fs::is_empty(hub));
}

}  // namespace
}  // namespace tamber_worker::staging_writer_tests
