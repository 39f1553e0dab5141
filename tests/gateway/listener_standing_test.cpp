// What a listener's port and admission hold for the clients that count on
// them: no other socket joins a listener's port, whatever it asks for; and
// only the data token's client has its connections queued apart on the
// gateway's port.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <functional>
#include <memory>
#include <thread>
#include <vector>
#include <string>
#include <string_view>

#include <boost/asio/post.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "gateway/admission.hpp"
#include "gateway/admission_clients.hpp"
#include "gateway/gateway_bench.hpp"
#include "gateway/ports.hpp"
#include "gateway/transfer_bench.hpp"

namespace tamber_worker::gateway_test {
namespace {

// The errno of binding a fresh socket with `reuse_address` and
// `reuse_port` to `address`:`port`; 0 when it bound (and it is closed).
int bind_error(std::string_view address, std::uint16_t port, bool reuse_address, bool reuse_port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return errno;
    const int on = 1;
    if (reuse_address) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (reuse_port) ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    ::inet_pton(AF_INET, std::string(address).c_str(), &local.sin_addr);
    const int error = ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 ? 0 : errno;
    ::close(fd);
    return error;
}

// Another process of the same user (root, as in a container on the host's
// network) binds the listener's port, on every address and with every way of
// asking to share it: EADDRINUSE each time, as beside a listener of one
// queue; and the listener serves on.
void expect_port_kept(std::uint16_t port, std::string_view listener, const std::function<bool()>& served) {
    struct Way {
        bool reuse_address;
        bool reuse_port;
    };
    for (const std::string_view address : {"0.0.0.0", "127.0.0.1"}) {
        for (const Way way : {Way{true, true}, Way{false, true}, Way{true, false}, Way{false, false}}) {
            const int error = bind_error(address, port, way.reuse_address, way.reuse_port);
            EXPECT_EQ(error, EADDRINUSE) << listener << " " << address << ":" << port << " SO_REUSEADDR "
                                         << way.reuse_address << " SO_REUSEPORT " << way.reuse_port << ": "
                                         << (error == 0 ? "bound" : std::strerror(error));
        }
    }
    EXPECT_TRUE(served()) << listener;
}

TEST(ListenerAdmission, NoOtherSocketJoinsAListenersPort) {
    {
        GatewayBench bench;
        bench.start();
        test_support::wait_until([&] { return gateway::gateway_bound_port() == bench.port(); });
        const auto tls = admission_tls_client();
        expect_port_kept(bench.port(), "data gateway", [&] {
            AdmissionLink link("127.0.0.5", bench.port(), tls.get());
            const std::string models = fmt::format("/engine/{}/v1/models", bench.engine().port());
            return link.handshake() &&
                   link.send(admission_request(models, fmt::format("Authorization: Bearer {}\r\n", kDataToken), true)) &&
                   link.read_answer().status == 200;
        });
    }
    {
        TransferBench bench;
        bench.start();
        expect_port_kept(bench.port(), "model transfer listener", [&] {
            AdmissionLink link("127.0.0.6", bench.port());
            return link.send(admission_request("/__tmbr_model_transfer_probe__", "", true)) &&
                   link.read_answer().status == 204;
        });
    }
}

// The controller relays from 127.0.0.5; its TLS client keeps the session of
// the last ticket the gateway sent and resumes it on each new connection.
constexpr std::string_view kController = "127.0.0.5";

struct Controller {
    std::uint16_t port = 0;
    SSL_CTX* tls = nullptr;
    std::string request;
    std::shared_ptr<SSL_SESSION> session;

