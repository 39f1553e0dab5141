// The apps commands against a real Docker Engine run privately for this suite
// (tests/support/run-dockerd) and, for pulls, a real local image registry on
// loopback. The engine makes no default bridge, so launches run on
// user-defined networks. Skipped where no engine can be started.
#include <unistd.h>

#include <filesystem>
#include <future>

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "containers/apps_module.hpp"
#include "docker/engine_api.hpp"
#include "router/outbound_queue.hpp"
#include "support/child_process.hpp"
#include "support/config_fixtures.hpp"
#include "support/file_helpers.hpp"
#include "support/private_dockerd.hpp"
#include "support/session_harness.hpp"
#include "util/hashing.hpp"

namespace tamber_worker::containers::apps_docker_tests {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tamber_worker::testing::run_child;

const std::string kAppsImage = "tmbr-apps-test:1";

std::map<std::string, std::string> apps_child_env() {
    const char* path = std::getenv("PATH");
    return {{"PATH", path ? path : "/usr/sbin:/usr/bin:/sbin:/bin"}};
}

// A local image registry on a loopback port, all its state in a temporary
// folder, stopped by its own PID.
class AppsLocalRegistry {
public:
    // Picks a port, writes the configuration, starts the registry and polls it. A missing program
    // or a silent registry leaves ready_ false, so a test has to ask ready() before it uses
    // host().
    AppsLocalRegistry() {
        {
            // Port 0 lets the kernel choose a free port. The inner block closes the probe at its
            // end, because the registry could not bind the port while the probe still listened on
            // it.
            boost::asio::io_context io;
            boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::address_v4::loopback(), 0});
            port_ = probe.local_endpoint().port();
        }
        const fs::path config = dir_ / "config.yml";
        testing::write_text(config, fmt::format("version: 0.1\nstorage:\n  filesystem:\n    rootdirectory: {}\n"
                                                "http:\n  addr: 127.0.0.1:{}\n",
                                                (dir_ / "storage").string(), port_));
        // bash takes "start" as $0, the configuration path as $1 and the log path as $2. The
        // registry writes to the log because stdout must carry just the PID printed by echo, which
        // std::stoi reads below.
        const auto started = run_child(
            {"bash", "-c", "command -v docker-registry >/dev/null || exit 3; "
                           "docker-registry serve \"$1\" >\"$2\" 2>&1 </dev/null & echo $!",
             "start", config.string(), (dir_ / "registry.log").string()},
            {.env = apps_child_env()});
        // Exit status 3 means docker-registry is not on the PATH; pid_ then stays -1 and the
        // destructor signals nothing.
        if (started.exit_code != 0) return;
        pid_ = std::stoi(started.out);
        // The shell reports success even if the registry dies right after starting, so readiness
        // is judged by an HTTP answer. The sleeps allow it about 10 s (100 times 100 ms).
        for (int attempt = 0; attempt < 100; ++attempt) {
            const auto ready = run_child({"curl", "-sf", fmt::format("http://127.0.0.1:{}/v2/", port_)},
                                         {.env = apps_child_env(), .timeout = 2s});
            if (ready.exit_code == 0) {
                ready_ = true;
                return;
            }
            std::this_thread::sleep_for(100ms);
        }
    }
    ~AppsLocalRegistry() {
        // The guard matters: kill with -1 would signal every process this user may signal, and
        // with 0 the whole process group.
        if (pid_ > 0) ::kill(pid_, SIGTERM);
    }

    [[nodiscard]] bool ready() const { return ready_; }
    [[nodiscard]] std::string host() const { return fmt::format("127.0.0.1:{}", port_); }

private:
    testing::TempDir dir_;
    std::uint16_t port_ = 0;
    int pid_ = -1;
    bool ready_ = false;
};

// One engine serves the whole suite, while folders, runtime and queue are new for each test.
// Containers and networks can therefore outlast a test, which is why the tests use names of their
// own and remove what they launched.
class AppsRealDocker : public ::testing::Test {
protected:
    // Records why the engine or the image is unavailable instead of failing; SetUp turns either
    // reason into a skip.
    static void SetUpTestSuite() {
        engine_ = std::make_unique<testing::PrivateDockerd>();
        if (!engine_->skip_reason().empty()) return;
        // The long sleep keeps a launched container running while a test inspects it or tries to
        // remove its network.
        if (!engine_->import_busybox_image(kAppsImage, {}, R"(CMD ["/bin/busybox", "sleep", "600"])")) {
            skip_reason_ = "cannot import the test image";
        }
    }
    static void TearDownTestSuite() { engine_.reset(); }

