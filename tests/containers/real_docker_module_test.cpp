// The docker module's container commands against a real Docker Engine run
// privately for this test (all its state in a temporary folder, its socket
// the only way in). The containers run busybox scripts. The daemon finds a
// stand-in for the GPU container hook on its PATH, so it accepts GPU device
// requests on this host without GPUs and the request can be read back. It
// makes no bridge; containers share the host's network or have none.
// Skipped where no engine can be started.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "containers/docker_module.hpp"
#include "router/outbound_queue.hpp"
#include "support/child_process.hpp"
#include "support/config_fixtures.hpp"
#include "support/session_harness.hpp"

namespace tamber_worker::containers {
namespace {

using namespace std::chrono_literals;
using tamber_worker::testing::run_child;

// Called with "start" or "stop" and the state folder; both calls must name the same folder.
const std::string kScript = std::string(TMBR_SOURCE_DIR) + "/tests/support/run-dockerd";
// import_image spells the same repository and tag again in its request, so a change here has to be
// made there too, or launches name an image the engine does not have.
const std::string kImage = "tamber-container-test:1";

// The environment passed to each child names its PATH explicitly. getenv gives null when PATH is
// unset, which a std::string cannot be built from, hence the fallback list.
std::string host_path() {
    const char* path = std::getenv("PATH");
    return path ? path : "/usr/sbin:/usr/bin:/sbin:/bin";
}

// The temporary stream closes at the end of its statement, so the text is on file before the mode
// changes and nobody holds the file open for writing when it is run. The mode becomes 0755
// whatever the umask was.
void write_executable(const std::filesystem::path& path, std::string_view text) {
    std::ofstream(path) << text;
    std::filesystem::permissions(path, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                           std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                           std::filesystem::perms::others_exec);
}

// One engine serves the whole suite through the static members, while each test gets its own
// runtime, client, claims and module. Containers outlive the test that made them, so each test
// uses names of its own and removes what it created.
class RealDockerModule : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (::geteuid() != 0) {
            skip_reason_ = "the Docker Engine needs root";
            return;
        }
        state_ = std::make_unique<tamber_worker::testing::TempDir>();
        const std::filesystem::path hooks = state_->path() / "hooks";
        std::filesystem::create_directories(hooks);
        write_executable(hooks / "nvidia-container-runtime-hook", "#!/bin/sh\ncat >/dev/null\nexit 0\n");
        const auto started =
            run_child({kScript, "start", state_->path().string()},
                      {.env = {{"PATH", hooks.string() + ":" + host_path()}}, .timeout = std::chrono::seconds(40)});
        if (started.exit_code != 0) {
            skip_reason_ = "dockerd could not start: " + started.err;
            stop_engine();
            return;
        }
        import_image();
    }

    static void TearDownTestSuite() { stop_engine(); }

    // May run twice: after a failed start TearDownTestSuite calls it again, and the null state_
    // makes that call return at once. The engine is told to stop before the folder object goes,
    // because the script's argument comes from it.
    static void stop_engine() {
        if (!state_) return;
        (void)run_child({kScript, "stop", state_->path().string()},
                        {.env = {{"PATH", host_path()}}, .timeout = std::chrono::seconds(40)});
        state_.reset();
    }

