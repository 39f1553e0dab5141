// The registry module: the switch and its readiness check against a
// stand-in Docker Engine (the Debian engine cannot report the containerd
// image store) and a real containerd, the payload checks, and the pull of
// an engine image.
#include <fstream>

#include <gtest/gtest.h>

#include "gateway/registry_module.hpp"
#include "gateway/registry_readiness.hpp"
#include "gateway/registry_v2.hpp"
#include "router/outbound_queue.hpp"
#include "startup/session_modules.hpp"
#include "support/docker_engine_stub.hpp"
#include "support/registry_fixture.hpp"

namespace tamber_worker::gateway {
namespace {

using testing::DockerEngineStub;
using router::CommandError;

// Drives the registry module through its command handler and checks the reply, the process-wide
// switch and the events left in the outbound queue. A command runs to its end on the test runtime
// before the test goes on, so events sent ahead of the reply can be counted straight after it.
// DOCKER_HOST points at the stub, whose scripted answers decide what the module learns about
// Docker, while the containerd socket is chosen through its own variable. The switch lives outside
// the fixture, so it is cleared both before and after each fixture test.
constexpr std::string_view kContainerdStoreInfo =
    R"({"DriverStatus":[["driver-type","io.containerd.snapshotter.v1"]]})";
// There is no driver-type pair here, only a filesystem entry, and the readiness check must turn
// this down with its message about the image store.
constexpr std::string_view kClassicStoreInfo = R"({"DriverStatus":[["Backing Filesystem","extfs"]]})";

// Member order matters: the stub's socket lies in dir, and the queue and the context are built
// from runtime, so each must be declared after what it uses. Destruction then runs the other way
// round.
class RegistryModuleTest : public testing::RegistryContainerdSuite {
protected:
    void SetUp() override {
        RegistryContainerdSuite::SetUp();
        // A skip in the base SetUp only returns from that function, so without this test the rest
        // would run on a suite that never came up.
        if (IsSkipped()) return;
        env.set("DOCKER_HOST", stub.docker_host());
        stub.script("/info", {200, std::string(kContainerdStoreInfo)});
        stub.script("/images/json", {200, R"([{"Id":"sha256:aa","RepoTags":["docker.io/tamber/regtest:v1"],"Size":1}])"});
        set_lan_registry_enabled(false);
    }
    // GoogleTest calls this even when SetUp skipped or failed. The switch outlives the fixture
    // object, and leaving it on would change the start state of the next test in the process.
    void TearDown() override { set_lan_registry_enabled(false); }

    // Blocks until the handler's coroutine has finished, so the caller may look at the switch and
    // the queue at once.
    router::CommandResult command(std::string_view type, json::Value payload) {
        return runtime.run(module->handle(std::string(type), std::move(payload), *context));
    }
    // Counting empties the queue: messages of other types are dropped, and a second call sees only
    // what was sent since the first.
    std::size_t images_events() {
        std::size_t count = 0;
        while (auto message = queue.receiver.try_receive()) {
            if (message->type == "worker:images_event") ++count;
        }
        return count;
    }

