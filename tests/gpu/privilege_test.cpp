/*
 * Checks how the worker decides whether it may write GPU settings through NVML. Texts in the
 * layout of /proc/self/status pass through the field reader, the root test and the blocker check,
 * so those cases run under any user. Two tests ask about the running process instead, one of them
 * in a forked child whose /proc is hidden. The last test pairs status texts with backends that
 * have GPUs, have none, or failed to load.
 */
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "gpu/fake_nvml.hpp"
#include "gpu/privilege.hpp"

namespace tamber_worker::gpu {
namespace {

// The text holds a second Uid line full of 5s, so taking the last match instead of the first would
// show. An absent field gives nullopt, not an empty string.
TEST(ProcStatusField, TakesTheFirstLineWithThePrefixTrimmed) {
    const std::string status =
        "Name:\ttamber-worker\nUid:\t1000\t0\t0\t0\nGid:\t0\t0\t0\t0\nCapEff:\t000001ffffffffff\nUid:\t5\t5\t5\t5\n";
    EXPECT_EQ(proc_status_field(status, "Uid:"), "1000\t0\t0\t0");
    EXPECT_EQ(proc_status_field(status, "CapEff:"), "000001ffffffffff");
    EXPECT_EQ(proc_status_field(status, "CapBnd:"), std::nullopt);
    EXPECT_EQ(proc_status_field("Uid:\t0\t0\t0\t0", "Uid:"), "0\t0\t0\t0");  // no final line break
    EXPECT_EQ(proc_status_field("", "Uid:"), std::nullopt);
}

// The Uid values are the real, effective, saved and filesystem ids, in that order, and the second
// one decides. It is matched as text: "00" does not count as root.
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

// A root worker without /proc (an empty folder in its place) is still root.
TEST(RunningAsRoot, WithoutProcTheKernelIsAsked) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to hide /proc in a mount namespace of its own";
    // The mount namespace is changed in a child, so the test process keeps its own /proc.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The mounts are made private first; on a shared mount tree the tmpfs over /proc would
        // spread to the host's namespace.
        const bool hidden = ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                            ::mount("none", "/proc", "tmpfs", 0, nullptr) == 0;
        // Status 2 means the setup was refused, which the parent turns into a skip; status 1 is a
        // wrong answer.
        if (!hidden) ::_exit(2);
        ::_exit(running_as_root() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "no mount namespace here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "root without /proc was taken for another user";
}

TEST(NvmlWriteBlocker, RootThenSysAdminThenAUsableLibraryWithAGpu) {
    const std::string not_root = "the worker is not running as root";
    const std::string no_admin = "the worker has no CAP_SYS_ADMIN (a containerised worker needs --cap-add=SYS_ADMIN)";
    // CAP_SYS_ADMIN is capability 21 and 1 << 21 is 0x200000, so this mask grants it alone. The
    // mask 0xa80425fb further down has bit 21 clear.
    const std::string privileged = "Uid:\t0\t0\t0\t0\nCapEff:\t0000000000200000\n";
    {
        // The fake answers from the table of its latest initialisation: one backend at a time.
        testing::FakeNvml two_gpus(testing::FakeNvml::with_devices(json::Value::array(
            {testing::full_device("00000000:3B:00.0", "GPU-a"), testing::full_device("00000000:3C:00.0", "GPU-b")})));
        const auto healthy = two_gpus.backend();
        // The user id is judged before the capabilities: an empty status lacks both, yet the root
        // message is the one expected.
        const struct {
            std::string status;
            std::optional<std::string> blocker;
        } cases[] = {
            {"Uid:\t1000\t0\t0\t0\nCapEff:\t000001ffffffffff\n", std::nullopt},
            {privileged, std::nullopt},
            {"Uid:\t0\t1000\t1000\t1000\nCapEff:\t000001ffffffffff\n", not_root},
            {"", not_root},
            {"Uid:\t0\t0\t0\t0\nCapEff:\t00000000a80425fb\n", no_admin},
            {"Uid:\t0\t0\t0\t0\nCapEff:\t\n", no_admin},
            {"Uid:\t0\t0\t0\t0\nCapEff:\tzz\n", no_admin},
            {"Uid:\t0\t0\t0\t0\n", no_admin},
        };
        for (const auto& c : cases) EXPECT_EQ(nvml_write_blocker(c.status, *healthy), c.blocker) << c.status;
    }
    {
        testing::FakeNvml no_gpu(testing::FakeNvml::with_devices(json::Value::array()));
        EXPECT_EQ(nvml_write_blocker(privileged, *no_gpu.backend()), "no NVML-capable GPU on this node");
    }
    const NvmlBackend missing("/nonexistent/libnvidia-ml.so.1");
    EXPECT_EQ(nvml_write_blocker(privileged, missing), "NVML is unavailable: " + missing.init_error().value_or("?"));
}

}  // namespace
}  // namespace tamber_worker::gpu
