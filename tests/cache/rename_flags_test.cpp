// Publishing and replacing a repository on a file system that refuses the
// rename flags (RENAME_NOREPLACE, RENAME_EXCHANGE: NFS mounts, FUSE). The
// refusal is made by a seccomp filter on the thread that publishes, which
// answers EINVAL to renameat2 with either flag, as those file systems do.
// Nothing may be lost: a replace never frees the repository's name (the new
// copy goes into the old folder, which keeps serving until it is in), also
// while another user (uid 65534) races for the name in a sticky 1777 hub; a
// copy an earlier version left aside is restored by the next attempt.
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/fs.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "cache/cache_copy.hpp"
#include "cache/foreign_staging.hpp"
#include "cache/other_user.hpp"
#include "cache/racing_user.hpp"
#include "cache/staging_area.hpp"
#include "support/config_fixtures.hpp"
#include "support/file_helpers.hpp"
#include "support/hub_tree.hpp"

namespace tamber_worker::rename_flags_tests {
namespace {

namespace fs = std::filesystem;
using foreign_staging::kOtherUser;
using test_support::HubRepo;
using testing::TempDir;

const std::string kOldRevision(test_support::kRevisionA);
const std::string kNewRevision(40, 'b');

// Makes renameat2 with either flag fail with EINVAL on the calling thread
// (and only there): the answer of NFS and FUSE file systems.
bool refuse_rename_flags_on_this_thread() {
#if defined(__x86_64__)
    constexpr unsigned kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
    constexpr unsigned kArch = AUDIT_ARCH_AARCH64;
#endif
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_renameat2, 0, 3),
        // The low half of the flags argument (little-endian).
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[4])),
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, RENAME_NOREPLACE | RENAME_EXCHANGE, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EINVAL & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// `body` on a thread of its own that cannot use the rename flags.
void without_rename_flags(const std::function<void()>& body) {
    bool filtered = false;
    std::thread worker([&] {
        filtered = refuse_rename_flags_on_this_thread();
        if (filtered) body();
    });
    worker.join();
    ASSERT_TRUE(filtered) << "could not install the seccomp filter";
}

ino_t inode_of(const fs::path& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 ? status.st_ino : 0;
}

class RenameFlagsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The other user must reach the hub.
        fs::permissions(temp.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                         fs::perms::others_read | fs::perms::others_exec);
        old_source.add_linked_file("model.safetensors", "old weights");
        new_source.add_linked_file("model.safetensors", "new weights");
        fs::create_directories(hub());
        // The filter refuses the flags everywhere, this probe included.
        without_rename_flags([] {
            errno = 0;
            const long done = ::syscall(SYS_renameat2, AT_FDCWD, "/nonexistent-a", AT_FDCWD, "/nonexistent-b",
                                        RENAME_NOREPLACE);
            EXPECT_EQ(done, -1);
            EXPECT_EQ(errno, EINVAL);
        });
    }

    fs::path hub() const { return temp.path() / "primary" / "hub"; }
    fs::path destination() const { return hub() / "models--org--name"; }
    fs::path replaced_copy() const { return hub() / ".staging-tmp" / "models--org--name.replaced"; }
    fs::path snapshot(const std::string& revision) const { return destination() / "snapshots" / revision; }

    // The tree of `source` staged in the area under `staged`; its inode.
    ino_t stage(const HubRepo& source, const std::string& staged) {
        auto area = cache::staging_area_of(destination());
        EXPECT_TRUE(area);
        auto into = (*area)->fresh(staged);
        EXPECT_TRUE(into);
        EXPECT_TRUE(cache::copy_tree_into(source.dir(), *into, destination(), {}));
        return inode_of((*area)->path() / staged);
    }

    std::expected<void, cache::CopyError> replace(const std::string& staged) {
        auto area = cache::staging_area_of(destination());
        EXPECT_TRUE(area);
        return cache::replace_repository(**area, staged, destination(), cache::ReplacePolicy::CreatedByCaller);
    }

    // The old revision published with the flags refused; the replace of it
    // by the new one is what the tests look at.
    void publish_old() {
        const ino_t staged = stage(old_source, "old");
        without_rename_flags([&] { ASSERT_TRUE(replace("old")); });
        ASSERT_EQ(inode_of(destination()), staged);
        ASSERT_TRUE(fs::exists(snapshot(kOldRevision) / "model.safetensors"));
    }

    TempDir temp;
    HubRepo old_source{temp.path() / "origin-old" / "hub", "models--org--name", kOldRevision};
    HubRepo new_source{temp.path() / "origin-new" / "hub", "models--org--name", kNewRevision};
};

// Published into a free name and replaced, each with the flags refused: the
// name keeps the folder it held, which holds the new copy now with the old
// revision carried into it, and nothing is left aside or in the area.
TEST_F(RenameFlagsTest, PublishesAndReplacesWithPlainRenames) {
    publish_old();
    const ino_t published = inode_of(destination());
    (void)stage(new_source, "new");
    without_rename_flags([&] {
        const auto replaced = replace("new");
        ASSERT_TRUE(replaced) << replaced.error().display();
    });
    EXPECT_EQ(inode_of(destination()), published);
    EXPECT_EQ(testing::read_text(snapshot(kNewRevision) / "model.safetensors"), "new weights");
    EXPECT_EQ(testing::read_text(snapshot(kOldRevision) / "model.safetensors"), "old weights");
    EXPECT_EQ(testing::read_text(destination() / "refs" / "main"), kNewRevision);
    EXPECT_FALSE(fs::exists(fs::symlink_status(replaced_copy())));
    EXPECT_FALSE(fs::exists(fs::symlink_status(hub() / ".staging-tmp" / "new")));
}

