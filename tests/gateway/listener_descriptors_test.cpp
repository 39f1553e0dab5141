// The listeners' descriptors: a silent flood stays in the kernel and costs
// the process none; a flood of connections that each send a byte never
// makes the process hold more sockets than the listener's share (its let-in
// limit and its places on the way in), from the flood's first moment, while
// a credentialed client is still served; a listener that meets the
// process's descriptor limit warns once, backs off and serves again once
// descriptors are free; a flood of more connections than one accept
// queue holds waits in the listener's queues, none dropped; and the
// favoured sources' connections wait in a queue of their own, taken before
// such a flood.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "gateway/admission.hpp"
#include "gateway/admission_clients.hpp"
#include "gateway/gateway_bench.hpp"
#include "gateway/listener_support.hpp"
#include "gateway/ports.hpp"
#include "gateway/transfer_bench.hpp"
#include "support/child_process.hpp"
#include "util/log.hpp"
#include "support/listen_overflows.hpp"

extern char** environ;

namespace tamber_worker::gateway_test {
namespace {

using namespace std::chrono_literals;

// The descriptors this process holds (the listing's own included).
std::size_t open_descriptors() {
    std::size_t count = 0;
    std::error_code error;
    for (auto entry = std::filesystem::directory_iterator("/proc/self/fd", error);
         !error && entry != std::filesystem::directory_iterator(); entry.increment(error)) {
        ++count;
    }
    return count;
}

// The most descriptors seen, looked at every millisecond until destroyed.
class DescriptorWatch {
public:
    DescriptorWatch()
        : thread_([this] {
              while (!stop_) {
                  const std::size_t now = open_descriptors();
                  std::size_t seen = most_.load();
                  while (now > seen && !most_.compare_exchange_weak(seen, now)) {
                  }
                  ++samples_;
                  std::this_thread::sleep_for(1ms);
              }
          }) {}
    ~DescriptorWatch() { finish(); }
    DescriptorWatch(const DescriptorWatch&) = delete;
    DescriptorWatch& operator=(const DescriptorWatch&) = delete;

