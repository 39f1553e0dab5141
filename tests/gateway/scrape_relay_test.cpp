// The relay's side of admission: a scrape carries no body and is no
// inference, a relayed body takes the relay's budget only as its bytes come
// and has a time to come whole in, and a grant waits for a busy place.
#include <atomic>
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
#include "gateway/stream_tracker.hpp"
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
    // (Not a case of the time to take an answer in.)
    bench.use_scrape_answer_time(std::chrono::minutes(5));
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

// A scrape of `target` with the scrape token, kept alive.
std::string scrape_of(std::string_view target) {
    return admission_request(target, fmt::format("Authorization: Bearer {}\r\n", kScrapeToken));
}

// The 'm's of a sized metrics answer, however it came (whole or chunked).
std::size_t metrics_bytes(const AdmissionLink::Answer& answer) {
    std::size_t others = 0;
    for (auto at = answer.body.find_first_not_of('m'); at != std::string::npos;
         at = answer.body.find_first_not_of('m', at + 1)) {
        ++others;
    }
    return answer.body.size() - others;
}

// Answers larger than what the kernel takes of a client that does not read
// (on loopback some 4 MiB), so that writing them waits on their client.
constexpr std::size_t kLargeAnswer = 6u << 20;

// Scrapers at three addresses of one network take the scrape token's whole
// share with scrapes of a large answer, then read them a byte at a time or
// not at all: they hold no place while they do, since a scrape's place is
// given back once the engine's answer is in hand. Scrapers at a fourth
// address of that network and at two of others are served at once, whole;
// the slow readers are not cut meanwhile.
TEST(ListenerAdmission, SlowReadersOfLargeScrapesLeaveOtherScrapersServed) {
    const gateway::ListenerLimits limits = patient(gateway::make_data_gateway_limits(8));
    GatewayBench bench;
    const auto tls = start_gateway(bench, limits);
    const std::string scrape =
        scrape_of(fmt::format("/engine/{}/sized/metrics?bytes={}", bench.engine().port(), kLargeAnswer));
    // The scrape token's share alone: three of the others' six places, one
    // for each of three addresses of one network.
    std::vector<std::unique_ptr<AdmissionLink>> slow;
    for (int i = 0; i < 3; ++i) {
        auto link = std::make_unique<AdmissionLink>(fmt::format("127.0.0.{}", 21 + i), bench.port(), tls.get());
        ASSERT_TRUE(link->handshake() && link->send(scrape));
        ASSERT_EQ(link->next_status(), 200u);
        slow.push_back(std::move(link));
    }
    std::atomic<bool> stop{false};
    std::thread trickle([&] {
        std::string taken;
        while (!stop && slow[0]->receive(taken, 1)) std::this_thread::sleep_for(100ms);
    });
    for (const char* source : {"127.0.0.24", "127.0.10.22", "127.9.0.1"}) {
        SCOPED_TRACE(source);
        AdmissionLink other(source, bench.port(), tls.get());
        ASSERT_TRUE(other.handshake() && other.send(scrape));
        const auto answer = other.read_answer();
        EXPECT_EQ(answer.status, 200u) << answer.body.substr(0, 200);
        EXPECT_EQ(metrics_bytes(answer), kLargeAnswer);
    }
    // Their answers were in hand before they were written: no engine's
    // answer is held open for a slow reader.
    EXPECT_EQ(gateway::gateway_stream_tracker().active_streams(), 0u);
    stop = true;
    trickle.join();
    for (auto& link : slow) {
        std::string more;
        EXPECT_TRUE(link->receive(more));
    }
    EXPECT_EQ(limits.counters->rejected_connections.load(), 0u);
}

