// Admission of both listeners: a client's burst goes in whole, and slow,
// silent or churning clients from one address or from many never keep a
// client that was let in before from being served.
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <cerrno>
#include <chrono>
#include <memory>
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
#include "gateway/ports.hpp"
#include "gateway/listener_fixtures.hpp"
#include "gateway/transfer_bench.hpp"
#include "support/test_pki.hpp"

namespace tamber_worker::gateway_test {
namespace {

using Shape = SlowAttack::Shape;
using namespace std::chrono_literals;

// The address of the client that was let in before the attacks.
constexpr std::string_view kLetInClient = "127.0.0.9";


std::vector<std::string> repeated(std::string_view source, std::size_t count) {
    return std::vector<std::string>(count, std::string(source));
}

std::vector<std::string> attackers(std::size_t count) {
    std::vector<std::string> sources;
    for (std::size_t i = 0; i < count; ++i) sources.push_back(attacker_address(i));
    return sources;
}

// `count` addresses spread over 20 /24s (127.0.1.x to 127.0.20.x).
std::vector<std::string> attackers_in_20_networks(std::size_t count) {
    std::vector<std::string> sources;
    for (std::size_t i = 0; i < count; ++i) sources.push_back(fmt::format("127.0.{}.{}", 1 + i % 20, 1 + i / 20));
    return sources;
}

// `count` addresses of the let-in client's own /24, the client's excluded.
std::vector<std::string> its_neighbours(std::size_t count) {
    std::vector<std::string> sources;
    for (std::size_t i = 0; i < count; ++i) sources.push_back(fmt::format("127.0.0.{}", 10 + i % 240));
    return sources;
}

// A new address each time, never let in, never attacking, each in a /24 of
// its own (127.0.100.1 onwards).
std::string newcomer_address() {
    static std::atomic<std::size_t> next{0};
    const std::size_t n = next++;
    return fmt::format("127.0.{}.{}", 100 + n % 150, 1 + n / 150 % 250);
}

// One listener as its clients see it.
struct ListenerUnderTest {
    std::uint16_t port = 0;
    SSL_CTX* tls = nullptr;
    // The gateway's stand-in engine.
    std::uint16_t engine_port = 0;
    // Answered without a credential: the gateway's 401, the probe's 204.
    std::string unauthenticated;
    unsigned unauthenticated_status = 0;
    // Let in: a relay with the data token, a file with a grant.
    std::string credentialed;
    unsigned credentialed_status = 0;
    gateway::ListenerLimits limits;
};

ListenerUnderTest gateway_under_test(GatewayBench& bench, SSL_CTX* tls, gateway::ListenerLimits limits) {
    const std::string models = fmt::format("/engine/{}/v1/models", bench.engine().port());
    return {.port = bench.port(),
            .tls = tls,
            .engine_port = bench.engine().port(),
            .unauthenticated = admission_request(models),
            .unauthenticated_status = 401,
            .credentialed = admission_request(models, fmt::format("Authorization: Bearer {}\r\n", kDataToken), true),
            .credentialed_status = 200,
            .limits = std::move(limits)};
}

ListenerUnderTest transfer_under_test(TransferBench& bench, gateway::ListenerLimits limits) {
    return {.port = bench.port(),
            .unauthenticated = admission_request("/__tmbr_model_transfer_probe__"),
            .unauthenticated_status = 204,
            .credentialed = admission_request("/files/models/models--org--model/p.bin",
                                              fmt::format("Authorization: Bearer {}\r\n", mint_models_grant()), true),
            .credentialed_status = 200,
            .limits = std::move(limits)};
}

// What a churning connection sends first: a silent one would never leave
// the kernel.
FirstByte first_byte_of(const ListenerUnderTest& listener) {
    return listener.tls != nullptr ? FirstByte::tls_record : FirstByte::request;
}

// Connections the listener's pool evicted or refused so far: a churn of
// the crowd may be refused rather than evict once it fills the places.
std::uint64_t pressed(const ListenerUnderTest& listener) {
    return listener.limits.counters->evicted_connections.load() + listener.limits.counters->rejected_connections.load();
}

using ListenerCheck = std::function<void(const ListenerUnderTest&)>;


// Runs `check` against a running data gateway with `limits`.
void against_gateway(const gateway::ListenerLimits& limits, const ListenerCheck& check) {
    GatewayBench bench;
    const auto tls = start_gateway(bench, limits);
    check(gateway_under_test(bench, tls.get(), limits));
}

// Runs `check` against a running model transfer listener with `limits`.
void against_transfer_listener(const gateway::ListenerLimits& limits, const ListenerCheck& check) {
    TransferBench bench;
    bench.repo().add_linked_file("p.bin", "peer bytes");
    bench.use_limits(limits);
    bench.start();
    check(transfer_under_test(bench, limits));
}

// How many of `count` credentialed requests from `source`, each on a
// connection of its own whose first bytes come `delay` after it was
// accepted, were answered.
std::size_t answered_requests(const ListenerUnderTest& listener, std::string_view source, std::size_t count,
                              std::chrono::milliseconds delay = 0ms, bool delay_after_handshake = false) {
    std::size_t answered = 0;
    for (std::size_t i = 0; i < count; ++i) {
        AdmissionLink link(source, listener.port, listener.tls);
        if (!delay_after_handshake) std::this_thread::sleep_for(delay);
        bool sent = link.connected() && link.handshake();
        if (delay_after_handshake) std::this_thread::sleep_for(delay);
        sent = sent && link.send(listener.credentialed);
        const unsigned status = sent ? link.read_answer().status : 0;
        if (status == listener.credentialed_status) {
            ++answered;
        } else {
            std::fprintf(stderr, "request %zu from %s to port %u: %s, status %u (evicted %llu, refused %llu so far)\n", i,
                         std::string(source).c_str(), static_cast<unsigned>(listener.port),
                         link.connected() ? (sent ? "sent" : "not sent") : "not connected", status,
                         static_cast<unsigned long long>(listener.limits.counters->evicted_connections.load()),
                         static_cast<unsigned long long>(listener.limits.counters->rejected_connections.load()));
        }
    }
    return answered;
}

void wait_until_quiet(const gateway::ListenerLimits& limits) {
    test_support::wait_until([&] { return limits.counters->active_connections.load() == 0; });
}

const char* shape_name(Shape shape) {
    switch (shape) {
        case Shape::unfinished_handshake: return "handshakes never finished";
        case Shape::trickled_head: return "first heads trickled";
        case Shape::answered_then_idle: return "answered, then idle";
        case Shape::answered_then_trickling: return "answered, then trickling";
        case Shape::answered_then_repeated: return "answered, then repeated";
    }
    return "";
}

// Every slow shape, from one address, from 200 in one /24 and from 200 in 20
// /24s, fills the places on the way in; the client let in before is
// answered every time all the same, and so is a client never seen before.
void expect_slow_clients_keep_no_let_in_client_out(const ListenerUnderTest& listener) {
    ASSERT_EQ(answered_requests(listener, kLetInClient, 1), 1u);
    const std::size_t places = listener.limits.pool->on_the_way_limit();
    const std::array<std::pair<const char*, std::vector<std::string>>, 3> floods = {{
        {"one address", repeated("127.0.0.2", places + 8)},
        {"200 addresses of one /24", attackers(200)},
        {"200 addresses of 20 /24s", attackers_in_20_networks(200)},
    }};
    for (const Shape shape : {Shape::unfinished_handshake, Shape::trickled_head, Shape::answered_then_idle,
                              Shape::answered_then_trickling, Shape::answered_then_repeated}) {
        for (const auto& [from, sources] : floods) {
            const std::string name = fmt::format("{} from {}", shape_name(shape), from);
            const std::uint64_t evicted_before = listener.limits.counters->evicted_connections.load();
            {
                SlowAttack attack({.port = listener.port,
                                   .tls = listener.tls,
                                   .shape = shape,
                                   .request = listener.unauthenticated,
                                   .answer_status = listener.unauthenticated_status,
                                   .sources = sources,
                                   .pulse = 100ms});
                EXPECT_GE(attack.ready(), places) << name;
                test_support::wait_until([&] { return listener.limits.pool->on_the_way_count() >= places; });
                // Slow clients hold their connections past their grace time:
                // the client let in before, a stranger of their /24 like any
                // (the one address's is its own), takes only such a place.
                std::this_thread::sleep_for(gateway::AdmissionPool::kHandshakeGrace + 100ms);
                EXPECT_EQ(answered_requests(listener, kLetInClient, 5), 5u) << name;
                EXPECT_EQ(answered_requests(listener, newcomer_address(), 2), 2u) << name;
            }
            EXPECT_GT(listener.limits.counters->evicted_connections.load(), evicted_before) << name;
            wait_until_quiet(listener.limits);
        }
    }
}

TEST(ListenerAdmission, ThePoolTakesBurstsWholeAndMakesRoomFromTheBusiestStranger) {
    // Two let in at once, four on their way in.
    const gateway::ListenerLimits limits = gateway::make_listener_limits(2);
    auto& pool = *limits.pool;
    struct Held {
        std::array<int, 2> ends{};  // the server's end [0], the client's [1]
        std::unique_ptr<gateway::ConnectionPermit> permit;
    };
    std::vector<Held> held;
    auto admit = [&](const char* source) {
        Held connection;
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, connection.ends.data()), 0);
        connection.permit = gateway::admit_connection(limits, "test", boost::asio::ip::make_address(source),
                                                      connection.ends[0]);
        held.push_back(std::move(connection));
        return held.back().permit != nullptr;
    };
    // (Admission shuts a connection down before it returns.)
    auto closed = [&](std::size_t i) {
        char byte = 0;
        return ::recv(held[i].ends[1], &byte, 1, MSG_DONTWAIT) == 0;
    };
    auto open = [&](std::size_t i) {
        char byte = 0;
        return ::recv(held[i].ends[1], &byte, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN;
    };
    auto end = [&](std::size_t i) { held[i].permit.reset(); };

    // A burst from one address goes in whole.
    for (const char* source : {"10.0.0.1", "10.0.0.1", "10.0.0.1", "10.0.0.2"}) EXPECT_TRUE(admit(source));
    // Full: the busiest address's oldest connection makes room.
    EXPECT_TRUE(admit("10.0.0.3"));  // 4
    EXPECT_TRUE(closed(0));
    for (std::size_t i : {1, 2, 3, 4}) EXPECT_TRUE(open(i)) << i;
    EXPECT_EQ(limits.counters->evicted_connections.load(), 1u);
    EXPECT_EQ(limits.counters->active_connections.load(), 4u);
    // 10.0.0.2 let in: its next connections earn nothing by it and make
    // room like anyone's: once they are its address's crowd, its own oldest
    // stranger goes, not a quieter neighbour's of the same network.
    EXPECT_TRUE(held[3].permit->let_in(gateway::LetInCredential::data_token));
    EXPECT_TRUE(admit("10.0.0.2"));  // 5, in a free place
    EXPECT_TRUE(admit("10.0.0.2"));  // 6
    EXPECT_TRUE(closed(1));
    EXPECT_TRUE(admit("10.0.0.2"));  // 7
    EXPECT_TRUE(closed(5));
    EXPECT_TRUE(admit("10.0.0.2"));  // 8
    EXPECT_TRUE(closed(6));
    EXPECT_TRUE(open(2) && open(4));
    EXPECT_EQ(pool.on_the_way_count(), 4u);
    EXPECT_EQ(pool.protected_count(), 0u);
    EXPECT_TRUE(admit("10.0.0.4"));  // 9
    EXPECT_TRUE(closed(7));
    EXPECT_EQ(limits.counters->rejected_connections.load(), 0u);
    // Every address with one stranger: the oldest goes.
    EXPECT_TRUE(admit("10.0.0.2"));  // 10
    EXPECT_TRUE(closed(2));
    EXPECT_TRUE(open(8));
    EXPECT_EQ(limits.counters->evicted_connections.load(), 6u);

    // The let-in limit: a third connection is refused, and left open for its
    // caller to answer.
    EXPECT_TRUE(held[8].permit->let_in(gateway::LetInCredential::data_token));
    EXPECT_EQ(pool.let_in_count(), 2u);
    EXPECT_FALSE(held[9].permit->let_in(gateway::LetInCredential::data_token));
    EXPECT_TRUE(open(9));
    EXPECT_EQ(limits.counters->rejected_connections.load(), 1u);
    // An answer without a credential puts a let-in connection back on its
    // way in; one with a credential keeps it let in.
    held[3].permit->answered();
    EXPECT_EQ(pool.let_in_count(), 2u);
    held[3].permit->answered();
    EXPECT_EQ(pool.let_in_count(), 1u);
    EXPECT_TRUE(held[10].permit->let_in(gateway::LetInCredential::data_token));
    EXPECT_EQ(pool.let_in_count(), 2u);

    for (std::size_t i = 0; i < held.size(); ++i) end(i);
    EXPECT_EQ(limits.counters->active_connections.load(), 0u);
    EXPECT_EQ(pool.on_the_way_count(), 0u);
    EXPECT_EQ(pool.let_in_count(), 0u);
    for (const Held& connection : held) {
        ::close(connection.ends[0]);
        ::close(connection.ends[1]);
    }
}

// The controller relays every inference stream of a host from its own
// address: 200 at once go through a gateway of 256.
TEST(ListenerAdmission, TwoHundredStreamsFromOneAddressAreRelayedWhole) {
    GatewayBench bench;
    // (Patient: on a busy machine the first streams' handshakes may come
    // long before their requests.)
    bench.use_limits(patient_limits(256));
    bench.start();
    test_support::wait_until([&] { return gateway::gateway_bound_port() == bench.port(); });
    const auto tls = admission_tls_client();
    std::vector<std::unique_ptr<AdmissionLink>> streams;
    for (int i = 0; i < 200; ++i) {
        streams.push_back(std::make_unique<AdmissionLink>("127.0.0.5", bench.port(), tls.get()));
        ASSERT_TRUE(streams.back()->handshake()) << i;
    }
    const std::string sse = admission_request(fmt::format("/engine/{}/sse", bench.engine().port()),
                                              fmt::format("Authorization: Bearer {}\r\n", kDataToken), true);
    std::size_t first_events = 0;
    for (auto& stream : streams) {
        if (stream->send(sse) && stream->read_until("data: one")) ++first_events;
    }
    EXPECT_EQ(first_events, 200u);
    bench.engine().release_second_event();
    std::size_t whole = 0;
    for (auto& stream : streams) {
        if (stream->read_until("data: two\n\n\r\n0\r\n\r\n")) ++whole;
    }
    EXPECT_EQ(whole, 200u);
    EXPECT_FALSE(bench.engine().second_event_timed_out());
}

// A staging fetches with several connections; three at once from one peer,
// or hosts behind one address, open many more.
TEST(ListenerAdmission, TwentyFourRangedGetsFromOnePeerAreAllServed) {
    TransferBench bench;
    std::string content;
    for (int i = 0; i < 24 * 100; ++i) content.push_back(static_cast<char>('a' + i % 26));
    bench.repo().add_linked_file("p.bin", content);
    bench.use_limits(gateway::make_listener_limits(64));
    bench.start();
    const std::array<std::string, 3> grants = {mint_models_grant("dest-a"), mint_models_grant("dest-b"),
                                               mint_models_grant("dest-c")};
    for (const bool three_grants : {false, true}) {
        std::vector<std::unique_ptr<AdmissionLink>> links;
        for (int i = 0; i < 24; ++i) links.push_back(std::make_unique<AdmissionLink>("127.0.0.6", bench.port()));
        for (std::size_t i = 0; i < links.size(); ++i) {
            const std::string& grant = grants[three_grants ? i % 3 : 0];
            ASSERT_TRUE(links[i]->send(admission_request(
                "/files/models/models--org--model/p.bin",
                fmt::format("Authorization: Bearer {}\r\nRange: bytes={}-{}\r\n", grant, i * 100, i * 100 + 99))));
        }
        for (std::size_t i = 0; i < links.size(); ++i) {
            const auto answer = links[i]->read_answer();
            EXPECT_EQ(answer.status, 206u) << i << (three_grants ? " of three grants" : " of one grant");
            EXPECT_EQ(answer.body, content.substr(i * 100, 100)) << i;
        }
    }
}

// A quarter of the gateway's let-in places is the data token's: scrapers
// (and registry pulls, the same kind of credential) holding keep-alive
// connections fill the rest, and take their places from one another, and
// the controller still gets in; the data token alone may use every place.
TEST(ListenerAdmission, ScrapesLeaveTheDataTokenItsShareOfTheGateway) {
    gateway::ListenerLimits limits = gateway::make_data_gateway_limits(8);
    limits.handshake_timeout = std::chrono::minutes(5);
    limits.header_timeout = std::chrono::minutes(5);
    ASSERT_EQ(limits.pool->reserved_for_data_token(), 2u);
    against_gateway(limits, [](const ListenerUnderTest& listener) {
        auto& pool = *listener.limits.pool;
        const std::string metrics = fmt::format("/engine/{}/metrics", listener.engine_port);
        const std::string scrape = admission_request(metrics, fmt::format("Authorization: Bearer {}\r\n", kScrapeToken));
        const std::string relay = admission_request(metrics, fmt::format("Authorization: Bearer {}\r\n", kDataToken));
        // Keep-alive connections, each let in by one answered request.
        std::vector<std::unique_ptr<AdmissionLink>> held;
        auto hold = [&](std::string_view source, const std::string& request) {
            auto link = std::make_unique<AdmissionLink>(source, listener.port, listener.tls);
            const bool sent = link->handshake() && link->send(request);
            const unsigned status = sent ? link->read_answer().status : 0;
            held.push_back(std::move(link));
            return status;
        };
        // The scrape token, one holder, takes at most half of the others' six places.
        for (int i = 0; i < 3; ++i) EXPECT_EQ(hold(attacker_address(static_cast<std::size_t>(i)), scrape), 200u) << i;
        EXPECT_EQ(pool.let_in_count(), 3u);
        // The scrapers' share is full: another scraper takes the place of an
        // idle one (which stays open), never one of the data token's.
        EXPECT_EQ(hold("127.0.0.7", scrape), 200u);
        EXPECT_EQ(pool.let_in_count(), 3u);
        EXPECT_EQ(pool.on_the_way_count(), 1u);
        for (int i = 0; i < 5; ++i) EXPECT_EQ(hold("127.0.0.5", relay), 200u) << i;
        EXPECT_EQ(pool.let_in_count(), 8u);
        // Every place taken: the data token too is refused now.
        EXPECT_NE(hold("127.0.0.5", relay), 200u);
        held.clear();
        wait_until_quiet(listener.limits);
        // Without scrapers the data token takes every place.
        for (int i = 0; i < 8; ++i) EXPECT_EQ(hold("127.0.0.5", relay), 200u) << i;
        EXPECT_EQ(pool.let_in_count(), 8u);
    });
}

// At the gateway's smallest limit (one place for the others, one for the
// data token) a scraper whose kept-alive connection holds the one place with
// a slow scrape in flight: another scraper's request waits for that place
// instead of a 503 and gets it once the first is answered, whole; the data
// token's place stays the controller's meanwhile.
TEST(ListenerAdmission, AScrapeWaitsForAPlaceAnotherScrapersRequestHolds) {
    gateway::ListenerLimits limits = patient(gateway::make_data_gateway_limits(2));
    ASSERT_EQ(limits.pool->reserved_for_data_token(), 1u);
    GatewayBench bench;
    const auto tls = start_gateway(bench, limits);
    const auto scrape = [&](std::string_view tail, bool close) {
        return admission_request(fmt::format("/engine/{}{}", bench.engine().port(), tail),
                                 fmt::format("Authorization: Bearer {}\r\n", kScrapeToken), close);
    };
    // The stand-in engine answers "/silent/metrics" only once released.
    AdmissionLink busy("127.0.0.21", bench.port(), tls.get());
    ASSERT_TRUE(busy.handshake() && busy.send(scrape("/silent/metrics", false)));
    test_support::wait_until([&] { return limits.pool->let_in_count() == 1; });
    AdmissionLink other("127.0.0.22", bench.port(), tls.get());
    ASSERT_TRUE(other.handshake() && other.send(scrape("/metrics", true)));
    // Its request counts among those waiting for a place (as a refused one would).
    const auto waiting = boost::asio::ip::make_address("127.0.0.22");
    test_support::wait_until([&] { return limits.pool->snapshot().waiting_scrapers.contains(waiting); });
    AdmissionLink controller("127.0.0.5", bench.port(), tls.get());
    ASSERT_TRUE(controller.handshake() &&
                controller.send(admission_request(fmt::format("/engine/{}/metrics", bench.engine().port()),
                                                  fmt::format("Authorization: Bearer {}\r\n", kDataToken), true)));
    EXPECT_EQ(controller.read_answer().status, 200u);
    bench.engine().release_second_event();
    // The engine's answer, relayed chunked, to its last chunk.
    const std::string whole = "1b\r\n{\"object\":\"list\",\"data\":[]}\r\n0\r\n\r\n";
    const auto first = busy.read_answer();
    EXPECT_EQ(first.status, 200u);
    EXPECT_EQ(first.body, whole);
    const auto second = other.read_answer();
    EXPECT_EQ(second.status, 200u);
    EXPECT_EQ(second.body, whole);
    // The first connection stays open and gets its place back in turn.
    ASSERT_TRUE(busy.send(scrape("/metrics", false)));
    EXPECT_EQ(busy.read_answer().status, 200u);
    EXPECT_EQ(limits.counters->rejected_connections.load(), 0u);
}

TEST(ListenerAdmission, SlowClientsNeverKeepALetInClientOfTheGatewayOut) {
    against_gateway(patient_limits(8), expect_slow_clients_keep_no_let_in_client_out);
}

TEST(ListenerAdmission, SlowClientsNeverKeepALetInPeerOfTheTransferListenerOut) {
    against_transfer_listener(patient_transfer_limits(8), expect_slow_clients_keep_no_let_in_client_out);
}

// Someone sharing a let-in address (a controller's NAT, a peer's host) keeps
// reconnecting trickling connections: being known protects none of them,
// they compete like anyone's, and clients never seen before get in.
void expect_newcomers_served_beside_a_known_addresses_trickles(const ListenerUnderTest& listener,
                                                               std::chrono::milliseconds head_after) {
    ASSERT_EQ(answered_requests(listener, kLetInClient, 1), 1u);
    const std::size_t places = listener.limits.pool->on_the_way_limit();
    const SlowAttack trickling({.port = listener.port,
                                .tls = listener.tls,
                                .shape = Shape::trickled_head,
                                .sources = repeated(kLetInClient, places + 8),
                                .pulse = 100ms});
    EXPECT_GE(trickling.ready(), places);
    std::size_t answered = 0;
    for (int i = 0; i < 5; ++i) answered += answered_requests(listener, newcomer_address(), 1, head_after);
    EXPECT_EQ(answered, 5u);
}

TEST(ListenerAdmission, AKnownAddressesTricklesLeaveNewcomersServed) {
    against_gateway(patient_limits(8), [](const ListenerUnderTest& listener) {
        expect_newcomers_served_beside_a_known_addresses_trickles(listener, 200ms);
    });
    against_transfer_listener(patient_transfer_limits(8), [](const ListenerUnderTest& listener) {
        expect_newcomers_served_beside_a_known_addresses_trickles(listener, 50ms);
    });
}

// Someone sharing the controller's address (the controller's own host, a
// NAT) trickles 64 heads: the controller is served beside them.
TEST(ListenerAdmission, TricklingConnectionsFromTheControllersAddressLeaveItServed) {
    against_gateway(gateway::make_listener_limits(256), [](const ListenerUnderTest& listener) {
        constexpr std::string_view kController = "127.0.0.5";
        ASSERT_EQ(answered_requests(listener, kController, 1), 1u);
        const SlowAttack trickling({.port = listener.port,
                                    .tls = listener.tls,
                                    .shape = Shape::trickled_head,
                                    .sources = repeated(kController, 64),
                                    .pulse = 100ms});
        EXPECT_EQ(trickling.ready(), 64u);
        EXPECT_EQ(answered_requests(listener, kController, 5), 5u);
    });
}

// The churns below: 100 connections a second, each living two seconds (the
// 200 a churn keeps open are far more than the places on the way in), sent
// until the checks are done. Faster, a loaded machine's listener falls
// behind: what it accepts from its backlog the churn has closed already, and
// the pool is never pressed.
constexpr std::size_t kChurnRate = 100;
// Ends a churn whose test has failed.
constexpr auto kChurnGuard = std::chrono::seconds(90);

// Addresses of one /24 or of 20 open connections and send one byte (the
// figures at full speed are bench/admission-churn.sh's); a client let in
// before, and clients never seen before from /24s of their own, whose first
// bytes come 200 ms after they connect, are served.
void expect_clients_served_through_churn(const ListenerUnderTest& listener) {
    ASSERT_EQ(answered_requests(listener, kLetInClient, 1), 1u);
    for (const auto& sources : {attackers(200), attackers_in_20_networks(200)}) {
        const std::uint64_t started = pressed(listener);
        ChurnAttack churn(listener.port, sources, 4, 50, kChurnGuard, kChurnRate, first_byte_of(listener));
        test_support::wait_until([&] { return pressed(listener) > started + 20; });
        const std::uint64_t before = pressed(listener);
        EXPECT_EQ(answered_requests(listener, kLetInClient, 3, 200ms), 3u);
        std::size_t newcomers = 0;
        for (int i = 0; i < 3; ++i) newcomers += answered_requests(listener, newcomer_address(), 1, 200ms);
        EXPECT_EQ(newcomers, 3u);
        // The churn goes on pressing the pool.
        test_support::wait_until([&] { return pressed(listener) > before + 20; });
        churn.stop();
        wait_until_quiet(listener.limits);
    }
}

// (More places than the 20 networks: one of them always holds two or more,
// and a newcomer's network, holding one, is never the busiest.)
TEST(ListenerAdmission, ALetInClientAndNewcomersWithSlowHeadsAreServedThroughAChurn) {
    against_gateway(patient(gateway::make_data_gateway_limits(16)), expect_clients_served_through_churn);
    against_transfer_listener(patient_transfer_limits(16), expect_clients_served_through_churn);
}

// A newcomer of the churning /24 itself, one of its crowd, takes the place
// of a churning connection past its grace time and keeps its own grace time
// (its finished handshake earns it nothing), then is the newest of its /24:
// the churn's older connections make room before it while it sends its head.
TEST(ListenerAdmission, ANewcomerOfTheChurningNetworkIsServed) {
    // (A pool of 128 at 200 a second: a handshake has more than half a
    // second before the churn reaches it.)
    against_gateway(patient(gateway::make_data_gateway_limits(64)), [](const ListenerUnderTest& listener) {
        ChurnAttack churn(listener.port, attackers(200), 4, 50, 10s, 200, first_byte_of(listener));
        test_support::wait_until([&] { return pressed(listener) > 20; });
        std::size_t answered = 0;
        for (int i = 0; i < 3; ++i) {
            answered += answered_requests(listener, fmt::format("127.0.1.{}", 251 + i), 1, 100ms, true);
        }
        EXPECT_EQ(answered, 3u);
        churn.finish();
    });
}

// The listeners of the tests below: 64 places on the way in, which a churn
// of 100 connections a second turns over in about 0.6 s.
gateway::ListenerLimits remembering_limits(gateway::AdmissionPool::Settings settings = {.let_in_limit = 32}) {
    settings.on_the_way_limit = 64;
    settings.grace = gateway::AdmissionPool::kGrace;
    return patient(gateway::make_listener_limits(std::move(settings)));
}

// A peer let in before, whose first bytes come 50 ms after it connects, is
// served through a churn from its own /24: being remembered earns it
// nothing, and as one of its crowd it takes the place of a churning
// connection past its grace time and keeps its own. (So the churn is given
// a grace time to have such places: a loaded listener accepts its first
// connections in a burst, all in their grace time, and one of the crowd
// then finds none to take and is closed, as a never-seen one would be.)
void expect_known_peer_served_through_its_networks_churn(const ListenerUnderTest& listener) {
    EXPECT_TRUE(listener.limits.pool->knows(boost::asio::ip::make_address(kLetInClient)));
    ChurnAttack churn(listener.port, its_neighbours(200), 4, 50, kChurnGuard, kChurnRate, first_byte_of(listener));
    test_support::wait_until([&] { return pressed(listener) > 20; });
    std::this_thread::sleep_for(gateway::AdmissionPool::kGrace + 200ms);
    EXPECT_EQ(answered_requests(listener, kLetInClient, 5, 50ms), 5u);
    churn.stop();
}

// The worker restarts between the peer's request and the churn: the new
// listener's pool takes the memory from the file the old one wrote.
TEST(ListenerAdmission, APeerLetInBeforeARestartIsRememberedAfterIt) {
    const testing::TempPkiDir folder;
    const auto path = gateway::let_in_memory_path(folder.path(), "model-transfer");
    against_transfer_listener(remembering_limits(), [&](const ListenerUnderTest& listener) {
        ASSERT_EQ(answered_requests(listener, kLetInClient, 1), 1u);
        ASSERT_TRUE(listener.limits.pool->save_memory(path).has_value());
    });
    const gateway::ListenerLimits restarted = remembering_limits();
    restarted.pool->restore_memory(path, "model-transfer");
    against_transfer_listener(restarted, expect_known_peer_served_through_its_networks_churn);
}

// A peer keeps one connection and uses it now and then for two hours: every
// request keeps it remembered, and its next connection is served.
TEST(ListenerAdmission, AKeepAliveInUseKeepsItsAddressRemembered) {
    auto at = std::make_shared<std::atomic<std::int64_t>>(0);
    gateway::ListenerLimits limits = remembering_limits(
        {.let_in_limit = 32,
         .clock = [at] { return gateway::AdmissionPool::WallClock::now() + std::chrono::minutes(at->load()); }});
    against_transfer_listener(limits, [&](const ListenerUnderTest& listener) {
        const std::string keep_alive_request =
            admission_request("/files/models/models--org--model/p.bin",
                              fmt::format("Authorization: Bearer {}\r\n", mint_models_grant()));
        AdmissionLink keep_alive(kLetInClient, listener.port);
        for (int hour_part = 0; hour_part < 4; ++hour_part) {
            ASSERT_TRUE(keep_alive.send(keep_alive_request));
            ASSERT_EQ(keep_alive.read_answer().status, 200u) << hour_part;
            at->fetch_add(50);
        }
        expect_known_peer_served_through_its_networks_churn(listener);
        at->fetch_add(61);
        EXPECT_FALSE(listener.limits.pool->knows(boost::asio::ip::make_address(kLetInClient)));
    });
}

// 5,000 holders of grants from 5,000 addresses in 20 /24s are let in; the
// peer let in before is remembered all the same.
TEST(ListenerAdmission, FiveThousandGrantHoldersLeaveAPeerRemembered) {
    against_transfer_listener(remembering_limits(), [](const ListenerUnderTest& listener) {
        ASSERT_EQ(answered_requests(listener, kLetInClient, 1), 1u);
        for (std::size_t n = 0; n < 5000; ++n) {
            // Their connections, as admission sees them.
            auto permit = gateway::admit_connection(listener.limits, "model_transfer",
                                                    boost::asio::ip::make_address(attacker_address(n)), -1);
            ASSERT_NE(permit, nullptr);
            ASSERT_TRUE(permit->let_in(gateway::LetInCredential::other));
        }
        expect_known_peer_served_through_its_networks_churn(listener);
    });
}

// One request `request` from `source` on a connection of its own, whose
// first bytes come `delay` after it connected (after its handshake, when
// `after_handshake`): its answer (status 0 when none came).
gateway_test::AdmissionLink::Answer answer_to(const ListenerUnderTest& listener, std::string_view source,
                                              const std::string& request, std::chrono::milliseconds delay = 0ms,
                                              bool after_handshake = false) {
    AdmissionLink link(source, listener.port, listener.tls);
    if (!after_handshake) std::this_thread::sleep_for(delay);
    if (!link.connected() || !link.handshake()) return {};
    if (after_handshake) std::this_thread::sleep_for(delay);
    if (!link.send(request)) return {};
    return link.read_answer();
}

// A credentialed request of another kind than the controller's: the scrape
// token on the gateway, a grant for another node on the transfer listener.
std::string insider_request(const ListenerUnderTest& listener) {
    if (listener.tls != nullptr) {
        return admission_request(fmt::format("/engine/{}/metrics", listener.engine_port),
                                 fmt::format("Authorization: Bearer {}\r\n", kScrapeToken), true);
    }
    return admission_request("/files/models/models--org--model/p.bin",
                             fmt::format("Authorization: Bearer {}\r\n", mint_models_grant("insider-node")), true);
}

// 200 addresses of four /24s (127.0.31.x to 127.0.34.x), and 2,000 /24s or
// 200 spread over 8 /16s (127.10.x.x to 127.17.x.x).
std::vector<std::string> insiders() {
    std::vector<std::string> sources;
    for (std::size_t i = 0; i < 200; ++i) sources.push_back(fmt::format("127.0.{}.{}", 31 + i % 4, 1 + i / 4));
    return sources;
}

std::vector<std::string> thin_over_8_networks(std::size_t networks) {
    std::vector<std::string> sources;
    for (std::size_t i = 0; i < networks; ++i) {
        sources.push_back(fmt::format("127.{}.{}.{}", 10 + i % 8, i / 8 % 250, 1 + i / 2000));
    }
    return sources;
}

// Addresses let in once each by a cheap credential, before a restart, then
// churning silently after it: the client let in before (the controller on
// the gateway) and newcomers are served; being remembered protects nothing.
void expect_insiders_leave_others_served(std::function<gateway::ListenerLimits()> make_limits,
                                         const std::function<void(const gateway::ListenerLimits&, const ListenerCheck&)>& against) {
    const testing::TempPkiDir state;
    const auto memory = state.path() / "let-in.json";
    const gateway::ListenerLimits before = make_limits();
    against(before, [&](const ListenerUnderTest& listener) {
        ASSERT_EQ(answered_requests(listener, kLetInClient, 1), 1u);
        const std::string request = insider_request(listener);
        for (const std::string& insider : insiders()) ASSERT_EQ(answer_to(listener, insider, request).status, 200u) << insider;
    });
    ASSERT_TRUE(before.pool->save_memory(memory).has_value());
    const gateway::ListenerLimits after = make_limits();
    after.pool->restore_memory(memory, "after");
    // (The memory keeps 16 addresses of one holder per /24: 64 of the 200.)
    std::size_t remembered = 0;
    for (const std::string& insider : insiders()) remembered += after.pool->knows(boost::asio::ip::make_address(insider)) ? 1 : 0;
    ASSERT_EQ(remembered, 4 * gateway::LetInMemory::kAddressesPerHolder);
    against(after, [&](const ListenerUnderTest& listener) {
        ChurnAttack churn(listener.port, insiders(), 4, 50, kChurnGuard, kChurnRate, first_byte_of(listener));
        test_support::wait_until([&] { return pressed(listener) > 20; });
        const auto head = listener.tls != nullptr ? 200ms : 50ms;
        EXPECT_EQ(answered_requests(listener, kLetInClient, 3, head), 3u);
        std::size_t newcomers = 0;
        for (int i = 0; i < 3; ++i) newcomers += answered_requests(listener, newcomer_address(), 1, head);
        EXPECT_EQ(newcomers, 3u);
        churn.stop();
    });
}

TEST(ListenerAdmissionBudget, AddressesLetInOnceCannotMakeTheirFloodUnevictable) {
    expect_insiders_leave_others_served([] { return patient(gateway::make_data_gateway_limits(16)); },
                                        against_gateway);
    expect_insiders_leave_others_served([] { return patient_transfer_limits(16); }, against_transfer_listener);
}

// A silent churn spread thin, no /24 holding more than a newcomer's: the
// newcomers (from a /16 of their own) are served, and so is the client let in before.
void expect_thin_churn_leaves_newcomers_served(const ListenerUnderTest& listener) {
    ASSERT_EQ(answered_requests(listener, kLetInClient, 1), 1u);
    const auto head = listener.tls != nullptr ? 200ms : 50ms;
    for (const std::size_t networks : {200, 2000}) {
        const std::uint64_t before = pressed(listener);
        ChurnAttack churn(listener.port, thin_over_8_networks(networks), 4, 50, kChurnGuard, kChurnRate,
                          first_byte_of(listener));
        test_support::wait_until([&] { return pressed(listener) > before + 20; });
        std::size_t newcomers = 0;
        for (int i = 0; i < 4; ++i) newcomers += answered_requests(listener, newcomer_address(), 1, head);
        EXPECT_EQ(newcomers, 4u) << networks << " /24s";
        EXPECT_EQ(answered_requests(listener, kLetInClient, 2, head), 2u) << networks << " /24s";
        churn.stop();
        wait_until_quiet(listener.limits);
    }
}

TEST(ListenerAdmissionBudget, AThinChurnOverManyNetworksLeavesNewcomersServed) {
    against_gateway(patient(gateway::make_data_gateway_limits(16)), expect_thin_churn_leaves_newcomers_served);
    against_transfer_listener(patient_transfer_limits(16), expect_thin_churn_leaves_newcomers_served);
}

// Newcomers behind one of the churning /24s (a NAT neighbour of the flood)
// get in and are served on both listeners: one of the crowd takes the place
// of a churning connection past its grace time, and then, the newest of its
// /24, goes only after the churn's older connections of its /24.
//
// Its time: the churn keeps 200 connections open, more than the 128 places
// on the way in, so past the first 128 every one of its kChurnRate a second
// takes the place of another: a connection stays about 128 / 100 = 1.3 s in
// the pool, and so does the neighbour once it has a place (the older ones of
// its /24 go before it, in or past its grace time). It asks as soon as it is
// connected (on the gateway, once its handshake is done) and needs one
// connection, one handshake and one answer: tens of milliseconds, a few
// hundred where two loaded cores hold the handshake up, still a small part
// of its 1.3 s. (A newcomer of the crowd refused at once is 1 or 2 of 8.)
TEST(ListenerAdmissionBudget, ANeighbourInsideTheChurningNetworksIsServed) {
    const auto check = [](const ListenerUnderTest& listener) {
        ASSERT_EQ(listener.limits.pool->on_the_way_limit(), 128u);
        const std::uint64_t before = pressed(listener);
        const auto churn_ends = std::chrono::steady_clock::now() + 10s;
        ChurnAttack churn(listener.port, attackers_in_20_networks(200), 4, 50, 10s, kChurnRate, first_byte_of(listener));
        // Past the churn's first 128, whose connections are all young: the
        // pool has overflowed, and what filled it is past its grace time. A
        // machine too loaded for the churn to overflow the pool in its time
        // cannot show what this test is about.
        while (pressed(listener) <= before + 20) {
            if (std::chrono::steady_clock::now() > churn_ends) {
                churn.finish();
                GTEST_SKIP() << "the churn did not overflow the pool in its 10 s on this machine";
            }
            std::this_thread::sleep_for(1ms);
        }
        std::this_thread::sleep_for(3 * gateway::AdmissionPool::kGrace);
        std::size_t served = 0;
        for (int i = 0; i < 8; ++i) served += answered_requests(listener, fmt::format("127.0.{}.251", 1 + i), 1);
        EXPECT_GE(served, 6u) << (listener.tls != nullptr ? "gateway" : "transfer listener");
        churn.stop();
    };
    against_gateway(patient(gateway::make_data_gateway_limits(64)), check);
    against_transfer_listener(patient_transfer_limits(64), check);
}

// One grant's node holds 60 keep-alive connections: it gets its share of
// the let-in places and every other request of its a 503 with Retry-After;
// other peers, from other addresses or behind the same one, are all served.
TEST(ListenerAdmissionBudget, OneGrantHolderLeavesOtherPeersServed) {
    against_transfer_listener(patient_transfer_limits(64), [](const ListenerUnderTest& listener) {
        const std::string greedy = admission_request(
            "/files/models/models--org--model/p.bin",
            fmt::format("Authorization: Bearer {}\r\n", mint_models_grant("greedy-node")));
        std::vector<std::unique_ptr<AdmissionLink>> kept;
        std::size_t refused = 0;
        for (int i = 0; i < 60; ++i) {
            auto link = std::make_unique<AdmissionLink>("127.0.0.20", listener.port);
            ASSERT_TRUE(link->send(greedy)) << i;
            const auto answer = link->read_answer();
            if (answer.status == 200) {
                kept.push_back(std::move(link));
                continue;
            }
            EXPECT_EQ(answer.status, 503u) << i;
            EXPECT_TRUE(answer.retry_after) << i;
            ++refused;
        }
        EXPECT_EQ(kept.size(), listener.limits.pool->budgets().per_holder);
        EXPECT_EQ(refused, 60 - kept.size());
        // The kept connections are still let in: a second request on each is served.
        for (auto& link : kept) {
            ASSERT_TRUE(link->send(greedy));
            EXPECT_EQ(link->read_answer().status, 200u);
        }
        std::size_t served = 0;
        for (int i = 0; i < 20; ++i) {
            const std::string source = i % 2 == 0 ? "127.0.0.20" : fmt::format("127.0.{}.7", 40 + i);
            const auto answer = answer_to(listener, source,
                                          admission_request("/files/models/models--org--model/p.bin",
                                                            fmt::format("Authorization: Bearer {}\r\n",
                                                                        mint_models_grant(fmt::format("peer-{}", i))),
                                                            true));
            if (answer.status == 200) {
                ++served;
            } else {
                EXPECT_EQ(answer.status, 503u) << i;
            }
        }
        EXPECT_EQ(served, 20u);
    });
}

// An address let in before opens twelve connections that send a byte and no
// request, and newcomers from networks of their own overflow the pool: being
// known and sending bytes earn the burst nothing, its four oldest make room.
TEST(ListenerAdmissionBudget, AKnownAddressesBurstCompetesLikeAStrangers) {
    against_transfer_listener(patient_transfer_limits(64), [](const ListenerUnderTest& listener) {
        ASSERT_EQ(answered_requests(listener, kLetInClient, 1), 1u);
        wait_until_quiet(listener.limits);
        std::vector<std::unique_ptr<AdmissionLink>> burst;
        for (int i = 0; i < 12; ++i) {
            burst.push_back(std::make_unique<AdmissionLink>(kLetInClient, listener.port));
            // (A connection that sends nothing is never accepted.)
            ASSERT_TRUE(burst.back()->send_raw("G"));
            test_support::wait_until([&] { return listener.limits.pool->on_the_way_count() == burst.size(); });
        }
        // The burst is past its grace time before the pool overflows: at the
        // last eviction every /24 holds one, and a newcomer of such a crowd
        // takes no place still in its grace time (on a quick machine the
        // whole test fits in it).
        std::this_thread::sleep_for(gateway::AdmissionPool::kGrace + 50ms);
        std::vector<std::unique_ptr<AdmissionLink>> newcomers;
        const std::size_t places = listener.limits.pool->on_the_way_limit();
        for (std::size_t i = 0; i < places - 12 + 4; ++i) {
            // Each in a /24 of its own.
            newcomers.push_back(std::make_unique<AdmissionLink>(fmt::format("127.0.{}.1", 100 + i), listener.port));
            ASSERT_TRUE(newcomers.back()->send_raw("G"));
            test_support::wait_until([&] {
                return 12 + i < places ? listener.limits.pool->on_the_way_count() == 12 + i + 1
                                       : listener.limits.counters->evicted_connections.load() == 12 + i + 1 - places;
            });
        }
        for (int i = 0; i < 4; ++i) EXPECT_TRUE(burst[i]->ended_within(2s)) << i;
        for (int i = 4; i < 12; ++i) EXPECT_FALSE(burst[i]->ended_within(0ms)) << i;
        for (const auto& newcomer : newcomers) EXPECT_FALSE(newcomer->ended_within(0ms));
        EXPECT_EQ(listener.limits.counters->evicted_connections.load(), 4u);
    });
}

// A grant holder on a peer's /24 lets in more addresses than the memory
// keeps of a network: the peer, let in a moment before, stays remembered and
// is served through a churn from its network.
TEST(ListenerAdmissionBudget, AHolderCannotFlushAPeerFromTheMemory) {
    against_transfer_listener(patient_transfer_limits(8), [](const ListenerUnderTest& listener) {
        ASSERT_EQ(answered_requests(listener, kLetInClient, 1), 1u);
        const std::string request = insider_request(listener);
        for (const std::string& neighbour : its_neighbours(100)) {
            ASSERT_EQ(answer_to(listener, neighbour, request).status, 200u) << neighbour;
        }
        // The holder's hundred addresses of the peer's /24 did not push the
        // peer out of the memory.
        EXPECT_TRUE(listener.limits.pool->knows(boost::asio::ip::make_address(kLetInClient)));
        EXPECT_EQ(answered_requests(listener, kLetInClient, 3), 3u);
    });
}


std::size_t churn_setting(const char* name, std::size_t fallback) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? std::stoul(value) : fallback;
}

