// Admission by source address: slow clients, from one address or from
// several, cannot keep the slots of either listener from other peers.
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "gateway/admission.hpp"
#include "gateway/gateway_bench.hpp"
#include "gateway/ports.hpp"
#include "gateway/transfer_bench.hpp"

namespace tamber_worker::gateway_test {
namespace {

namespace asio = boost::asio;
using Socket = asio::ip::tcp::socket;

// Slots of the listeners under test; one address may hold a quarter, but never fewer than 4.
constexpr std::size_t kSlots = 8;
constexpr std::size_t kShare = 4;

// Far beyond any test: the slow clients are never closed by their deadlines here.
gateway::ListenerLimits patient_limits() {
    gateway::ListenerLimits limits = gateway::make_listener_limits(kSlots);
    limits.handshake_timeout = std::chrono::minutes(5);
    limits.header_timeout = std::chrono::minutes(5);
    return limits;
}

// A client from `source` (a loopback address) that sent `first_bytes` to
// 127.0.0.1:`port` and nothing more.
Socket slow_client(asio::io_context& io, std::string_view source, std::uint16_t port, std::string_view first_bytes) {
    Socket socket(io);
    socket.open(asio::ip::tcp::v4());
    socket.bind({asio::ip::make_address_v4(source), 0});
    socket.connect({asio::ip::address_v4::loopback(), port});
    asio::write(socket, asio::buffer(first_bytes));
    // Only a hang guard for the reads below.
    const timeval guard{.tv_sec = 30, .tv_usec = 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
    return socket;
}

// Waits until the server ends the connection (hang guard: 30 s).
bool closed_by_server(Socket& socket) {
    char byte = 0;
    const ssize_t got = ::recv(socket.native_handle(), &byte, 1, 0);
    return got == 0 || (got < 0 && errno == ECONNRESET);
}

// Nothing has come and the connection has not ended.
bool still_open(Socket& socket) {
    char byte = 0;
    const ssize_t got = ::recv(socket.native_handle(), &byte, 1, MSG_DONTWAIT);
    return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

void wait_decided(const gateway::ListenerCounters& counters, std::uint64_t connections) {
    test_support::wait_until(
        [&] { return counters.active_connections.load() + counters.rejected_connections.load() == connections; });
}

struct SlowClients {
    std::vector<Socket> admitted;
    // Kept open as well: its end must not be what frees a slot.
    std::vector<Socket> over_share;
};

// Takes every slot of the listener on `port` with slow clients, a share from
// 127.0.0.2 (one more from there is refused) and a share from 127.0.0.3.
SlowClients hold_every_slot(asio::io_context& io, std::uint16_t port, const gateway::ListenerLimits& limits,
                            std::string_view first_bytes) {
    SlowClients slow;
    for (std::size_t i = 0; i < kShare; ++i) {
        slow.admitted.push_back(slow_client(io, "127.0.0.2", port, first_bytes));
        wait_decided(*limits.counters, slow.admitted.size());
    }
    slow.over_share.push_back(slow_client(io, "127.0.0.2", port, first_bytes));
    wait_decided(*limits.counters, kShare + 1);
    EXPECT_EQ(limits.counters->rejected_connections.load(), 1u);
    EXPECT_TRUE(closed_by_server(slow.over_share.front()));
    for (std::size_t i = 0; i < kSlots - kShare; ++i) {
        slow.admitted.push_back(slow_client(io, "127.0.0.3", port, first_bytes));
        wait_decided(*limits.counters, slow.admitted.size() + 1);
    }
    EXPECT_EQ(limits.counters->active_connections.load(), kSlots);
    return slow;
}

// The new peer was admitted in the place of the oldest slow client alone.
void expect_the_oldest_made_room(SlowClients& slow, const gateway::ListenerLimits& limits) {
    EXPECT_TRUE(closed_by_server(slow.admitted.front()));
    for (std::size_t i = 1; i < slow.admitted.size(); ++i) EXPECT_TRUE(still_open(slow.admitted[i])) << "slow client " << i;
    EXPECT_EQ(limits.counters->rejected_connections.load(), 1u);
}

TEST(ListenerAdmission, ASourceHoldsAShareAndTheOldestArrivingConnectionMakesRoom) {
    struct Share {
        std::size_t slots;
        std::size_t per_source;
    };
    for (const Share& sample : {Share{1, 4}, Share{8, 4}, Share{64, 16}, Share{256, 64}}) {
        EXPECT_EQ(gateway::SourceShares(sample.slots).per_source(), sample.per_source) << sample.slots;
    }

    const gateway::ListenerLimits limits = gateway::make_listener_limits(kSlots);
    const auto a = asio::ip::make_address("10.0.0.1");
    const auto b = asio::ip::make_address("10.0.0.2");
    const auto c = asio::ip::make_address("10.0.0.3");
    // The server's end of each connection is [0], the client's [1].
    std::vector<std::array<int, 2>> pairs;
    std::vector<std::unique_ptr<gateway::ConnectionPermit>> permits;
    auto admit = [&](const asio::ip::address& source) {
        std::array<int, 2> ends{};
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends.data()), 0);
        timeval guard{.tv_sec = 30, .tv_usec = 0};
        ::setsockopt(ends[1], SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
        pairs.push_back(ends);
        permits.push_back(gateway::admit_connection(limits, "test", source, ends[0]));
        return permits.back() != nullptr;
    };
    auto client_sees_the_end = [&](std::size_t connection) {
        char byte = 0;
        return ::recv(pairs[connection][1], &byte, 1, 0) == 0;
    };
    auto client_sees_it_open = [&](std::size_t connection) {
        char byte = 0;
        return ::recv(pairs[connection][1], &byte, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN;
    };

    for (int i = 0; i < 4; ++i) EXPECT_TRUE(admit(a));
    EXPECT_FALSE(admit(a));  // 4: over a's share
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(admit(b));
    permits[0]->arrived();
    // Full: the oldest connection still on its way in (a's second) goes.
    EXPECT_TRUE(admit(c));  // 9
    EXPECT_TRUE(client_sees_the_end(1));
    for (std::size_t i : {0, 2, 3, 5, 6, 7, 8, 9}) EXPECT_TRUE(client_sees_it_open(i)) << i;
    EXPECT_EQ(limits.counters->active_connections.load(), kSlots);
    // Its task ending hands back nothing: the slot is the new peer's.
    permits[1].reset();
    EXPECT_EQ(limits.counters->active_connections.load(), kSlots);
    // a gave up a share with it.
    EXPECT_TRUE(admit(a));  // 10, in the place of a's third
    EXPECT_TRUE(client_sees_the_end(2));

    // Only arrived connections left: a new peer is refused.
    for (auto& permit : permits) {
        if (permit) permit->arrived();
    }
    EXPECT_FALSE(admit(c));
    EXPECT_EQ(limits.counters->rejected_connections.load(), 2u);
    for (auto& permit : permits) permit.reset();
    EXPECT_EQ(limits.counters->active_connections.load(), 0u);
    EXPECT_TRUE(admit(a));
    permits.clear();
    for (const auto& ends : pairs) {
        ::close(ends[0]);
        ::close(ends[1]);
    }
}

TEST(ListenerAdmission, SlowModelTransferClientsLeaveRoomForAPeer) {
    TransferBench bench;
    bench.repo().add_linked_file("p.bin", "peer bytes");
    const gateway::ListenerLimits limits = patient_limits();
    bench.use_limits(limits);
    bench.start();
    asio::io_context io;
    // Each has sent the first byte of a request line.
    SlowClients slow = hold_every_slot(io, bench.port(), limits, "G");

    const CurlResult fetched = curl_get(bench.file_url("p.bin"), {"-H", "Authorization: Bearer " + mint_models_grant()});
    EXPECT_EQ(fetched.status, 200u) << fetched.trace;
    EXPECT_EQ(fetched.body, "peer bytes");
    expect_the_oldest_made_room(slow, limits);
}

TEST(ListenerAdmission, SlowDataGatewayHandshakesLeaveRoomForAClient) {
    GatewayBench bench;
    const gateway::ListenerLimits limits = patient_limits();
    bench.use_limits(limits);
    bench.start();
    test_support::wait_until([&] { return gateway::gateway_bound_port() == bench.port(); });
    asio::io_context io;
    // Each has sent the head of a TLS record and nothing of its ClientHello.
    SlowClients slow = hold_every_slot(io, bench.port(), limits, std::string_view("\x16\x03\x01\x02\x00", 5));

    std::vector<std::string> arguments = bench.tls_args();
    arguments.insert(arguments.end(), {"-H", fmt::format("Authorization: Bearer {}", kDataToken)});
    const CurlResult models = curl_get(bench.engine_url("/v1/models"), arguments);
    EXPECT_EQ(models.status, 200u) << models.trace;
    expect_the_oldest_made_room(slow, limits);
}

}  // namespace
}  // namespace tamber_worker::gateway_test
