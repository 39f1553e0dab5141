// The pipeline with its engine launched through the staging module's own
// cmd:launch_recipe: as a process engine (the stand-in engine) and as a
// container of a real Docker Engine run privately for this test.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "bench/pipeline.hpp"
#include "docker/engine_api.hpp"
#include "engine/process/workloads.hpp"
#include "engine/routes.hpp"
#include "pipeline_fixture.hpp"
#include "router/events.hpp"
#include "staging/module.hpp"
#include "support/hub_tree.hpp"
#include "support/private_dockerd.hpp"

namespace tamber_worker::bench {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using bench_testing::bench_request;
using bench_testing::BenchSession;
using bench_testing::HarnessBench;
using namespace std::chrono_literals;

// The image named by the request payload. The Docker tests map it to kHttpdImage through the
// backend's aliases, while the process test uses it unchanged.
constexpr std::string_view kEngineImage = "vllm/vllm-openai:v1";
constexpr std::string_view kHttpdImage = "tamber-bench-launch:1";

// The model is already in place; images are renamed to what the test has.
class PlacedModelBackend final : public staging::StageBackend {
public:
    PlacedModelBackend(fs::path models, std::map<std::string, std::string> aliases)
        : models_(std::move(models)), aliases_(std::move(aliases)) {}

    // Ignores the model asked for and answers at once with the prepared host folder and the fixed
    // container path.
    asio::awaitable<std::expected<staging::StagedModel, router::CommandError>> stage_model(
        const router::ModuleContext&, const protocol::ModelRef&, std::optional<std::string>, std::optional<std::string>,
        std::optional<protocol::ModelSourcePlan>, std::shared_ptr<staging::StageOperation>, bool,
        cache::ModelTarget) override {
        co_return staging::StagedModel{.host_path = models_.string(), .container_path = "/models"};
    }
    asio::awaitable<std::expected<std::string, router::CommandError>> stage_engine_image(
        const router::ModuleContext&, std::string image, std::optional<protocol::LanRegistrySource>,
        std::optional<std::string>) override {
        // An image without an alias is passed through as it came, which is what the process test
        // relies on with its empty map.
        const auto alias = aliases_.find(image);
        co_return alias != aliases_.end() ? alias->second : image;
    }
    std::optional<router::CommandError> check_models_destination(const fs::path&) override { return std::nullopt; }
    std::expected<staging::PurgeResult, std::string> purge_repo_staging(const staging::PurgeRoot&, const std::string&) override {
        return staging::PurgeResult{};
    }

private:
    fs::path models_;
    std::map<std::string, std::string> aliases_;
};

// Shared by the process and Docker tests. run() drives one whole pipeline to its end and keeps the
// messages it sent, which results() and announced_engine() then read, so both are meaningful only
// after run().
class BenchLaunch : public ::testing::Test {
protected:
    void SetUp() override {
        if (!bench.signer.ok()) GTEST_SKIP() << "minisign is not installed";
        // Gives the model folder a hub tree in which org/model has a main revision, matching the
        // repository that bench_request names.
        test_support::write_text_file(models.path() / "hub" / "models--org--model" / "refs" / "main",
                                      test_support::kRevisionA);
        // Keeps a copy of the job file, so the process test can see which base URL the harness was
        // given, then prints one result event so that the run has something to report.
        bench.harness(R"SH(cp "$2" "$BENCH_TEST_DIR/job.json"
echo '{"event":"result","metrics":{"x":1}}')SH");
    }