    // A static busybox with two scripts: "serve" prints to both streams (a
    // moment apart: the engine keeps no order between them) and runs until it
    // is told to stop (exit 7 on SIGTERM); "exit-later" exits
    // with its argument after a moment.
    static void import_image() {
        const std::filesystem::path rootfs = state_->path() / "rootfs";
        std::filesystem::create_directories(rootfs / "bin");
        // The image holds no loader and no shared libraries, which is why only a statically linked
        // busybox can run in it.
        std::filesystem::copy_file("/bin/busybox", rootfs / "bin" / "busybox",
                                   std::filesystem::copy_options::overwrite_existing);
        // As the container's first process the script would ignore SIGTERM without the trap, and a
        // graceful stop would end in a kill. The shell runs a trap only once its foreground
        // command has ended, so the loop sleeps in steps of 0.1 s instead of one long sleep. The
        // octal 377 is turned into the byte 0xFF by the container's own printf.
        write_executable(rootfs / "bin" / "serve",
                         "#!/bin/busybox sh\ntrap 'exit 7' TERM\necho err-line >&2\n/bin/busybox sleep 0.3\n"
                         "echo out-line\nprintf 'bad \\377 byte\\n'\nwhile true; do /bin/busybox sleep 0.1; done\n");
        // The half second keeps the container running past the return of the launch, so a wait for
        // its exit really has something to wait for.
        write_executable(rootfs / "bin" / "exit-later", "#!/bin/busybox sh\n/bin/busybox sleep 0.5\nexit \"$1\"\n");
        // The archive lies beside rootfs, not in it, so tar does not pack its own output. With -C
        // and "." the entries are relative to what becomes the container's root.
        const std::string tar = (state_->path() / "rootfs.tar").string();
        if (run_child({"tar", "-C", rootfs.string(), "-cf", tar, "."}, {.env = {{"PATH", host_path()}}}).exit_code !=
            0) {
            skip_reason_ = "cannot build the image's rootfs";
            return;
        }
        // With fromSrc=- the engine takes the request body as the image's file system. Such an
        // image has no default command, so every container made from it must name one. The -f
        // matters: without it curl exits with 0 on an HTTP error and a refused import would pass
        // for a good one.
        const auto imported = run_child({"curl", "-sf", "--unix-socket", socket().string(), "-X", "POST", "-H",
                                         "Content-Type: application/x-tar", "--data-binary", "@" + tar,
                                         "http://docker/images/create?fromSrc=-&repo=tamber-container-test&tag=1"},
                                        {.env = {{"PATH", host_path()}}});
        if (imported.exit_code != 0) skip_reason_ = "cannot import the test image";
    }

    void SetUp() override {
        if (!skip_reason_.empty()) GTEST_SKIP() << skip_reason_;
        // The members, the module among them, are already built when SetUp runs. The first test
        // reads both settings back from the daemon, as HostIp and NetworkMode.
        env.set("TMBR_ENGINE_BIND_IP", "127.0.0.1");
        env.set("BACKEND_DOCKER_NETWORK", "none");
    }

    static std::filesystem::path socket() { return state_->path() / "docker.sock"; }

    // Drives the command to its end on the test's runtime, so the caller gets the finished result
    // and the steps of a test run strictly one after another.
    router::CommandResult run(std::string type, const json::Value& payload) {
        return runtime.run(module.handle(std::move(type), payload, *context));
    }

    // For commands that must succeed. It uses EXPECT because gtest's ASSERT needs a function
    // returning void; after a failure the caller goes on with the string "failed". The error is
    // read only when the expectation fails, since gtest evaluates the streamed message only then.
    json::Value ok(std::string type, const json::Value& payload) {
        const router::CommandResult result = run(type, payload);
        EXPECT_TRUE(result.has_value()) << type << ": " << result.error().display();
        return result.value_or(json::Value("failed"));
    }

    // The counterpart of ok(). An unexpected success gives an empty text, so the caller's check of
    // the message fails as well.
    std::string error(std::string type, const json::Value& payload) {
        const router::CommandResult result = run(type, payload);
        EXPECT_FALSE(result.has_value()) << type << " succeeded";
        return result ? std::string() : result.error().display();
    }

    // The daemon's own view of the container, as it stores it.
    json::Value raw_inspect(const std::string& id) {
        // Goes through the client and around the module, so the tests compare what the engine
        // stored and not the module's shortened answer, which is what state_of gives.
        auto reply = runtime.run(client.request("GET", "/containers/" + id + "/json"));
        EXPECT_TRUE(reply.has_value()) << reply.error().text();
        return reply ? json::parse(reply->body).value() : json::Value();
    }

