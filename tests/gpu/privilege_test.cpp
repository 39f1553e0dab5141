#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "gpu/privilege.hpp"

namespace tamber_worker::gpu {
namespace {

TEST(ProcStatusField, TakesTheFirstLineWithThePrefixTrimmed) {
    const std::string status =
        "Name:\ttamber-worker\nUid:\t1000\t0\t0\t0\nGid:\t0\t0\t0\t0\nCapEff:\t000001ffffffffff\nUid:\t5\t5\t5\t5\n";
    EXPECT_EQ(proc_status_field(status, "Uid:"), "1000\t0\t0\t0");
    EXPECT_EQ(proc_status_field(status, "CapEff:"), "000001ffffffffff");
    EXPECT_EQ(proc_status_field(status, "CapBnd:"), std::nullopt);
    EXPECT_EQ(proc_status_field("Uid:\t0\t0\t0\t0", "Uid:"), "0\t0\t0\t0");  // no final line break
    EXPECT_EQ(proc_status_field("", "Uid:"), std::nullopt);
}

TEST(RunningAsRoot, TheEffectiveUserIdDecides) {
    const std::vector<std::pair<std::string, bool>> cases{
        {"1000\t0\t0\t0", true},   // a set-user-id program run by a user
        {"0\t1000\t1000\t1000", false},
        {"0\t0\t0\t0", true},
        {"0  0", true},
        {"0", false},  // no effective id given
        {"", false},
        {"1000\t00\t0\t0", false},
    };
    for (const auto& [values, root] : cases) {
        SCOPED_TRACE(values);
        EXPECT_EQ(effective_uid_is_root(values), root);
    }
}

TEST(RunningAsRoot, AgreesWithTheKernelForThisProcess) {
    EXPECT_EQ(running_as_root(), ::geteuid() == 0);
    EXPECT_TRUE(read_proc_status_field("Uid:").has_value());
}

}  // namespace
}  // namespace tamber_worker::gpu