    // One connection (resuming the session kept, when `resuming`) that asks
    // once; whether it was answered 200. The session of its ticket is kept.
    bool ask(bool resuming = true) {
        AdmissionLink link(kController, port, tls);
        if (resuming) link.resume(session.get());
        const bool answered = link.handshake() && link.send(request) && link.read_answer().status == 200;
        if (answered) {
            if (auto fresh = link.session()) session = std::move(fresh);
        }
        return answered;
    }
    // `size` connections at once, each connecting, asking and reading on a
    // thread of its own; whether every one was answered 200.
    bool burst(std::size_t size) {
        std::vector<std::thread> threads;
        std::atomic<std::size_t> answered{0};
        const auto kept = session;
        for (std::size_t i = 0; i < size; ++i) {
            threads.emplace_back([&] {
                AdmissionLink link(kController, port, tls);
                link.resume(kept.get());
                if (link.handshake() && link.send(request) && link.read_answer().status == 200) ++answered;
            });
        }
        for (auto& thread : threads) thread.join();
        return answered == size;
    }
};

// A neighbour at the controller's address, then one at another address of
// its /24, each reconnecting 600 lanes of part of a ClientHello as fast as
// the gateway refuses them: the controller, resuming the session of the
// ticket its data token earned, is served, singles and bursts of 16 whole,
// and so is a client never seen before at a third address of the /24.
TEST(ListenerAdmission, AReconnectingNeighbourInTheControllersNetworkLeavesItServed) {
    gateway::ListenerLimits limits = gateway::make_data_gateway_limits(64);
    limits.handshake_timeout = std::chrono::minutes(5);
    limits.header_timeout = std::chrono::minutes(5);
    GatewayBench bench;
    bench.use_limits(limits);
    bench.start();
    test_support::wait_until([&] { return gateway::gateway_bound_port() == bench.port(); });
    const auto tls = admission_tls_client();
    const std::string models = fmt::format("/engine/{}/v1/models", bench.engine().port());
    Controller controller{.port = bench.port(),
                          .tls = tls.get(),
                          .request = admission_request(models, fmt::format("Authorization: Bearer {}\r\n", kDataToken),
                                                       true)};
    ASSERT_TRUE(controller.ask(false));
    ASSERT_NE(controller.session, nullptr);
    for (const std::string_view neighbour : {kController, std::string_view("127.0.0.77")}) {
        const std::uint64_t pressed_before =
            limits.counters->evicted_connections.load() + limits.counters->rejected_connections.load();
        ChurnAttack churn(bench.port(), {std::string(neighbour)}, 4, 150, std::chrono::seconds(60), 2000,
                          FirstByte::tls_record);
        test_support::wait_until([&] {
            return limits.counters->evicted_connections.load() + limits.counters->rejected_connections.load() >
                   pressed_before + 200;
        });
        std::size_t singles = 0;
        for (int i = 0; i < 20; ++i) singles += controller.ask() ? 1 : 0;
        EXPECT_GE(singles, 19u) << "neighbour at " << neighbour;
        std::size_t whole = 0;
        for (int i = 0; i < 5; ++i) whole += controller.burst(16) ? 1 : 0;
        EXPECT_EQ(whole, 5u) << "neighbour at " << neighbour;
        if (neighbour != kController) {
            std::size_t newcomers = 0;
            for (int i = 0; i < 10; ++i) {
                AdmissionLink link(fmt::format("127.0.0.{}", 150 + i), bench.port(), tls.get());
                newcomers += link.handshake() && link.send(controller.request) && link.read_answer().status == 200;
            }
            EXPECT_GE(newcomers, 9u) << "neighbour at " << neighbour;
        }
        churn.stop();
        test_support::wait_until([&] { return limits.counters->active_connections.load() == 0; });
    }
}

// At the gateway's limits 8 and 32 (32 and 64 places on the way in), a
// churn of part of a ClientHello spread over 200 /16s: the controller,
// resuming its session of standing, gets its bursts of 8 in whole.
TEST(ListenerAdmission, TheControllersBurstsComeWholeThroughASpreadFloodAtSmallLimits) {
    for (const std::size_t limit : {8, 32}) {
        gateway::ListenerLimits limits = gateway::make_data_gateway_limits(limit);
        limits.handshake_timeout = std::chrono::minutes(5);
        limits.header_timeout = std::chrono::minutes(5);
        GatewayBench bench;
        bench.use_limits(limits);
        bench.start();
        test_support::wait_until([&] { return gateway::gateway_bound_port() == bench.port(); });
        const auto tls = admission_tls_client();
        const std::string models = fmt::format("/engine/{}/v1/models", bench.engine().port());
        Controller controller{
            .port = bench.port(),
            .tls = tls.get(),
            .request = admission_request(models, fmt::format("Authorization: Bearer {}\r\n", kDataToken), true)};
        ASSERT_TRUE(controller.ask(false)) << limit;
        std::vector<std::string> spread;
        for (int n = 0; n < 1000; ++n) spread.push_back(fmt::format("127.{}.{}.{}", 1 + n % 200, n / 200 % 250, 1 + n % 5));
        ChurnAttack churn(bench.port(), spread, 4, 100, std::chrono::seconds(60), 1000, FirstByte::tls_record);
        test_support::wait_until([&] { return limits.counters->evicted_connections.load() > 100; });
        std::size_t whole = 0;
        for (int i = 0; i < 5; ++i) whole += controller.burst(8) ? 1 : 0;
        EXPECT_EQ(whole, 5u) << "limit " << limit;
        churn.stop();
    }
}

// A churn of part of a ClientHello spread thin over 200 /16s, fast enough
// that every connection of it goes within its grace time: a client never
// seen before, in a /16 of its own, that pauses 50 to 200 ms between its
// handshake and its request (a scrape) is served.
TEST(ListenerAdmission, AClientPausingAfterItsHandshakeIsServedThroughAThinFlood) {
    // 128 places on the way in: at 1,000 a second a connection of the flood
    // stays about an eighth of a second, less than a pause and its grace time.
    gateway::ListenerLimits limits = gateway::make_data_gateway_limits(64);
    limits.handshake_timeout = std::chrono::minutes(5);
    limits.header_timeout = std::chrono::minutes(5);
    GatewayBench bench;
    bench.use_limits(limits);
    bench.start();
    test_support::wait_until([&] { return gateway::gateway_bound_port() == bench.port(); });
    const auto tls = admission_tls_client();
    std::vector<std::string> thin;
    for (int n = 0; n < 1000; ++n) thin.push_back(fmt::format("127.{}.{}.{}", 1 + n % 200, n / 200 % 250, 1 + n % 7));
    ChurnAttack churn(bench.port(), thin, 4, 100, std::chrono::seconds(60), 1000, FirstByte::tls_record);
    test_support::wait_until([&] { return limits.counters->evicted_connections.load() > 200; });
    const std::string scrape = admission_request(fmt::format("/engine/{}/metrics", bench.engine().port()),
                                                 fmt::format("Authorization: Bearer {}\r\n", kScrapeToken), true);
    std::size_t served = 0;
    for (int i = 0; i < 10; ++i) {
        AdmissionLink link(fmt::format("127.250.{}.1", i), bench.port(), tls.get());
        const bool shaken = link.handshake();
        std::this_thread::sleep_for(std::chrono::milliseconds(50 + 150 * i / 9));
        const unsigned status = shaken && link.send(scrape) ? link.read_answer().status : 0;
        if (status == 200) {
            ++served;
        } else {
            std::fprintf(stderr, "pausing client %d: handshake %d, status %u\n", i, shaken, status);
        }
    }
    EXPECT_GE(served, 9u);
    churn.stop();
}

// This process's listening sockets on `port` (a listener's queues).
std::vector<int> listening_on(std::uint16_t port) {
    std::vector<int> found;
    std::error_code error;
    for (auto entry = std::filesystem::directory_iterator("/proc/self/fd", error);
         !error && entry != std::filesystem::directory_iterator(); entry.increment(error)) {
        const int fd = std::atoi(entry->path().filename().c_str());
        int listening = 0;
        socklen_t size = sizeof listening;
        sockaddr_in bound{};
        socklen_t length = sizeof bound;
        if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 && listening != 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) == 0 && bound.sin_family == AF_INET &&
            ntohs(bound.sin_port) == port) {
            found.push_back(fd);
        }
    }
    return found;
}

