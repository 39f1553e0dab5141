/*
 * Drives the application container commands through their module, on a real runtime with a
 * manifest file in a temporary directory. A test writes the manifest text, sends a payload, and
 * checks both the reply and what is then on disk. No docker daemon is needed: the manifests that
 * get patched have an empty image, and the one update that turns to docker is pointed at a socket
 * that does not exist. Concurrent patches are tested on the patch function directly, from plain
 * threads.
 */
#include "containers/appcontainer_module.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "router/model_inventory.hpp"
#include "node/manifest.hpp"
#include "node/worker_state.hpp"
#include "support/config_fixtures.hpp"
#include "support/loopback_http.hpp"
#include "support/session_harness.hpp"

namespace tamber_worker::containers {
namespace {

// A file that cannot be opened reads as an empty string.
std::string read_text(const std::filesystem::path& path) {
    std::ifstream file(path);
    return {std::istreambuf_iterator<char>(file), {}};
}

// No manifest is written here. A test that has not called write_manifest runs without one, and
// several use that as their first case.
class AppContainer : public ::testing::Test {
protected:
    AppContainer() {
        // The machine's own setting could be "process", in which these commands are refused.
        env_.unset("TMBR_ENGINE_RUNTIME");
        context_.manifest_path = dir_ / "manifest.json";
    }

    void write_manifest(const std::string& text) { std::ofstream(context_.manifest_path) << text; }

    // Waits for the command to finish, so a test can read the manifest file straight after it.
    router::CommandResult run(json::Value payload) {
        return runtime_.run(module_.handle("cmd:host_manifest", std::move(payload), context_));
    }

    testing::TempDir dir_;
    testing::ScopedEnv env_;
    // These members are built in the order they are declared: the queue needs the runtime's
    // executor, and the context needs both. The constructor body then fills in the manifest path.
    test_support::RunningRuntime runtime_{1, 2};
    router::OutboundChannel queue_ = router::make_outbound_queue(runtime_.executor());
    router::ModuleContext context_ = *test_support::make_context(runtime_, queue_.sender);
    AppContainerModule module_;
};

TEST_F(AppContainer, DescribesWhatTheManifestDeclares) {
    EXPECT_EQ(module_.describe(context_).detail, "inert (no app container in manifest)");
    write_manifest(R"({"image":"  ","dataRoot":"/d"})");
    EXPECT_EQ(module_.describe(context_).detail, "inert (no app container in manifest)");
    write_manifest(R"({"image":"registry.lan/tamber:7","dataRoot":"/d"})");
    EXPECT_TRUE(module_.describe(context_).available);
    EXPECT_EQ(module_.describe(context_).detail, "app container configured");
    // The manifest still declares an application, so this shows that the process runtime overrides
    // it, both in the description and when a command is run.
    env_.set("TMBR_ENGINE_RUNTIME", "process");
    const auto off = module_.describe(context_);
    EXPECT_FALSE(off.available);
    EXPECT_EQ(off.detail, "host application controls unavailable in process runtime");
    EXPECT_EQ(run({{"patch", json::Value::object()}}).error().display(),
              "capability unavailable: host application and self-update unavailable in process runtime");
}

TEST_F(AppContainer, APatchIsStoredWholeOrNotAtAll) {
    // The literal is 22 characters long, so only the start of the message is compared.
    EXPECT_EQ(run({{"patch", json::Value::object()}}).error().display().substr(0, 22), "no manifest to patch a");
    write_manifest("{not json");
    EXPECT_TRUE(run({{"patch", json::Value::object()}}).error().display().starts_with("manifest is unreadable at "));

    // Contains a secretsRef, so that the patch setting it to null has an entry it could have
    // changed.
    write_manifest(R"({"image":"","dataRoot":"/d","secretsRef":{"HF_TOKEN":"/etc/tamber/hf"}})");
    const auto before = read_text(context_.manifest_path);
    const struct {
        json::Value payload;
        std::string error;
    } refusals[] = {
        {json::Value::object(), "cmd:host_manifest requires a 'patch' object"},
        {{{"patch", 5}}, "patch must be a JSON object"},
        {{{"patch", {{"secretsRef", nullptr}}}}, "secretsRef cannot be modified via patch"},
    };
    for (const auto& r : refusals) EXPECT_EQ(run(r.payload).error().display(), r.error) << r.payload;
    EXPECT_EQ(read_text(context_.manifest_path), before) << "a refused patch leaves the file as it was";

    const std::string cache = (dir_ / "models").string();
    std::filesystem::create_directories(cache);  // the disk is mounted: a missing one is left out
    const auto applied = run({{"patch", {{"cacheDisks", {{{"hostPath", cache}}}}}}});
    ASSERT_TRUE(applied) << applied.error().display();
    EXPECT_EQ((*applied)["ok"], true);
    EXPECT_TRUE((*applied)["manifest"].is_object());
    // Read back from the file, which shows that the change was stored and not just echoed in the
    // reply.
    EXPECT_EQ(node::Manifest::from_json(context_.manifest_path)->cache_disks.at(0).host_path, cache);
    EXPECT_EQ(node::load_local_models_path(context_.manifest_path).value(), cache)
        << "the worker state follows the new primary disk";
}

TEST_F(AppContainer, AFailingBlockingJobIsReportedAsSuch) {
    // The rescan after a stored patch is one of the module's blocking jobs.
    struct ThrowingInventory final : router::ModelInventory {
        router::InventorySnapshot latest_snapshot() const override { return {}; }
        // Must come back as an error result with the exception's text after the prefix, and not
        // end the process.
        void rescan(const std::filesystem::path&) override { throw std::runtime_error("scan blew up"); }
    };
    context_.inventory = std::make_shared<ThrowingInventory>();
    write_manifest(R"({"image":"","dataRoot":"/d"})");
    const auto result = run({{"patch", {{"env", {{"A", "1"}}}}}});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), "apply task panicked: scan blew up");
}

