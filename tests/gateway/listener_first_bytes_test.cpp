// What a connection's first bytes and its unauthenticated requests buy it:
// on the gateway, only a record head that can begin a ClientHello gets the
// connection a TLS state (any other ends it at once); on either listener a
// kept-alive connection whose requests keep failing the credential check is
// closed after a bounded number, while credentialed ones go on; a connection
// the kernel hands over before its first bytes waits for them, while one
// whose client closed before any byte is closed at once and takes no place.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "gateway/admission.hpp"
#include "gateway/admission_clients.hpp"
#include "gateway/gateway_bench.hpp"
#include "gateway/http_serve_impl.hpp"
#include "gateway/listener_support.hpp"
#include "gateway/ports.hpp"
#include "gateway/transfer_bench.hpp"
#include "support/session_harness.hpp"

namespace tamber_worker::gateway_test {
namespace {

using namespace std::chrono_literals;

TEST(ListenerFirstBytes, OnlyAHeadThatCanBeginAClientHelloWaitsForMore) {
    GatewayBench bench;
    bench.start();
    test_support::wait_until([&] { return gateway::gateway_bound_port() == bench.port(); });
    struct Case {
        const char* name;
        std::string_view bytes;
        bool waits;
    };
    using namespace std::string_view_literals;
    const Case cases[] = {
        {"a ClientHello's head, TLS 1.0 record", "\x16\x03\x01\x02\x00"sv, true},
        {"a ClientHello's head, TLS 1.2 record, 16 KiB", "\x16\x03\x03\x40\x00"sv, true},
        {"the first byte alone", "\x16"sv, true},
        {"an application data record", "\x17\x03\x03\x00\x20"sv, false},
        {"an alert", "\x15\x03\x03\x00\x02"sv, false},
        {"SSL 3.0", "\x16\x03\x00\x02\x00"sv, false},
        {"a version after TLS 1.3", "\x16\x03\x05\x02\x00"sv, false},
        {"major version 2", "\x16\x02\x01"sv, false},
        {"an empty record", "\x16\x03\x01\x00\x00"sv, false},
        {"a record over 16 KiB", "\x16\x03\x03\x40\x01"sv, false},
        {"the most a head can say", "\x16\x03\x03\xff\xff"sv, false},
        {"plain HTTP", "GET / HTTP/1.1\r\n"sv, false},
    };
    for (const Case& sample : cases) {
        SCOPED_TRACE(sample.name);
        AdmissionLink link("127.0.0.1", bench.port());
        ASSERT_TRUE(link.connected() && link.send_raw(sample.bytes));
        if (sample.waits) {
            EXPECT_FALSE(link.ended_within(500ms));
        } else {
            EXPECT_TRUE(link.ended_within(5s));
        }
    }
    // The gateway serves on.
    const auto tls = admission_tls_client();
    AdmissionLink link("127.0.0.1", bench.port(), tls.get());
    ASSERT_TRUE(link.handshake());
    ASSERT_TRUE(link.send(admission_request(fmt::format("/engine/{}/v1/models", bench.engine().port()),
                                            fmt::format("Authorization: Bearer {}\r\n", kDataToken), true)));
    EXPECT_EQ(link.read_answer().status, 200u);
}

// A credentialed request's answer on a connection from 127.0.0.1 to `port`
// that sends it only once the kernel handed the connection over silent and
// the listener of `limits` admitted it; 0 when the connection ended first.
unsigned answer_after_the_hand_over(std::uint16_t port, SSL_CTX* tls, const std::string& request,
                                    const gateway::ListenerLimits& limits) {
    AdmissionLink link("127.0.0.1", port, tls);
    if (!link.connected()) return 0;
    // The deferral runs out (about a second) and the kernel hands the
    // silent connection over: it is admitted, and still open.
    const bool admitted = test_support::comes_within(gateway::kDeferredAcceptTime * 5,
                                                     [&] { return limits.pool->on_the_way_count() == 1; });
    if (!admitted || link.ended_within(100ms)) return 0;
    if (!link.handshake() || !link.send(request)) return 0;
    return link.read_answer().status;
}

// Time limits far beyond the wait for the hand-over.
gateway::ListenerLimits with_long_time_limits(gateway::ListenerLimits limits) {
    limits.handshake_timeout = 30s;
    limits.header_timeout = 30s;
    return limits;
}

// The kernel hands a connection over before its first bytes (the deferral
// ran out, or a SYN cookie stood for it): it is admitted and waits for them
// as a newcomer, and a request that comes after the hand-over is served on
// both listeners.
TEST(ListenerFirstBytes, AConnectionHandedOverBeforeItsFirstBytesIsServed) {
    {
        SCOPED_TRACE("the data gateway");
        const auto limits = with_long_time_limits(gateway::make_data_gateway_limits(16));
        GatewayBench bench;
        bench.use_limits(limits);
        bench.start();
        test_support::wait_until([&] { return gateway::gateway_bound_port() == bench.port(); });
        const auto tls = admission_tls_client();
        const std::string request = admission_request(fmt::format("/engine/{}/v1/models", bench.engine().port()),
                                                      fmt::format("Authorization: Bearer {}\r\n", kDataToken), true);
        EXPECT_EQ(answer_after_the_hand_over(bench.port(), tls.get(), request, limits), 200u);
    }
    {
        SCOPED_TRACE("the model transfer listener");
        const auto limits = with_long_time_limits(gateway::make_model_transfer_limits(8));
        TransferBench bench;
        bench.repo().add_linked_file("p.bin", "peer bytes");
        bench.use_limits(limits);
        bench.start();
        const std::string request = admission_request(
            "/files/models/models--org--model/p.bin", fmt::format("Authorization: Bearer {}\r\n", mint_models_grant()),
            true);
        EXPECT_EQ(answer_after_the_hand_over(bench.port(), nullptr, request, limits), 200u);
    }
}

// A plain connection from `source` to 127.0.0.1:port that sends `bytes` and
// then ends its sending side (a FIN; it can still read); -1 when it could
// not connect.
int connect_send_and_half_close(std::string_view source, std::uint16_t port, std::string_view bytes) {
    const int fd = connect_socket(source, port);
    if (fd < 0) return -1;
    const bool sent = (bytes.empty() || ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
                                            static_cast<ssize_t>(bytes.size())) &&
                      ::shutdown(fd, SHUT_WR) == 0;
    if (!sent) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Everything the server sent on `fd` until it ended the connection (at
// most 30 s).
std::string read_to_the_end(int fd) {
    timeval guard{.tv_sec = 30, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
    std::string received;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return received;
        received.append(buffer, static_cast<std::size_t>(got));
    }
}

// A client that closes (or half-closes) a connection before sending any
// byte makes the kernel hand it over at once, deferral or not. Nothing can
// be served on it: it is closed at accept, never admitted, so a flood of
// them takes no place from connections on their way in, evicts none of them
// and costs no descriptor beyond the moment; a client whose FIN came after
// its request is served.
TEST(ListenerFirstBytes, AConnectionClosedBeforeItsFirstByteTakesNoPlace) {
    struct Listener {
        const char* name;
        gateway::ListenerLimits limits;
        // What a connection on its way in sends first, to wait there.
        std::string_view first_byte;
    };
    auto check = [](const Listener& listener, std::uint16_t port) {
        SCOPED_TRACE(listener.name);
        const auto& limits = listener.limits;
        const auto& counters = *limits.counters;
        // Every place on the way in taken by a connection waiting for more.
        std::vector<std::unique_ptr<AdmissionLink>> waiting;
        for (std::size_t i = 0; i < limits.pool->on_the_way_limit(); ++i) {
            waiting.push_back(std::make_unique<AdmissionLink>(fmt::format("127.0.3.{}", i + 1), port));
            ASSERT_TRUE(waiting.back()->connected() && waiting.back()->send_raw(listener.first_byte)) << i;
        }
        test_support::wait_until([&] { return limits.pool->on_the_way_count() == waiting.size(); });
        const std::uint64_t pressed = counters.evicted_connections.load() + counters.rejected_connections.load();
        const std::size_t sockets = limits.sockets->count();
        // Closed before any byte, from many addresses; the server's end of
        // each is seen closing, so every one has been accepted by then.
        std::vector<int> flood;
        for (std::size_t i = 0; i < 300; ++i) {
            const int fd = connect_send_and_half_close(attacker_address(i), port, "");
            ASSERT_GE(fd, 0) << i;
            flood.push_back(fd);
        }
        for (const int fd : flood) {
            EXPECT_EQ(read_to_the_end(fd), "");
            ::close(fd);
        }
        test_support::wait_until([&] { return limits.sockets->count() <= sockets; });
        EXPECT_EQ(counters.evicted_connections.load() + counters.rejected_connections.load(), pressed);
        EXPECT_EQ(limits.pool->on_the_way_count(), waiting.size());
        EXPECT_EQ(std::ranges::count_if(waiting, [](const auto& link) { return link->ended_within(0ms); }), 0);
    };
    {
        const auto limits = with_long_time_limits(gateway::make_data_gateway_limits(16));
        GatewayBench bench;
        bench.use_limits(limits);
        bench.start();
        test_support::wait_until([&] { return gateway::gateway_bound_port() == bench.port(); });
        check({"the data gateway", limits, "\x16"}, bench.port());
    }
    {
        const auto limits = with_long_time_limits(gateway::make_model_transfer_limits(8));
        TransferBench bench;
        bench.repo().add_linked_file("p.bin", "peer bytes");
        bench.use_limits(limits);
        bench.start();
        check({"the model transfer listener", limits, "G"}, bench.port());
        // The request and the FIN came together: it is served.
        const int fd = connect_send_and_half_close(
            "127.0.0.9", bench.port(),
            admission_request("/files/models/models--org--model/p.bin",
                              fmt::format("Authorization: Bearer {}\r\n", mint_models_grant()), true));
        ASSERT_GE(fd, 0);
        const std::string answer = read_to_the_end(fd);
        ::close(fd);
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
        EXPECT_TRUE(answer.ends_with("peer bytes")) << answer;
    }
}

// Sends `count` copies of `request` on `link`, one after the other's answer;
// the statuses that came back, in order.
std::vector<unsigned> answers_to_repeats(AdmissionLink& link, const std::string& request, std::size_t count) {
    std::vector<unsigned> statuses;
    for (std::size_t i = 0; i < count; ++i) {
        if (!link.send(request)) break;
        statuses.push_back(link.read_answer().status);
        if (statuses.back() == 0) break;
    }
    return statuses;
}

TEST(ListenerFirstBytes, AKeptAliveConnectionOfUnauthenticatedRequestsIsClosedAfterItsShare) {
    const std::size_t share = gateway::detail::kUnheardPerWindow;
    TransferBench bench;
    bench.repo().add_linked_file("p.bin", "peer bytes");
    bench.start();
    const std::string granted = admission_request("/files/models/models--org--model/p.bin",
                                                  fmt::format("Authorization: Bearer {}\r\n", mint_models_grant()));
    const std::string no_grant = admission_request("/files/models/models--org--model/p.bin");
    const std::string probe = admission_request("/__tmbr_model_transfer_probe__");
    struct Case {
        const char* name;
        std::string request;
        unsigned status;
    };
    for (const Case& sample : {Case{"no grant", no_grant, 401}, Case{"the probe", probe, 204}}) {
        SCOPED_TRACE(sample.name);
        AdmissionLink link("127.0.0.1", bench.port());
        ASSERT_TRUE(link.connected());
        const auto statuses = answers_to_repeats(link, sample.request, share + 1);
        ASSERT_EQ(statuses.size(), share + 1);
        EXPECT_EQ(std::ranges::count(statuses, sample.status), static_cast<std::ptrdiff_t>(share + 1));
        // The last answer was the connection's last.
        EXPECT_TRUE(link.ended_within(5s));
    }
    {
        SCOPED_TRACE("credentialed requests between the others");
        AdmissionLink link("127.0.0.1", bench.port());
        ASSERT_TRUE(link.connected());
        for (std::size_t round = 0; round < 3; ++round) {
            EXPECT_EQ(answers_to_repeats(link, granted, share + 8), std::vector<unsigned>(share + 8, 200u)) << round;
            EXPECT_EQ(answers_to_repeats(link, no_grant, share / 3), std::vector<unsigned>(share / 3, 401u)) << round;
        }
        EXPECT_FALSE(link.ended_within(200ms));
    }
}

}  // namespace
}  // namespace tamber_worker::gateway_test
