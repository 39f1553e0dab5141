// The LAN registry behind the real data gateway listener: the route that
// hands "/v2/" to the registry, the gateway's TLS with a worker client
// certificate from the worker CA, the gateway's own credentials (data token,
// node id) as the grant's key and source, and its streaming of blob bodies.
// skopeo verifies every digest it copies; curl shows the exact answers.
#include <gtest/gtest.h>

#include <fstream>

#include "core/process_state.hpp"
#include "gateway/admission_clients.hpp"
#include "gateway/gateway_bench.hpp"
#include "gateway/ports.hpp"
#include "gateway/registry_route.hpp"
#include "gateway/registry_v2.hpp"
#include "protocol/containerd.hpp"
#include "protocol/envelope.hpp"
#include "protocol/protobuf_wire.hpp"
#include "support/containerd_stand_in.hpp"
#include "support/registry_fixture.hpp"
#include "support/private_mounts.hpp"
#include "support/registry_grants.hpp"

namespace tamber_worker::gateway_test {
namespace {

// This name stands in both the client certificate's URI and the grant's destination. The gateway
// accepts a pull only when the two agree.
constexpr std::string_view kPullingNode = "node-puller";

// The defaults make a grant that is accepted; a refusal case overrides one argument and leaves the
// rest good. The expiry lies one hour ahead, 3600000 ms, so no test outlives its grant.
std::string gateway_registry_grant(std::string_view kind = "registry", std::string_view dest = kPullingNode,
                                   std::string_view key = kDataToken) {
    const auto expires = static_cast<std::uint64_t>(protocol::unix_now_ms()) + 3'600'000;
    return testing::sign_grant(testing::grant_payload(kSourceNode, dest, kind, expires), key);
}

// The base list is taken by value, so a caller can extend the same TLS arguments again for each
// case.
std::vector<std::string> gateway_registry_args(std::vector<std::string> base, const std::vector<std::string>& more) {
    base.insert(base.end(), more.begin(), more.end());
    return base;
}

// The gateway bench registers an engine route; until a controller says
// otherwise that engine may be serving, and transfers wait for it. These
// tests speak as a controller that reported no inference.
class NoInferenceReported {
public:
    NoInferenceReported() { core::inference_pressure_state().set.store(true); }
    // The flag belongs to the process, so it must not stay set for later tests. It goes back to
    // false whatever it was before, so two of these must not be alive at once.
    ~NoInferenceReported() { core::inference_pressure_state().set.store(false); }
    NoInferenceReported(const NoInferenceReported&) = delete;
    NoInferenceReported& operator=(const NoInferenceReported&) = delete;
};

// The grant travels as the password of Basic credentials, with "registry" as the user name,
// because registry clients such as skopeo log in with a user and a password.
std::vector<std::string> basic_credentials(const std::string& grant) {
    return {"-H", "Authorization: " + testing::basic_authorization("registry", grant)};
}

// A gateway with the LAN registry route, switched on for the test.
class RegistryGateway : public testing::RegistryContainerdSuite {
protected:
    void SetUp() override {
        RegistryContainerdSuite::SetUp();
        // A skip or a fatal failure in the base SetUp only returns from that function. Without
        // this check the gateway would be started for a test that will not run.
        if (IsSkipped() || HasFatalFailure()) return;
        bench_ = std::make_unique<GatewayBench>();
        bench_->start(gateway::make_lan_registry_route());
        // The bound port is read from a function that knows no bench, so only equality with this
        // bench's port shows that this listener is the one now recorded.
        test_support::wait_until([&] { return gateway::gateway_bound_port() == bench_->port(); });
        gateway::set_lan_registry_enabled(true);
        puller_ = std::make_unique<testing::IssuedCert>(
            bench_->client_cert({fmt::format("tmbr://worker/{}?org=1", kPullingNode)}));
    }
    void TearDown() override {
        // TearDown also runs after a skipped SetUp, when there is no bench; resetting an empty
        // pointer does nothing. The switch is process-wide and would otherwise stay on after the
        // bench is gone.
        gateway::set_lan_registry_enabled(false);
        bench_.reset();
    }

    // An empty path gives "/v2/" itself, the version check.
    std::string registry_url(std::string_view path) const { return bench_->url("/v2/" + std::string(path)); }
    std::string repository_path(std::string_view tail) const {
        return testing::lan_name(testing::kRegistryTestRepository) + std::string(tail);
    }