    json::Value state_of(const std::string& id) { return ok("cmd:docker_inspect", {{"containerId", id}})["state"]; }

    static inline std::unique_ptr<tamber_worker::testing::TempDir> state_;
    static inline std::string skip_reason_;
    tamber_worker::testing::ScopedEnv env;
    // The order of these members matters: the queue and the context are built from the runtime,
    // and the module keeps a pointer to the claims. Members are destroyed in reverse, so the
    // module goes before the claims it points to.
    test_support::RunningRuntime runtime{2, 1};
    router::OutboundChannel queue = router::make_outbound_queue(runtime.executor(), {});
    std::shared_ptr<const router::ModuleContext> context = test_support::make_context(runtime, queue.sender);
    docker::DockerClient client{socket(), 20s};
    engine::GpuClaims claims;
    DockerModule module{docker::DockerModuleState{.client = client, .detail = "docker socket reachable"},
                        {.wait_poll_interval = 100ms, .gpu_claims = &claims}};
};

// One container goes through its whole life here, and each step relies on the state the one before
// it left.
TEST_F(RealDockerModule, AContainerLaunchedStoppedStartedAndRemovedByTheController) {
    // The GPU ids are deliberately not in ascending order: the request must reach the daemon as
    // "1","0" and the claim must read {1, 0}, so sorting them anywhere on the way would show.
    const json::Value launch = {
        {"image", kImage},          {"name", "recipe-module-1"}, {"gpuIds", {1, 0}},
        {"ports", {{"8000/tcp", 18080}}}, {"env", {{"A", "1"}}},  {"command", "/bin/serve"},
    };
    const json::Value launched = ok("cmd:docker_launch", launch);
    ASSERT_TRUE(launched.is_string());
    const std::string id = launched.get<std::string>();
    // The engine's full id, 32 bytes in hex, and not the 12-character short form.
    EXPECT_EQ(id.size(), 64u);

    // What the daemon stored: the GPU request by index, the port on the bind address.
    const json::Value inspect = raw_inspect(id);
    EXPECT_EQ(inspect["Name"], "/recipe-module-1");
    EXPECT_EQ(inspect["Config"]["Cmd"], json::parse(R"(["/bin/serve"])").value());
    EXPECT_EQ(inspect["Config"]["Env"][0], "A=1");
    // Count stays 0 beside the ids, because the engine refuses a request that sets both a count
    // and device ids.
    EXPECT_EQ(inspect["HostConfig"]["DeviceRequests"],
              json::parse(R"([{"Driver":"","Count":0,"DeviceIDs":["1","0"],"Capabilities":[["gpu"]],"Options":{}}])")
                  .value());
    EXPECT_EQ(inspect["HostConfig"]["PortBindings"],
              json::parse(R"({"8000/tcp":[{"HostIp":"127.0.0.1","HostPort":"18080"}]})").value());
    EXPECT_EQ(inspect["HostConfig"]["NetworkMode"], "none");
    // Must hold before the next line, where at() throws for an id without a claim.
    ASSERT_EQ(claims.claims().count(id), 1u);
    EXPECT_EQ(claims.claims().at(id).gpu_indices, (std::vector<std::uint32_t>{1, 0}));

    // Compared as text, so the order of the fields is checked too.
    EXPECT_EQ(json::dump(state_of(id)), R"({"running":true,"exitCode":0,"oomKilled":false,"status":"running"})");

    // Both streams, unframed, with the invalid byte replaced.
    test_support::wait_until([&] {
        // The script prints "bad" last, so once it shows up the earlier lines have been written.
        // It also shows that a tail of 0 does not mean "no lines".
        const json::Value logs = ok("cmd:docker_logs", {{"containerId", id}, {"tail", 0}});
        return logs.get<std::string>().find("bad") != std::string::npos;
    });
    // A negative tail gives the whole log, as the lines checked below show; a tail of 1, further
    // down, gives just the last line.
    const std::string all = ok("cmd:docker_logs", {{"containerId", id}, {"tail", -5}}).get<std::string>();
    EXPECT_NE(all.find("out-line\n"), std::string::npos) << all;
    EXPECT_NE(all.find("err-line\n"), std::string::npos) << all;
    // 0xFF can't occur in UTF-8 and comes back as U+FFFD, which is encoded as EF BF BD.
    EXPECT_NE(all.find("bad \xEF\xBF\xBD byte\n"), std::string::npos) << all;
    EXPECT_EQ(ok("cmd:docker_logs", {{"containerId", id}, {"tail", 1}}), "bad \xEF\xBF\xBD byte\n");

    // A graceful stop lets the script exit with its own code.
    EXPECT_EQ(ok("cmd:docker_stop", {{"containerId", id}, {"force", nullptr}}), nullptr);
    // The 7 comes from the script's trap. A kill would have left 137, so this also shows that a
    // null "force" counts as not forced.
    EXPECT_EQ(json::dump(state_of(id)), R"({"running":false,"exitCode":7,"oomKilled":false,"status":"exited"})");
    // A timeout of 0 still allows one look at the container, which is enough when it has already
    // exited.
    EXPECT_EQ(ok("cmd:docker_wait_exit", {{"containerId", id}, {"timeoutMs", 0}}), json::parse(R"({"exitCode":7})").value());

    EXPECT_EQ(ok("cmd:docker_start", {{"containerId", id}}), nullptr);
    EXPECT_EQ(state_of(id)["running"], true);
    EXPECT_EQ(ok("cmd:docker_restart", {{"containerId", id}}), nullptr);
    EXPECT_EQ(state_of(id)["running"], true);
    EXPECT_EQ(error("cmd:docker_wait_exit", {{"containerId", id}, {"timeoutMs", 0}}),
              "container " + id + " did not exit within 0ms");

    // A forced stop kills.
    EXPECT_EQ(ok("cmd:docker_stop", {{"containerId", id}, {"force", true}}), nullptr);
    // SIGKILL cannot be trapped, so the code is 128 + 9 = 137 and not the script's 7.
    EXPECT_EQ(ok("cmd:docker_wait_exit", {{"containerId", id}, {"timeoutMs", 20000}}),
              json::parse(R"({"exitCode":137})").value());
    // The engine refuses to kill a container that is not running, and the command passes that on
    // as an error.
    EXPECT_TRUE(error("cmd:docker_stop", {{"containerId", id}, {"force", true}}).starts_with("kill_container: "));

    EXPECT_EQ(ok("cmd:docker_remove", {{"containerId", id}}), nullptr);
    const std::string missing = error("cmd:docker_inspect", {{"containerId", id}});
    EXPECT_TRUE(missing.starts_with("inspect_container: ")) << missing;
    EXPECT_NE(missing.find("No such container"), std::string::npos) << missing;
    // A forced removal of a container that is already gone counts as done, whereas starting it is
    // an error.
    EXPECT_EQ(ok("cmd:docker_remove", {{"containerId", id}, {"force", true}}), nullptr);
    EXPECT_TRUE(error("cmd:docker_start", {{"containerId", id}}).starts_with("start_container: "));
}