    testing::TempDir dir;
    testing::ScopedEnv env;
    DockerEngineStub stub{dir / "docker.sock"};
    test_support::RunningRuntime runtime;
    router::OutboundChannel queue = router::make_outbound_queue(runtime.executor());
    std::shared_ptr<const router::ModuleContext> context = test_support::make_context(runtime, queue.sender);
    std::unique_ptr<router::Module> module = make_registry_module();
};

json::Value registry_config_payload(bool enabled) { return json::Value{{"enabled", enabled}}; }

TEST_F(RegistryModuleTest, EnablingProvesTheHostCanServeAndReportsTheImages) {
    EXPECT_EQ(module->name(), "registry");
    // The vectors are compared in order, so adding, removing or moving a command fails here.
    EXPECT_EQ(std::vector<std::string_view>(module->commands().begin(), module->commands().end()),
              (std::vector<std::string_view>{"cmd:registry_config", "cmd:stage_engine_image"}));
    EXPECT_EQ(module->describe(*context).detail, "LAN image registry disabled");
    // A registry that is switched off still counts as available; only the detail text tells the
    // two states apart.
    EXPECT_TRUE(module->describe(*context).available);

    const auto enabled = command("cmd:registry_config", registry_config_payload(true));
    ASSERT_TRUE(enabled.has_value()) << enabled.error().display();
    // The dumped text is compared whole, which pins the key names, their order and the detail
    // wording.
    EXPECT_EQ(json::dump(*enabled),
              R"({"enabled":true,"ready":true,"detail":"containerd namespace moby is readable"})");
    EXPECT_TRUE(lan_registry_enabled());
    EXPECT_EQ(module->describe(*context).detail, "LAN image registry enabled");
    EXPECT_EQ(images_events(), 1u) << "one images event before the reply";

    // A failed enable leaves a registry that is on, on.
    stub.script("/info", {200, std::string(kClassicStoreInfo)});
    // The switch is already on, yet the enable asks /info again: only the newly scripted reply can
    // make it fail.
    const auto classic = command("cmd:registry_config", registry_config_payload(true));
    ASSERT_FALSE(classic.has_value());
    EXPECT_EQ(classic.error(), CommandError::message("Docker is not using the containerd image store"));
    EXPECT_TRUE(lan_registry_enabled());

    // The stub still reports the classic store, so success here shows that switching off does not
    // depend on readiness.
    const auto disabled = command("cmd:registry_config", registry_config_payload(false));
    ASSERT_TRUE(disabled.has_value());
    EXPECT_EQ(json::dump(*disabled), R"({"enabled":false,"ready":false,"detail":"LAN image registry disabled"})");
    EXPECT_FALSE(lan_registry_enabled());
    // The queue was emptied after the first enable, so this zero covers both the failed enable and
    // the disable.
    EXPECT_EQ(images_events(), 0u);
}

TEST_F(RegistryModuleTest, ContainerdFailuresAreTheCommandsText) {
    testing::TempDir sockets;
    // With a containerd socket at one of these paths, "containerd socket not found" could not be
    // relied on as the answer.
    if (std::filesystem::exists("/run/containerd/containerd.sock") ||
        std::filesystem::exists("/run/docker/containerd/containerd.sock")) {
        GTEST_SKIP() << "a containerd socket exists at a default path on this host";
    }
    env.set(std::string(kContainerdSocketVariable), (sockets / "absent.sock").string());
    // The stub's /info still reports the containerd store from SetUp, so the failure comes from
    // the containerd side and not from the Docker check.
    auto absent = command("cmd:registry_config", registry_config_payload(true));
    ASSERT_FALSE(absent.has_value());
    EXPECT_EQ(absent.error(), CommandError::message("containerd socket not found"));

    // A file that is no socket refuses every connection.
    const auto not_a_socket = sockets / "plain-file.sock";
    std::ofstream(not_a_socket) << "x";
    env.set(std::string(kContainerdSocketVariable), not_a_socket.string());
    auto refused = command("cmd:registry_config", registry_config_payload(true));
    ASSERT_FALSE(refused.has_value());
    // The text names the socket path that was tried, so whoever sent the command can see which one
    // failed.
    EXPECT_EQ(refused.error(), CommandError::message(fmt::format(
                                   "containerd socket unavailable ({}: transport error)", not_a_socket.string())));
    // The switch started off and both enables failed, so it must still be off: a failed enable
    // changes nothing in either direction.
    EXPECT_FALSE(lan_registry_enabled());
    EXPECT_EQ(images_events(), 0u);
}

TEST_F(RegistryModuleTest, PayloadsAreCheckedKeyByKey) {
    // The checks are on type as well as presence: the string "true" is no boolean, 5 is no image
    // name, an array has no keys, and an image of blanks and a tab counts as missing.
    const struct {
        std::string_view type;
        json::Value payload;
        std::string_view message;
    } cases[] = {
        {"cmd:registry_config", json::Value::object(), "enabled is required"},
        {"cmd:registry_config", json::Value{{"enabled", "true"}}, "enabled is required"},
        {"cmd:registry_config", json::Value::array({true}), "enabled is required"},
        {"cmd:stage_engine_image", json::Value::object(), "image is required"},
        {"cmd:stage_engine_image", json::Value{{"image", " \t "}}, "image is required"},
        {"cmd:stage_engine_image", json::Value{{"image", 5}}, "image is required"},
    };
    for (const auto& entry : cases) {
        // The entry is const, so the by-value parameter takes a copy and the payload can still be
        // printed when a check fails.
        const auto result = command(entry.type, entry.payload);
        ASSERT_FALSE(result.has_value()) << entry.payload;
        EXPECT_EQ(result.error(), CommandError::bad_payload(std::string(entry.message))) << entry.payload;
    }
    // A command the module does not own is answered as an unavailable capability that names the
    // command, not as a bad payload.
    const auto other = command("cmd:registry_list", json::Value::object());
    ASSERT_FALSE(other.has_value());
    EXPECT_EQ(other.error(), CommandError::capability_unavailable("registry owns no command cmd:registry_list"));
}

TEST_F(RegistryModuleTest, StagingAnImagePullsItAsGivenAndReportsTheImages) {
    // The engine reports progress as JSON objects run together in one body, so the reply has to be
    // read object by object.
    stub.script("/images/create", {200, R"({"status":"Pulling"}{"status":"Downloaded"})"});
    // The spaces around the name are deliberate. The blank check must not trim what is sent on, so
    // the trailing space shows up in the query as tag=1.36%20.
    const auto pulled = command("cmd:stage_engine_image", json::Value{{"image", " busybox:1.36 "}});
    ASSERT_TRUE(pulled.has_value()) << pulled.error().display();
    EXPECT_EQ(json::dump(*pulled), R"({"ok":true})");
    EXPECT_EQ(images_events(), 1u);
    // Without this flag the loop would pass if no pull request had reached the stub at all.
    bool asked = false;
    for (const auto& request : stub.requests()) {
        if (request.target.starts_with("/images/create")) {
            asked = true;
            EXPECT_NE(request.target.find("tag=1.36%20"), std::string::npos) << "untrimmed: " << request.target;
        }
    }
    EXPECT_TRUE(asked);

    // The status is still 200: a pull can fail after the response has begun, so only the error
    // object in the body reveals it.
    stub.script("/images/create", {200, R"({"status":"Pulling"}{"error":"manifest unknown"})"});
    const auto failed = command("cmd:stage_engine_image", json::Value{{"image", "busybox:nope"}});
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), CommandError::message("pull busybox:nope: manifest unknown"));
    EXPECT_EQ(images_events(), 0u);

    // Nothing listens at this path. The module was built before the change, so the command has to
    // pick up DOCKER_HOST when it runs.
    env.set("DOCKER_HOST", "unix://" + (dir / "no-docker.sock").string());
    const auto no_docker = command("cmd:stage_engine_image", json::Value{{"image", "busybox"}});
    ASSERT_FALSE(no_docker.has_value());
    // An engine that cannot be reached is a missing capability, while a pull the engine turned
    // down is a plain message. Only the "docker: " prefix is pinned, as the rest depends on the
    // failure.
    EXPECT_EQ(no_docker.error().kind(), CommandError::Kind::CapabilityUnavailable);
    EXPECT_TRUE(no_docker.error().text().starts_with("docker: ")) << no_docker.error().text();
}

TEST(RegistryModuleSlot, TheSessionRoutesTheRegistryCommandsHere) {
    const auto registry = startup::build_session_registry();
    // Walking the module's own command list means a command added there is checked for its route
    // without a change here.
    for (const std::string_view type : kRegistryCommands) {
        const router::Module* module = registry->find(type);
        ASSERT_NE(module, nullptr) << type;
        EXPECT_EQ(module->name(), "registry");
    }
}

}  // namespace
}  // namespace tamber_worker::gateway