    void SetUp() override {
        if (!engine_->skip_reason().empty()) GTEST_SKIP() << engine_->skip_reason();
        if (!skip_reason_.empty()) GTEST_SKIP() << skip_reason_;
        env_.set("DOCKER_HOST", engine_->docker_host());
        fs::create_directories(dir_ / "data");
        json::Value manifest = json::Value::object();
        manifest["image"] = "";
        manifest["dataRoot"] = (dir_ / "data").string();
        testing::write_text(dir_ / "manifest.json", json::dump(manifest));
    }

    router::CommandResult run(std::string type, json::Value payload) {
        return runtime_.run(handle_apps_command(std::move(type), std::move(payload), context_));
    }
    // Folds success and failure into one string, compact JSON or the error's display text, so a
    // test can compare either with a single literal.
    std::string outcome(std::string type, json::Value payload) {
        auto result = run(std::move(type), std::move(payload));
        return result ? json::dump(*result) : result.error().display();
    }

    // Keys in changes replace the defaults or add to them: {"restartPolicy":"on-failure"}
    // overrides "no". The text must be a valid JSON object, since the parse result is dereferenced
    // directly.
    static json::Value launch_payload(std::string_view name, std::string_view changes = "{}") {
        json::Value payload = json::Value::object();
        payload["name"] = name;
        payload["image"] = kAppsImage;
        payload["dataSubdir"] = fmt::format("apps/{}", name);
        payload["containerDataPath"] = "/data";
        payload["env"] = json::Value::object();
        payload["extraHosts"] = json::Value::array();
        payload["restartPolicy"] = "no";
        payload.update(*json::parse(changes));
        return payload;
    }

    // Asks the engine itself, so checks do not rest on what the command reported. A failed request
    // fails the test and yields a null value instead of dereferencing the missing reply.
    json::Value engine_get(const std::string& target) {
        auto reply = runtime_.run(client_.request("GET", target));
        EXPECT_TRUE(reply) << target << ": " << reply.error().text();
        return reply ? *json::parse(reply->body) : json::Value();
    }
    bool engine_call(std::string method, const std::string& target) {
        return runtime_.run(client_.request(method, target)).has_value();
    }

    static inline std::unique_ptr<testing::PrivateDockerd> engine_;
    static inline std::string skip_reason_;
    testing::TempDir dir_;
    testing::ScopedEnv env_;
    // Declaration order matters: queue_ takes its executor from runtime_, and the initializer of
    // context_ reads dir_, runtime_ and queue_.
    test_support::RunningRuntime runtime_{4, 1};
    router::OutboundChannel queue_ = router::make_outbound_queue(runtime_.executor());
    router::ModuleContext context_ = [this] {
        router::ModuleContext context = *test_support::make_context(runtime_, queue_.sender);
        context.manifest_path = dir_ / "manifest.json";
        context.runtime_dir = dir_ / "run";
        return context;
    }();
    // Runs before SetUp, even for a test about to be skipped, so SetUpTestSuite has to leave
    // engine_ set when the engine could not start.
    docker::DockerClient client_{engine_->socket(), 30s};
};