// The command is split into words, so "/bin/exit-later 3" runs the script with the argument 3,
// which it gives back as its exit code.
TEST_F(RealDockerModule, WaitingForTheExitGivesTheContainersCode) {
    const std::string id =
        ok("cmd:docker_launch", {{"image", kImage}, {"name", "recipe-module-exit"}, {"command", "/bin/exit-later 3"}})
            .get<std::string>();
    EXPECT_EQ(ok("cmd:docker_wait_exit", {{"containerId", id}, {"timeoutMs", 20000}}),
              json::parse(R"({"exitCode":3})").value());

    // Created but never started: not running, so at once with code 0.
    auto created = runtime.run(client.create_container("recipe-module-created",
                                                       {{"Image", kImage}, {"Cmd", {"/bin/serve"}}}));
    ASSERT_TRUE(created.has_value()) << created.error().text();
    EXPECT_EQ(ok("cmd:docker_wait_exit", {{"containerId", *created}, {"timeoutMs", 0}}),
              json::parse(R"({"exitCode":0})").value());
    // Exit code 0 alone would look like a successful run; the status tells the two apart.
    EXPECT_EQ(state_of(*created)["status"], "created");

    for (const std::string& container : {id, *created}) {
        EXPECT_EQ(ok("cmd:docker_remove", {{"containerId", container}}), nullptr);
    }
}