    void finish() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    [[nodiscard]] std::size_t most() const { return most_.load(); }
    [[nodiscard]] std::size_t samples() const { return samples_.load(); }

private:
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> most_{0};
    std::atomic<std::size_t> samples_{0};
    std::thread thread_;
};

// A listener as the flood and its credentialed client reach it.
struct Flooded {
    std::uint16_t port = 0;
    SSL_CTX* tls = nullptr;
    std::string credentialed;
    gateway::ListenerLimits limits;
};

Flooded flooded_gateway(GatewayBench& bench, SSL_CTX* tls, const gateway::ListenerLimits& limits) {
    return {.port = bench.port(),
            .tls = tls,
            .credentialed = admission_request(fmt::format("/engine/{}/v1/models", bench.engine().port()),
                                              fmt::format("Authorization: Bearer {}\r\n", kDataToken), true),
            .limits = limits};
}

Flooded flooded_transfer(TransferBench& bench, const gateway::ListenerLimits& limits) {
    return {.port = bench.port(),
            .credentialed = admission_request("/files/models/models--org--model/p.bin",
                                              fmt::format("Authorization: Bearer {}\r\n", mint_models_grant()), true),
            .limits = limits};
}

// `check` run against a started data gateway of 16 places, then against a
// started transfer listener of 8, each as a flood's target.
void on_each_flooded_listener(const std::function<void(const Flooded&)>& check) {
    {
        SCOPED_TRACE("data gateway");
        const auto limits = gateway::make_data_gateway_limits(16);
        GatewayBench bench;
        bench.use_limits(limits);
        bench.start();
        test_support::wait_until([&] { return gateway::gateway_bound_port() == bench.port(); });
        const auto tls = admission_tls_client();
        check(flooded_gateway(bench, tls.get(), limits));
    }
    {
        SCOPED_TRACE("model transfer listener");
        const auto limits = gateway::make_model_transfer_limits(8);
        TransferBench bench;
        bench.repo().add_linked_file("p.bin", "peer bytes");
        bench.use_limits(limits);
        bench.start();
        check(flooded_transfer(bench, limits));
    }
}

bool served_through(const Flooded& listener, std::string_view source) {
    AdmissionLink link(source, listener.port, listener.tls);
    return link.connected() && link.handshake() && link.send(listener.credentialed) &&
           link.read_answer().status == 200;
}

// A credential file read meanwhile (the listener's token and key files)
// holds for a moment a descriptor of every folder from `/` down to the
// file's, which the walk judges, and the file's own: the bench's files lie
// two folders below its temporary one.
std::size_t credential_read_descriptors() {
    const std::filesystem::path temporary = std::filesystem::temp_directory_path();
    return static_cast<std::size_t>(std::distance(temporary.begin(), temporary.end())) + 3;
}

// Connections that send one byte each (silent ones never leave the kernel),
// from 2,000 addresses in 8 /24s, two other processes holding 1,200 open at
// a time, for several seconds; the process's descriptors are watched from
// before the flood's first connection.
void expect_descriptors_bounded_through_a_flood(const Flooded& listener) {
    // Idle: the listener, its stand-ins and the engine connection the relay
    // keeps on each connection thread (the threads take connections in turn).
    for (int i = 0; i < 32; ++i) ASSERT_TRUE(served_through(listener, "127.0.0.9")) << i;
    std::this_thread::sleep_for(200ms);
    const std::size_t idle = open_descriptors();
    const std::size_t share = gateway::listener_socket_bound(listener.limits);
    // Beyond the share: the one accepted to take an evicted one's place; the
    // churn processes' pipes; a client's request in flight here (its link,
    // and a new engine connection of the relay with the stand-in's end);
    // the watch's own listing.
    const std::size_t allowed = idle + share + 1 + 2 + 3 + 1 + credential_read_descriptors();
    const auto pressed = [&] {
        return listener.limits.counters->evicted_connections.load() +
               listener.limits.counters->rejected_connections.load();
    };
    const std::uint64_t pressed_before = pressed();
    DescriptorWatch watch;
    std::size_t tries = 0;
    std::size_t answered = 0;
    {
        // Each churning process takes a few seconds to start; the client
        // tries until both have ended.
        const FirstByte first_byte = listener.tls != nullptr ? FirstByte::tls_record : FirstByte::request;
        ChurnProcess first(listener.port, 10s, 4, 150, 2000, first_byte);
        ChurnProcess second(listener.port, 10s, 4, 150, 2000, first_byte);
        std::atomic<bool> churning{true};
        double rate = 0;
        std::thread ending([&] {
            rate = first.finish() + second.finish();
            churning = false;
        });
        while (churning) {
            ++tries;
            if (served_through(listener, "127.0.0.9")) ++answered;
            std::this_thread::sleep_for(100ms);
        }
        ending.join();
        EXPECT_GT(rate, 0.0);
    }
    watch.finish();
    EXPECT_LE(watch.most(), allowed) << "idle " << idle << ", the listener's share " << share << ", "
                                     << watch.samples() << " samples";
    EXPECT_EQ(answered, tries);
    EXPECT_TRUE(served_through(listener, "127.0.0.9"));
    // The bound is shown only if the flood filled the places on the way in,
    // which a machine busy with other work may not let two processes do.
    if (pressed() == pressed_before) GTEST_SKIP() << "the flood never filled the listener's places on this machine";
}

TEST(ListenerDescriptors, AOneByteFloodNeverTakesMoreSocketsThanTheListenersShare) {
    on_each_flooded_listener(expect_descriptors_bounded_through_a_flood);
}

constexpr const char* kAtTheLimitChild = "TMBR_DESCRIPTOR_LIMIT_CHILD";
constexpr std::string_view kLimitWarning = "out of file descriptors";

// A plain socket from `source`, not connected yet.
int unconnected_socket(std::string_view source) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, std::string(source).c_str(), &local.sin_addr);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool connect_to(int fd, std::uint16_t port) {
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(fd, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) == 0;
}

// Whether the server ended the connection `fd` before `deadline`.
bool server_ended_before(int fd, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        char byte = 0;
        const ssize_t got = ::recv(fd, &byte, 1, MSG_DONTWAIT);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
}

// 2,000 connections that send nothing cost the listener no descriptor and
// no place while a credentialed client is served beside them: the kernel
// keeps them. When it hands them over after its deferral they wait for their
// first bytes as newcomers within the places on the way in, and end (made
// room for, refused, or at their time limit); the client is served beside
// them all the while.
void expect_a_silent_flood_kept_in_the_kernel(const Flooded& listener) {
    ASSERT_TRUE(served_through(listener, "127.0.0.9"));
    test_support::wait_until([&] { return listener.limits.sockets->count() == 0; });
    const std::size_t idle = open_descriptors();
    const auto& counters = *listener.limits.counters;
    const std::uint64_t pressed = counters.evicted_connections.load() + counters.rejected_connections.load();
    std::vector<int> clients;
    const auto flooding = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < 2000; ++i) {
        const int fd = unconnected_socket(attacker_address(i % 400));
        ASSERT_GE(fd, 0);
        clients.push_back(fd);
        ASSERT_TRUE(connect_to(fd, listener.port)) << i;
    }
    // Within the deferral (a second) every one is still in the kernel: the
    // process holds the clients' own sockets and the listing's, no more.
    const std::size_t descriptors = open_descriptors();
    const std::size_t sockets = listener.limits.sockets->count();
    if (std::chrono::steady_clock::now() - flooding < gateway::kDeferredAcceptTime) {
        EXPECT_LE(descriptors, idle + clients.size() + 1 + credential_read_descriptors());
        EXPECT_EQ(sockets, 0u);
    } else {
        std::fprintf(stderr, "opening the flood outlasted the deferral: its descriptors not counted\n");
    }
    EXPECT_TRUE(served_through(listener, "127.0.0.9"));
    // Handed over by the kernel, they press the places on the way in.
    test_support::wait_until([&] {
        return counters.evicted_connections.load() + counters.rejected_connections.load() > pressed;
    });
    EXPECT_LE(listener.limits.pool->on_the_way_count(), listener.limits.pool->on_the_way_limit());
    EXPECT_TRUE(served_through(listener, "127.0.0.9"));
    // (The transfer listener's connections wait for a head up to 15 s.)
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    const auto ended = std::ranges::count_if(clients, [&](int fd) { return server_ended_before(fd, deadline); });
    EXPECT_EQ(ended, static_cast<std::ptrdiff_t>(clients.size()));
    for (const int fd : clients) ::close(fd);
    EXPECT_TRUE(served_through(listener, "127.0.0.9"));
}

