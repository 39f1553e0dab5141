/*
 * Checks how an engine process is started, watched and ended. The first tests call plain
 * functions: the log ring, the UTF-8 repair, the environment builder, the exit text and the guard
 * on group ids. The last two go through spawn_engine_process on the fixture's runtime: one follows
 * a real child from spawn through SIGKILL to reap, the other collects refused starts. What the
 * child got is read from outside it, its environment from a file it is told to write and its
 * signal masks from /proc.
 */
#include <csignal>
#include <map>

#include <sys/wait.h>

#include "engine/process/runtime.hpp"
#include "engine/process/spawn.hpp"
#include "process_fixture.hpp"

namespace tamber_worker::engine::process::test {
namespace {

TEST(LogTail, KeepsTheNewestBytesInOrder) {
    // With room for 8 bytes, "abc" and "defgh" fill the ring exactly and nothing is lost. "ij"
    // then pushes out "ab", and a single append of 12 bytes leaves just its own last 8,
    // "456789AB".
    LogTail tail(8);
    tail.append("abc");
    tail.append("defgh");
    EXPECT_EQ(tail.bytes(), "abcdefgh");
    tail.append("ij");
    EXPECT_EQ(tail.bytes(), "cdefghij");
    tail.append("0123456789AB");
    EXPECT_EQ(tail.bytes(), "456789AB");

    // Four bytes more than the default capacity must cost the four oldest, so the size stays at
    // the limit and "tail" reads back after the remaining a's.
    LogTail full;
    full.append(std::string(kLogTailCapacity, 'a'));
    full.append("tail");
    const auto bytes = full.bytes();
    EXPECT_EQ(bytes.size(), kLogTailCapacity);
    EXPECT_TRUE(bytes.ends_with("aaatail"));
}

// A cut-off but so far valid prefix, e2 82, becomes one U+FFFD. Stray continuation bytes get one
// each, and the encoded surrogate ed a0 80 gets three, because a0 may not follow ed and so no two
// of its bytes belong together.
TEST(LogTail, TextReplacesInvalidUtf8) {
    const struct {
        std::string bytes;
        std::string text;
    } cases[] = {
        {"plain", "plain"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
        {"a\xffz", "a\xef\xbf\xbdz"},
        // A sequence cut short by the ring's start or end is one replacement.
        {"\xe2\x82", "\xef\xbf\xbd"},
        {"\x82\xac!", "\xef\xbf\xbd\xef\xbf\xbd!"},
        {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
    };
    for (const auto& c : cases) EXPECT_EQ(lossy_utf8(c.bytes), c.text);
}

TEST(EngineEnvironment, OnlyAllowedHostVariablesThenRecipePairsThenTheGpuList) {
    // PATHX next to PATH shows that an allowed name is not matched as a mere prefix, and
    // "malformed" has no '=' and must be dropped.
    const std::vector<std::string> host{
        "PATH=/usr/bin", "HOME=/root", "LD_LIBRARY_PATH=/lib", "CUDA_HOME=/cuda", "NVIDIA_DRIVER=1",
        "NCCL_DEBUG=INFO", "HF_TOKEN=host-token", "TRANSFORMERS_CACHE=/t", "TMBR_ENROLL_TOKEN=secret",
        "TMBR_PROCESS_ENGINE_COMMAND=x", "USER=root", "PATHX=/no", "SSH_AUTH_SOCK=/s",
        "CUDA_VISIBLE_DEVICES=7", "malformed"};
    // The pairs cover the clashes: HF_TOKEN replaces the host's value, TMBR_SECRET is dropped even
    // from a recipe, the later A wins, "x=y" keeps its inner '=', and the device list 5 loses to
    // "0,2".
    const ProcessSpawnParams params{
        .program = "engine",
        .args = {},
        .env = {{"HF_TOKEN", "recipe-token"}, {"TMBR_SECRET", "x"}, {"A", "1"}, {"A", "2"},
                {"CUDA_VISIBLE_DEVICES", "5"}, {"B", "x=y"}},
        .cuda_visible_devices = "0,2",
    };
    // Comparing whole vectors fixes the order too: the replaced HF_TOKEN stays in the host's
    // position, new recipe names follow, and the GPU list comes last.
    EXPECT_EQ(engine_environment(host, params),
              (std::vector<std::string>{"PATH=/usr/bin", "HOME=/root", "LD_LIBRARY_PATH=/lib", "CUDA_HOME=/cuda",
                                        "NVIDIA_DRIVER=1", "NCCL_DEBUG=INFO", "HF_TOKEN=recipe-token",
                                        "TRANSFORMERS_CACHE=/t", "A=2", "B=x=y", "CUDA_VISIBLE_DEVICES=0,2"}));

    // An empty GPU list must still be written as an empty variable. CUDA shows every GPU when the
    // variable is unset, and none when it is empty.
    const ProcessSpawnParams no_gpus{.program = "engine", .args = {}, .env = {}, .cuda_visible_devices = ""};
    EXPECT_EQ(engine_environment(host, no_gpus).back(), "CUDA_VISIBLE_DEVICES=");
}

TEST(ExitDescription, CodeOrSignalName) {
    EXPECT_EQ(describe_exit({.code = 1, .signal = std::nullopt}), "exit status: 1");
    EXPECT_EQ(describe_exit({.code = std::nullopt, .signal = SIGKILL}), "signal: SIGKILL");
    EXPECT_EQ(describe_exit({.code = std::nullopt, .signal = SIGSEGV}), "signal: SIGSEGV");
}

// A group is signalled by passing its negated id to kill(), where 0 means the caller's own group
// and -1 every process it may signal; a negative id would turn into a single process.
TEST(GroupSignals, NeverToGroupZeroOneOrTheWorkersOwn) {
    // Asked of the guard only: none of these is ever handed to kill().
    for (const pid_t pgid : {-5, 0, 1, ::getpgrp()}) EXPECT_FALSE(is_signallable_group(pgid)) << pgid;
    // 2 is the smallest id the guard should accept; 3 stands in when the test itself runs in group
    // 2, as can happen in a small pid namespace.
    EXPECT_TRUE(is_signallable_group(::getpgrp() == 2 ? 3 : 2));
}

std::map<std::string, std::string> read_environment_file(const std::filesystem::path& path) {
    std::map<std::string, std::string> env;
    std::istringstream lines(read_file(path));
    for (std::string line; std::getline(lines, line);) {
        const auto equals = line.find('=');
        // Splitting at the first '=' keeps later ones in the value.
        if (equals != std::string::npos) env[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return env;
}

// The signal mask lines of /proc/<pid>/status ("SigIgn", "SigBlk") as numbers.
std::uint64_t status_mask(pid_t pid, const std::string& key) {
    std::istringstream lines(read_file(std::filesystem::path("/proc") / std::to_string(pid) / "status"));
    for (std::string line; std::getline(lines, line);) {
        // The colon makes the key match the whole field name. The kernel prints these masks in
        // hexadecimal, hence base 16.
        if (line.starts_with(key + ":")) return std::stoull(line.substr(key.size() + 1), nullptr, 16);
    }
    // A missing field reads as all bits set, so that the tests for cleared bits fail instead of
    // passing on a file that could not be read.
    return ~0ull;
}

TEST_F(ProcessRuntimeTest, SpawnedEngineSeesOnlyItsEnvironmentLeadsItsGroupAndHasDefaultSignals) {
    // One variable for each outcome: dropped for its TMBR_ prefix, replaced by the recipe, passed
    // on from the host, and dropped as not allowed.
    env.set("TMBR_ENROLL_TOKEN", "worker-secret");
    env.set("HF_HOME", "/host-hf");
    env.set("CUDA_CACHE_PATH", "/host-cuda");
    env.set("UNRELATED_SETTING", "leak");
    // The worker ignores SIGPIPE; its engines must not inherit that.
    struct sigaction previous {};
    struct sigaction ignore {};
    // An ignored signal stays ignored across exec, unlike one with a handler, so the spawn has to
    // reset it explicitly.
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &previous);

    const auto env_file = run_dir / "engine-env";
    const ProcessSpawnParams params{
        .program = kEngineBinary,
        .args = {"--port", std::to_string(test_support::unused_loopback_port()), "--env-file", env_file.string(), "--stdout", "to-out\n",
                 "--stderr", "to-err\n"},
        .env = {{"TMBR_RECIPE_SECRET", "x"}, {"CUDA_VISIBLE_DEVICES", "9"}, {"HF_HOME", "/recipe-hf"}},
        .cuda_visible_devices = "1,3",
    };
    // SIGPIPE must still be ignored during this call; the old action is put back before the ASSERT
    // below can leave the test.
    auto spawned = spawn_engine_process(params, runtime.executor());
    ::sigaction(SIGPIPE, &previous, nullptr);
    ASSERT_TRUE(spawned) << spawned.error().display();
    const pid_t pid = spawned->child->pid();

    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(env_file); }));
    const auto seen = read_environment_file(env_file);
    for (const auto& [name, value] : seen) EXPECT_FALSE(name.starts_with("TMBR_")) << name;
    EXPECT_FALSE(seen.contains("UNRELATED_SETTING"));
    EXPECT_EQ(seen.at("CUDA_VISIBLE_DEVICES"), "1,3");
    EXPECT_EQ(seen.at("HF_HOME"), "/recipe-hf");
    EXPECT_EQ(seen.at("CUDA_CACHE_PATH"), "/host-cuda");

    // Leading its own group lets a signal reach the engine's children without touching the worker.
    EXPECT_EQ(::getpgid(pid), pid);
    // Signal n is bit n-1 of the mask: SIGPIPE is 13 on Linux, so bit 12 is tested.
    EXPECT_EQ(status_mask(pid, "SigIgn") & (1ull << (SIGPIPE - 1)), 0u);
    EXPECT_EQ(status_mask(pid, "SigBlk"), 0u);

    // Both streams end up in the same tail. They arrive some time after the spawn and in no fixed
    // order, hence the polling and the two separate searches.
    EXPECT_TRUE(eventually([&] {
        const auto text = spawned->log_tail->text();
        return text.find("to-out") != std::string::npos && text.find("to-err") != std::string::npos;
    }));

    // value() unwraps the outcome of the call itself; the optional inside stays empty while the
    // child runs.
    EXPECT_FALSE(spawned->child->peek_exit().value());
    EXPECT_TRUE(spawned->child->signal_group(SIGKILL));
    ASSERT_TRUE(eventually([&] { return spawned->child->peek_exit().value().has_value(); }));
    // Observing the exit leaves the child for the handle to reap.
    EXPECT_EQ(process_state(pid), 'Z');
    const auto status = spawned->child->reap();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->signal, SIGKILL);
    // A reaped child's id may belong to anyone now: no more signals.
    EXPECT_FALSE(spawned->child->signal_group(SIGKILL));
}

TEST_F(ProcessRuntimeTest, SpawnFailureNamesTheSystemError) {
    // A program that cannot be executed must come back as an error of the spawn, not as a child
    // that started and then exited.
    const ProcessSpawnParams params{.program = (run_dir / "no-such-engine").string(), .args = {}, .env = {},
                                    .cuda_visible_devices = ""};
    const auto spawned = spawn_engine_process(params, runtime.executor());
    ASSERT_FALSE(spawned);
    EXPECT_EQ(spawned.error().kind(), ProcessRuntimeError::Kind::Spawn);
    EXPECT_EQ(spawned.error().display(), "spawn engine process: No such file or directory");
    EXPECT_EQ(spawned.error().category(), 6);

    // The kernel would take each text only up to the NUL and run something else.
    const std::string nul(1, '\0');
    // One NUL each in the program, an argument, a variable's name and its value. Cut at the NUL,
    // each of these would start /bin/true successfully, so a missing check shows up as a spawn
    // that worked.
    const ProcessSpawnParams cut_short[] = {
        {.program = "/bin/true" + nul + "x", .args = {}, .env = {}, .cuda_visible_devices = ""},
        {.program = "/bin/true", .args = {"--a" + nul + "b"}, .env = {}, .cuda_visible_devices = ""},
        {.program = "/bin/true", .args = {}, .env = {{"NAME" + nul + "X", "v"}}, .cuda_visible_devices = ""},
        {.program = "/bin/true", .args = {}, .env = {{"NAME", "v" + nul + "w"}}, .cuda_visible_devices = ""},
    };
    for (const ProcessSpawnParams& refused : cut_short) {
        const auto outcome = spawn_engine_process(refused, runtime.executor());
        ASSERT_FALSE(outcome) << refused.program;
        EXPECT_EQ(outcome.error().display(), "spawn engine process: Invalid argument");
    }
}

}  // namespace
}  // namespace tamber_worker::engine::process::test