TEST_F(RealDockerModule, FailedLaunchesLeaveNoContainerAndNoClaim) {
    // The name is taken: the create is refused.
    const std::string first =
        ok("cmd:docker_launch", {{"image", kImage}, {"name", "recipe-module-taken"}, {"command", "/bin/serve"}})
            .get<std::string>();
    const std::string taken = error("cmd:docker_launch",
                                    {{"image", kImage}, {"name", "recipe-module-taken"}, {"command", "/bin/serve"}});
    EXPECT_TRUE(taken.starts_with("create_container: ")) << taken;
    EXPECT_NE(taken.find("already in use"), std::string::npos) << taken;

    // The command does not exist: the start fails, the container and its claim go.
    const std::string broken = error(
        "cmd:docker_launch",
        {{"image", kImage}, {"name", "recipe-module-broken"}, {"gpuIds", {2}}, {"command", "/bin/missing"}});
    // The prefix names the step that failed: the create had gone through, so there was a container
    // to clean up.
    EXPECT_TRUE(broken.starts_with("start_container: ")) << broken;
    // Asks for stopped containers too. The broken one never ran, so a list of running containers
    // would not show it even if it had been left behind.
    auto all = runtime.run(client.list_containers(true));
    ASSERT_TRUE(all.has_value());
    for (const docker::ContainerSummary& container : *all) {
        EXPECT_NE(container.names, std::vector<std::string>{"/recipe-module-broken"});
    }
    // The launches before it asked for no GPU, so the only claim that could be left is the broken
    // one's on GPU 2.
    EXPECT_TRUE(claims.claims().empty());
    // So a retry under the same name can succeed.
    const std::string retried =
        ok("cmd:docker_launch", {{"image", kImage}, {"name", "recipe-module-broken"}, {"command", "/bin/serve"}})
            .get<std::string>();

    // Host networking: only the network mode reaches the daemon.
    const std::string host =
        ok("cmd:docker_launch", {{"image", kImage},
                                 {"name", "recipe-module-host"},
                                 {"gpuIds", {0}},
                                 {"ports", {{"8000/tcp", 18081}}},
                                 {"command", "/bin/serve"},
                                 {"networkMode", "host"}})
            .get<std::string>();
    // The launch asked for GPU 0 and a port, yet neither may be stored. The engine may report an
    // unset list as null or as an empty one, so both are accepted.
    const json::Value host_config = raw_inspect(host)["HostConfig"];
    EXPECT_EQ(host_config["NetworkMode"], "host");
    EXPECT_TRUE(host_config["DeviceRequests"].is_null() || host_config["DeviceRequests"].empty());
    EXPECT_TRUE(host_config["PortBindings"].is_null() || host_config["PortBindings"].empty());

    // These still run the serve script, so removing them takes force.
    for (const std::string& container : {first, retried, host}) {
        EXPECT_EQ(ok("cmd:docker_remove", {{"containerId", container}, {"force", true}}), nullptr);
    }
}

}  // namespace
}  // namespace tamber_worker::containers