// Each patch reads the file, changes it and writes it back. If two could overlap, the later write
// would drop the other's variable.
TEST_F(AppContainer, OverlappingPatchesAreAllKept) {
    write_manifest(R"({"image":"","dataRoot":"/d"})");
    std::vector<std::thread> writers;
    for (int writer = 0; writer < 6; ++writer) {
        writers.emplace_back([&, writer] {
            for (int round = 0; round < 5; ++round) {
                json::Value patch;
                // Each name is used once, W0_0 to W5_4, so no patch replaces another and 6 writers
                // times 5 rounds must leave 30 variables.
                patch["env"][fmt::format("W{}_{}", writer, round)] = "x";
                EXPECT_TRUE(patch_node_manifest(context_.manifest_path, patch));
            }
        });
    }
    for (auto& writer : writers) writer.join();
    EXPECT_EQ(node::Manifest::from_json(context_.manifest_path)->env.size(), 30u);
}

TEST_F(AppContainer, HostUpdateUpdatesTheApplicationContainerWhenTheManifestDeclaresOne) {
    EXPECT_EQ(std::vector<std::string_view>(module_.commands().begin(), module_.commands().end()),
              (std::vector<std::string_view>{"cmd:host_apply", "cmd:host_update", "cmd:host_manifest"}));
    // Would serve a download if asked; its list of requests shows at the end whether anyone did.
    testing::LoopbackHttpServer releases({200, "new worker"});
    const json::Value payload = {{"url", fmt::format("http://127.0.0.1:{}/tamber-worker", releases.port())}};
    const auto update = [&] { return runtime_.run(module_.handle("cmd:host_update", payload, context_)); };

    // No application container: the worker updates itself, which a worker
    // that does not hold the singleton lock (this test's) refuses.
    const std::string self_update_refused = "self-update is refused until this worker owns the kernel singleton lock";
    EXPECT_EQ(update().error().display(), self_update_refused);
    write_manifest("{not json");
    // A manifest that cannot be parsed is treated like a missing one here: the command still goes
    // to the self-update.
    EXPECT_EQ(update().error().display(), self_update_refused);

    // With one, its image is pulled again and the payload's address is not used.
    env_.set("DOCKER_HOST", "unix://" + (dir_ / "no-daemon.sock").string());
    write_manifest(fmt::format(R"({{"image":"registry.invalid/tamber-app:7","dataRoot":"{}"}})", (dir_ / "data").string()));
    const std::string error = update().error().display();
    // Which message appears depends on the machine: the first when the docker client is installed
    // but finds no daemon, the second when it cannot be started.
    EXPECT_TRUE(error.starts_with("docker pull failed: ") || error.starts_with("failed to exec docker: ")) << error;
    EXPECT_TRUE(releases.requests().empty());
}

}  // namespace
}  // namespace tamber_worker::containers