TEST_F(AppsRealDocker, LaunchCreatesTheContainerOnItsNetworkWithItsAlias) {
    const json::Value payload = launch_payload("tmbr-app-chat", R"({"network":"tmbr-app-chat-net","networkAlias":"chat",
        "containerPort":8080,"env":{"B":"2","A":"1"},"extraHosts":["gw:10.0.0.1"],"restartPolicy":"on-failure"})");
    const auto launched = run("cmd:app_launch", payload);
    ASSERT_TRUE(launched) << launched.error().display();
    const std::string id = (*launched)["containerId"].get<std::string>();
    EXPECT_FALSE(id.empty());

    // canonical throws if the launch made no directory, and it resolves symbolic links in the
    // temporary path, because the bind is compared as text below.
    const fs::path data = fs::canonical(dir_ / "data/apps/tmbr-app-chat");
    EXPECT_EQ(testing::mode_of(data), 0700u);
    const json::Value inspected = engine_get("/containers/" + id + "/json");
    EXPECT_EQ(inspected["Name"], "/tmbr-app-chat");
    EXPECT_TRUE(inspected["State"]["Running"].get<bool>());
    const auto& env = inspected["Config"]["Env"];
    const auto a = std::find(env.begin(), env.end(), "A=1");
    const auto b = std::find(env.begin(), env.end(), "B=2");
    ASSERT_NE(a, env.end());
    ASSERT_NE(b, env.end());
    // The payload writes B before A, yet the container must list A first: variables go in by key,
    // not in the order written.
    EXPECT_LT(a - env.begin(), b - env.begin());
    EXPECT_EQ(json::dump(inspected["HostConfig"]["Binds"]), json::dump(json::Value::array({data.string() + ":/data"})));
    EXPECT_EQ(inspected["HostConfig"]["RestartPolicy"]["Name"], "on-failure");
    EXPECT_EQ(inspected["HostConfig"]["LogConfig"]["Type"], "json-file");
    EXPECT_EQ(inspected["HostConfig"]["LogConfig"]["Config"]["max-size"], "10m");
    EXPECT_EQ(inspected["HostConfig"]["LogConfig"]["Config"]["max-file"], "3");
    EXPECT_EQ(json::dump(inspected["HostConfig"]["ExtraHosts"]), R"(["gw:10.0.0.1"])");
    EXPECT_TRUE(inspected["Config"]["ExposedPorts"].contains("8080/tcp"));
    const auto& aliases = inspected["NetworkSettings"]["Networks"]["tmbr-app-chat-net"]["Aliases"];
    EXPECT_NE(std::find(aliases.begin(), aliases.end(), "chat"), aliases.end()) << json::dump(aliases);

    // The name is taken: the engine refuses, the data directory stays.
    const std::string again = outcome("cmd:app_launch", payload);
    EXPECT_TRUE(again.starts_with("create_container: ")) << again;
    EXPECT_TRUE(fs::is_directory(data));

    // A network in use is not removed; once free it is, and then it is gone.
    const json::Value network = {{"network", "tmbr-app-chat-net"}};
    // The container is still running and attached, so the answer is false rather than an error; a
    // network that no longer exists gives the same answer below.
    EXPECT_EQ(outcome("cmd:app_network_remove", network), R"({"removed":false})");
    EXPECT_TRUE(engine_call("DELETE", "/containers/" + id + "?force=true"));
    EXPECT_EQ(outcome("cmd:app_network_remove", network), R"({"removed":true})");
    EXPECT_EQ(outcome("cmd:app_network_remove", network), R"({"removed":false})");

    EXPECT_EQ(outcome("cmd:app_purge_data", {{"dataSubdir", "apps/tmbr-app-chat"}}), R"({"ok":true,"removed":true})");
    EXPECT_FALSE(fs::exists(data));
}

TEST_F(AppsRealDocker, TakenHostPortAnswersWithThePortAndLeavesNoContainer) {
    boost::asio::io_context io;
    // Bound to all IPv4 addresses, so the launch conflicts whichever of them it publishes on. It
    // has to stay open until the launch has answered.
    boost::asio::ip::tcp::acceptor holder(io, {boost::asio::ip::address_v4::any(), 0});
    const std::uint16_t port = holder.local_endpoint().port();
    const std::string answer = outcome("cmd:app_launch", launch_payload("tmbr-app-port", fmt::format(
        R"({{"network":"tmbr-app-port-net","hostPort":{},"containerPort":8080}})", port)));
    EXPECT_EQ(answer, fmt::format("host port {} is already in use", port));
    // all=true matters: a container that was created but never started is missing from the default
    // listing.
    const json::Value listed = engine_get(R"(/containers/json?all=true&filters={"name":["tmbr-app-port"]})");
    EXPECT_TRUE(listed.is_array() && listed.empty()) << json::dump(listed);
    // The delete succeeds only if the network exists, so a launch refused for its port keeps the
    // network it made.
    EXPECT_TRUE(engine_call("DELETE", "/networks/tmbr-app-port-net"));
}

