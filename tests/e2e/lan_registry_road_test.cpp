// Engine images moving between two workers on one LAN. Worker A serves the
// images of its containerd ("moby", as the Docker Engine's containerd image
// store keeps them) from its LAN registry on its data gateway; worker B stages
// an engine image with cmd:stage_resources, and its real Docker Engine pulls
// it from A's registry with B's client certificate and a registry grant.
//
// Each worker has a private host of its own (its own /etc/tamber, /run and
// /var/lib/tamber); both share B's private network, A's processes joining it
// with nsenter. Nothing else exists on that network: the upstream registry
// cannot answer, so only the LAN pull can succeed.
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <string>
#include <vector>

#include "e2e/staging_road.hpp"
#include "node/identity.hpp"
#include "support/child_process.hpp"
#include "support/config_fixtures.hpp"
#include "support/docker_engine_stub.hpp"
#include "support/private_containerd.hpp"
#include "support/registry_fixture.hpp"
#include "support/registry_grants.hpp"
#include "util/hashing.hpp"

namespace tamber_worker::e2e {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kRegistryWorker = "wk-lan-registry-a";
constexpr std::string_view kPullingWorker = "wk-lan-puller-b";
constexpr std::string_view kLanDataToken = "lan-data-token-of-a";
constexpr std::string_view kLanEngineImage = "tamber/lan-engine:1";
// The repository as the Docker Engine records it, and so as A's containerd holds it.
constexpr std::string_view kLanEngineRepository = "docker.io/tamber/lan-engine";
constexpr std::uint16_t kRegistryGatewayPort = 18300;
// A's address on the shared network. The Docker Engine counts registries on
// 127.0.0.0/8 as insecure and presents no client certificate to them, so A
// is reached at an address of its own (on the loopback device of the
// private network) with a gateway certificate naming it.
constexpr std::string_view kRegistryAddress = "192.0.2.10";
const std::string kLanDockerdScript = std::string(TMBR_SOURCE_DIR) + "/tests/support/run-dockerd";
const std::map<std::string, std::string> kLanToolEnv{{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}};

class LanRegistryRoad : public StagingRoadTest {
protected:
    void SetUp() override {
        StagingRoadTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        if (::geteuid() != 0) GTEST_SKIP() << "containerd and the Docker Engine need root";
        containerd_ = std::make_unique<testing::PrivateContainerd>();
        if (!containerd_->skip_reason().empty()) GTEST_SKIP() << containerd_->skip_reason();
        image_ = containerd_->import_image(std::string(kLanEngineRepository) + ":1", 512 * 1024);
        ASSERT_FALSE(image_.name.empty()) << "the engine image could not be imported into containerd";

        // A's Docker Engine only has to say that it keeps its images in containerd.
        docker_stub_ = std::make_unique<testing::DockerEngineStub>(stub_dir_ / "docker.sock");
        docker_stub_->script_json("/info", R"({"DriverStatus":[["driver-type","io.containerd.snapshotter.v1"]]})");
        docker_stub_->script("/_ping", {200, "OK"});
        docker_stub_->script_json("/containers/json", "[]");
        docker_stub_->script_json("/images/json",
                                  fmt::format(R"([{{"Id":"{}","RepoTags":["{}"],"Size":1}})", image_.config_digest,
                                              image_.name));

        auto second = PrivateHost::create();
        ASSERT_TRUE(second) << second.error();
        registry_host_ = std::move(*second);

        auto address = host().start({"ip", "addr", "add", std::string(kRegistryAddress) + "/32", "dev", "lo"}, kLanToolEnv);
        const auto added = address->wait_exit(20s);
        ASSERT_TRUE(added && added->code == 0) << address->err();

        // B's Docker Engine reads registry certificates from /etc/docker/certs.d:
        // a tmpfs there keeps what B's worker installs off the real host.
        auto covered = host().start({"mount", "-n", "-t", "tmpfs", "-o", "mode=0755", "tmpfs", "/etc/docker"}, kLanToolEnv);
        const auto mounted = covered->wait_exit(20s);
        ASSERT_TRUE(mounted && mounted->code == 0) << covered->err();
        auto started = host().start({kLanDockerdScript, "start", dockerd_dir_.path().string()}, {});
        const auto exit = started->wait_exit(60s);
        dockerd_started_ = true;
        if (!exit || exit->code != 0) GTEST_SKIP() << "no Docker Engine could run on the private host: " << started->err();
    }