TEST(ListenerDescriptors, ASilentFloodStaysInTheKernel) {
    on_each_flooded_listener(expect_a_silent_flood_kept_in_the_kernel);
}

// Run by the next test in a process of its own: a transfer listener whose
// process has eight descriptors to spare meets sixty silent clients, then
// they go, and a probe is answered again.
TEST(ListenerDescriptors, DISABLED_AtTheDescriptorLimitInAChild) {
    if (std::getenv(kAtTheLimitChild) == nullptr) GTEST_SKIP() << "run by AListenerAtTheDescriptorLimitWarnsOnceAndRecovers";
    log::init_logging();
    auto limits = gateway::make_model_transfer_limits(64);
    // The silent clients' connections end soon after the clients go.
    limits.header_timeout = 1s;
    TransferBench bench;
    bench.use_limits(limits);
    bench.start();
    const std::string probe = admission_request("/__tmbr_model_transfer_probe__", "", true);
    {
        AdmissionLink link("127.0.0.9", bench.port());
        ASSERT_TRUE(link.connected() && link.send(probe));
        ASSERT_EQ(link.read_answer().status, 204u);
    }
    // The clients' sockets first: the descriptors left are the listener's.
    std::vector<int> clients;
    for (int i = 0; i < 60; ++i) clients.push_back(unconnected_socket(fmt::format("127.0.6.{}", i + 1)));
    ASSERT_TRUE(std::ranges::none_of(clients, [](int fd) { return fd < 0; }));
    // The sanitizers vet a virtual call with descriptors of their own when
    // they first meet its types: logging a warning is met here once, before
    // none is free.
    const log::Target before_the_limit{"tamber_worker::gateway::serve"};
    before_the_limit.warn("descriptor limit test: lowering the limit",
                          {{"where", "test"}, {"error", "none yet"}, {"descriptor_limit", 0}});
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    const rlimit lowered{.rlim_cur = open_descriptors() + 8, .rlim_max = limit.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    // Each sends a byte: a silent one would stay in the kernel.
    for (const int fd : clients) EXPECT_TRUE(connect_to(fd, bench.port()) && ::send(fd, "G", 1, MSG_NOSIGNAL) == 1);
    // Accepting fails again and again meanwhile.
    std::this_thread::sleep_for(3s);
    for (const int fd : clients) ::close(fd);
    bool answered = false;
    for (int attempt = 0; attempt < 100 && !answered; ++attempt) {
        AdmissionLink link("127.0.0.9", bench.port());
        answered = link.connected() && link.send(probe) && link.read_answer().status == 204;
        if (!answered) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(answered);
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    std::printf("answered after the limit: %s\n", answered ? "yes" : "no");
    std::fflush(stdout);
}

// The sanitizers vet virtual calls with descriptors of their own (a pipe to
// probe memory) and end the process when none is free: a process held at its
// limit cannot run under them.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kUnderSanitizers = true;
#else
constexpr bool kUnderSanitizers = false;
#endif
#else
constexpr bool kUnderSanitizers = false;
#endif

TEST(ListenerDescriptors, AListenerAtTheDescriptorLimitWarnsOnceAndRecovers) {
    if (kUnderSanitizers) GTEST_SKIP() << "runs in a build without sanitizers (see kUnderSanitizers)";
    const auto self = std::filesystem::read_symlink("/proc/self/exe").string();
    testing::ChildOptions options = testing::options_with_own_environment(kAtTheLimitChild);
    options.env["SPDLOG_LEVEL"] = "warn";
    options.env.erase("TMBR_LOG_FORMAT");
    options.timeout = 120s;
    const auto child = testing::run_child(
        {self, "--gtest_also_run_disabled_tests", "--gtest_filter=ListenerDescriptors.DISABLED_AtTheDescriptorLimitInAChild"},
        options);
    EXPECT_EQ(child.exit_code, 0) << child.out << child.err;
    EXPECT_NE(child.out.find("answered after the limit: yes"), std::string::npos) << child.out << child.err;
    std::size_t warnings = 0;
    for (auto at = child.err.find(kLimitWarning); at != std::string::npos; at = child.err.find(kLimitWarning, at + 1)) {
        ++warnings;
    }
    EXPECT_EQ(warnings, 1u) << child.err;
}

// The environment of a child test run: this process's, with `marker` set.
testing::ChildOptions child_options(const char* marker) {
    testing::ChildOptions options = testing::options_with_own_environment(marker);
    options.timeout = 120s;
    return options;
}

// An accept loop of `port` on `io`, which the test runs: it is ended, and
// run to its end, before what it uses goes, whatever the test's end.
class TestAcceptLoop {
public:
    TestAcceptLoop(boost::asio::io_context& io, gateway::ListeningPort& port, gateway::ListenerLimits limits,
                   gateway::ConnectionStarter start)
        : io_(io) {
        boost::asio::co_spawn(
            io, gateway::accept_connections(port, std::move(limits), "test", std::move(start)),
            boost::asio::bind_cancellation_slot(stop_.slot(), [this](const std::exception_ptr&) { ended_ = true; }));
    }
    TestAcceptLoop(const TestAcceptLoop&) = delete;
    TestAcceptLoop& operator=(const TestAcceptLoop&) = delete;
    ~TestAcceptLoop() {
        stop_.emit(boost::asio::cancellation_type::terminal);
        while (!ended_ && io_.run_one() > 0) {
        }
    }

private:
    boost::asio::io_context& io_;
    boost::asio::cancellation_signal stop_;
    bool ended_ = false;
};

constexpr const char* kQueuesChild = "TMBR_ACCEPT_QUEUES_CHILD";

// Run by the next test in a network namespace of its own, where an accept
// queue holds 129 connections (net.core.somaxconn 128): 180 clients connect
// and send a byte while the accept loop is held (its context not running),
// so the kernel alone keeps them; then the loop runs and takes every one.
// With one queue the 130th client's SYN is dropped and its connect waits
// for a retransmission that finds the queue as full (its send timeout,
// three seconds, ends the wait).
TEST(ListenerDescriptors, DISABLED_AFloodBeyondOneAcceptQueueInANamespace) {
    if (std::getenv(kQueuesChild) == nullptr) GTEST_SKIP() << "run by AFloodBeyondOneAcceptQueueWaitsInTheQueues";
    constexpr std::size_t kClients = 180;
    ASSERT_EQ(testing::run_child({"ip", "link", "set", "lo", "up"}).exit_code, 0);
    {
        std::ofstream somaxconn("/proc/sys/net/core/somaxconn");
        somaxconn << 128 << std::flush;
        ASSERT_TRUE(somaxconn.good());
    }
    namespace asio = boost::asio;
    asio::io_context io;
    gateway::ListeningPort listening(io.get_executor());
    ASSERT_FALSE(gateway::listen_on(listening, {asio::ip::address_v4::loopback(), 0}, "test"));
    const std::uint16_t port = listening.acceptor().local_endpoint().port();
    // Room for every client on its way in: none is evicted or refused.
    const auto limits = gateway::make_model_transfer_limits(256);
    std::vector<gateway::AcceptedConnection> accepted;
    const TestAcceptLoop loop(io, listening, limits, [&](gateway::AcceptedConnection connection) {
        accepted.push_back(std::move(connection));
    });
    // The loop opens its queues and waits for connections; then it is held.
    io.poll();
    const unsigned long long overflows_before = test_support::listen_overflows();
    std::vector<int> clients;
    for (std::size_t i = 0; i < kClients; ++i) {
        const int fd = unconnected_socket(fmt::format("127.0.{}.{}", 7 + i / 200, 1 + i % 200));
        ASSERT_GE(fd, 0);
        clients.push_back(fd);
        const timeval guard{.tv_sec = 3, .tv_usec = 0};
        ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &guard, sizeof guard), 0);
        ASSERT_TRUE(connect_to(fd, port)) << "client " << i << ": " << std::strerror(errno);
        ASSERT_EQ(::send(fd, "G", 1, MSG_NOSIGNAL), 1) << "client " << i;
    }
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (accepted.size() < kClients && std::chrono::steady_clock::now() < deadline) io.run_one_for(100ms);
    EXPECT_EQ(accepted.size(), kClients);
    EXPECT_EQ(test_support::listen_overflows() - overflows_before, 0u);
    for (const int fd : clients) ::close(fd);
}