// Scrapers at three addresses of one network take the scrape token's
// whole share at a limit of 32 (twelve places: six, four and two as they
// come) with large scrapes they do not read: more answers than the memory
// the gateway keeps for answers in hand, which they never take more of.
// Those beyond it keep their places while they are written; the rest hold
// none, so scrapers at two other addresses are served at once. Every slow
// reader gets its whole answer when it reads at last.
TEST(ListenerAdmission, ScrapersBeyondTheMemoryForAnswersLeaveOthersServed) {
    const gateway::ListenerLimits limits = patient(gateway::make_data_gateway_limits(32));
    GatewayBench bench;
    const auto tls = start_gateway(bench, limits);
    const std::string scrape =
        scrape_of(fmt::format("/engine/{}/sized/metrics?bytes={}", bench.engine().port(), kLargeAnswer));
    // Each address's scrapes at once (the engine's answers are taken in
    // side by side), one address after the other.
    std::vector<std::unique_ptr<AdmissionLink>> slow;
    std::vector<unsigned> statuses;
    // (Each thread writes its own, which must stay where it is.)
    statuses.reserve(12);
    for (const auto& [source, places] : {std::pair{"127.0.0.21", 6}, {"127.0.0.22", 4}, {"127.0.0.23", 2}}) {
        std::vector<std::thread> scraping;
        for (int i = 0; i < places; ++i) {
            slow.push_back(std::make_unique<AdmissionLink>(source, bench.port(), tls.get()));
            scraping.emplace_back([&link = *slow.back(), &scrape, &status = statuses.emplace_back()] {
                status = link.handshake() && link.send(scrape) ? link.next_status() : 0;
            });
        }
        for (auto& thread : scraping) thread.join();
    }
    EXPECT_EQ(statuses, std::vector<unsigned>(12, 200u));
    // As many answers in hand as that memory takes, the rest as they come.
    EXPECT_EQ(gateway::scrape_answers_held(), gateway::kScrapeAnswersHeld);
    for (const char* source : {"127.0.0.30", "127.0.1.30"}) {
        SCOPED_TRACE(source);
        AdmissionLink other(source, bench.port(), tls.get());
        ASSERT_TRUE(other.handshake() && other.send(scrape));
        const auto answer = other.read_answer();
        EXPECT_EQ(answer.status, 200u) << answer.body.substr(0, 200);
        EXPECT_EQ(metrics_bytes(answer), kLargeAnswer);
    }
    std::vector<std::size_t> got(slow.size());
    std::vector<std::thread> reading;
    for (std::size_t i = 0; i < slow.size(); ++i) {
        reading.emplace_back([&, i] { got[i] = metrics_bytes(slow[i]->read_answer()); });
    }
    for (auto& thread : reading) thread.join();
    EXPECT_EQ(got, std::vector<std::size_t>(slow.size(), kLargeAnswer));
}

// A scrape's answer is bounded: one over the cap is 502 with the reason
// (and what it had taken of the memory for answers goes back), one at it is
// served whole, and a client that does not take its answer within its time
// has its connection closed then, with the rest unsent, and its memory back.
// A client that took its answer in time keeps its connection past that time.
TEST(ListenerAdmission, AScrapesAnswerIsBoundedInSizeAndInTime) {
    GatewayBench bench;
    bench.use_scrape_answer_time(2s);
    const auto tls = start_gateway(bench, patient(gateway::make_data_gateway_limits(8)));
    const auto sized = [&](std::uint64_t bytes) {
        return scrape_of(fmt::format("/engine/{}/sized/metrics?bytes={}", bench.engine().port(), bytes));
    };
    {
        AdmissionLink over("127.0.0.21", bench.port(), tls.get());
        ASSERT_TRUE(over.handshake() && over.send(sized(gateway::kScrapeAnswerCap + 1)));
        const auto answer = over.read_answer();
        EXPECT_EQ(answer.status, 502u);
        EXPECT_NE(answer.body.find("engine metrics answer exceeds the 8388608-byte cap"), std::string::npos)
            << answer.body;
        EXPECT_EQ(gateway::scrape_answers_held(), 0u);
    }
    AdmissionLink at("127.0.0.22", bench.port(), tls.get());
    {
        ASSERT_TRUE(at.handshake() && at.send(sized(gateway::kScrapeAnswerCap)));
        const auto answer = at.read_answer();
        EXPECT_EQ(answer.status, 200u);
        EXPECT_EQ(metrics_bytes(answer), gateway::kScrapeAnswerCap);
    }
    AdmissionLink idle("127.0.0.23", bench.port(), tls.get());
    ASSERT_TRUE(idle.handshake() && idle.send(sized(kLargeAnswer)) && idle.read_until("\r\n\r\n"));
    std::this_thread::sleep_for(3s);
    std::string rest;
    while (idle.receive(rest)) {
    }
    EXPECT_LT(rest.size(), kLargeAnswer);
    EXPECT_TRUE(idle.ended_by_server());
    EXPECT_TRUE(test_support::comes_within(5s, [] { return gateway::scrape_answers_held() == 0; }));
    // Its time ran out with its connection idle, kept alive: it is served again.
    ASSERT_TRUE(at.send(sized(1000)));
    const auto again = at.read_answer();
    EXPECT_EQ(again.status, 200u);
    EXPECT_EQ(metrics_bytes(again), 1000u);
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
