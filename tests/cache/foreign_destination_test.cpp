// Another user's entry under the repository's name in a sticky 1777 hub:
// their folder holding the very revision being staged, or their link to a
// host folder shaped like one, put there before the copy or while it runs.
// The mounted copy never takes it as finished by another writer: it refuses
// naming the entry and its owner, keeps its own verified copy in the area
// (the next staging, once the name is free, publishes it without copying
// again), and changes nothing through the link.
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "cache/cache_copy.hpp"
#include "cache/copy_reports.hpp"
#include "cache/foreign_staging.hpp"
#include "cache/ownership_marker.hpp"
#include "support/area_staging.hpp"
#include "support/config_fixtures.hpp"
#include "support/file_helpers.hpp"
#include "support/hub_tree.hpp"

namespace tamber_worker::foreign_destination_tests {
namespace {

namespace fs = std::filesystem;
using cache::ProgressUpdate;
using foreign_staging::kOtherUser;
using test_support::CopyReports;
using test_support::HubRepo;
using testing::TempDir;

const std::string kRevision(test_support::kRevisionA);

enum class Entry { Folder, Link };
enum class When { Before, DuringTheCopy };

struct Case {
    const char* name;
    Entry entry;
    When when;
};

// Modification and change times: setting any time of a file changes its
// change time, which no reading does.
struct Times {
    struct timespec modify {};
    struct timespec change {};
    bool operator==(const Times& other) const {
        return modify.tv_sec == other.modify.tv_sec && modify.tv_nsec == other.modify.tv_nsec &&
               change.tv_sec == other.change.tv_sec && change.tv_nsec == other.change.tv_nsec;
    }
};
Times times_of(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return {status.st_mtim, status.st_ctim};
}

TEST(ForeignDestination, AnotherUsersEntryIsNeverTakenAsStaged) {
    const Case cases[] = {
        {"their folder, placed before", Entry::Folder, When::Before},
        {"their folder, placed during the copy", Entry::Folder, When::DuringTheCopy},
        {"their link to a host folder, placed before", Entry::Link, When::Before},
        {"their link to a host folder, placed during the copy", Entry::Link, When::DuringTheCopy},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir temp;
        HubRepo source(temp / "origin" / "hub", "models--org--name");
        source.add_linked_file("model.safetensors", std::string(3 * 1024 * 1024, 'm'));
        source.add_plain_file("config.json", "{}");
        const fs::path hub = temp / "primary" / "hub";
        fs::create_directories(hub);
        fs::permissions(hub, fs::perms::all | fs::perms::sticky_bit);
        const fs::path destination = hub / "models--org--name";

        // What the other user puts under the name: a copy of the very
        // repository (theirs), or a link to a host folder holding one.
        const fs::path host = temp / "host" / "models--org--name";
        fs::create_directories(host.parent_path());
        fs::copy(source.dir(), host, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        const fs::path theirs = temp / "theirs";
        if (c.entry == Entry::Folder) {
            fs::copy(source.dir(), theirs, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        } else {
            fs::create_symlink(host, theirs);
        }
        foreign_staging::give_to(theirs, kOtherUser);
        const foreign_staging::HostFolder host_contents(host);
        const Times host_times = times_of(host);
        const auto place = [&] { fs::rename(theirs, destination); };

        if (c.when == When::Before) place();
        bool placed = c.when == When::Before;
        cache::SharedCopyOptions options;
        options.progress = [&](ProgressUpdate kind, std::uint64_t) {
            if (kind == ProgressUpdate::Received && !placed) {
                placed = true;
                place();
            }
        };
        const auto refused = cache::stage_from_shared_cache(source.dir(), destination, options);
        ASSERT_TRUE(placed);
        ASSERT_FALSE(refused);
        const std::string text = refused.error().display();
        EXPECT_NE(text.find(destination.string()), std::string::npos) << text;
        EXPECT_NE(text.find("uid 65534"), std::string::npos) << text;
        EXPECT_NE(text.find(c.entry == Entry::Folder ? "a folder" : "a symbolic link"), std::string::npos) << text;
        EXPECT_FALSE(refused.error().refused()) << text;

        // Their entry as it was, nothing beside it, nothing through the link.
        struct stat status {};
        ASSERT_EQ(::lstat(destination.c_str(), &status), 0);
        EXPECT_EQ(status.st_uid, kOtherUser);
        EXPECT_FALSE(fs::exists(fs::symlink_status(cache::ownership_marker_path(destination))));
        host_contents.expect_untouched();
        EXPECT_TRUE(times_of(host) == host_times);
        // The worker's own copy waits in the area, resumable.
        const fs::path staging = test_support::area_staging(destination, kRevision);
        EXPECT_TRUE(fs::exists(staging / cache::kStagingIdentityName));
        EXPECT_TRUE(fs::exists(staging / cache::kStagingReaderMarkName));

        // The name freed: the kept copy is published, nothing read twice.
        fs::remove_all(destination);
        CopyReports reports;
        const auto staged = cache::stage_from_shared_cache(source.dir(), destination, {.progress = reports.callback()});
        ASSERT_TRUE(staged) << staged.error().display();
        EXPECT_EQ(reports.sum(ProgressUpdate::Received), 0u);
        EXPECT_EQ(reports.sum(ProgressUpdate::Discarded), 0u);
        ASSERT_EQ(::lstat(destination.c_str(), &status), 0);
        EXPECT_TRUE(S_ISDIR(status.st_mode));
        EXPECT_EQ(status.st_uid, ::geteuid());
        EXPECT_EQ(testing::read_text(destination / "snapshots" / kRevision / "config.json"), "{}");
        host_contents.expect_untouched();
    }
}

}  // namespace
}  // namespace tamber_worker::foreign_destination_tests
