// The staging writer against whoever else can write the cache's hub folder
// (0777 or 1777) or the shared origin: staging folders another user put under
// the staging name, a staging folder exchanged while the copy runs, FIFOs
// under a file's name, a hub folder that is another user's link. Nothing of
// theirs is continued or published, and no byte lands outside the cache.
#include "cache/staging_tree.hpp"

#include <fcntl.h>
#include <sys/types.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cache/cache_copy.hpp"
#include "cache/foreign_staging.hpp"
#include "cache/hub_layout.hpp"
#include "support/config_fixtures.hpp"
#include "support/file_helpers.hpp"
#include "support/hub_tree.hpp"
#include "support/session_harness.hpp"

namespace tamber_worker::staging_writer_tests {
namespace {

namespace fs = std::filesystem;
using test_support::HubRepo;
using test_support::write_text_file;
using testing::TempDir;
using foreign_staging::exchange;
using foreign_staging::give_to;
using foreign_staging::HostFolder;
using foreign_staging::kOtherUser;

constexpr char kForeignByte = 'X';
const std::string kRevision(test_support::kRevisionA);
constexpr std::string_view kDiscardWarning = "discarding a staging folder the worker does not continue";

class StagingWriterTest : public ::testing::Test {
public:
    fs::path hub() const { return temp / "primary" / "hub"; }
    fs::path destination() const { return hub() / "models--org--name"; }
    fs::path staging() const { return cache::path_with_suffix(destination(), ".staging-tmp-" + kRevision); }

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

    // The hub holds the repository and nothing else: no staging folder and
    // nothing discarded left behind.
    void expect_hub_holds_only_the_repository() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(hub())) names.push_back(entry.path().filename().string());
        EXPECT_EQ(names, std::vector<std::string>{"models--org--name"});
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
    test_support::LogCapture capture;
    const auto staged = cache::stage_from_shared_cache(source.dir(), destination(), {});
    EXPECT_TRUE(test_support::lines_with_message(capture.finish(), kDiscardWarning).empty());
    ASSERT_TRUE(staged) << staged.error().display();
    const std::string blob = source.files().front().second;
    EXPECT_EQ(testing::read_text(destination() / "blobs" / test_support::sha256_hex(blob)),
              std::string(blob.size(), kForeignByte));
}

// Another user exchanges the staging folder for one of theirs (links to a
// host file, FIFOs under the files' names) again and again while the copy
// runs: the copy writes only the folder it made, ends, and never publishes
// theirs.
TEST_F(StagingWriterTest, AStagingFolderExchangedDuringTheCopyIsNeverPublished) {
    add_source_files();
    fs::create_directories(hub());
    fs::permissions(hub(), fs::perms::all);
    fs::create_directories(temp / "host");
    const HostFolder host(temp / "host");
    const fs::path theirs = hub() / "theirs";
    const auto plant_theirs = [&] {
        fs::remove_all(theirs);
        fs::remove_all(staging());
        fs::remove_all(destination());
        write_text_file(theirs / cache::kStagingIdentityName, kRevision);
        write_text_file(theirs / cache::kStagingReaderMarkName, "read through descriptors\n");
        fs::create_directories(theirs / "snapshots" / kRevision);
        fs::create_symlink(host.dir / "canary", theirs / "snapshots" / kRevision / "config.json");
        fs::create_directories(theirs / "blobs");
        for (const auto& [path, content] : source.files()) {
            const fs::path blob = theirs / "blobs" / test_support::sha256_hex(content);
            if (!fs::exists(fs::symlink_status(blob))) ASSERT_EQ(::mkfifo(blob.c_str(), 0666), 0);
        }
        give_to(theirs, kOtherUser);
    };

    for (const bool again_and_again : {false, true}) {
        SCOPED_TRACE(again_and_again ? "exchanged again and again" : "exchanged once");
        plant_theirs();
        std::atomic<bool> exchanged{false};
        std::atomic<bool> stop{false};
        std::thread racer;
        const auto progress = [&](cache::ProgressUpdate kind, std::uint64_t) {
            if (kind != cache::ProgressUpdate::Received || exchanged.exchange(true)) return;
            if (!again_and_again) {
                EXPECT_EQ(exchange(staging(), theirs), 0);
                return;
            }
            racer = std::thread([&] {
                while (!stop.load()) {
                    (void)exchange(staging(), theirs);
                    std::this_thread::sleep_for(std::chrono::microseconds(50));
                }
            });
        };
        const auto staged =
            cache::stage_from_shared_cache(source.dir(), destination(), {.progress = progress});
        stop = true;
        if (racer.joinable()) racer.join();
        ASSERT_TRUE(exchanged.load());
        if (staged) {
            expect_own_copy();
        } else {
            EXPECT_FALSE(fs::exists(fs::symlink_status(destination()))) << staged.error().display();
        }
        if (!again_and_again) {
            ASSERT_FALSE(staged);
            EXPECT_NE(staged.error().display().find("refusing to publish"), std::string::npos)
                << staged.error().display();
        }
        host.expect_untouched();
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
        EXPECT_NE(made.error().display().find("it is a symbolic link made by uid 65534"), std::string::npos)
            << made.error().display();
    }
    host.expect_untouched();

    ASSERT_EQ(::lchown((temp / "origin-root" / "hub").c_str(), ::geteuid(), ::getegid()), 0);
    ASSERT_TRUE(cache::StagingFolder::make(staged));
    EXPECT_TRUE(fs::is_directory(temp / "host" / "models--org--name.staging-tmp"));
}

}  // namespace
}  // namespace tamber_worker::staging_writer_tests
