// Only a refusal discards a staging: a shutdown that rises during the final
// judgement or before a staging begins, a resume check that cannot read and a
// carry that cannot read the old tree all keep what was staged, and say why.
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cache/cache_copy.hpp"
#include "cache/hub_layout.hpp"
#include "cache/source_tree.hpp"
#include "support/area_staging.hpp"
#include "support/config_fixtures.hpp"
#include "support/file_helpers.hpp"
#include "support/hub_tree.hpp"
#include "support/session_harness.hpp"

namespace tamber_worker::staging_keep_tests {
namespace {

namespace fs = std::filesystem;
using test_support::HubRepo;
using test_support::write_text_file;
using testing::TempDir;

constexpr char kStagedByte = 'S';
const std::string kRevision(test_support::kRevisionA);
const std::string kOtherRevision(40, 'b');

// `body` in a child process whose root lacks the capabilities that bypass
// file modes, so a folder of mode 0000 cannot be read; the child's status.
int without_mode_override(const std::function<int()>& body) {
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2]{};
        if (::syscall(SYS_capget, &header, data) != 0) ::_exit(77);
        const unsigned dropped = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);
        data[0].effective &= ~dropped;
        if (::syscall(SYS_capset, &header, data) != 0) ::_exit(77);
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

class StagingKeepTest : public ::testing::Test {
protected:
    void SetUp() override {
        source.add_linked_file("model.safetensors", std::string(64 * 1024, 'm'));
        source.add_plain_file("config.json", "{}");
        fs::create_directories(hub());
    }
    void TearDown() override { cache::stop_walks_for_shutdown(false); }

    fs::path hub() const { return temp / "primary" / "hub"; }
    fs::path destination() const { return hub() / "models--org--name"; }

    // The whole-repository staging folders in the hub (or its staging area):
    // folders holding a staging identity.
    std::vector<fs::path> stagings() const {
        std::vector<fs::path> found;
        for (const auto& entry : fs::recursive_directory_iterator(hub())) {
            if (entry.path().filename() == cache::kStagingIdentityName) found.push_back(entry.path().parent_path());
        }
        return found;
    }

    // A staging an interrupted copy of the revision left: identity, reader
    // mark and the blobs, holding bytes only this test wrote.
    fs::path plant_resumable_staging() const {
        const fs::path staging = test_support::area_staging(destination(), kRevision);
        write_text_file(staging / cache::kStagingIdentityName, kRevision);
        write_text_file(staging / cache::kStagingReaderMarkName, "read through descriptors\n");
        for (const auto& [path, content] : source.files()) {
            const std::string blob = test_support::sha256_hex(content);
            write_text_file(staging / "blobs" / blob, std::string(content.size(), kStagedByte));
            if (fs::exists(source.dir() / "blobs" / blob)) {
                test_support::record_kept_source(destination(), kRevision, "blobs/" + blob, source.dir() / "blobs" / blob);
            }
        }
        return staging;
    }

    std::string published_blob() const {
        const std::string& content = source.files().front().second;
        return testing::read_text(destination() / "blobs" / test_support::sha256_hex(content));
    }

    TempDir temp;
    HubRepo source{temp / "origin" / "hub", "models--org--name"};
};

// The termination signal's flag rises while the staged tree is judged for
// publishing: the complete staging stays, and publishes once the flag is down.
TEST_F(StagingKeepTest, AShutdownDuringTheFinalJudgementKeepsTheCompleteStaging) {
    auto area = cache::staging_area_of(destination());
    ASSERT_TRUE(area) << area.error().display();
    const std::string staged = "complete-staging";
    const fs::path staging = (*area)->path() / staged;
    auto into = (*area)->fresh(staged);
    ASSERT_TRUE(into);
    ASSERT_TRUE(cache::copy_tree_into(source.dir(), *into, destination(), {}));
    cache::stop_walks_for_shutdown(true);
    const auto stopped = cache::replace_repository(**area, staged, destination(), cache::ReplacePolicy::OwnedOnly);
    cache::stop_walks_for_shutdown(false);
    ASSERT_FALSE(stopped);
    EXPECT_FALSE(stopped.error().refused()) << stopped.error().display();
    EXPECT_TRUE(fs::exists(staging / "snapshots" / kRevision / "config.json"));
    EXPECT_FALSE(fs::exists(destination()));

    const auto published = cache::replace_repository(**area, staged, destination(), cache::ReplacePolicy::OwnedOnly);
    ASSERT_TRUE(published) << published.error().display();
    EXPECT_EQ(testing::read_text(destination() / "snapshots" / kRevision / "config.json"), "{}");
}

// A staging that begins after the flag rose cannot judge what an earlier one
// left: it is kept as it is and continued by the next staging.
TEST_F(StagingKeepTest, AStagingBegunDuringShutdownKeepsTheResumableStaging) {
    const fs::path staging = plant_resumable_staging();
    cache::stop_walks_for_shutdown(true);
    const auto stopped = cache::stage_from_shared_cache(source.dir(), destination(), {});
    cache::stop_walks_for_shutdown(false);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().kind, cache::CopyError::Kind::Cancelled) << stopped.error().display();
    EXPECT_EQ(stagings(), std::vector<fs::path>{staging});

    const auto staged = cache::stage_from_shared_cache(source.dir(), destination(), {});
    ASSERT_TRUE(staged) << staged.error().display();
    // The bytes of the kept staging were continued, not copied again.
    EXPECT_EQ(published_blob(), std::string(64 * 1024, kStagedByte));
}