// Both launches may find the network missing and try to create it; the one that comes second has
// to go on with the network the other made.
TEST_F(AppsRealDocker, TwoLaunchesCreatingOneNetworkBothSucceed) {
    auto first = std::async(std::launch::async, [&] {
        return outcome("cmd:app_launch", launch_payload("tmbr-app-one", R"({"network":"tmbr-app-shared"})"));
    });
    auto second = std::async(std::launch::async, [&] {
        return outcome("cmd:app_launch", launch_payload("tmbr-app-two", R"({"network":"tmbr-app-shared"})"));
    });
    const std::string one = first.get();
    const std::string two = second.get();
    EXPECT_TRUE(one.starts_with(R"({"containerId":)")) << one;
    EXPECT_TRUE(two.starts_with(R"({"containerId":)")) << two;
    EXPECT_TRUE(engine_call("DELETE", "/containers/tmbr-app-one?force=true"));
    EXPECT_TRUE(engine_call("DELETE", "/containers/tmbr-app-two?force=true"));
    EXPECT_EQ(outcome("cmd:app_network_remove", {{"network", "tmbr-app-shared"}}), R"({"removed":true})");
    EXPECT_EQ(outcome("cmd:app_network_remove", {{"network", "tmbr-app-never-made"}}), R"({"removed":false})");
}

TEST_F(AppsRealDocker, PullRecordsTheImageUseAndAnnouncesTheImages) {
    AppsLocalRegistry registry;
    if (!registry.ready()) GTEST_SKIP() << "no local image registry (docker-registry) could be started";
    const std::string pushed = registry.host() + "/tmbr-app-pull";
    // Talks to the engine over its socket, so the host name in the URL is a mere placeholder.
    const auto curl = [&](std::vector<std::string> extra, const std::string& target) {
        std::vector<std::string> argv = {"curl", "-sf", "--unix-socket", engine_->socket().string()};
        argv.insert(argv.end(), extra.begin(), extra.end());
        argv.push_back("http://docker" + target);
        return run_child(argv, {.env = apps_child_env(), .timeout = 60s});
    };
    ASSERT_EQ(curl({"-X", "POST"}, "/images/" + kAppsImage + "/tag?repo=" + pushed + "&tag=1").exit_code, 0);
    const auto push = curl({"-X", "POST", "-H", "X-Registry-Auth: e30="}, "/images/" + pushed + "/push?tag=1");
    ASSERT_EQ(push.exit_code, 0);
    // The engine can answer a push with a success status and report the failure inside the body,
    // so the exit status alone proves too little.
    ASSERT_EQ(push.out.find("\"error\""), std::string::npos) << push.out;
    // Removes the new tag so that the pull has to restore the reference through the registry;
    // kAppsImage keeps its own tag.
    ASSERT_EQ(curl({"-X", "DELETE"}, "/images/" + pushed + ":1").exit_code, 0);

    const std::string reference = pushed + ":1";
    // The blanks and newline check trimming: the marker's file name and text, and the event, must
    // carry the bare reference.
    EXPECT_EQ(outcome("cmd:app_pull", {{"image", "  " + reference + "\n"}}), R"({"ok":true})");
    const fs::path marker = dir_ / "run/image-use" / util::fnv1a_hex_digest(reference);
    EXPECT_EQ(testing::read_text(marker), reference);
    const auto event = queue_.receiver.try_receive();
    ASSERT_TRUE(event);
    EXPECT_EQ(event->type, "worker:images_event");
    EXPECT_NE(json::dump(event->payload).find(reference), std::string::npos) << json::dump(event->payload);

    // An image the registry does not hold: the pull fails, nothing is recorded or sent.
    const std::string missing = registry.host() + "/tmbr-app-absent:9";
    const std::string failed = outcome("cmd:app_pull", {{"image", missing}});
    EXPECT_TRUE(failed.starts_with("pull " + missing + ": ")) << failed;
    EXPECT_FALSE(fs::exists(dir_ / "run/image-use" / util::fnv1a_hex_digest(missing)));
    // The one event was taken above, so an empty queue also shows that the successful pull sent no
    // second one.
    EXPECT_FALSE(queue_.receiver.try_receive());
}

}  // namespace
}  // namespace tamber_worker::containers::apps_docker_tests
