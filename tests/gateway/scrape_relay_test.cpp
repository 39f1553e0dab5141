// The relay's side of admission: a scrape carries no body and is no
// inference, a relayed body takes the relay's budget only as its bytes come
// and has a time to come whole in, and a grant waits for a busy place.
#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/process_state.hpp"
#include "engine/inference_pressure.hpp"
#include "gateway/admission.hpp"
#include "gateway/admission_clients.hpp"
#include "gateway/gateway_bench.hpp"
#include "gateway/listener_fixtures.hpp"
#include "gateway/ports.hpp"
#include "gateway/transfer_bench.hpp"
#include "support/test_pki.hpp"

namespace tamber_worker::gateway_test {
namespace {

using namespace std::chrono_literals;

// The gateway bench registers an engine route; until a controller says
// otherwise that engine may be serving, and transfers wait for it. These
// tests speak as a controller that reported no inference: only requests the
// gateway relays for the controller then hold transfers back.
class InferenceQuiet {
public:
    InferenceQuiet() { core::inference_pressure_state().set.store(true); }
    ~InferenceQuiet() { core::inference_pressure_state().set.store(false); }
    InferenceQuiet(const InferenceQuiet&) = delete;
    InferenceQuiet& operator=(const InferenceQuiet&) = delete;
};

// A request of `method` for `target` with `token` and further header lines.
std::string request_with(std::string_view method, std::string_view target, std::string_view token,
                         std::string_view extra = "") {
    return fmt::format("{} {} HTTP/1.1\r\nHost: worker\r\nAuthorization: Bearer {}\r\n{}\r\n", method, target, token,
                       extra);
}

// A scrape reads figures: one that announces or streams a body is refused
// 400 before it takes a place, and trickling it holds nothing; one the engine
// keeps waiting is no inference. Beside each, a peer's transfer goes at once
// and the node's staging is not held back.
TEST(ListenerAdmission, AScrapeCarriesNoBodyAndIsNoInference) {
    const InferenceQuiet quiet;
    const gateway::ListenerLimits limits = patient(gateway::make_data_gateway_limits(8));
    GatewayBench gateway;
    gateway.use_limits(limits);
    gateway.start();
    test_support::wait_until([&] { return gateway::gateway_bound_port() == gateway.port(); });
    TransferBench transfer;
    transfer.repo().add_linked_file("p.bin", "peer bytes");
    transfer.start();
    const auto tls = admission_tls_client();
    struct Case {
        const char* name;
        std::string tail;
        std::string extra;
        // Of the body, what comes before the client falls silent.
        std::string first_bytes;
        unsigned status;
    };
    const std::vector<Case> cases = {
        {"an announced body, trickled", "/metrics", "Content-Length: 8\r\n", "x", 400},
        {"a chunked body, trickled", "/metrics", "Transfer-Encoding: chunked\r\n", "1\r\nx\r\n", 400},
        {"no body, the engine silent", "/silent/metrics", "", "", 200},
    };
    for (const Case& sample : cases) {
        SCOPED_TRACE(sample.name);
        AdmissionLink scraper("127.0.0.21", gateway.port(), tls.get());
        const std::string target = fmt::format("/engine/{}{}", gateway.engine().port(), sample.tail);
        ASSERT_TRUE(scraper.handshake() && scraper.send(request_with("GET", target, kScrapeToken, sample.extra)));
        ASSERT_TRUE(sample.first_bytes.empty() || scraper.send(sample.first_bytes));
        // Time for the gateway to take the request in (and ask the engine).
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(engine::current_inference_pressure().kind, engine::PressureReading::Kind::Inactive);
        EXPECT_FALSE(engine::node_rate_cap().current_cap().has_value());
        const auto started = std::chrono::steady_clock::now();
        const auto peer = curl_get(transfer.file_url("p.bin"),
                                   {"-H", "Authorization: Bearer " + mint_models_grant(), "--max-time", "20"});
        EXPECT_EQ(peer.status, 200u);
        EXPECT_EQ(peer.body, "peer bytes");
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
        if (sample.status == 200) gateway.engine().release_second_event();
        const auto answer = scraper.read_answer();
        EXPECT_EQ(answer.status, sample.status);
        if (sample.status == 400) {
            EXPECT_NE(answer.body.find("a metrics scrape carries no request body"), std::string::npos) << answer.body;
            EXPECT_TRUE(scraper.ended_by_server());
        }
    }
    EXPECT_EQ(engine::relayed_inference_requests().load(), 0u);
    EXPECT_EQ(limits.counters->rejected_connections.load(), 0u);
}

// A scraper that would hold the scrape token's whole share with requests it
// keeps in flight by trickling their bodies gets 400 on each at once: the
// other scrapers never wait for its places, and each is served.
TEST(ListenerAdmission, AScraperTricklingBodiesLeavesOtherScrapersServed) {
    const gateway::ListenerLimits limits = patient(gateway::make_data_gateway_limits(8));
    GatewayBench bench;
    const auto tls = start_gateway(bench, limits);
    const std::string metrics = fmt::format("/engine/{}/metrics", bench.engine().port());
    // The scrape token's share of the others' six places, one holder alone:
    // three, one for each of three addresses of one network.
    std::vector<std::unique_ptr<AdmissionLink>> holding;
    for (int i = 0; i < 3; ++i) {
        auto link = std::make_unique<AdmissionLink>(fmt::format("127.0.0.{}", 21 + i), bench.port(), tls.get());
        ASSERT_TRUE(link->handshake() && link->send(request_with("GET", metrics, kScrapeToken, "Content-Length: 64\r\n")) &&
                    link->send("x"));
        holding.push_back(std::move(link));
    }
    std::size_t served = 0;
    for (int i = 0; i < 5; ++i) {
        AdmissionLink other(fmt::format("127.0.{}.22", 10 + i), bench.port(), tls.get());
        ASSERT_TRUE(other.handshake() && other.send(admission_request(
                                             metrics, fmt::format("Authorization: Bearer {}\r\n", kScrapeToken), true)));
        served += other.read_answer().status == 200 ? 1 : 0;
    }
    EXPECT_EQ(served, 5u);
    for (auto& link : holding) EXPECT_EQ(link->read_answer().status, 400u);
}

// An announced length reserves nothing: scrapes announcing the relay's cap
// are refused 400, and the controller's own requests announcing it and
// sending 8 bytes hold 8 bytes each of the relay's budget, not 64 MiB. The
// controller's POSTs beside eight of each are relayed.
TEST(ListenerAdmission, AnnouncedBodiesTakeTheRelaysBudgetOnlyAsTheirBytesCome) {
    const gateway::ListenerLimits limits = patient(gateway::make_data_gateway_limits(32));
    GatewayBench bench;
    const auto tls = start_gateway(bench, limits);
    const std::string metrics = fmt::format("/engine/{}/metrics", bench.engine().port());
    const std::string echo = fmt::format("/engine/{}/echo", bench.engine().port());
    const std::string announced = fmt::format("Content-Length: {}\r\n", gateway::kRelayBodyCap);
    std::vector<std::unique_ptr<AdmissionLink>> scrapers;
    std::vector<std::unique_ptr<AdmissionLink>> controllers;
    for (std::size_t i = 0; i < 8; ++i) {
        auto scraper = std::make_unique<AdmissionLink>(fmt::format("127.{}.0.1", 40 + i), bench.port(), tls.get());
        ASSERT_TRUE(scraper->handshake() && scraper->send(request_with("GET", metrics, kScrapeToken, announced)) &&
                    scraper->send("12345678"));
        scrapers.push_back(std::move(scraper));
        auto controller = std::make_unique<AdmissionLink>("127.0.0.5", bench.port(), tls.get());
        ASSERT_TRUE(controller->handshake() && controller->send(request_with("POST", echo, kDataToken, announced)) &&
                    controller->send("12345678"));
        controllers.push_back(std::move(controller));
    }
    // Time for the gateway to take each of them in.
    std::this_thread::sleep_for(300ms);
    for (int i = 0; i < 8; ++i) {
        AdmissionLink post("127.0.0.5", bench.port(), tls.get());
        ASSERT_TRUE(post.handshake() &&
                    post.send(request_with("POST", echo, kDataToken, "Content-Length: 5\r\nConnection: close\r\n")) &&
                    post.send("hello"));
        const auto answer = post.read_answer();
        EXPECT_EQ(answer.status, 200u) << i << ": " << answer.body;
        EXPECT_NE(answer.body.find(R"("bytes":5)"), std::string::npos) << i << ": " << answer.body;
    }
    for (auto& scraper : scrapers) EXPECT_EQ(scraper->read_answer().status, 400u);
}

// A relayed body that keeps coming, a byte at a time, but is not whole
// within its time is answered 408 then, long before its idle limit.
TEST(ListenerAdmission, ARelayedBodyNotWholeInItsTimeIsAnswered408) {
    GatewayBench bench;
    bench.use_body_total_timeout(1s);
    bench.start();
    test_support::wait_until([&] { return gateway::gateway_bound_port() == bench.port(); });
    const auto tls = admission_tls_client();
    AdmissionLink link("127.0.0.5", bench.port(), tls.get());
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(link.handshake() && link.send(request_with("POST", fmt::format("/engine/{}/echo", bench.engine().port()),
                                                          kDataToken, "Content-Length: 100\r\n")));
    // A byte every tenth of a second up to just before the time is up.
    for (int i = 0; i < 8; ++i) {
        ASSERT_TRUE(link.send("x"));
        std::this_thread::sleep_for(100ms);
    }
    const auto answer = link.read_answer();
    EXPECT_EQ(answer.status, 408u);
    EXPECT_NE(answer.body.find("request body not received in time"), std::string::npos) << answer.body;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_TRUE(link.ended_by_server());
    EXPECT_EQ(engine::relayed_inference_requests().load(), 0u);
}

// At the transfer listener's smallest limit a peer's kept-alive connection
// holds the one place with a transfer in flight (its client reads slowly):
// another node's grant waits for that place instead of a 503 and is served
// once the first is answered; the first peer's next request then waits its
// turn and is served too.
TEST(ListenerAdmission, AGrantWaitsForThePlaceABusyPeerHoldsAtLimitOne) {
    const gateway::ListenerLimits limits = patient_transfer_limits(1);
    TransferBench bench;
    const std::string big(16u << 20, 'b');
    bench.repo().add_linked_file("big.bin", big);
    bench.repo().add_linked_file("p.bin", "peer bytes");
    bench.use_limits(limits);
    bench.start();
    const auto file = [](std::string_view name, std::string_view node) {
        return admission_request(fmt::format("/files/models/models--org--model/{}", name),
                                 fmt::format("Authorization: Bearer {}\r\n", mint_models_grant(node)));
    };
    AdmissionLink busy("127.0.0.21", bench.port());
    ASSERT_TRUE(busy.send(file("big.bin", "busy-node")));
    test_support::wait_until([&] { return limits.pool->let_in_count() == 1; });
    CurlResult other;
    std::thread newcomer([&] {
        other = curl_get(bench.file_url("p.bin"), {"-H", "Authorization: Bearer " + mint_models_grant("other-node")});
    });
    // Its request counts among those waiting for a place (as a refused one would).
    test_support::wait_until(
        [&] { return limits.pool->snapshot().waiting_holders.contains("transfer grant other-node"); });
    const auto first = busy.read_answer();
    newcomer.join();
    EXPECT_EQ(first.status, 200u);
    EXPECT_TRUE(first.body == big);
    EXPECT_EQ(other.status, 200u);
    EXPECT_EQ(other.body, "peer bytes");
    ASSERT_TRUE(busy.send(file("p.bin", "busy-node")));
    EXPECT_EQ(busy.read_answer().status, 200u);
    EXPECT_EQ(limits.counters->rejected_connections.load(), 0u);
}

}  // namespace
}  // namespace tamber_worker::gateway_test