    void TearDown() override {
        registry_worker_.reset();
        if (dockerd_started_) {
            auto stopped = host().start({kLanDockerdScript, "stop", dockerd_dir_.path().string()}, {});
            (void)stopped->wait_exit(60s);
        }
        registry_host_.reset();
        StagingRoadTest::TearDown();
    }

    // A worker identity signed by the controller's CA; the certificate names
    // the node in its "tmbr://worker/" URI, as the controller issues them.
    void write_lan_identity(const PrivateHost& on, std::string_view worker_id) const {
        testing::LeafOptions options;
        options.server_auth = false;
        options.client_auth = true;
        options.uris = {fmt::format("tmbr://worker/{}?org=org-test", worker_id)};
        const auto leaf = controller_->ca().issue(worker_id, options);
        node::IdentityFiles files;
        files.key_pem = leaf.key_pem;
        files.cert_pem = leaf.cert_pem;
        files.ca_pem = controller_->ca_pem();
        files.meta = {std::string(worker_id), "org-test", "worker", testing::certificate_not_after_text(leaf.cert_pem),
                      controller_->spki_pin(), controller_->ws_url()};
        ASSERT_TRUE(node::write_identity_files(on.path("/etc/tamber/identity"), files));
    }

    std::string network_of_pulling_host() {
        // "/proc/<holder>/root": the holder's namespaces are the host's.
        const std::string root = host().path("").string();
        return "--net=" + root.substr(0, root.rfind('/')) + "/ns/net";
    }

    // Starts worker A on its own host and the shared network, answers its
    // registration with a gateway certificate for its CSR and the data
    // token, and waits until its gateway listens.
    std::shared_ptr<testing::WsSession> start_registry_worker() {
        write_lan_identity(*registry_host_, kRegistryWorker);
        registry_worker_ = registry_host_->start(
            {"nsenter", network_of_pulling_host(), "--", TMBR_WORKER_BINARY, "run"},
            worker_env({{"TMBR_CONTROLLER_URLS", "wss://" + controller_->authority()},
                        {"DISCOVERY_ENABLED", "false"},
                        {"TMBR_ENGINE_RUNTIME", "docker"},
                        {"DOCKER_HOST", docker_stub_->docker_host()},
                        {"TMBR_CONTAINERD_SOCKET", containerd_->socket().string()},
                        {"TMBR_DATA_PORT", std::to_string(kRegistryGatewayPort)},
                        {"TMBR_WORKER_HEALTH_PORT", "18001"},
                        {"TMBR_MODEL_TRANSFER_PORT", "18301"}}));
        auto session = controller_->wait_for_session(sessions_, kWait);
        if (!session) {
            ADD_FAILURE() << "no session of the registry worker:\n" << registry_worker_->err();
            return nullptr;
        }
        ++sessions_;
        const auto registered = session->wait_for_type("worker:register", kWait);
        if (!registered) {
            ADD_FAILURE() << "no registration of the registry worker:\n" << registry_worker_->err();
            return nullptr;
        }
        const Json& payload = (*registered)["payload"];
        EXPECT_EQ(payload["capabilities"].value("containerdImageStore", false), true)
            << "the readiness probe at session start failed: " << payload.dump();
        testing::LeafOptions server = testing::loopback_server_options();
        server.ip_addresses.emplace_back(kRegistryAddress);
        const auto certificate = controller_->ca().sign_csr(payload.value("dataGatewayCsr", ""), server, "localhost");
        if (!certificate) {
            ADD_FAILURE() << "no gateway CSR to sign: " << certificate.error() << "\n" << payload.dump();
            return nullptr;
        }
        session->send_register_ack({{"dataGatewayCert", *certificate}, {"dataToken", kLanDataToken}});
        if (!registry_worker_->wait_for_err("data gateway listening", kWait)) {
            ADD_FAILURE() << "the registry worker's gateway does not listen:\n" << registry_worker_->err();
            return nullptr;
        }
        return session;
    }

    Json stage_with_lan_source(const std::string& grant, const std::string& operation_id) const {
        Json payload = stage_payload("org/model", operation_id);
        payload["engine"] = {{"dockerImage", kLanEngineImage},
                             {"source",
                              {{"host", kRegistryAddress},
                               {"port", kRegistryGatewayPort},
                               {"grant", grant},
                               {"servingNodeId", kRegistryWorker}}}};
        return payload;
    }