    // A certificate folder as skopeo and the Docker Engine read one.
    std::filesystem::path cert_dir(std::string_view name, const testing::IssuedCert* client) const {
        const auto dir = bench_->root() / std::string(name);
        std::filesystem::create_directories(dir);
        // Each stream is a temporary that closes at the end of its statement, so the files are
        // complete before a client reads the folder.
        std::ofstream(dir / "ca.crt") << bench_->controller_ca().cert_pem();
        // Without a client only ca.crt is written: the gateway's certificate can still be
        // verified, but none is presented to it.
        if (client != nullptr) {
            std::ofstream(dir / "client.cert") << client->cert_pem;
            std::ofstream(dir / "client.key") << client->key_pem;
        }
        return dir;
    }

    testing::ChildResult skopeo(std::vector<std::string> arguments) const {
        // Global options must stand before the subcommand, hence the insertion at the front. This
        // one lets skopeo run without a signature policy file on the host.
        arguments.insert(arguments.begin(), {"skopeo", "--insecure-policy"});
        // PATH may be unset, and a std::string must not be built from a null pointer. HOME points
        // into the bench's folder so that the login files and settings of whoever runs the test
        // play no part.
        const char* path = std::getenv("PATH");
        return testing::run_child(testing::with_private_mounts(std::move(arguments), {testing::kContainerToolsState}),
                                  {.env = {{"PATH", path ? path : "/usr/sbin:/usr/bin:/sbin:/bin"},
                                           {"HOME", bench_->root().string()}},
                                   .timeout = std::chrono::seconds(120)});
    }

    // Declared before the bench and so destroyed after it: the flag holds for as long as the
    // gateway runs.
    NoInferenceReported no_inference_;
    std::unique_ptr<GatewayBench> bench_;
    std::unique_ptr<testing::IssuedCert> puller_;
};

// At the gateway's smallest limit (one place for the credentials other than
// the data token) a scraper's kept-alive connection holds that place with a
// scrape in flight: a pull's request waits for the place instead of a 503,
// and is answered once the scrape is.
TEST_F(RegistryGateway, APullWaitsForThePlaceABusyScrapeHoldsAtLimitTwo) {
    // SetUp has already started a gateway with its usual limits, so it is replaced by one with the
    // small limit. The registry switch stays on from SetUp, but the client certificate came from
    // the former bench and is issued again below.
    bench_.reset();
    const gateway::ListenerLimits limits = gateway::make_data_gateway_limits(2);
    bench_ = std::make_unique<GatewayBench>();
    // The test keeps its own copy of the limits, because the pool and the counters it reads later
    // are reached through them.
    bench_->use_limits(limits);
    bench_->start(gateway::make_lan_registry_route());
    test_support::wait_until([&] { return gateway::gateway_bound_port() == bench_->port(); });
    puller_ = std::make_unique<testing::IssuedCert>(
        bench_->client_cert({fmt::format("tmbr://worker/{}?org=1", kPullingNode)}));
    const auto tls = admission_tls_client();
    AdmissionLink scraper("127.0.0.21", bench_->port(), tls.get());
    ASSERT_TRUE(scraper.handshake() &&
                scraper.send(admission_request(fmt::format("/engine/{}/silent/metrics", bench_->engine().port()),
                                               fmt::format("Authorization: Bearer {}\r\n", kScrapeToken))));
    // The scrape must hold the place before the pull starts. Otherwise the pull could take it
    // first and nothing would have to wait.
    test_support::wait_until([&] { return limits.pool->let_in_count() == 1; });
    CurlResult pulled;
    // curl_get returns only once it is answered, and the answer depends on the release below, so
    // the pull needs a thread of its own. The result is written there and read only after the
    // join.
    std::thread pull([&] {
        pulled = curl_get(registry_url(""), gateway_registry_args(bench_->tls_args(puller_.get()),
                                                                  basic_credentials(gateway_registry_grant())));
    });
    // Its request counts among those waiting for a place (as a refused one would).
    test_support::wait_until([&] {
        return limits.pool->snapshot().waiting_holders.contains(fmt::format("registry grant {}", kPullingNode));
    });
    // Released only once the pull has been seen waiting; an earlier release would let the test
    // pass without any wait.
    bench_->engine().release_second_event();
    EXPECT_EQ(scraper.read_answer().status, 200u);
    pull.join();
    EXPECT_EQ(pulled.status, 200u);
    // The status alone would not show a connection that was turned away, so the counter is checked
    // as well.
    EXPECT_EQ(limits.counters->rejected_connections.load(), 0u);
}

TEST_F(RegistryGateway, SkopeoCopiesTheImageIntactThroughTheGateway) {
    if (!std::filesystem::exists("/usr/bin/skopeo")) GTEST_SKIP() << "skopeo is not installed";
    const auto certs = cert_dir("certs", puller_.get());
    const std::string credentials = "registry:" + gateway_registry_grant();
    const std::string image_url =
        fmt::format("docker://127.0.0.1:{}/{}", bench_->port(), repository_path(":v1"));
    const auto destination = bench_->root() / "copied";
    const auto copied = skopeo({"copy", "--src-cert-dir", certs.string(), "--src-creds", credentials, image_url,
                                "oci:" + destination.string() + ":v1"});
    ASSERT_EQ(copied.exit_code, 0) << copied.out << copied.err;
    // An OCI layout names each blob file by the bare hex digest, so the seven characters of
    // "sha256:" are cut off.
    const auto layer = destination / "blobs" / "sha256" / image->layer_digest.substr(7);
    std::ifstream in(layer, std::ios::binary);
    EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(in), {}) == image->layer);