TEST(ListenerDescriptors, AFloodBeyondOneAcceptQueueWaitsInTheQueues) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private network namespace";
    const auto self = std::filesystem::read_symlink("/proc/self/exe").string();
    const auto child = testing::run_child(
        {"unshare", "--net", "--", self, "--gtest_also_run_disabled_tests",
         "--gtest_filter=ListenerDescriptors.DISABLED_AFloodBeyondOneAcceptQueueInANamespace"},
        child_options(kQueuesChild));
    EXPECT_EQ(child.exit_code, 0) << child.out << child.err;
    EXPECT_NE(child.out.find("[  PASSED  ] 1 test"), std::string::npos) << child.out << child.err;
}


constexpr const char* kFavouredChild = "TMBR_FAVOURED_QUEUE_CHILD";

// A client from `source` connected to `to` that has sent the byte the
// deferred accept waits for; -1 when it could not.
int sending_client(std::string_view source, const boost::asio::ip::tcp::endpoint& to) {
    namespace asio = boost::asio;
    const asio::ip::tcp::endpoint from(asio::ip::make_address(source), 0);
    const int fd = ::socket(from.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const timeval guard{.tv_sec = 3, .tv_usec = 0};
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &guard, sizeof guard) != 0 ||
        ::bind(fd, from.data(), static_cast<socklen_t>(from.size())) != 0 ||
        ::connect(fd, to.data(), static_cast<socklen_t>(to.size())) != 0 || ::send(fd, "G", 1, MSG_NOSIGNAL) != 1) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The sources of the connections `queue` holds now, taken from it by hand