// The sources of the connections `queue` holds now, taken from it by hand
// (each closed).
std::vector<std::string> sources_taken_from(int queue) {
    std::vector<std::string> sources;
    for (;;) {
        sockaddr_in from{};
        socklen_t length = sizeof from;
        const int fd = ::accept4(queue, reinterpret_cast<sockaddr*>(&from), &length, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) return sources;
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
        sources.emplace_back(text);
        ::close(fd);
    }
}

// The client whose request showed the data token (the controller) has its
// later connections queued apart on the gateway's port, in a queue that
// nobody else's join: not a scraper's, whose token let its request in too,
// nor a stranger's. (The gateway's loop is held while the kernel queues
// them, every thread of its context waiting for the test, and the test
// takes them from the queues itself.)
TEST(ListenerAdmission, OnlyTheDataTokensClientQueuesApartOnTheGatewaysPort) {
    namespace asio = boost::asio;
    std::promise<void> release;
    const std::shared_future<void> released = release.get_future().share();
    std::atomic<std::size_t> held{0};
    std::vector<int> clients;
    GatewayBench bench;
    bench.start();
    test_support::wait_until([&] { return gateway::gateway_bound_port() == bench.port(); });
    const auto tls = admission_tls_client();
    const std::string metrics = fmt::format("/engine/{}/metrics", bench.engine().port());
    const auto answered = [&](std::string_view source, std::string_view token) {
        AdmissionLink link(source, bench.port(), tls.get());
        return link.handshake() &&
               link.send(admission_request(metrics, fmt::format("Authorization: Bearer {}\r\n", token))) &&
               link.read_answer().status == 200;
    };
    constexpr std::string_view kScraper = "127.0.0.6";
    constexpr std::string_view kStranger = "127.0.0.7";
    ASSERT_TRUE(answered(kController, kDataToken));
    ASSERT_TRUE(answered(kScraper, kScrapeToken));
    const std::vector<int> queues = listening_on(bench.port());
    ASSERT_EQ(queues.size(), 5u);

    struct Ending {
        std::promise<void>& release;
        std::vector<int>& clients;
        ~Ending() {
            release.set_value();
            for (const int fd : clients) ::close(fd);
        }
    } ending{release, clients};
    const std::size_t context_threads = bench.runtime().io_thread_count();
    for (std::size_t i = 0; i < context_threads; ++i) {
        asio::post(bench.runtime().io(), [&held, released] {
            ++held;
            released.wait();
        });
    }
    test_support::wait_until([&] { return held.load() == context_threads; });
    constexpr std::size_t kEach = 12;
    for (const std::string_view source : {kController, kScraper, kStranger}) {
        for (std::size_t i = 0; i < kEach; ++i) {
            const int fd = connect_socket(source, bench.port());
            ASSERT_GE(fd, 0) << source << " " << i;
            clients.push_back(fd);
            ASSERT_EQ(::send(fd, "\x16", 1, MSG_NOSIGNAL), 1);
        }
    }
    std::vector<std::vector<std::string>> queued(queues.size());
    std::size_t taken = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (taken < 3 * kEach && std::chrono::steady_clock::now() < deadline) {
        for (std::size_t i = 0; i < queues.size(); ++i) {
            for (auto& source : sources_taken_from(queues[i])) {
                queued[i].push_back(std::move(source));
                ++taken;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(taken, 3 * kEach);
    std::size_t queues_of_the_controller = 0;
    for (const auto& sources : queued) {
        const auto controllers = static_cast<std::size_t>(std::ranges::count(sources, kController));
        if (controllers == 0) continue;
        ++queues_of_the_controller;
        EXPECT_EQ(controllers, kEach);
        EXPECT_EQ(sources.size(), controllers) << fmt::format("beside the controller: {}", fmt::join(sources, " "));
    }
    EXPECT_EQ(queues_of_the_controller, 1u);
}

}  // namespace
}  // namespace tamber_worker::gateway_test