// The figures of bench/admission-churn.sh: 200 addresses churn as fast as
// they can against the listeners at their real limits while a client let in
// before and clients never seen before (a new address each time) send their
// heads 200 ms after they connect. Not run with the suite.
TEST(ListenerAdmission, DISABLED_ChurnFigures) {
    const auto seconds = std::chrono::seconds(churn_setting("TMBR_CHURN_SECONDS", 20));
    const std::size_t threads = churn_setting("TMBR_CHURN_THREADS", 8);
    std::size_t stranger = 0;
    const auto figures = [&](const char* name) {
        return [&, name](const ListenerUnderTest& listener) {
            ASSERT_EQ(answered_requests(listener, kLetInClient, 1), 1u);
            const std::uint64_t evicted_before = listener.limits.counters->evicted_connections.load();
            const auto started = std::chrono::steady_clock::now();
            const auto deadline = started + seconds;
            ChurnAttack churn(listener.port, attackers(200), threads,
                              3 * listener.limits.pool->on_the_way_limit() / threads, seconds, 0,
                              first_byte_of(listener));
            std::atomic<std::size_t> known_tries{0}, known_served{0}, new_tries{0}, new_served{0};
            std::thread known([&] {
                while (std::chrono::steady_clock::now() < deadline) {
                    ++known_tries;
                    known_served += answered_requests(listener, kLetInClient, 1, 200ms);
                }
            });
            std::thread strangers([&] {
                while (std::chrono::steady_clock::now() < deadline) {
                    ++new_tries;
                    // 127.0.100.1 onwards: never let in, never attacking.
                    const std::string source = fmt::format("127.0.{}.{}", 100 + stranger / 250, 1 + stranger % 250);
                    ++stranger;
                    new_served += answered_requests(listener, source, 1, 200ms);
                }
            });
            const std::uint64_t opened = churn.finish();
            const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
            known.join();
            strangers.join();
            std::printf("%s: churn %.0f connections/s from 200 addresses for %.1f s (%llu evicted); let-in client "
                        "served %zu of %zu; new clients served %zu of %zu\n",
                        name, static_cast<double>(opened) / elapsed, elapsed,
                        static_cast<unsigned long long>(listener.limits.counters->evicted_connections.load() -
                                                        evicted_before),
                        known_served.load(), known_tries.load(), new_served.load(), new_tries.load());
            wait_until_quiet(listener.limits);
        };
    };
    against_gateway(gateway::make_listener_limits(256), figures("data gateway"));
    against_transfer_listener(gateway::make_listener_limits(64), figures("model transfer"));
}

}  // namespace
}  // namespace tamber_worker::gateway_test