    // Runs the request with the engine launched by the staging module.
    void run(const json::Value& payload, std::map<std::string, std::string> aliases = {}) {
        // Starts from the fixture's options and replaces the two parts tied to the steered engine:
        // its control is dropped, and the launch goes to a real staging module.
        auto options = bench.options();
        options.engine_control = nullptr;
        options.launch = [backend = std::make_shared<PlacedModelBackend>(models.path(), std::move(aliases))](
                             json::Value launch, const router::ModuleContext& context)
            -> asio::awaitable<router::CommandResult> {
            // The module lives in this coroutine's frame and the command is awaited before the
            // frame ends, so the module outlasts the handling that uses it.
            staging::StagingModule module(backend);
            auto handling = module.handle("cmd:launch_recipe", std::move(launch), context);
            co_return co_await std::move(handling);
        };
        auto request = bench_testing::read_request(payload);
        auto reservation = reserve_bench_gpus(bench_gpu_ids(request));
        // A failed ASSERT leaves only run(), not the test that called it. The test then finds no
        // completion message and stops at its own size check.
        ASSERT_TRUE(reservation.has_value());
        auto control = std::make_shared<BenchRunControl>(session.runtime.executor());
        // The pipeline runs on the session's io context while the test thread blocks on the
        // future, so the two must not be the same thread.
        auto running = asio::co_spawn(session.runtime.io(),
                                      run_benchmark_pipeline(std::move(request), std::move(*reservation), bench.key(),
                                                             session.context, control, std::move(options)),
                                      asio::use_future);
        // The limit turns a hung launch or harness into a failure. The get() after it rethrows an
        // exception that escaped the pipeline.
        ASSERT_EQ(running.wait_for(180s), std::future_status::ready);
        running.get();
        // Taken only after the pipeline has ended, so the completion message is already among
        // them.
        messages = session.take();
    }
    std::vector<json::Value> results() const { return BenchSession::payloads(messages, router::kBenchmarkCompleteType); }
    // The engine the progress announced.
    json::Value announced_engine() const {
        // The first progress message that carries an engine wins. With none the answer is null,
        // which the process test catches with is_object().
        for (const auto& progress : BenchSession::payloads(messages, router::kBenchmarkProgressType)) {
            if (progress.contains("engine")) return progress["engine"];
        }
        return nullptr;
    }

    BenchSession session;
    HarnessBench bench;
    testing::TempDir models;
    std::vector<protocol::WsMessage> messages;
};

// Builds a request with an empty GPU list, so no GPU has to be free. The argument map and the
// health check travel as JSON text inside the payload, hence the dump of each.
json::Value engine_request(const json::Value& args_map, const std::string& health_path) {
    json::Value payload = bench_request({{30, 1, "a"}}, json::Value::array());
    payload["model"]["downloadable"] = true;
    payload["engine"]["argsMap"] = json::dump(args_map);
    payload["engine"]["healthCheck"] = json::dump(json::Value{{"path", health_path}, {"port_source", "runtime.port"}});
    return payload;
}

// Follows one port through the whole run: the runtime assigns it, the progress announces it as
// apiPort, the harness gets it in its baseUrl, and the route for it must be gone at the end.
TEST_F(BenchLaunch, AProcessEngineIsMeasuredAndStoppedByTheProcessRuntime) {
    bench.env.set("TMBR_ENGINE_RUNTIME", "process");
    // Set to the same image name that the request carries.
    bench.env.set("TMBR_ENGINE_IMAGE_DIGEST", std::string(kEngineImage));
    bench.env.set("TMBR_PROCESS_ENGINE_COMMAND", std::string(TMBR_TEST_ENGINE_BINARY) + " --served-model org/served");
    json::Value payload = engine_request({{"port", {{"flag", "--port"}, {"source", "runtime.port"}}}}, "/v1/health");
    payload["recipeParams"] = {{"health-path", "/v1/health"}, {"health-delay-ms", 0}};
    run(payload);

    const auto done = results();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0]["status"], "success") << json::dump(done[0]);
    const json::Value engine = announced_engine();
    ASSERT_TRUE(engine.is_object());
    const std::string workload = engine["dockerContainerId"];
    EXPECT_TRUE(workload.starts_with("process-")) << workload;
    const auto job = json::Value::parse(bench_testing::read_all(bench.dir / "job.json"));
    EXPECT_EQ(job["baseUrl"], fmt::format("http://127.0.0.1:{}", engine["apiPort"].get<int>()));

    // Stopped through the runtime that launched it: no workload, route or process left.
    auto registry = engine::process::process_workloads().lock();
    EXPECT_EQ(registry.find(workload), nullptr);
    EXPECT_EQ(engine::process_engine_routes().find(engine["apiPort"].get<std::uint16_t>()), std::nullopt);
}