    // What B's Docker Engine says of an image; null when it does not know it.
    nlohmann::json inspect_image(const std::string& name) const {
        const auto result = testing::run_child({"curl", "-s", "--unix-socket",
                                                (dockerd_dir_.path() / "docker.sock").string(),
                                                "http://docker/images/" + name + "/json"},
                                               {.env = kLanToolEnv});
        const auto value = nlohmann::json::parse(result.out, nullptr, false);
        return value.is_object() && value.contains("Id") ? value : nlohmann::json();
    }

    std::unique_ptr<testing::PrivateContainerd> containerd_;
    testing::TestOciImage image_;
    testing::TempDir stub_dir_;
    std::unique_ptr<testing::DockerEngineStub> docker_stub_;
    std::unique_ptr<PrivateHost> registry_host_;
    std::unique_ptr<Process> registry_worker_;
    testing::TempDir dockerd_dir_;
    bool dockerd_started_ = false;
};

TEST_F(LanRegistryRoad, AWorkerStagesItsEngineImageFromAnotherWorkersRegistry) {
    auto registry = start_registry_worker();
    ASSERT_TRUE(registry);
    const auto enabled = registry->command("cmd:registry_config", Json{{"enabled", true}}, 30s);
    ASSERT_TRUE(enabled) << registry_worker_->err();
    ASSERT_TRUE((*enabled)["payload"].value("success", false)) << enabled->dump();
    EXPECT_EQ((*enabled)["payload"]["data"],
              (Json{{"enabled", true}, {"ready", true}, {"detail", "containerd namespace moby is readable"}}));

    make_model({{"config.json", 321}});
    write_lan_identity(host(), kPullingWorker);
    std::map<std::string, std::string> env = road_env({{"TMBR_ENGINE_RUNTIME", "docker"},
                                                       {"DOCKER_HOST", "unix://" + (dockerd_dir_.path() / "docker.sock").string()}});
    env.erase("TMBR_SELF_ENROLL_FILE");
    auto running = start_registered_worker(env);
    ASSERT_TRUE(running.session);

    const auto expires = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                        std::chrono::system_clock::now().time_since_epoch())
                                                        .count()) +
                         3'600'000;
    const std::string grant = testing::sign_grant(
        testing::grant_payload(kRegistryWorker, kPullingWorker, "registry", expires), kLanDataToken);
    const auto staged = running.session->command("cmd:stage_resources", stage_with_lan_source(grant, "op-lan"), 180s);
    ASSERT_TRUE(staged) << running.worker->err();
    ASSERT_TRUE((*staged)["payload"].value("success", false)) << staged->dump() << "\n" << running.worker->err();
    EXPECT_FALSE(find_event(running.worker->err(), "LAN image pull failed; falling back upstream"))
        << running.worker->err();

    // The image is B's under its requested name, with the image id A's
    // containerd holds (the config's digest): every blob arrived intact.
    const auto local = inspect_image(std::string(kLanEngineImage));
    ASSERT_FALSE(local.is_null()) << "B's Docker Engine does not have the image";
    EXPECT_EQ(local["Id"], image_.config_digest);
    const std::string lan_reference =
        fmt::format("{}:{}/{}:1", kRegistryAddress, kRegistryGatewayPort, testing::lan_name(kLanEngineRepository));
    EXPECT_TRUE(inspect_image(lan_reference).is_null()) << "the LAN name was left on the image";

    // The alias remembers the pull; the certificates went where the Docker
    // Engine reads them.
    const std::string alias_name = util::to_hex(util::sha256(kLanEngineImage)) + ".json";
    const auto alias = nlohmann::json::parse(host().read_file("/run/tamber/image-aliases/" + alias_name).value_or(""),
                                             nullptr, false);
    EXPECT_EQ(alias, (nlohmann::json{{"canonical", kLanEngineImage}, {"image_id", image_.config_digest}}));
    const std::string certs = fmt::format("/etc/docker/certs.d/{}:{}/", kRegistryAddress, kRegistryGatewayPort);
    EXPECT_EQ(host().read_file(certs + "ca.crt"), controller_->ca_pem());
    EXPECT_TRUE(host().read_file(certs + "client.key"));

    // A second staging finds the image present and pulls nothing.
    const auto again = running.session->command("cmd:stage_resources", stage_with_lan_source(grant, "op-lan-2"), 120s);
    ASSERT_TRUE(again);
    EXPECT_TRUE((*again)["payload"].value("success", false)) << again->dump();

    running.worker->send_signal(SIGTERM);
    EXPECT_TRUE(running.worker->wait_exit(60s));
    registry_worker_->send_signal(SIGTERM);
    EXPECT_TRUE(registry_worker_->wait_exit(60s));
}

}  // namespace
}  // namespace tamber_worker::e2e
