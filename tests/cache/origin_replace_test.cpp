// Replacing a copy of the worker's own in a mounted shared origin, whose hub
// another user (uid 65534) may write (sticky 1777), on a file system with the
// rename flags and on one without them (NFS, FUSE: a seccomp filter answers
// EINVAL to renameat2 with a flag, as they do). The other user tries all
// along to take the repository's name (a link to a host folder, a folder of
// their own), and a reader looks at the served file: the name never changes
// hands, the reader never misses the model, and the new bytes are in when
// the seed answers. Where another user may write inside the old copy, a
// replace without the flags is refused and the old copy keeps serving.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "cache/foreign_staging.hpp"
#include "cache/other_user.hpp"
#include "cache/racing_user.hpp"
#include "support/config_fixtures.hpp"
#include "support/file_helpers.hpp"
#include "support/hub_tree.hpp"
#include "support/no_rename_flags.hpp"
#include "transfer/seed_staging.hpp"

namespace tamber_worker::origin_replace_tests {
namespace {

namespace fs = std::filesystem;
using test_support::HubRepo;
using testing::TempDir;

constexpr std::string_view kDir = "models--org--name";

ino_t inode_of(const fs::path& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 ? status.st_ino : 0;
}

class OriginReplaceTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::permissions(temp.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                         fs::perms::others_read | fs::perms::others_exec);
        local.add_linked_file("config.json", "{\"a\":1}");
        local.add_linked_file("weights/model.safetensors", std::string(200000, 'w'));
        fs::create_directories(hub());
        fs::permissions(temp.path() / "origin", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                                    fs::perms::others_read | fs::perms::others_exec);
        fs::permissions(hub(), fs::perms::all | fs::perms::sticky_bit);
        fs::create_directories(temp.path() / "state");
        // The worker's earlier copy: the same revision with other bytes in one file.
        fs::copy(local.dir(), destination(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        spoil();
    }

    fs::path hub() const { return temp.path() / "origin" / "hub"; }
    fs::path destination() const { return hub() / kDir; }
    fs::path served(const std::string& file) const { return destination() / "snapshots" / local.revision() / file; }

    // The origin's copy of the weights holds other bytes of the same length.
    void spoil() const { test_support::write_text_file(fs::canonical(served("weights/model.safetensors")), std::string(200000, 'x')); }

    transfer::MountedSeed request() const {
        return {.source = local.dir(),
                .destination = destination(),
                .revision = local.revision(),
                .marker = "{\"source\":\"seed\"}",
                .record = temp.path() / "state" / "seed-staging.json",
                .digests = {}};
    }

    // One seed, in a child without the rename flags when `flags` is false; "" when seeded.
    std::string seed(bool flags) const {
        const auto body = [this]() -> std::string {
            const auto seeded = transfer::seed_staging::seed_into_mounted_origin(request(), {});
            if (!seeded) return seeded.error().display();
            return *seeded == transfer::SeedOutcome::Seeded ? std::string() : std::string("already present");
        };
        if (flags) return body();
        const auto run = test_support::run_without_rename_flags(body);
        EXPECT_TRUE(run.filtered) << run.report;
        return run.report;
    }

    // What the hub holds besides the repository and its marker.
    std::vector<std::string> leftovers() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(hub())) {
            const std::string name = entry.path().filename().string();
            if (name != kDir && name != std::string(kDir) + ".tmbr.lock") names.push_back(name);
        }
        return names;
    }

    TempDir temp;
    HubRepo local{temp.path() / "primary" / "hub", kDir};
};

TEST_F(OriginReplaceTest, ARacingUserNeverGetsTheNameWhileACopyIsReplaced) {
    const foreign_staging::HostFolder host(temp.path() / "host");
    for (const bool flags : {true, false}) {
        SCOPED_TRACE(flags ? "with the rename flags" : "without the rename flags");
        const ino_t published = inode_of(destination());
        foreign_staging::ServedFileReader reader(served("config.json"));
        int taken = 0;
        for (int round = 0; round < 8; ++round) {
            SCOPED_TRACE(round);
            spoil();
            std::string outcome;
            {
                foreign_staging::OtherUserRacer racer;
                const fs::path name = destination();
                const fs::path target = host.dir;
                racer.start([name, target] {
                    (void)::symlink(target.c_str(), name.c_str());
                    if (::mkdir(name.c_str(), 0755) == 0) test_support::write_text_file(name / "theirs", "theirs");
                });
                outcome = seed(flags);
            }
            EXPECT_EQ(outcome, "");
            struct stat status {};
            ASSERT_EQ(::lstat(destination().c_str(), &status), 0);
            if (status.st_uid != 0 || !S_ISDIR(status.st_mode)) {
                ++taken;
                fs::remove_all(destination());
                fs::copy(local.dir(), destination(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
                continue;
            }
            EXPECT_EQ(testing::read_text(served("weights/model.safetensors")), std::string(200000, 'w'));
            EXPECT_EQ(leftovers(), std::vector<std::string>{});
        }
        EXPECT_EQ(reader.stop(), 0) << "looks that missed the served file";
        EXPECT_EQ(taken, 0) << "times the other user's entry held the name after a seed";
        if (flags) {
            // The exchange puts the new folder under the name.
            EXPECT_NE(inode_of(destination()), published);
        } else {
            // In place: the folder under the name is the one that served before.
            EXPECT_EQ(inode_of(destination()), published);
        }
    }
    host.expect_untouched();
}

// Another user may write the old copy's folder (0777): without the flags,
// names freed in it could be taken, so the seed is refused, the old copy
// serves as it was and the seed's staging folder is gone; with the flags the
// two folders change places in one step. A folder below it that others may
// write is never merged into: it steps aside whole and the seed goes on.
TEST_F(OriginReplaceTest, AnOldCopyOthersMayWriteIntoIsRefusedWithoutTheFlags) {
    const struct {
        std::string name;
        fs::path opened;
        bool refused;
    } cases[] = {
        {"the repository folder", destination(), true},
        {"its snapshots folder", destination() / "snapshots", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(destination());
        fs::copy(local.dir(), destination(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        spoil();
        fs::permissions(c.opened, fs::perms::all);
        const ino_t published = inode_of(destination());
        const std::string outcome = seed(false);
        EXPECT_EQ(inode_of(destination()), published);
        EXPECT_EQ(leftovers(), std::vector<std::string>{});
        EXPECT_FALSE(fs::exists(request().record));
        if (!c.refused) {
            EXPECT_EQ(outcome, "");
            EXPECT_EQ(testing::read_text(served("weights/model.safetensors")), std::string(200000, 'w'));
            EXPECT_EQ(fs::status(destination() / "snapshots").permissions() & fs::perms::others_write, fs::perms::none);
            continue;
        }
        EXPECT_NE(outcome.find("keeps serving"), std::string::npos) << outcome;
        EXPECT_EQ(testing::read_text(served("weights/model.safetensors")), std::string(200000, 'x'));
        EXPECT_EQ(seed(true), "");
        EXPECT_EQ(testing::read_text(served("weights/model.safetensors")), std::string(200000, 'w'));
        EXPECT_EQ(leftovers(), std::vector<std::string>{});
    }
}

}  // namespace
}  // namespace tamber_worker::origin_replace_tests