// Runs the same pipeline against a private Docker daemon. The daemon and the imported image are
// static, so the tests of the suite share them, and each test is expected to leave no container
// for the next one.
class BenchLaunchDocker : public BenchLaunch {
protected:
    static void SetUpTestSuite() {
        dockerd_ = std::make_unique<testing::PrivateDockerd>();
        // Leaves imported_ false. SetUp looks at the skip reason first, so this shows as a skip
        // and not as a failed import.
        if (!dockerd_->skip_reason().empty()) return;
        // These files are the whole engine: busybox httpd serves them from /www, one for the
        // health check and one as a model list naming org/model.
        const std::map<std::string, std::string> files{
            {"www/health", "ok\n"}, {"www/v1/models", R"({"object":"list","data":[{"id":"org/model","object":"model"}]})"}};
        imported_ = dockerd_->import_busybox_image(std::string(kHttpdImage), files);
    }
    static void TearDownTestSuite() { dockerd_.reset(); }

    // The daemon checks come first. A skip inside the base SetUp returns only from that call, so
    // the lines after it still run, but gtest then leaves out the test body.
    void SetUp() override {
        if (!dockerd_->skip_reason().empty()) GTEST_SKIP() << dockerd_->skip_reason();
        ASSERT_TRUE(imported_);
        BenchLaunch::SetUp();
        // Clears the process runtime settings, so that the launch goes to the daemon named by
        // DOCKER_HOST.
        bench.env.unset("TMBR_ENGINE_RUNTIME");
        bench.env.unset("TMBR_ENGINE_BIND_IP");
        bench.env.set("DOCKER_HOST", dockerd_->docker_host());
        bench.env.set("BACKEND_DOCKER_NETWORK", "host");
    }

    // The names of every container the engine has.
    std::vector<std::string> container_names() {
        docker::DockerClient client(dockerd_->socket(), 20s);
        auto listed = session.runtime.run(client.list_containers(true));
        // A failed listing also yields no names, so it is recorded as a failure here; otherwise
        // the callers' empty() checks would pass without having seen anything.
        EXPECT_TRUE(listed.has_value());
        std::vector<std::string> names;
        if (listed) {
            for (const auto& container : *listed) names.insert(names.end(), container.names.begin(), container.names.end());
        }
        return names;
    }

    // The argument map turns into the httpd applet and -p with the runtime port, run by
    // /bin/busybox. The caller adds the remaining options as fixed arguments, one per line.
    json::Value httpd_request(const std::string& fixed_args) {
        json::Value payload = engine_request({{"applet", {{"flag", "httpd"}, {"source", "fixed"}, {"value", true}}},
                                              {"port", {{"flag", "-p"}, {"source", "runtime.port"}}}},
                                             "/health");
        payload["engine"]["processCommand"] = "/bin/busybox";
        payload["fixedArgs"] = fixed_args;
        return payload;
    }

    static inline std::unique_ptr<testing::PrivateDockerd> dockerd_;
    static inline bool imported_ = false;
};

TEST_F(BenchLaunchDocker, TheEngineContainerIsMeasuredAndRemoved) {
    // The -f option keeps httpd in the foreground; as a daemon it would let the container's main
    // process exit. The alias sends vllm/vllm-openai:v1 to tamber-bench-launch:1.
    run(httpd_request("-f\n-h /www\n"), {{std::string(kEngineImage), std::string(kHttpdImage)}});
    const auto done = results();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0]["status"], "success") << json::dump(done[0]);
    // A full Docker container id has 64 hexadecimal digits, so this tells a real container from
    // the process runtime's "process-" ids.
    EXPECT_EQ(announced_engine()["dockerContainerId"].get<std::string>().size(), 64u);
    EXPECT_TRUE(container_names().empty()) << "the engine container is stopped and removed";
}

TEST_F(BenchLaunchDocker, AFailedLaunchLeavesNoContainerBehind) {
    // httpd refuses an unknown option and exits before it is healthy.
    run(httpd_request("--no-such-option\n"), {{std::string(kEngineImage), std::string(kHttpdImage)}});
    const auto done = results();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0]["status"], "failed");
    EXPECT_EQ(done[0]["failureKind"], "recipe");
    // Only the start of the message is compared, which fixes the exit code and leaves what follows
    // it open.
    EXPECT_TRUE(done[0]["error"].get<std::string>().starts_with("engine exited (code 1)")) << json::dump(done[0]);
    EXPECT_TRUE(container_names().empty());
}

}  // namespace
}  // namespace tamber_worker::bench