// An old copy whose folder another user may write: a name freed in it could
// be taken, so the replace is refused before anything moves and the old
// copy keeps serving as it was.
TEST_F(RenameFlagsTest, AnOldCopyOthersMayWriteIntoIsNotReplacedInPlace) {
    publish_old();
    const ino_t published = inode_of(destination());
    fs::permissions(destination(), fs::perms::all);
    (void)stage(new_source, "new");
    without_rename_flags([&] {
        const auto refused = replace("new");
        ASSERT_FALSE(refused);
        EXPECT_NE(refused.error().display().find("keeps serving"), std::string::npos) << refused.error().display();
    });
    EXPECT_EQ(inode_of(destination()), published);
    EXPECT_EQ(testing::read_text(snapshot(kOldRevision) / "model.safetensors"), "old weights");
    EXPECT_EQ(testing::read_text(destination() / "refs" / "main"), kOldRevision);
    EXPECT_FALSE(fs::exists(snapshot(kNewRevision)));
}

// A copy set aside that could not be put back (another user took the name):
// the next replace refuses while the name is theirs, naming the copy and the
// owner, and restores the copy once the name is free again.
TEST_F(RenameFlagsTest, ACopyLeftAsideIsRestoredByTheNextAttempt) {
    publish_old();
    fs::permissions(hub(), fs::perms::all | fs::perms::sticky_bit);
    // What a replace cut short leaves: the old copy in the area, the name taken.
    fs::rename(destination(), replaced_copy());
    const foreign_staging::HostFolder host(temp.path() / "host");
    ASSERT_TRUE(foreign_staging::as_other_user([&] { return ::symlink(host.dir.c_str(), destination().c_str()) == 0; }));

    (void)stage(new_source, "new");
    without_rename_flags([&] {
        const auto refused = replace("new");
        ASSERT_FALSE(refused);
        const std::string text = refused.error().display();
        EXPECT_NE(text.find(replaced_copy().string()), std::string::npos) << text;
        EXPECT_NE(text.find("uid 65534"), std::string::npos) << text;
    });
    EXPECT_TRUE(fs::exists(replaced_copy() / "snapshots" / kOldRevision));
    EXPECT_TRUE(fs::is_symlink(destination()));
    host.expect_untouched();

    ASSERT_TRUE(foreign_staging::as_other_user([&] { return ::unlink(destination().c_str()) == 0; }));
    without_rename_flags([&] {
        const auto replaced = replace("new");
        ASSERT_TRUE(replaced) << replaced.error().display();
    });
    EXPECT_EQ(testing::read_text(snapshot(kNewRevision) / "model.safetensors"), "new weights");
    EXPECT_EQ(testing::read_text(snapshot(kOldRevision) / "model.safetensors"), "old weights");
    EXPECT_FALSE(fs::exists(fs::symlink_status(replaced_copy())));
    host.expect_untouched();
}

// Another user plants a link to a host folder under the repository's name
// whenever it is free, while the repository is replaced again and again in
// a sticky hub, and a reader looks at the served file all along. Every
// replace succeeds with the new copy in the folder that held the old one:
// the name never changes hands, the reader never misses the model, and the
// host folder is never touched.
TEST_F(RenameFlagsTest, ARacingUserNeverGetsTheNameOfAReplacedRepository) {
    publish_old();
    fs::permissions(hub(), fs::perms::all | fs::perms::sticky_bit);
    const ino_t published = inode_of(destination());
    const foreign_staging::HostFolder host(temp.path() / "host");
    foreign_staging::ServedFileReader reader(destination() / "snapshots" / kOldRevision / "model.safetensors");
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        const std::string staged = "new-" + std::to_string(round);
        (void)stage(new_source, staged);
        std::expected<void, cache::CopyError> outcome;
        {
            const foreign_staging::RacingUser racer({.plants = {{destination(), host.dir}}});
            without_rename_flags([&] { outcome = replace(staged); });
        }
        ASSERT_TRUE(outcome) << outcome.error().display();
        ASSERT_EQ(inode_of(destination()), published);
        EXPECT_EQ(testing::read_text(snapshot(kNewRevision) / "model.safetensors"), "new weights");
    }
    EXPECT_EQ(reader.stop(), 0) << "looks that missed the served file";
    host.expect_untouched();
    EXPECT_FALSE(fs::exists(fs::symlink_status(replaced_copy())));
}

// The area's own publish into a free name: refused while the name is taken
// (an empty folder included, which a plain rename would replace), answered
// once the name holds the folder published.
TEST_F(RenameFlagsTest, TheAreaPublishesOnlyIntoAFreeName) {
    auto area = cache::staging_area_of(destination());
    ASSERT_TRUE(area);
    ASSERT_TRUE((*area)->fresh("staged"));
    fs::create_directories(destination());
    without_rename_flags([&] {
        EXPECT_FALSE((*area)->publish("staged", "models--org--name"));
        EXPECT_TRUE((*area)->status("staged"));
        fs::remove(destination());
        EXPECT_TRUE((*area)->publish("staged", "models--org--name"));
    });
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(destination())));
    EXPECT_FALSE((*area)->status("staged"));
}

}  // namespace
}  // namespace tamber_worker::rename_flags_tests