    const std::string by_digest =
        fmt::format("docker://127.0.0.1:{}/{}", bench_->port(), repository_path("@" + image->manifest_digest));
    // The tag and the digest must lead to the same manifest. With --raw the bytes are printed as
    // received, so they can be compared exactly with the fixture's.
    for (const auto& url : {image_url, by_digest}) {
        const auto raw = skopeo({"inspect", "--raw", "--cert-dir", certs.string(), "--creds", credentials, url});
        ASSERT_EQ(raw.exit_code, 0) << url << raw.err;
        EXPECT_EQ(raw.out, image->manifest) << url;
    }

    // Without its client certificate the same puller is only challenged.
    const auto refused = skopeo({"inspect", "--raw", "--cert-dir", cert_dir("no-client", nullptr).string(), "--creds",
                                 credentials, image_url});
    EXPECT_NE(refused.exit_code, 0);
    EXPECT_NE(refused.err.find("authentication required"), std::string::npos) << refused.err;
}

TEST_F(RegistryGateway, AnswersHeadsBodiesAndRefusalsAsTheRegistrySaysThem) {
    const auto with_cert = bench_->tls_args(puller_.get());
    const auto without_cert = bench_->tls_args();
    const auto good = basic_credentials(gateway_registry_grant());
    const std::string challenge = "Basic realm=\"tmbr\"";
    const std::string manifest_path = repository_path("/manifests/v1");
    const std::string blob_path = repository_path("/blobs/" + image->layer_digest);

    struct Case {
        const char* name;
        std::string path;
        std::vector<std::string> args;
        unsigned status;
        std::string authenticate;  // the expected WWW-Authenticate, empty: none
    };
    // Each bad credential differs from the good pair in one respect, and all of them get the same
    // 401 and challenge, so the answer does not tell which part failed. The push carries no
    // credentials and still gets 405, not 401: the method is judged before the caller.
    const std::vector<Case> cases = {
        {"version check without credentials", "", with_cert, 401, challenge},
        {"version check", "", gateway_registry_args(with_cert, good), 200, ""},
        {"no client certificate", "", gateway_registry_args(without_cert, good), 401, challenge},
        {"a grant for another node", "", gateway_registry_args(with_cert, basic_credentials(gateway_registry_grant("registry", "node-other"))), 401, challenge},
        {"a grant for peer files", "", gateway_registry_args(with_cert, basic_credentials(gateway_registry_grant("models"))), 401, challenge},
        {"a grant under another key", "", gateway_registry_args(with_cert, basic_credentials(gateway_registry_grant("registry", kPullingNode, "other-key"))), 401, challenge},
        {"a push", "", gateway_registry_args(with_cert, {"-X", "POST"}), 405, ""},
        {"the catalogue", "_catalog", gateway_registry_args(with_cert, good), 404, ""},
        {"an unknown tag", repository_path("/manifests/v2"), gateway_registry_args(with_cert, good), 404, ""},
    };
    for (const Case& sample : cases) {
        const auto got = curl_get(registry_url(sample.path), sample.args);
        EXPECT_EQ(got.status, sample.status) << sample.name << "\n" << got.trace;
        // An absent header reads as the empty text, so the rows with an empty expectation also
        // check that no challenge is sent.
        EXPECT_EQ(got.headers.contains("www-authenticate") ? got.headers.at("www-authenticate") : "", sample.authenticate)
            << sample.name;
    }
    const auto version = curl_get(registry_url(""), gateway_registry_args(with_cert, good));
    EXPECT_EQ(version.headers.at("docker-distribution-api-version"), "registry/2.0");
    EXPECT_EQ(version.body, "");

    // HEAD and GET of the manifest and of the layer: the same heads, the full
    // length announced by both, a body only for GET.
    const auto authorized = gateway_registry_args(with_cert, good);
    for (const auto& [path, bytes, type] :
         {std::tuple{manifest_path, image->manifest, std::string("application/vnd.oci.image.manifest.v1+json")},
          std::tuple{blob_path, image->layer, std::string("application/octet-stream")}}) {
        // With -I curl sends a HEAD. Its Content-Length must be that of the whole body although
        // none follows.
        const auto head = curl_get(registry_url(path), gateway_registry_args(authorized, {"-I"}));
        const auto get = curl_get(registry_url(path), authorized);
        for (const auto* answer : {&head, &get}) {
            EXPECT_EQ(answer->status, 200u) << path << answer->trace;
            EXPECT_EQ(answer->headers.at("content-length"), std::to_string(bytes.size())) << path;
            EXPECT_EQ(answer->headers.at("content-type"), type) << path;
        }
        EXPECT_EQ(head.headers.at("docker-content-digest"), path == manifest_path ? image->manifest_digest : image->layer_digest);
        EXPECT_TRUE(get.body == bytes) << path;
    }

    // Switched off, the registry does not exist, whatever is asked.
    gateway::set_lan_registry_enabled(false);
    EXPECT_EQ(curl_get(registry_url(""), authorized).status, 404u);
    // The same POST got 405 while the registry was on. A 404 now shows that the switch is looked
    // at before the method.
    EXPECT_EQ(curl_get(registry_url(""), gateway_registry_args(with_cert, {"-X", "POST"})).status, 404u);
}

