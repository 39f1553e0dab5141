// A credentialed request over a listener's let-in limit is answered 503 with
// Retry-After and its connection closed, on both listeners and for every
// credential; the engine never sees it and no file is opened for it. The
// gateway's "/metrics" shows both listeners' admission figures, refusals
// included.
#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "gateway/admission.hpp"
#include "gateway/admission_clients.hpp"
#include "gateway/flood_memory.hpp"
#include "gateway/gateway_bench.hpp"
#include "gateway/ports.hpp"
#include "gateway/registry_route.hpp"
#include "gateway/registry_v2.hpp"
#include "gateway/transfer_bench.hpp"
#include "protocol/envelope.hpp"
#include "support/registry_grants.hpp"

namespace tamber_worker::gateway_test {
namespace {

constexpr std::string_view kRefusedPuller = "node-puller";

std::string bearer_line(std::string_view token) { return fmt::format("Authorization: Bearer {}\r\n", token); }

// Everything the server sends until it ends the connection; `ended` tells
// whether it did (rather than the hang guard giving up).
struct UntilClosed {
    std::string text;
    bool ended = false;
};

UntilClosed read_until_closed(AdmissionLink& link) {
    UntilClosed seen;
    const auto started = std::chrono::steady_clock::now();
    while (link.receive(seen.text)) {
    }
    // The hang guard gives up after 30 s; the server closes at once.
    seen.ended = std::chrono::steady_clock::now() - started < std::chrono::seconds(25);
    return seen;
}

// A refusal as a client sees it: 503, when to come back, the connection
// closed after it.
void expect_refused(AdmissionLink& link, std::string_view request, std::string_view what) {
    ASSERT_TRUE(link.connected() && link.handshake()) << what;
    ASSERT_TRUE(link.send(request)) << what;
    const UntilClosed seen = read_until_closed(link);
    EXPECT_TRUE(seen.text.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << what << ":\n" << seen.text;
    EXPECT_NE(seen.text.find("\r\nRetry-After: 2\r\n"), std::string::npos) << what << ":\n" << seen.text;
    EXPECT_NE(seen.text.find("\r\nConnection: close\r\n"), std::string::npos) << what << ":\n" << seen.text;
    EXPECT_TRUE(seen.ended) << what;
}

// Connections let in and kept open (keep-alive), holding their places.
std::vector<std::unique_ptr<AdmissionLink>> hold_let_in(std::size_t count, std::uint16_t port, SSL_CTX* tls,
                                                        const std::string& request) {
    std::vector<std::unique_ptr<AdmissionLink>> held;
    for (std::size_t i = 0; i < count; ++i) {
        held.push_back(std::make_unique<AdmissionLink>(fmt::format("127.0.3.{}", i + 1), port, tls));
        auto& link = *held.back();
        EXPECT_TRUE(link.connected() && link.handshake() && link.send(request)) << i;
        EXPECT_EQ(link.read_answer().status, 200u) << i;
    }
    return held;
}

std::string metrics_of(const GatewayBench& bench, SSL_CTX* tls) {
    AdmissionLink link("127.0.0.20", bench.port(), tls);
    EXPECT_TRUE(link.connected() && link.handshake() &&
                link.send(admission_request("/metrics", bearer_line(kScrapeToken), true)));
    const auto answer = link.read_answer();
    EXPECT_EQ(answer.status, 200u);
    return answer.body;
}

std::string figure(std::string_view family, std::string_view listener, std::uint64_t value) {
    return fmt::format("\n{}{{listener=\"{}\"}} {}\n", family, listener, value);
}

class GatewayAtItsLimit : public ::testing::Test {
protected:
    // Four let in at once; one of them kept for the data token.
    static constexpr std::size_t kLimit = 4;

    void SetUp() override {
        bench_.use_limits(limits_);
        bench_.start(gateway::make_lan_registry_route());
        test_support::wait_until([&] { return gateway::gateway_bound_port() == bench_.port(); });
        gateway::set_lan_registry_enabled(true);
    }
    void TearDown() override { gateway::set_lan_registry_enabled(false); }

    [[nodiscard]] std::string relay(std::string_view tail, std::string_view token) {
        return admission_request(fmt::format("/engine/{}{}", bench_.engine().port(), tail), bearer_line(token));
    }
    [[nodiscard]] std::string registry_grant() const {
        const auto expires = static_cast<std::uint64_t>(protocol::unix_now_ms()) + 3'600'000;
        return testing::sign_grant(testing::grant_payload(kSourceNode, kRefusedPuller, "registry", expires), kDataToken);
    }
    // GET /v2/ as a pulling worker would, with its certificate and grant.
    [[nodiscard]] CurlResult pull_version_check() const {
        const auto puller = bench_.client_cert({fmt::format("tmbr://worker/{}?org=1", kRefusedPuller)});
        auto args = bench_.tls_args(&puller);
        args.insert(args.end(), {"-H", "Authorization: " + testing::basic_authorization("registry", registry_grant())});
        return curl_get(bench_.url("/v2/"), args);
    }
    GatewayBench bench_;
    std::shared_ptr<SSL_CTX> tls_ = admission_tls_client();
    gateway::ListenerLimits limits_ = gateway::make_data_gateway_limits(kLimit);
};

TEST_F(GatewayAtItsLimit, EveryCredentialOverTheLimitIsAnswered503AndTheEngineNeverSeesIt) {
    auto held = hold_let_in(kLimit, bench_.port(), tls_.get(), relay("/v1/models", kDataToken));
    (void)bench_.engine().take_requests();

    const struct {
        const char* what;
        std::string request;
    } refused[] = {
        {"a relay with the data token", relay("/v1/models", kDataToken)},
        {"an engine's metrics with the scrape token", relay("/metrics", kScrapeToken)},
        {"the gateway's metrics with the scrape token", admission_request("/metrics", bearer_line(kScrapeToken))},
        {"a relay with a body", fmt::format("POST /engine/{}/echo HTTP/1.1\r\nHost: gateway\r\n{}"
                                            "Content-Length: 5\r\n\r\nhello",
                                            bench_.engine().port(), bearer_line(kDataToken))},
    };
    for (const auto& request : refused) {
        AdmissionLink link("127.0.0.30", bench_.port(), tls_.get());
        expect_refused(link, request.request, request.what);
    }
    CurlResult pulled = pull_version_check();
    EXPECT_EQ(pulled.status, 503u) << pulled.trace;
    EXPECT_EQ(pulled.headers["retry-after"], "2");
    EXPECT_NE(pulled.body.find("\"code\":\"service_unavailable\""), std::string::npos) << pulled.body;
    EXPECT_TRUE(bench_.engine().take_requests().empty());

    // A place comes free: the same requests go through again.
    held.front().reset();
    test_support::wait_until([&] { return limits_.pool->let_in_count() < kLimit; });
    AdmissionLink again("127.0.0.31", bench_.port(), tls_.get());
    ASSERT_TRUE(again.connected() && again.handshake() && again.send(relay("/v1/models", kDataToken)));
    EXPECT_EQ(again.read_answer().status, 200u);
    EXPECT_EQ(bench_.engine().take_requests().size(), 1u);
}

// Peers and scrapers together never take the place kept for the controller,
// and one holder (the scrape token) takes no more than its even share of the
// others' places while another holder may still come: a registry pull is let
// in beside it. Once every place is taken the data token too is refused.
TEST_F(GatewayAtItsLimit, OtherCredentialsLeaveThePlaceKeptForTheDataToken) {
    const std::size_t others = kLimit - limits_.pool->reserved_for_data_token();
    ASSERT_EQ(others, 3u);
    std::vector<std::unique_ptr<AdmissionLink>> held;
    for (std::size_t i = 0; i < kLimit; ++i) {
        auto link = std::make_unique<AdmissionLink>(fmt::format("127.0.3.{}", i + 1), bench_.port(), tls_.get());
        ASSERT_TRUE(link->connected() && link->handshake() && link->send(relay("/metrics", kScrapeToken)));
        if (link->read_answer().status != 200u) break;
        held.push_back(std::move(link));
    }
    // Each newer address may take an idle scraper's place; what the scrape
    // token holds at once stays below the others' places.
    const std::size_t scrapers = limits_.pool->let_in_count();
    EXPECT_GE(scrapers, 1u);
    EXPECT_LT(scrapers, others);
    EXPECT_EQ(pull_version_check().status, 200u);
    // The pull's client has gone; its place is free once the gateway saw it
    // close (a scraper's idle place may have been taken back for it).
    test_support::wait_until([&] { return limits_.pool->let_in_count() <= scrapers; });

    AdmissionLink controller("127.0.0.41", bench_.port(), tls_.get());
    ASSERT_TRUE(controller.connected() && controller.handshake() &&
                controller.send(relay("/v1/models", kDataToken)));
    EXPECT_EQ(controller.read_answer().status, 200u);
    EXPECT_LE(limits_.pool->let_in_count(), kLimit);
    // The data token fills what is left; beyond every place it is refused, and says so.
    for (std::size_t i = 0; limits_.pool->let_in_count() < kLimit && i < kLimit; ++i) {
        auto link = std::make_unique<AdmissionLink>(fmt::format("127.0.4.{}", i + 1), bench_.port(), tls_.get());
        ASSERT_TRUE(link->connected() && link->handshake() && link->send(relay("/v1/models", kDataToken)));
        EXPECT_EQ(link->read_answer().status, 200u);
        held.push_back(std::move(link));
    }
    ASSERT_EQ(limits_.pool->let_in_count(), kLimit);
    AdmissionLink beyond("127.0.0.42", bench_.port(), tls_.get());
    expect_refused(beyond, relay("/v1/models", kDataToken), "the data token beyond every place");
}

TEST_F(GatewayAtItsLimit, MetricsShowBothListenersAdmission) {
    auto held = hold_let_in(kLimit, bench_.port(), tls_.get(), relay("/v1/models", kDataToken));
    {
        AdmissionLink refused("127.0.0.30", bench_.port(), tls_.get());
        expect_refused(refused, relay("/v1/models", kDataToken), "a relay over the limit");
    }
    held.back().reset();
    AdmissionLink waiting("127.0.0.50", bench_.port(), tls_.get());
    ASSERT_TRUE(waiting.connected() && waiting.handshake());
    // The refused connection and the holder have gone; one waits.
    test_support::wait_until([&] {
        return limits_.pool->let_in_count() == kLimit - 1 && limits_.pool->on_the_way_count() == 1;
    });

    const std::string text = metrics_of(bench_, tls_.get());
    for (const std::string& expected :
         {std::string("\n# TYPE tamber_listener_connections_active gauge\n"),
          std::string("\n# TYPE tamber_listener_refused_connections_total counter\n"),
          figure("tamber_listener_let_in_limit", "data_gateway", kLimit),
          figure("tamber_listener_on_their_way_in_limit", "data_gateway",
                 std::max<std::size_t>(2 * kLimit, gateway::kLeastPlacesOnTheWay)),
          figure("tamber_listener_reserved_for_data_token", "data_gateway", 1),
          // The three holders left and the scrape itself.
          figure("tamber_listener_connections_let_in", "data_gateway", kLimit),
          figure("tamber_listener_connections_on_their_way_in", "data_gateway", 1),
          figure("tamber_listener_connections_active", "data_gateway", kLimit + 1),
          figure("tamber_listener_refused_connections_total", "data_gateway", 1),
          figure("tamber_listener_evicted_connections_total", "data_gateway", 0),
          figure("tamber_listener_let_in_limit", "model_transfer", gateway::model_transfer_connection_limit())}) {
        EXPECT_NE(("\n" + text).find(expected), std::string::npos) << expected << "in:\n" << text;
    }
    // Without a token, or with another, nothing is told.
    AdmissionLink stranger("127.0.0.51", bench_.port(), tls_.get());
    ASSERT_TRUE(stranger.connected() && stranger.handshake() &&
                stranger.send(admission_request("/metrics", bearer_line("not-a-token"), true)));
    EXPECT_EQ(stranger.read_answer().status, 401u);
}

TEST(TransferListenerAtItsLimit, AGrantOverTheLimitIsAnswered503AndNoFileIsServed) {
    TransferBench bench;
    bench.repo().add_linked_file("p.bin", "peer bytes");
    bench.use_limits(gateway::make_listener_limits(1));
    bench.start();
    const std::string file = admission_request("/files/models/models--org--model/p.bin", bearer_line(mint_models_grant()));
    const auto held = hold_let_in(1, bench.port(), nullptr, file);

    AdmissionLink refused("127.0.0.30", bench.port());
    expect_refused(refused, file, "a grant over the limit");
    // A request without a credential is no refusal: the probe still answers.
    AdmissionLink probe("127.0.0.31", bench.port());
    ASSERT_TRUE(probe.send(admission_request("/__tmbr_model_transfer_probe__")));
    EXPECT_EQ(probe.read_answer().status, 204u);
}

// A flood is over when few connections come in a look after many came in
// all; memory is given back once for it.
TEST(FloodMemory, GivesMemoryBackOnceAFloodHasEnded) {
    using gateway::FloodMemory;
    const struct {
        const char* what;
        std::vector<std::uint64_t> totals;  // the connections counted at each look
        std::vector<bool> returns;
    } cases[] = {
        {"steady light use", {1'000, 2'000, 3'000, 4'000}, {false, false, false, false}},
        {"a flood, still going", {0, 30'000, 60'000}, {false, false, false}},
        {"a flood, then quiet", {0, 30'000, 30'500, 30'600}, {false, false, true, false}},
        {"a flood, then steady light use", {0, 30'000, 31'000, 32'000}, {false, false, true, false}},
        {"two floods", {0, 30'000, 30'000, 60'000, 60'000}, {false, false, true, false, true}},
        {"too few to be a flood", {0, FloodMemory::kFlood - 1, FloodMemory::kFlood - 1}, {false, false, false}},
    };
    for (const auto& c : cases) {
        FloodMemory memory;
        for (std::size_t i = 0; i < c.totals.size(); ++i) {
            EXPECT_EQ(memory.look(c.totals[i]), c.returns[i]) << c.what << ", look " << i;
        }
    }
}

}  // namespace
}  // namespace tamber_worker::gateway_test
