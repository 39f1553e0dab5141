// The per-file plan against another user (uid 65534) who can write the
// cache's hub folder (0777 or 1777): while the plan stages, that user keeps
// exchanging the staging area's name with a folder of their own that holds
// links to a host folder (renameat2 RENAME_EXCHANGE), and keeps trying to
// write into the area. No host file is created, written or removed, and
// nothing of theirs is removed: the plan either publishes the served bytes
// or, when their entry keeps the area's name, is refused by a text naming it
// and its owner.
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "cache/foreign_staging.hpp"
#include "transfer/plan_fixture.hpp"
#include "transfer/source_plan.hpp"

namespace tamber_worker::transfer {
namespace {

namespace fs = std::filesystem;
using foreign_staging::exchange;
using foreign_staging::HostFolder;
using foreign_staging::kOtherUser;
using testing::kPlanRevision;
using testing::PlanBench;
using testing::planned_sha256;
using testing::upstream_source;

// The other user's loop, in a child of its own until it is killed: a folder
// shaped like the area (links to `host` where the worker's folders would
// be) exchanged with the area's name, and writes tried inside the area.
pid_t start_exchanger(const fs::path& hub, const fs::path& host) {
    const pid_t child = ::fork();
    if (child != 0) return child;
    if (::setresgid(kOtherUser, kOtherUser, kOtherUser) != 0 || ::setresuid(kOtherUser, kOtherUser, kOtherUser) != 0) {
        ::_exit(2);
    }
    const fs::path area = hub / ".staging-tmp";
    const fs::path theirs = hub / "theirs";
    for (;;) {
        // Re-made whenever the worker removed it.
        if (::mkdir(theirs.c_str(), 0777) == 0 || errno == EEXIST) {
            (void)::symlink(host.c_str(), (theirs / "models--org--model").c_str());
            (void)::mkdir((theirs / "x").c_str(), 0777);
        }
        (void)exchange(theirs, area);
        (void)::symlink(host.c_str(), (area / "models--org--model").c_str());
        const int fd = ::open((area / "models--org--model" / kPlanRevision / "config.json").c_str(),
                              O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK, 0666);
        if (fd >= 0) ::close(fd);
        (void)exchange(theirs, area);
        if (::symlink(host.c_str(), area.c_str()) != 0) (void)::usleep(200);
    }
}

TEST(SourcePlanRace, AnotherUserExchangingTheStagingAreaNeverRedirectsAWrite) {
    for (const auto& [label, mode] : std::vector<std::pair<std::string, fs::perms>>{
             {"0777", fs::perms::all}, {"1777", fs::perms::all | fs::perms::sticky_bit}}) {
        SCOPED_TRACE(label);
        PlanBench bench;
        fs::permissions(bench.root(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        fs::permissions(bench.root() / "cache", fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        fs::permissions(bench.hub(), mode);
        // Only root can write the host folder: any change there is the worker's.
        const HostFolder host(bench.root() / "host");

        auto& config = bench.serve("config.json", 300, 71);
        auto& weights = bench.serve("weights.bin", 1500000, 72);
        auto& nested = bench.serve("tokenizer.json", 4000, 73);
        testing::RangeServerFaults slow;
        slow.trickle_bytes_per_second = 1000000;
        weights.server->set_faults(slow);
        protocol::ModelSourcePlan plan{{planned_sha256("config.json", config, {upstream_source(config.server->url())}),
                                        planned_sha256("weights.bin", weights, {upstream_source(weights.server->url())}),
                                        planned_sha256("sub/dir/tokenizer.json", nested,
                                                       {upstream_source(nested.server->url())})}};

        const pid_t exchanger = start_exchanger(bench.hub(), host.dir);
        ASSERT_GT(exchanger, 0);
        auto result = bench.execute(bench.request(plan));
        ::kill(exchanger, SIGKILL);
        int status = 0;
        ::waitpid(exchanger, &status, 0);

        host.expect_untouched();
        if (!result) {
            const std::string text = result.error().display();
            EXPECT_NE(text.find("refusing the staging folder"), std::string::npos) << text;
            EXPECT_NE(text.find("uid 65534"), std::string::npos) << text;
            continue;
        }
        for (const auto& [name, served] : std::vector<std::pair<std::string, testing::ServedFile*>>{
                 {"config.json", &config}, {"weights.bin", &weights}, {"sub/dir/tokenizer.json", &nested}}) {
            const fs::path published = bench.snapshot() / name;
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(published))) << name;
            EXPECT_EQ(testing::sha256_of_file(published), served->sha256()) << name;
            struct stat owner {};
            ASSERT_EQ(::lstat(published.c_str(), &owner), 0);
            EXPECT_EQ(owner.st_uid, ::geteuid()) << name;
        }
    }
}

}  // namespace
}  // namespace tamber_worker::transfer