// (each closed); waits up to a few seconds for `expected` of them.
std::vector<boost::asio::ip::address> taken_by_hand(boost::asio::ip::tcp::acceptor& queue, std::size_t expected) {
    std::vector<boost::asio::ip::address> sources;
    boost::system::error_code ignored;
    queue.native_non_blocking(true, ignored);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    for (;;) {
        boost::asio::ip::tcp::endpoint peer;
        socklen_t length = static_cast<socklen_t>(peer.capacity());
        const int fd = ::accept4(queue.native_handle(), peer.data(), &length, SOCK_CLOEXEC);
        if (fd >= 0) {
            peer.resize(length);
            sources.push_back(peer.address());
            ::close(fd);
            continue;
        }
        if (sources.size() >= expected || std::chrono::steady_clock::now() > deadline) return sources;
        std::this_thread::sleep_for(10ms);
    }
}

// Run by the next test in a network namespace of its own (accept queues of
// 129, net.core.somaxconn 128). The kernel puts the favoured sources'
// connections in their queue and nobody else's (IPv4, and IPv6 sources
// that differ from a favoured one in a single word, whichever), and
// spreads everyone else's over every other queue; a port closed leaves
// the sources it favoured no hold on the port that takes its descriptors;
// then behind 300 connections queued from elsewhere, a source favoured
// later is the first the loop takes, and the favoured sources' own flood
// gets every other turn, not all of them; and one of their connections
// wakes the loop when it waits.
TEST(ListenerDescriptors, DISABLED_FavouredSourcesQueueApartInANamespace) {
    if (std::getenv(kFavouredChild) == nullptr) GTEST_SKIP() << "run by FavouredSourcesQueueApartFromAFlood";
    namespace asio = boost::asio;
    ASSERT_EQ(testing::run_child({"ip", "link", "set", "lo", "up"}).exit_code, 0);
    for (const char* address : {"fd00::2/128", "fd00::3/128", "fd01::2/128", "fd00:0:1::2/128", "fd00::1:0:0:2/128"}) {
        ASSERT_EQ(testing::run_child({"ip", "-6", "addr", "add", address, "dev", "lo", "nodad"}).exit_code, 0);
    }
    {
        std::ofstream somaxconn("/proc/sys/net/core/somaxconn");
        somaxconn << 128 << std::flush;
        ASSERT_TRUE(somaxconn.good());
    }
    asio::io_context io;
    const auto v4 = asio::ip::make_address("127.0.0.1");
    std::vector<int> clients;
    struct Clients {
        std::vector<int>& fds;
        ~Clients() {
            for (const int fd : fds) ::close(fd);
        }
    } close_clients{clients};
    const auto connect = [&](std::string_view source, const asio::ip::tcp::endpoint& to) {
        const int fd = sending_client(source, to);
        if (fd >= 0) clients.push_back(fd);
        return fd >= 0;
    };
    const auto from = [](const std::vector<asio::ip::address>& sources, const asio::ip::address& address) {
        return static_cast<std::size_t>(std::ranges::count(sources, address));
    };

    // Where each connection waits: IPv6, one favoured address beside four
    // that differ from it in one of its four words each.
    {
        gateway::ListeningPort listening(io.get_executor());
        ASSERT_FALSE(gateway::listen_on(listening, {asio::ip::make_address("::"), 0}, "test"));
        ASSERT_NE(listening.favoured_queue(), nullptr);
        const asio::ip::tcp::endpoint to(asio::ip::make_address("::1"), listening.acceptor().local_endpoint().port());
        listening.favoured()->favour(asio::ip::make_address("fd00::2"));
        constexpr std::array<const char*, 5> kSources = {"fd00::2", "fd01::2", "fd00:0:1::2", "fd00::1:0:0:2",
                                                         "fd00::3"};
        for (std::size_t i = 0; i < 50; ++i) ASSERT_TRUE(connect(kSources[i % kSources.size()], to)) << i;
        const auto favoured = taken_by_hand(*listening.favoured_queue(), 10);
        EXPECT_EQ(favoured.size(), 10u);
        EXPECT_EQ(from(favoured, asio::ip::make_address("fd00::2")), favoured.size());
        std::vector<asio::ip::address> shared;
        for (auto* queue : listening.queues()) {
            if (queue == listening.favoured_queue()) continue;
            for (const auto& source : taken_by_hand(*queue, 0)) shared.push_back(source);
        }
        EXPECT_EQ(shared.size(), 40u);
        EXPECT_EQ(from(shared, asio::ip::make_address("fd00::2")), 0u);
    }

    // A port closed while the sources it favoured live on (held by
    // connections of a run that ended): favouring through them later
    // leaves alone the port that took its descriptors.
    {
        auto closed = std::make_unique<gateway::ListeningPort>(io.get_executor());
        ASSERT_FALSE(gateway::listen_on(*closed, {v4, 0}, "test"));
        const int descriptor = closed->acceptor().native_handle();
        const std::shared_ptr<gateway::FavouredSources> kept = closed->favoured();
        closed.reset();
        gateway::ListeningPort reopened(io.get_executor());
        ASSERT_FALSE(gateway::listen_on(reopened, {v4, 0}, "test"));
        ASSERT_NE(reopened.favoured_queue(), nullptr);
        ASSERT_EQ(reopened.acceptor().native_handle(), descriptor) << "(the descriptor is not taken again)";
        kept->favour(asio::ip::make_address("127.0.0.9"));
        const asio::ip::tcp::endpoint to(v4, reopened.acceptor().local_endpoint().port());
        for (std::size_t i = 0; i < 12; ++i) ASSERT_TRUE(connect("127.0.0.9", to)) << i;
        std::size_t queued = 0;
        for (auto* queue : reopened.queues()) {
            const std::size_t here = taken_by_hand(*queue, 0).size();
            if (queue == reopened.favoured_queue()) EXPECT_EQ(here, 0u) << "in the favoured queue";
            queued += here;
        }
        EXPECT_EQ(queued, 12u);
    }

    gateway::ListeningPort listening(io.get_executor());
    ASSERT_FALSE(gateway::listen_on(listening, {v4, 0}, "test"));
    ASSERT_NE(listening.favoured_queue(), nullptr);
    const asio::ip::tcp::endpoint to(v4, listening.acceptor().local_endpoint().port());
    const auto stranger = [](std::size_t i) { return fmt::format("127.0.{}.{}", 7 + i / 200, 1 + i % 200); };
    // (Told as the listener would see a client of a dual-stack socket.)
    listening.favoured()->favour(asio::ip::make_address("::ffff:127.0.0.1"));
    EXPECT_EQ(listening.favoured()->addresses(), std::vector{v4});

    // IPv4: 200 strangers and 40 favoured, interleaved.
    for (std::size_t i = 0; i < 240; ++i) ASSERT_TRUE(connect(i % 6 == 5 ? "127.0.0.1" : stranger(i), to)) << i;
    const auto favoured = taken_by_hand(*listening.favoured_queue(), 40);
    EXPECT_EQ(favoured.size(), 40u);
    EXPECT_EQ(from(favoured, v4), favoured.size());
    std::size_t shared = 0;
    for (auto* queue : listening.queues()) {
        if (queue == listening.favoured_queue()) continue;
        const auto sources = taken_by_hand(*queue, 0);
        EXPECT_EQ(from(sources, v4), 0u);
        // (About 50 each: every queue holds its share of a flood.)
        EXPECT_GE(sources.size(), 20u) << "a shared queue left out";
        shared += sources.size();
    }
    EXPECT_EQ(shared, 200u);

    // The loop's order: 300 strangers queued, then a source favoured now
    // (the kernel told again), then 60 more of the first favoured one.
    const auto controller = asio::ip::make_address("127.0.0.3");
    listening.favoured()->favour(controller);
    for (std::size_t i = 0; i < 300; ++i) ASSERT_TRUE(connect(stranger(i), to)) << i;
    ASSERT_TRUE(connect("127.0.0.3", to));
    for (std::size_t i = 0; i < 60; ++i) ASSERT_TRUE(connect("127.0.0.1", to)) << i;
    gateway::ListenerLimits limits{.max_connections = 2048,
                                   .counters = std::make_shared<gateway::ListenerCounters>(),
                                   .permits = std::make_shared<gateway::PermitPool>(2048)};
    std::vector<asio::ip::address> order;
    std::vector<gateway::AcceptedConnection> accepted;
    const TestAcceptLoop loop(io, listening, limits, [&](gateway::AcceptedConnection connection) {
        boost::system::error_code error;
        order.push_back(connection.socket.remote_endpoint(error).address());
        accepted.push_back(std::move(connection));
    });
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (order.size() < 361 && std::chrono::steady_clock::now() < deadline) io.run_one_for(100ms);
    ASSERT_EQ(order.size(), 361u);
    const auto first_controller = std::ranges::find(order, controller) - order.begin();
    EXPECT_LE(first_controller, 1) << "behind " << first_controller << " others";
    const std::vector<asio::ip::address> first_forty(order.begin(), order.begin() + 40);
    const std::size_t favoured_turns = from(first_forty, v4) + from(first_forty, controller);
    EXPECT_GE(favoured_turns, 19u);
    EXPECT_LE(favoured_turns, 21u);

    // The loop waiting on empty queues: a favoured source's connection
    // alone wakes it.
    ASSERT_TRUE(connect("127.0.0.3", to));
    const auto woken_by = std::chrono::steady_clock::now() + 5s;
    while (order.size() < 362 && std::chrono::steady_clock::now() < woken_by) io.run_one_for(100ms);
    EXPECT_EQ(order.size(), 362u) << "a favoured connection left in its queue";
}