// containerd's bytes disagree with the size it announced: the client sees a
// short transfer, never a complete answer.
TEST(RegistryGatewayFraming, ABlobThatDisagreesWithItsSizeEndsTheConnection) {
    const NoInferenceReported no_inference;
    for (const std::int64_t announced : {std::int64_t{10}, std::int64_t{3}}) {
        testing::TempDir dir;
        const auto socket = dir / "containerd.sock";
        protocol::protobuf::Writer chunk;
        chunk.string_field(2, "abcd");
        testing::ContainerdStandIn stand_in(
            socket, {{std::string(protocol::containerd::kContentInfoMethod), testing::containerd_info_reply(announced)},
                     {std::string(protocol::containerd::kContentReadMethod), std::move(chunk).take()}});
        ASSERT_TRUE(stand_in.listening());
        testing::ScopedEnv env(std::string(gateway::kContainerdSocketVariable), socket.string());
        GatewayBench bench;
        bench.start(gateway::make_lan_registry_route());
        test_support::wait_until([&] { return gateway::gateway_bound_port() == bench.port(); });
        gateway::set_lan_registry_enabled(true);
        const auto puller = bench.client_cert({fmt::format("tmbr://worker/{}?org=1", kPullingNode)});
        const std::string blob = bench.url("/v2/tmbr/61/blobs/sha256:" + std::string(64, 'a'));
        const auto got = curl_get(blob, gateway_registry_args(bench.tls_args(&puller),
                                                              basic_credentials(gateway_registry_grant())));
        // Exit code 18 is curl's partial transfer: the connection ended before the announced
        // length had arrived.
        EXPECT_EQ(got.exit_code, 18) << "announced " << announced << "\n" << got.trace;
        EXPECT_EQ(got.headers.at("content-length"), std::to_string(announced));
        // For the announced 3 this means that at most two bytes get through. Cutting the surplus
        // off and sending exactly three would look like a complete blob.
        EXPECT_LT(got.body.size(), static_cast<std::size_t>(announced)) << "announced " << announced;
        // This test has no fixture to turn the process-wide switch off, so each round does it
        // itself.
        gateway::set_lan_registry_enabled(false);
    }
}

}  // namespace
}  // namespace tamber_worker::gateway_test
