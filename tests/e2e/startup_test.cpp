// The real worker's start-up inside a private host: the node lock, the
// configuration checks and the crash-loop guard, each ending the process with
// its status.
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fmt/format.h>

#include "e2e/worker_fixture.hpp"

namespace tamber_worker::e2e {
namespace {

using WorkerStartup = PrivateHostTest;

TEST_F(WorkerStartup, HeldNodeLockEndsTheStartWithStatus75) {
    // The lock of an earlier release's file held by another program of
    // root's (this test process): an open file description on the private
    // host's legacy lock file, naming a process id of its own.
    host().write_file(kLockPath, "4242\n");
    const int lock = ::open(host().path(kLockPath).c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);

    // `run` and no subcommand at all are the same path.
    for (const std::vector<std::string>& arguments : {std::vector<std::string>{"run"}, std::vector<std::string>{}}) {
        SCOPED_TRACE(arguments.empty() ? "no subcommand" : "run");
        const Finished result = run_worker({}, arguments);
        EXPECT_EQ(result.exit.code, 75) << result.err;
        EXPECT_EQ(result.out, "");
        // Named by its program, which is not a worker's.
        EXPECT_EQ(last_line(result.err), fmt::format("[worker] another program holds the tamber-worker node lock "
                                                     "(pid {}, {}, node lock: {}): the worker starts once it has ended",
                                                     ::getpid(), std::string(program_invocation_short_name).substr(0, 15),
                                                     kLockPath));
        // Nothing else happened.
        EXPECT_FALSE(find_event(result.err, "worker starting")) << result.err;
        EXPECT_EQ(host().read_file(kLockPath), "4242\n");
    }
    ::close(lock);
}

TEST_F(WorkerStartup, ConfigurationErrorsEndTheStartWithStatus1) {
    const std::string authority_hint = "expected authority only (scheme://host:port; the worker adds /ws/worker itself)";
    struct Case {
        std::string name;
        std::map<std::string, std::string> env;
        std::string damaged_identity;  // written as identity.json when not empty
        std::string last_line_start;
        // Whether the start got as far as "worker starting": the settings are
        // read before it, so that a bad one ends the start at once.
        bool started = true;
    };
    const std::vector<Case> cases{
        {"token file without a controller address",
         {{"TMBR_SELF_ENROLL_FILE", "/etc/tamber/enroll-token"}},
         "",
         "[worker] config: TMBR_SELF_ENROLL_FILE requires a controller URL in TMBR_CONTROLLER_URLS"},
        {"not enrolled and discovery off",
         {{"DISCOVERY_ENABLED", "false"}},
         "",
         "[worker] config: worker is not enrolled and LAN discovery is disabled"},
        {"controller address with a path",
         {{"TMBR_CONTROLLER_URLS", "wss://127.0.0.1:9443/api"}},
         "",
         "[worker] config: controller URL wss://127.0.0.1:9443/api carries a path (/api) \u2014 " + authority_hint,
         false},
        // The first bad address of the list is reported, as it was written after trimming.
        {"second controller address with a query",
         {{"TMBR_CONTROLLER_URLS", " wss://127.0.0.1:9443 , wss://127.0.0.1:9444?x=1 "}},
         "",
         "[worker] config: controller URL wss://127.0.0.1:9444?x=1 carries a query/fragment \u2014 " + authority_hint,
         false},
        // A damaged identity is never taken for an unenrolled host.
        {"damaged identity", {{"DISCOVERY_ENABLED", "false"}}, "{ damaged", "[worker] identity store: "},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        std::filesystem::remove_all(host().path("/etc/tamber/identity"));
        if (!item.damaged_identity.empty()) {
            host().write_file("/etc/tamber/identity/identity.json", item.damaged_identity, std::filesystem::perms(0600));
        }
        const Finished result = run_worker(item.env);
        EXPECT_EQ(result.exit.code, 1) << result.err;
        EXPECT_EQ(result.out, "");
        EXPECT_TRUE(last_line(result.err).starts_with(item.last_line_start)) << result.err;
        // The start got past the node lock, and no enrollment was tried.
        EXPECT_EQ(find_event(result.err, "worker starting").has_value(), item.started) << result.err;
        EXPECT_FALSE(find_event(result.err, "waiting for the controller to publish local enrollment"));
    }
}

// Without root the worker starts, says what it cannot do and goes on. An
// identity that root made and it cannot read ends the start with status 1 and
// names the file, rather than being taken for an unenrolled host.
TEST_F(WorkerStartup, WithoutRootTheStartSaysWhatItCannotDoAndNamesWhatItCannotRead) {
    namespace fs = std::filesystem;
    // As on a Debian host: a lock folder open to everyone, root's identity.
    fs::create_directories(host().path("/run/lock"));
    fs::permissions(host().path("/run/lock"), fs::perms(01777));
    host().write_file("/etc/tamber/identity/identity.json", "{}", fs::perms(0600));
    fs::permissions(host().path("/etc/tamber/identity"), fs::perms(0700));

    // A home the user may write (the node id is kept there), and a cache
    // folder it chose, which the worker then tries to remember.
    fs::create_directories(host().path("/var/lib/tamber/nobody"));
    ASSERT_EQ(::chown(host().path("/var/lib/tamber/nobody").c_str(), 65534, 65534), 0);
    const std::map<std::string, std::string> env{{"HOME", "/var/lib/tamber/nobody"},
                                                 {"TMBR_CACHE_HOST_PATH", "/var/lib/tamber/nobody/cache"}};
    const Finished result = run_worker(
        env, {"--reuid=65534", "--regid=65534", "--clear-groups", TMBR_WORKER_BINARY, "run"}, "/usr/bin/setpriv");
    EXPECT_EQ(result.exit.code, 1) << result.err;
    EXPECT_EQ(last_line(result.err), "[worker] identity store: /etc/tamber/identity/identity.json: Permission denied");
    EXPECT_TRUE(find_event(result.err, "worker starting")) << result.err;
    EXPECT_TRUE(find_event(result.err,
                           "not running as root (euid != 0) \u2014 GPU clock/power control (NVML writes) and native "
                           "LED locate are DISABLED. Run the worker as root to pin NVIDIA clock frequency; monitoring "
                           "and model serving still work."))
        << result.err;
    // What it could not write is named too.
    const auto unsaved = find_event(result.err, "could not save local models folder; continuing with resolved configuration");
    ASSERT_TRUE(unsaved) << result.err;
    EXPECT_EQ(unsaved->value("path", ""), "/etc/tamber/worker-state.json");
    EXPECT_EQ(unsaved->value("error", ""), "Permission denied");

    // Not enrolled: the machine id that enrollment and registration send cannot
    // be made, so the start ends at once, naming the file, instead of enrolling
    // and failing for ever.
    fs::remove_all(host().path("/etc/tamber/identity"));
    const Finished unenrolled = run_worker(
        env, {"--reuid=65534", "--regid=65534", "--clear-groups", TMBR_WORKER_BINARY, "run"}, "/usr/bin/setpriv");
    EXPECT_EQ(unenrolled.exit.code, 1) << unenrolled.err;
    EXPECT_EQ(last_line(unenrolled.err),
              "[worker] io: /etc/tamber/machine-id: Permission denied: the installation id is kept in "
              "/etc/tamber/machine-id; make /etc/tamber a folder the worker's user may write (on the disk meant to "
              "keep the id), or set TMBR_MACHINE_ID_FILE to a file path in one");
}

// A worker without root started before one with root: the root worker moves
// its lock file aside (another user's), and the worker without root notices
// within seconds, says so once and ends with 75, leaving the host to root's.
TEST_F(WorkerStartup, AWorkerWithoutRootEndsOnceARootWorkerMovesItsLockAside) {
    namespace fs = std::filesystem;
    fs::create_directories(host().path("/run/lock"));
    fs::permissions(host().path("/run/lock"), fs::perms(01777));
    // Its own ids in a folder of its own, so that it can wait for a
    // controller; the host's folders stay root's, as a root worker needs them.
    fs::create_directories(host().path("/run/nobody-ids"));
    ASSERT_EQ(::chown(host().path("/run/nobody-ids").c_str(), 65534, 65534), 0);
    auto without_root = start_worker(
        {{"NODE_ID", "nobody-node"}, {"TMBR_MACHINE_ID_FILE", "/run/nobody-ids/machine-id"}},
        {"--reuid=65534", "--regid=65534", "--clear-groups", TMBR_WORKER_BINARY, "run"}, "/usr/bin/setpriv");
    ASSERT_TRUE(without_root->wait_for_err("worker starting")) << without_root->err();
    const std::string named = fmt::format("{}\n", without_root->pid());
    for (int tries = 0; tries < 600 && host().read_file(kLockPath) != named; ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_EQ(host().read_file(kLockPath), named) << without_root->err();

    auto with_root = start_worker({});
    const auto ended = without_root->wait_exit();
    ASSERT_TRUE(ended) << without_root->err();
    EXPECT_EQ(ended->code, 75) << without_root->err();
    const auto lost = find_event(without_root->err(),
                                 "the node lock file this worker holds was moved away from its name; another worker "
                                 "may now hold the host, so this one ends");
    ASSERT_TRUE(lost) << without_root->err();
    EXPECT_EQ(lost->value("path", ""), kLockPath);
    // The root worker runs on, holding both files.
    ASSERT_TRUE(with_root->wait_for_err("moved aside an entry at the node lock's name that another user owns or holds"))
        << with_root->err();
    EXPECT_EQ(host().read_file(kLockPath), fmt::format("{}\n", with_root->pid()));
    EXPECT_FALSE(with_root->wait_exit(std::chrono::milliseconds(500))) << with_root->err();
}

// A self-update whose new executable keeps failing at start-up: the third
// start within two minutes puts the backup back and ends with status 70, so
// that the service manager starts the previous executable.
TEST_F(WorkerStartup, CrashLoopAfterAnUpdateRestoresTheBackup) {
    // A copy of the worker stands for the updated executable; the build's own
    // binary is never renamed.
    const std::string executable = "/var/lib/tamber/bin/tamber-worker";
    const std::string previous = "#!/bin/sh\necho previous tamber-worker\n";
    std::filesystem::create_directories(host().path("/var/lib/tamber/bin"));
    std::filesystem::copy_file(TMBR_WORKER_BINARY, host().path(executable));
    std::filesystem::permissions(host().path(executable), std::filesystem::perms(0755));
    host().write_file(executable + ".bak", previous, std::filesystem::perms(0755));

    const std::string marker_path = "/var/lib/tamber/tamber-update.json";
    const auto now_ms = [] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    const std::int64_t started = now_ms();
    // Two starts long ago: outside the window, they do not count.
    const nlohmann::json fresh{{"state", "fresh"},          {"version", "9.9.9-e2e"},
                               {"updated_at_ms", started - 300'000},
                               {"boots", {started - 200'000, started - 130'000}},
                               {"rolled_back", false},      {"rollback_reason", nullptr}};
    host().write_file(marker_path, fresh.dump(2), std::filesystem::perms(0600));
    const auto marker = [&] { return nlohmann::json::parse(host().read_file(marker_path).value_or("null")); };

    // Starts that fail (here on a configuration error) are counted while the update is fresh.
    for (std::size_t start = 1; start <= 2; ++start) {
        SCOPED_TRACE(fmt::format("start {}", start));
        const Finished result = run_worker({{"DISCOVERY_ENABLED", "false"}}, {"run"}, executable);
        EXPECT_EQ(result.exit.code, 1) << result.err;
        const auto saved = marker();
        EXPECT_EQ(saved["state"], "fresh");
        ASSERT_EQ(saved["boots"].size(), start) << saved.dump();
        EXPECT_GE(saved["boots"].back().get<std::int64_t>(), started);
        EXPECT_TRUE(std::filesystem::exists(host().path(executable + ".bak")));
    }

    const Finished third = run_worker({{"DISCOVERY_ENABLED", "false"}}, {"run"}, executable);
    EXPECT_EQ(third.exit.code, 70) << third.err;
    EXPECT_EQ(third.out, "");
    EXPECT_FALSE(find_event(third.err, "worker starting")) << third.err;
    const std::string reason = "3 restarts within 120s of update to 9.9.9-e2e";
    const auto restored = find_event(third.err, "rolled back a crash-looping self-update; restarting");
    ASSERT_TRUE(restored) << third.err;
    EXPECT_EQ(restored->value("reason", ""), reason);

    EXPECT_EQ(host().read_file(executable), previous);
    EXPECT_FALSE(std::filesystem::exists(host().path(executable + ".bak")));
    const auto saved = marker();
    EXPECT_EQ(saved["state"], "rolled_back");
    EXPECT_EQ(saved["rolled_back"], true);
    EXPECT_EQ(saved["rollback_reason"], reason);
    EXPECT_EQ(saved["version"], "9.9.9-e2e");

    // What the service manager starts next is the previous executable.
    auto next = host().start({executable}, {});
    ASSERT_TRUE(next->wait_exit());
    EXPECT_EQ(next->out(), "previous tamber-worker\n");
}

}  // namespace
}  // namespace tamber_worker::e2e

namespace tamber_worker::e2e {
namespace {

// The apply subcommand reads the node manifest at its fixed place and refuses
// what cannot be applied before touching any container.
TEST_F(WorkerStartup, ApplyRefusesAMissingManifestAndOneWithoutAnAppContainer) {
    auto missing = run_worker({}, {"apply"});
    EXPECT_EQ(missing.exit.code, 1) << missing.err;
    EXPECT_TRUE(last_line(missing.err).starts_with("[worker] config: cannot read manifest: /etc/tamber/manifest.json: "))
        << missing.err;

    host().write_file("/etc/tamber/manifest.json", R"({"image":"  ","dataRoot":"/var/lib/tamber/app"})",
                      std::filesystem::perms(0600));
    auto inert = run_worker({}, {"apply"});
    EXPECT_EQ(inert.exit.code, 1) << inert.err;
    EXPECT_EQ(last_line(inert.err),
              "[worker] config: manifest declares no app container \u2014 this is a worker node, nothing to apply");
    EXPECT_EQ(inert.out, "");
}

}  // namespace
}  // namespace tamber_worker::e2e