TEST(ListenerDescriptors, FavouredSourcesQueueApartFromAFlood) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private network namespace";
    const auto self = std::filesystem::read_symlink("/proc/self/exe").string();
    const auto child = testing::run_child(
        {"unshare", "--net", "--", self, "--gtest_also_run_disabled_tests",
         "--gtest_filter=ListenerDescriptors.DISABLED_FavouredSourcesQueueApartInANamespace"},
        child_options(kFavouredChild));
    EXPECT_EQ(child.exit_code, 0) << child.out << child.err;
    EXPECT_NE(child.out.find("[  PASSED  ] 1 test"), std::string::npos) << child.out << child.err;
}

// The addresses kept: the newest eight, a renewed one as new, and expired ones.
TEST(ListenerDescriptors, FavouredSourcesKeepTheEightProvenLast) {
    namespace asio = boost::asio;
    auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(100);
    gateway::FavouredSources sources([&now] { return now; });
    const auto address = [](int i) { return asio::ip::make_address(fmt::format("10.0.0.{}", i)); };
    const auto kept = [&sources] {
        auto all = sources.addresses();
        std::ranges::sort(all);
        return all;
    };
    for (int i = 1; i <= 8; ++i) {
        sources.favour(address(i));
        now += 1s;
    }
    sources.favour(address(1));  // renewed: now the newest
    sources.favour(address(1));  // (no second entry)
    now += 1s;
    sources.favour(address(9));  // the ninth takes the place of 2, proven longest ago
    std::vector<asio::ip::address> expected{address(1)};
    for (int i = 3; i <= 9; ++i) expected.push_back(address(i));
    EXPECT_EQ(kept(), expected);
    // Two hours on, only what was proven within them stays; a renewal keeps 9.
    now += gateway::FavouredSources::kFor - 1s;
    sources.favour(address(9));
    now += 2s;
    sources.favour(address(10));
    EXPECT_EQ(kept(), (std::vector{address(9), address(10)}));
}

}  // namespace
}  // namespace tamber_worker::gateway_test
