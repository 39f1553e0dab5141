#include "node/host_facts.hpp"

#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/utsname.h>

#include "support/exchanged_folders.hpp"
#include "support/test_pki.hpp"

namespace tamber_worker {
namespace {

namespace fs = std::filesystem;
using testing::TempPkiDir;

// Missing parent folders are made and old text is replaced, so a loop can reuse one path for all
// its cases. The temporary stream is closed at the end of the statement, so the code under test
// reads the complete text.
void spit(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A file that cannot be opened reads as an empty string, so compare with text that is not empty to
// prove that the file exists.
std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Sets a variable for the life of the object, or unsets it when `value` is null. The environment
// belongs to the whole process, so no other thread should be reading it meanwhile. Only the
// pointer to the name is kept, so the name must outlive the object.
class ScopedVariable {
public:
    ScopedVariable(const char* name, const char* value) : name_(name) {
        // The old value is copied before `setenv` can invalidate the pointer that `getenv` gave.
        // The optional keeps a variable that was set but empty apart from one that was not set.
        if (const char* old = std::getenv(name)) {
            old_ = old;
        }
        value != nullptr ? ::setenv(name, value, 1) : ::unsetenv(name);
    }
    ~ScopedVariable() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(ReadCpuinfo, CountsDistinctPhysicalCores) {
    TempPkiDir dir;
    // Makes 2 x 2 x 8 = 32 processor records but only 16 distinct pairs of physical id and core
    // id. Both sockets use core ids 0 to 7, so counting core ids alone would give 8. The `\r\n`
    // checks that a carriage return after the number does no harm.
    std::string two_sockets;
    for (int thread = 0; thread < 2; ++thread) {
        for (int socket = 0; socket < 2; ++socket) {
            for (int core = 0; core < 8; ++core) {
                two_sockets += fmt::format("processor\t: x\nmodel name\t: Example CPU 9000\nphysical id\t: {}\n"
                                           "core id\t\t: {}\r\n\n",
                                           socket, core);
            }
        }
    }
    struct Case {
        const char* what;
        std::string text;
        node::CpuInfo expected;
    };
    // The 4 passed to `read_cpuinfo` below is the count expected back when no core can be counted.
    // A core id counts only while a physical id is in force: in the third case core 0 comes too
    // early and only core 1 counts, and in the fourth the line without a colon ends the id, so
    // only core 0 counts.
    const std::vector<Case> cases{
        {"two sockets, two threads per core", two_sockets, {"Example CPU 9000", 16}},
        {"no physical id", "model name : VM CPU\ncore id : 0\ncore id : 1\n", {"VM CPU", 4}},
        {"core id before any physical id", "core id : 0\nphysical id : 0\ncore id : 1\n", {"", 1}},
        {"physical id without a colon clears it", "physical id : 0\ncore id : 0\nphysical id\ncore id : 1\n", {"", 1}},
        {"first non-blank model name wins", "model name :   \nmodel name : Second\nmodel name : Third\n", {"Second", 4}},
        {"model name without colon", "model name\n", {"", 4}},
    };
    for (const Case& c : cases) {
        spit(dir / "cpuinfo", c.text);
        const node::CpuInfo info = node::read_cpuinfo(4, dir / "cpuinfo");
        EXPECT_EQ(info.model, c.expected.model) << c.what;
        EXPECT_EQ(info.physical_cores, c.expected.physical_cores) << c.what;
    }
    // A missing file gives the same fallback as one without usable lines: no model, and the count
    // passed in.
    const node::CpuInfo missing = node::read_cpuinfo(3, dir / "absent");
    EXPECT_EQ(missing.model, "");
    EXPECT_EQ(missing.physical_cores, 3u);
}

TEST(ReadMeminfo, ConvertsKilobytesToGibibytesWithOneDecimal) {
    TempPkiDir dir;
    // This is 16318464 kB, or 15.5625 GiB, which rounds to 15.6; half of it is 7.78125, which
    // rounds to 7.8.
    const double total_kb = 15.5625 * 1024 * 1024;
    struct Case {
        std::string text;
        node::MemoryGb expected;
    };
    // Free memory is taken from MemAvailable, and used memory is the total less that. Where
    // MemAvailable is 0 or absent, MemFree takes its place: in the third case it equals the total,
    // so nothing is used. A total that is not a number makes all three zero.
    const std::vector<Case> cases{
        {fmt::format("MemTotal: {} kB\nMemFree: 1 kB\nMemAvailable: {} kB\n", total_kb, total_kb / 2), {15.6, 7.8, 7.8}},
        {fmt::format("MemTotal: {} kB\nMemFree: {} kB\nMemAvailable: 0 kB\n", total_kb, total_kb / 2), {15.6, 7.8, 7.8}},
        {fmt::format("MemTotal:  {} kB\nMemFree: {} kB\nno colon here\n", total_kb, total_kb), {15.6, 0.0, 15.6}},
        {"MemTotal: lots\n", {0.0, 0.0, 0.0}},
    };
    for (const Case& c : cases) {
        spit(dir / "meminfo", c.text);
        const node::MemoryGb memory = node::read_meminfo_gb(dir / "meminfo");
        EXPECT_DOUBLE_EQ(memory.total, c.expected.total) << c.text;
        EXPECT_DOUBLE_EQ(memory.used, c.expected.used) << c.text;
        EXPECT_DOUBLE_EQ(memory.free, c.expected.free) << c.text;
    }
    const node::MemoryGb missing = node::read_meminfo_gb(dir / "absent");
    EXPECT_EQ(missing.total + missing.used + missing.free, 0.0);
}

TEST(CollectHostFacts, ReadsTheHostFromItsSources) {
    TempPkiDir dir;
    const node::HostFactsSources sources{dir / "proc", dir / "cgroup"};
    spit(dir / "proc/sys/kernel/hostname", "kernel-name\n");
    spit(dir / "proc/sys/kernel/osrelease", "6.8.0-45-generic\n");
    spit(dir / "proc/cpuinfo", "model name : Example CPU\nphysical id : 0\ncore id : 0\ncore id : 1\n");
    // 2097152 kB is 2 GiB and 1048576 kB is 1 GiB, hence the 2.0, 1.0 and 1.0 below.
    spit(dir / "proc/meminfo", "MemTotal: 2097152 kB\nMemAvailable: 1048576 kB\n");

    {
        // The variable wins over the kernel's hostname file, and the blanks around its value are
        // trimmed.
        ScopedVariable host("HOST_HOSTNAME", "  node-7\n");
        const node::HostFacts facts = node::collect_host_facts("nvidia", "550.54", sources);
        EXPECT_EQ(facts.hostname, "node-7");
        EXPECT_EQ(facts.os, "Linux 6.8.0-45-generic");
        EXPECT_EQ(facts.cpu_model, "Example CPU");
        EXPECT_EQ(facts.cpu_cores_physical, 2u);
        EXPECT_DOUBLE_EQ(facts.ram_total_gb, 2.0);
        EXPECT_DOUBLE_EQ(facts.ram_used_gb, 1.0);
        EXPECT_DOUBLE_EQ(facts.ram_free_gb, 1.0);
        EXPECT_EQ(facts.gpu_vendor, "nvidia");
        EXPECT_EQ(facts.gpu_driver, "550.54");
        EXPECT_GE(facts.cpu_cores_logical, 1u);
    }
    {
        // A blank variable counts as unset, so the name comes from the kernel's file. A driver
        // version given without a vendor is still reported.
        ScopedVariable host("HOST_HOSTNAME", " \t ");
        const node::HostFacts facts = node::collect_host_facts(std::nullopt, "550.54", sources);
        EXPECT_EQ(facts.hostname, "kernel-name");
        EXPECT_EQ(facts.gpu_vendor, std::nullopt);
        EXPECT_EQ(facts.gpu_driver, "550.54");
    }
    // Without these files the hostname falls through to `HOSTNAME`, and the system name loses its
    // release. The last block unsets both variables as well, which leaves "unknown".
    fs::remove(dir / "proc/sys/kernel/hostname");
    fs::remove(dir / "proc/sys/kernel/osrelease");
    {
        ScopedVariable host("HOST_HOSTNAME", nullptr);
        ScopedVariable fallback("HOSTNAME", "env-name");
        // A vendor given without a driver version is dropped, unlike the driver without a vendor
        // above.
        const node::HostFacts facts = node::collect_host_facts("nvidia", std::nullopt, sources);
        EXPECT_EQ(facts.hostname, "env-name");
        EXPECT_EQ(facts.os, "Linux");
        EXPECT_EQ(facts.gpu_vendor, std::nullopt);
        EXPECT_EQ(facts.gpu_driver, std::nullopt);
    }
    {
        ScopedVariable host("HOST_HOSTNAME", nullptr);
        ScopedVariable fallback("HOSTNAME", nullptr);
        EXPECT_EQ(node::collect_host_facts(std::nullopt, std::nullopt, sources).hostname, "unknown");
    }
}

TEST(CollectHostFacts, ReportsTheArchitectureItWasBuiltFor) {
    utsname name{};
    ASSERT_EQ(::uname(&name), 0);
    // The kernel and the build agree on the usual 64-bit machines.
    EXPECT_EQ(node::collect_host_facts(std::nullopt, std::nullopt).arch, std::string(name.machine));
}

TEST(AvailableParallelism, IsCappedByTheCgroupQuota) {
    TempPkiDir dir;
    const node::HostFactsSources sources{dir / "proc", dir / "cgroup"};
    // This is the cgroup v2 form of the line: the path after `0::` is looked up beneath the cgroup
    // folder, here as `outer/inner`.
    spit(dir / "proc/self/cgroup", "0::/outer/inner\n");
    spit(dir / "cgroup/outer/inner/cpu.max", "max 100000\n");
    // A quota of "max" sets no limit, so the expected number is that of the CPUs this thread may
    // run on, which can be fewer than the machine has.
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
    EXPECT_EQ(node::available_parallelism(sources), static_cast<std::uint32_t>(CPU_COUNT(&allowed)));

    // The limit sits on the parent while the inner group stays at "max", so the parents have to be
    // read too. 150000 / 100000 is 1.5 CPUs, rounded down to 1; the next quota gives 0.5, which is
    // raised to 1.
    spit(dir / "cgroup/outer/cpu.max", "150000 100000\n");
    EXPECT_EQ(node::available_parallelism(sources), 1u);
    spit(dir / "cgroup/outer/cpu.max", "50000 100000\n");
    EXPECT_EQ(node::available_parallelism(sources), 1u);  // never below one
}

TEST(ReadMachineId, CreatesTheIdOnceAndKeepsIt) {
    TempPkiDir dir;
    // Neither folder exists yet, so `read_machine_id` has to make both.
    const fs::path path = dir / "not" / "yet" / "machine-id";
    const auto first = node::read_machine_id(path);
    ASSERT_TRUE(first.has_value()) << first.error().display();
    EXPECT_EQ(first->size(), 36u);
    // In the 8-4-4-4-12 layout of a UUID, index 14 is the version digit and index 19 the variant
    // digit, which is 8, 9, a or b for this kind.
    EXPECT_EQ((*first)[14], '4');
    EXPECT_NE(std::string_view("89ab").find((*first)[19]), std::string_view::npos);
    EXPECT_EQ(slurp(path), *first + "\n");
    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);

    EXPECT_EQ(node::read_machine_id(path), *first);
    // The id file is alone in its folder, so nothing used while making it was left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()), 1);
}

TEST(ReadMachineId, ConcurrentFirstCallersAgreeOnOneId) {
    TempPkiDir dir;
    const fs::path path = dir / "machine-id";
    // Sized before the threads start, so each one writes its own element and the vector never
    // moves.
    std::vector<std::string> ids(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        threads.emplace_back([&, i] { ids[i] = node::read_machine_id(path).value_or("failed"); });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (const std::string& id : ids) {
        EXPECT_EQ(id, ids.front());
    }
    // Also catches the case where every caller failed: the ids would then agree on "failed", but
    // the file would not hold that text.
    EXPECT_EQ(slurp(path), ids.front() + "\n");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(ReadMachineId, ChecksAnExistingFileAndNeverRewritesIt) {
    TempPkiDir dir;
    const fs::path path = dir / "machine-id";
    // Blanks around the id are ignored and its upper case is kept, so the id comes back as written
    // rather than normalised.
    spit(path, "  0B6A1C2D-3E4F-4A5B-8C6D-7E8F9A0B1C2D \n");
    EXPECT_EQ(node::read_machine_id(path), "0B6A1C2D-3E4F-4A5B-8C6D-7E8F9A0B1C2D");

    const std::string fix =
        ": write the installation id it held into it, or remove it to make a new one (the host then reports a new "
        "installation)";
    // In order: version digit 1 instead of 4, one digit too few at the end, variant digit c, and
    // an underscore in place of the last hyphen. The last two hold nothing or only blanks, and get
    // a message of their own.
    const std::vector<std::pair<std::string, std::string>> bad_files = {
        {"0b6a1c2d-3e4f-1a5b-8c6d-7e8f9a0b1c2d\n", "does not hold a version 4 UUID"},
        {"0b6a1c2d-3e4f-4a5b-8c6d-7e8f9a0b1c2\n", "does not hold a version 4 UUID"},
        {"0b6a1c2d-3e4f-4a5b-cc6d-7e8f9a0b1c2d\n", "does not hold a version 4 UUID"},
        {"0b6a1c2d-3e4f-4a5b-8c6d_7e8f9a0b1c2d\n", "does not hold a version 4 UUID"},
        {"", "is empty"},
        {" \n", "is empty"},
    };
    for (const auto& [bad, said] : bad_files) {
        spit(path, bad);
        const auto id = node::read_machine_id(path);
        ASSERT_FALSE(id.has_value()) << bad;
        EXPECT_EQ(id.error().display(), "config: the machine id file " + path.string() + " " + said + fix);
        // A refused file keeps its bytes, so whoever repairs it can still see what it held.
        EXPECT_EQ(slurp(path), bad);
    }

    // In a folder others may write, only the worker's own file that others
    // may not write serves.
    spit(path, "0b6a1c2d-3e4f-4a5b-8c6d-7e8f9a0b1c2d\n");
    // Mode 01777 is that of `/tmp`: anyone may add entries. The file passes while the worker owns
    // it and is refused once it belongs to uid 65534, although its content is the same valid id.
    ASSERT_EQ(::chmod(dir.path().c_str(), 01777), 0);
    EXPECT_TRUE(node::read_machine_id(path).has_value());
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    EXPECT_EQ(node::read_machine_id(path).error().display(),
              "config: the machine id file " + path.string() + " lies in " + dir.path().string() +
                  ", a folder other users may write, and is owned by uid 65534" + fix);
    // Owner and mode are put back so that the next case is refused only for being a folder.
    ASSERT_EQ(::chown(path.c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(dir.path().c_str(), 0700), 0);

    // A folder is said as the setting that names it, not as the identity store.
    fs::remove(path);
    fs::create_directory(path);
    EXPECT_EQ(node::read_machine_id(path).error().display(),
              "config: the machine id file " + path.string() +
                  " is a folder: set TMBR_MACHINE_ID_FILE to a file path (made on first use), or unset it for "
                  "/etc/tamber/machine-id");
    EXPECT_TRUE(fs::is_empty(path));
}

// A set path's missing folder may be a disk not mounted yet: never made.
TEST(ReadMachineId, TheFolderOfASetPathIsNeverMade) {
    TempPkiDir dir;
    const fs::path path = dir / "unmounted" / "machine-id";
    // The variable names the very path that is read, which marks the path as set by hand. In
    // `CreatesTheIdOnceAndKeepsIt` missing folders are made; here the call must fail and leave the
    // disk as it was.
    ScopedVariable set("TMBR_MACHINE_ID_FILE", path.c_str());
    EXPECT_EQ(node::read_machine_id(path).error().display(),
              "config: the folder " + (dir / "unmounted").string() + " of the machine id file " + path.string() +
                  " is missing: make it (on the disk meant to keep the id), or unset TMBR_MACHINE_ID_FILE for "
                  "/etc/tamber/machine-id");
    EXPECT_FALSE(fs::exists(dir / "unmounted"));
}

// Where the path to the id's folder is made to lead elsewhere again and
// again (the folder exchanged by a rename with another user's folder), each
// new id is made, linked and kept in the folder as it was opened and judged,
// and is the one returned, or the id is refused for the other user's folder;
// that folder, which root never writes into, receives nothing.
TEST(ReadMachineId, IsMadeInTheFolderJudgedWhateverItsPathLeadsToMeanwhile) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
    TempPkiDir dir;
    const fs::path ours_path = dir / "tamber";
    const fs::path theirs = dir / "theirs";
    fs::create_directories(ours_path);
    fs::create_directories(theirs);
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    // Both folders are opened before the exchanges begin. A descriptor stays with its folder
    // whatever the path leads to, so the removals and checks below reach the intended folder even
    // in the middle of an exchange.
    const util::UniqueFd ours = test_support::hold_folder(ours_path);
    const util::UniqueFd their_folder = test_support::hold_folder(theirs);
    ASSERT_TRUE(ours.valid() && their_folder.valid());
    ScopedVariable unset("TMBR_MACHINE_ID_FILE", nullptr);
    int made = 0;
    int refused = 0;
    {
        test_support::ExchangedFolders exchanging(ours_path, theirs);
        // Timing decides whether a round makes an id or is refused, so the loop goes on until it
        // has seen ten ids and one refusal, with 200 rounds as its limit.
        for (int round = 0; round < 200 && (made < 10 || refused < 1); ++round) {
            SCOPED_TRACE(round);
            ::unlinkat(ours.get(), "machine-id", 0);
            const auto id = node::read_machine_id(ours_path / "machine-id");
            // Checked whichever way the round went, since a refusal must not leave anything in the
            // other user's folder either.
            EXPECT_EQ(test_support::names_beneath(their_folder.get()), std::vector<std::string>{});
            if (id) {
                ++made;
                EXPECT_EQ(test_support::read_beneath(ours.get(), "machine-id"), *id + "\n");
                EXPECT_EQ(test_support::names_beneath(ours.get()), std::vector<std::string>{"machine-id"});
            } else {
                ++refused;
                EXPECT_NE(id.error().display().find("is owned by uid 65534"), std::string::npos)
                    << id.error().display();
            }
            // Stops at the first failing round, so one fault is not reported up to 200 times.
            if (::testing::Test::HasFailure()) break;
        }
    }
}

TEST(MachineIdPath, ComesFromTheEnvironmentUnchanged) {
    {
        ScopedVariable unset("TMBR_MACHINE_ID_FILE", nullptr);
        EXPECT_EQ(node::machine_id_path(), fs::path("/etc/tamber/machine-id"));
    }
    // The blanks at both ends belong to the expected path: unlike the hostname, this setting is
    // not trimmed.
    ScopedVariable set("TMBR_MACHINE_ID_FILE", " /srv/id ");
    EXPECT_EQ(node::machine_id_path(), fs::path(" /srv/id "));
}

TEST(EnvNonblank, KeepsTheValueAsGivenUnlessBlank) {
    ScopedVariable spaced("TMBR_TEST_NONBLANK", "  digest \n");
    EXPECT_EQ(node::env_nonblank("TMBR_TEST_NONBLANK"), "  digest \n");
    // A value of blanks alone reads the same as a variable that was never set.
    ScopedVariable blank("TMBR_TEST_BLANK", " \t\n");
    EXPECT_EQ(node::env_nonblank("TMBR_TEST_BLANK"), std::nullopt);
    EXPECT_EQ(node::env_nonblank("TMBR_TEST_UNSET_VARIABLE"), std::nullopt);
}

// What registration announces of the digests and the data host: a value that
// names a digest, a pinned image reference or a host goes as set; another
// is left out (and said once, which the start-up tests show).
TEST(AnnouncedValues, OnlyDigestsPinnedReferencesAndHostsAreAnnounced) {
    // A SHA-256 digest is 32 bytes, so 64 hex digits; `hex.substr(1)` below has 63 and is refused.
    const std::string hex(64, 'c');
    // An image reference needs a tag or a complete digest, so `tamber/engine` alone is left out,
    // as are upper-case names and trailing words. Blanks around a good value are accepted and stay
    // in what is announced.
    const std::vector<std::pair<std::string, bool>> digests = {
        {"sha256:" + hex, true},
        {" sha256:" + hex + "\n", true},
        {"vllm/vllm-openai:v0.9.0", true},
        {"registry.lan:5000/tamber/engine@sha256:" + hex, true},
        {"tamber/engine:1@sha256:" + hex, true},
        {"localhost/engine:latest", true},
        {"notadigest", false},
        {"tamber/engine", false},
        {"sha256:" + hex.substr(1), false},
        {"sha256:fat", false},
        {"tamber/engine@sha256:abc", false},
        {"Tamber/Engine:1", false},
        {"tamber/engine:1 extra", false},
    };
    for (const auto& [value, announced] : digests) {
        SCOPED_TRACE(value);
        ScopedVariable set("TMBR_ENGINE_IMAGE_DIGEST", value.c_str());
        EXPECT_EQ(node::announced_image_digest("TMBR_ENGINE_IMAGE_DIGEST"),
                  announced ? std::optional<std::string>(value) : std::nullopt);
    }
    // A port is optional but must lie between 1 and 65535 when there is a colon: 65535 passes,
    // while 0, 99999 and an empty port do not. An IPv6 address with a port goes in brackets. A
    // scheme, a user name or a path makes the value no host.
    const std::vector<std::pair<std::string, bool>> hosts = {
        {"data.example.test", true}, {"gpu-7.lan:8300", true}, {"10.0.0.7", true},  {"[fd00::7]:8300", true},
        {" gpu-7 ", true},           {"bad host:", false},     {"gpu-7:", false},   {"user@gpu-7", false},
        {"http://gpu-7/", false},    {"gpu-7/x", false},       {"gpu-7:65535", true}, {"gpu-7:99999", false},
        {"gpu-7:0", false},          {"gpu-7:070000", false},
    };
    for (const auto& [value, announced] : hosts) {
        SCOPED_TRACE(value);
        ScopedVariable set("TMBR_DATA_HOST", value.c_str());
        EXPECT_EQ(node::announced_data_host(), announced ? std::optional<std::string>(value) : std::nullopt);
    }
}

}  // namespace
}  // namespace tamber_worker