// The flag rises while a mounted copy or a referenced-disk link runs: each
// ends at its next entry as cancelled, nothing is published, and the mounted
// copy's staging stays in the area for the next copy, which continues it.
TEST_F(StagingKeepTest, AShutdownDuringACopyEndsItAtTheNextEntryAndKeepsTheStaging) {
    for (const bool referenced : {false, true}) {
        SCOPED_TRACE(referenced ? "referenced-disk link" : "mounted copy");
        fs::remove_all(hub());
        fs::create_directories(hub());
        std::expected<void, cache::CopyError> stopped;
        if (referenced) {
            cache::LinkContext context{.source = source.dir(), .destination = destination()};
            context.progress = [](std::string_view, std::uint64_t, std::uint64_t) {
                cache::stop_walks_for_shutdown(true);
            };
            stopped = cache::link_from_referenced_cache_task(std::move(context));
        } else {
            stopped = cache::stage_from_shared_cache(source.dir(), destination(),
                                                     {.progress = [](cache::ProgressUpdate kind, std::uint64_t) {
                                                         if (kind == cache::ProgressUpdate::Received) {
                                                             cache::stop_walks_for_shutdown(true);
                                                         }
                                                     }});
        }
        cache::stop_walks_for_shutdown(false);
        ASSERT_FALSE(stopped);
        EXPECT_EQ(stopped.error().kind, cache::CopyError::Kind::Cancelled) << stopped.error().display();
        EXPECT_FALSE(fs::exists(destination()));
        if (!referenced) {
            EXPECT_EQ(stagings(), std::vector<fs::path>{test_support::area_staging(destination(), kRevision)});
        }
        const auto staged = referenced
                                ? cache::link_from_referenced_cache_task({.source = source.dir(), .destination = destination()})
                                : cache::stage_from_shared_cache(source.dir(), destination(), {});
        ASSERT_TRUE(staged) << staged.error().display();
        EXPECT_EQ(testing::read_text(destination() / "snapshots" / kRevision / "config.json"), "{}");
        EXPECT_TRUE(stagings().empty());
    }
}

// A folder of the earlier staging cannot be read: the staging is kept, the
// failure names the entry and the system's reason, and the WARN blames no
// owner (the worker's own folder is not another user's doing).
TEST_F(StagingKeepTest, AResumeCheckThatCannotReadKeepsTheFolderAndNamesTheCause) {
    const fs::path staging = plant_resumable_staging();
    fs::permissions(staging / "blobs", fs::perms::none);
    const int status = without_mode_override([&] {
        test_support::LogCapture capture;
        const auto staged = cache::stage_from_shared_cache(source.dir(), destination(), {});
        const auto lines = capture.finish();
        if (staged) return 2;
        const std::string text = staged.error().display();
        if (text.find("blobs cannot be read (Permission denied)") == std::string::npos ||
            text.find(staging.string()) == std::string::npos) {
            std::fprintf(stderr, "text: %s\n", text.c_str());
            return 3;
        }
        if (!test_support::lines_with_message(lines, "discarding a staging folder the worker does not continue").empty()) {
            return 4;
        }
        const auto kept = test_support::lines_with_message(
            lines, "keeping a staging folder that could not be checked; the next staging checks it again");
        if (kept.size() != 1 || kept[0]["fields"].contains("owner_uid")) return 5;
        return 0;
    });
    fs::permissions(staging / "blobs", fs::perms::owner_all);
    if (status == 77) GTEST_SKIP() << "capabilities cannot be dropped here";
    ASSERT_EQ(status, 0);
    EXPECT_EQ(stagings(), std::vector<fs::path>{staging});
    ASSERT_TRUE(cache::stage_from_shared_cache(source.dir(), destination(), {}));
    EXPECT_EQ(published_blob(), std::string(64 * 1024, kStagedByte));
}

// The copy in place holds another revision whose snapshot cannot be read:
// the publish fails and names it, and that revision is neither dropped nor
// replaced.
TEST_F(StagingKeepTest, ACarryThatCannotReadTheOldTreeFailsThePublish) {
    HubRepo old(hub(), "models--org--name", kOtherRevision);
    old.add_plain_file("old.json", "old");
    write_text_file(cache::ownership_marker_path(destination()), "{}");
    fs::permissions(old.snapshot(), fs::perms::none);
    cache::SharedCopyOptions options;
    options.replace_other_revision = true;
    const int status = without_mode_override([&] {
        const auto staged = cache::stage_from_shared_cache(source.dir(), destination(), options);
        if (staged) return 2;
        const std::string text = staged.error().display();
        if (text.find("cannot carry the other revisions of " + destination().string()) == std::string::npos) {
            std::fprintf(stderr, "text: %s\n", text.c_str());
            return 3;
        }
        return 0;
    });
    fs::permissions(old.snapshot(), fs::perms::owner_all);
    if (status == 77) GTEST_SKIP() << "capabilities cannot be dropped here";
    ASSERT_EQ(status, 0);
    EXPECT_EQ(testing::read_text(destination() / "refs" / "main"), kOtherRevision);
    EXPECT_EQ(testing::read_text(old.snapshot() / "old.json"), "old");
    EXPECT_EQ(stagings().size(), 1u);
    // Readable again: both revisions are published.
    ASSERT_TRUE(cache::stage_from_shared_cache(source.dir(), destination(), options));
    EXPECT_EQ(testing::read_text(destination() / "snapshots" / kOtherRevision / "old.json"), "old");
    EXPECT_EQ(testing::read_text(destination() / "snapshots" / kRevision / "config.json"), "{}");
}

}  // namespace
}  // namespace tamber_worker::staging_keep_tests
