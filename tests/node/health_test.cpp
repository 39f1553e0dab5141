#include "node/health.hpp"

#include <fcntl.h>

#include <algorithm>
#include <arpa/inet.h>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/session_harness.hpp"
#include "util/log.hpp"

namespace tamber_worker {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr std::string_view kWorkerBody = R"({"status":"healthy","mode":"worker"})";

TEST(HealthBody, EachStateHasItsBody) {
    struct Case {
        std::string name;
        std::function<void(node::HealthState&)> arrange;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"start", [](node::HealthState&) {}, std::string(kWorkerBody)},
        {"awaiting", [](node::HealthState& s) { s.set_enrollment_mode(true); },
         R"({"status":"healthy","mode":"awaiting_enrollment"})"},
        {"awaiting, one controller",
         [](node::HealthState& s) {
             s.set_enrollment_mode(true);
             s.set_controller_count(1);
         },
         R"({"status":"healthy","mode":"awaiting_enrollment"})"},
        {"awaiting, ambiguous",
         [](node::HealthState& s) {
             s.set_enrollment_mode(true);
             s.set_controller_count(3);
         },
         R"({"status":"healthy","mode":"awaiting_enrollment","detail":"ambiguous_controllers","controller_count":3})"},
        {"count without awaiting", [](node::HealthState& s) { s.set_controller_count(3); }, std::string(kWorkerBody)},
        {"explicit token", [](node::HealthState& s) { s.set_explicit_token_required(); },
         R"({"status":"healthy","mode":"awaiting_enrollment","detail":"explicit_token_required"})"},
        {"mismatch wins over every mode",
         [](node::HealthState& s) {
             s.set_explicit_token_required();
             *s.lock_mismatch() = node::ProtocolMismatch{"7", "9\"x"};
         },
         R"({"status":"degraded","mode":"protocol_mismatch","expected_revision":"7","received_revision":"9\"x"})"},
        {"mismatch with invalid UTF-8",
         [](node::HealthState& s) { *s.lock_mismatch() = node::ProtocolMismatch{"7", "9\xff"}; },
         "{\"status\":\"degraded\",\"mode\":\"protocol_mismatch\",\"expected_revision\":\"7\","
         "\"received_revision\":\"9\xEF\xBF\xBD\"}"},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        node::HealthState state;
        item.arrange(state);
        EXPECT_EQ(state.body(), item.body);
    }
}

TEST(HealthState, Setters) {
    node::HealthState state;
    *state.lock_mismatch() = node::ProtocolMismatch{"7", "9"};
    state.set_controller_count(2);

    state.set_enrollment_mode(true);
    EXPECT_EQ(state.mode(), node::HealthMode::AwaitingEnrollment);
    EXPECT_EQ(state.controller_count(), 2u);
    EXPECT_FALSE(state.lock_mismatch()->has_value());

    *state.lock_mismatch() = node::ProtocolMismatch{"7", "9"};
    state.set_enrollment_mode(false);
    EXPECT_EQ(state.mode(), node::HealthMode::Worker);
    EXPECT_EQ(state.controller_count(), 0u);
    EXPECT_TRUE(state.lock_mismatch()->has_value());

    state.set_controller_count(4);
    state.set_explicit_token_required();
    EXPECT_EQ(state.mode(), node::HealthMode::ExplicitTokenRequired);
    EXPECT_EQ(state.controller_count(), 0u);
    EXPECT_FALSE(state.lock_mismatch()->has_value());
}

TEST(HealthState, ProcessWideSetters) {
    node::set_health_enrollment_mode(true);
    EXPECT_EQ(node::health_state().mode(), node::HealthMode::AwaitingEnrollment);
    node::set_health_explicit_token_required();
    EXPECT_EQ(node::health_state().mode(), node::HealthMode::ExplicitTokenRequired);
    *node::lock_health_mismatch() = node::ProtocolMismatch{"1", "2"};
    EXPECT_EQ(node::health_state().body().find(R"("mode":"protocol_mismatch")") != std::string::npos, true);
    node::lock_health_mismatch()->reset();
    node::set_health_enrollment_mode(false);
    EXPECT_EQ(node::health_state().body(), kWorkerBody);
}

TEST(HealthResponse, FixedHeadAndByteLength) {
    EXPECT_EQ(node::health_response(kWorkerBody),
              "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 36\r\nConnection: close\r\n\r\n"
              R"({"status":"healthy","mode":"worker"})");
    // The length counts bytes, not characters.
    EXPECT_NE(node::health_response("\"é\"").find("Content-Length: 4\r\n"), std::string::npos);
}

TEST(AcceptBackoff, DoublesUpToFiveSecondsAndResets) {
    node::AcceptBackoff backoff;
    std::vector<long> delays;
    for (int i = 0; i < 9; ++i) delays.push_back(backoff.next_after_error().count());
    EXPECT_EQ(delays, (std::vector<long>{50, 100, 200, 400, 800, 1600, 3200, 5000, 5000}));
    backoff.reset();
    EXPECT_EQ(backoff.next_after_error(), 50ms);
    EXPECT_EQ(backoff.current(), 100ms);
}

// A loopback TCP client; returns everything the server sent until it closed.
std::string exchange(std::uint16_t port, std::string_view request, bool close_write = true) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(port);
    peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0) {
        ::close(fd);
        return "<connect failed>";
    }
    if (!request.empty()) (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    if (close_write) ::shutdown(fd, SHUT_WR);
    std::string received;
    char buffer[4096];
    while (true) {
        const ssize_t count = ::recv(fd, buffer, sizeof buffer, 0);
        if (count <= 0) break;
        received.append(buffer, static_cast<std::size_t>(count));
    }
    ::close(fd);
    return received;
}

// A listener that occupies a loopback port; port 0 picks a free one.
class PortBlocker {
public:
    explicit PortBlocker(std::uint16_t port = 0) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(port);
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 && ::listen(fd_, 8) == 0;
        socklen_t length = sizeof local;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length);
        port_ = ntohs(local.sin_port);
    }
    ~PortBlocker() { ::close(fd_); }
    [[nodiscard]] bool bound() const { return bound_; }
    [[nodiscard]] std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    bool bound_ = false;
    std::uint16_t port_ = 0;
};

class HealthEndpointTest : public ::testing::Test {
protected:
    void TearDown() override {
        work.reset();
        io.stop();
        if (runner.joinable()) runner.join();
    }

    // Starts the endpoint; its completion can be awaited through the returned future.
    std::future<void> start(std::uint16_t port, bool replacement = false, std::string bind = "127.0.0.1") {
        node::HealthEndpointOptions options{
            .bind = std::move(bind),
            .port = port,
            .replacement = replacement,
            .state = &state,
            .signals = &signals,
            .on_listening =
                [this](const asio::ip::tcp::endpoint& endpoint) {
                    const std::lock_guard lock(mutex);
                    listening.push_back(endpoint.port());
                    listening_changed.notify_all();
                },
        };
        auto finished = asio::co_spawn(io, node::run_health_endpoint(std::move(options)), asio::use_future);
        // One runner serves every endpoint a test starts.
        if (!runner.joinable()) runner = std::thread([this] { io.run(); });
        return finished;
    }

    // The port of the `count`-th successful bind.
    std::uint16_t wait_listening(std::size_t count = 1) {
        std::unique_lock lock(mutex);
        EXPECT_TRUE(listening_changed.wait_for(lock, 30s, [&] { return listening.size() >= count; }));
        return listening.size() >= count ? listening[count - 1] : 0;
    }

    std::size_t bind_count() {
        const std::lock_guard lock(mutex);
        return listening.size();
    }

    node::HealthState state;
    node::HandoverSignals signals;
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    std::thread runner;
    std::mutex mutex;
    std::condition_variable listening_changed;
    std::deque<std::uint16_t> listening;
};

TEST_F(HealthEndpointTest, EveryRequestGetsTheSameAnswer) {
    start(0);
    const std::uint16_t port = wait_listening();
    const std::string expected = node::health_response(kWorkerBody);
    EXPECT_EQ(exchange(port, "GET / HTTP/1.1\r\nHost: x\r\n\r\n"), expected);
    EXPECT_EQ(exchange(port, "POST /some/where?x=1 HTTP/1.0\r\nContent-Length: 3\r\n\r\nabc"), expected);
    EXPECT_EQ(exchange(port, "not http at all"), expected);
    EXPECT_EQ(exchange(port, ""), expected);

    // The answer follows the state at the time of the request.
    state.set_enrollment_mode(true);
    state.set_controller_count(2);
    EXPECT_EQ(exchange(port, "GET /health HTTP/1.1\r\n\r\n"),
              node::health_response(
                  R"({"status":"healthy","mode":"awaiting_enrollment","detail":"ambiguous_controllers","controller_count":2})"));
}

TEST_F(HealthEndpointTest, CurlSeesTheExactResponse) {
    start(0);
    const std::uint16_t port = wait_listening();
    *state.lock_mismatch() = node::ProtocolMismatch{"12", "11"};
    const std::string command =
        fmt::format("curl --silent --show-error --include --max-time 20 -X DELETE http://127.0.0.1:{}/anything", port);
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[4096];
    while (const std::size_t count = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, count);
    EXPECT_EQ(::pclose(pipe), 0);
    EXPECT_EQ(output, node::health_response(
                          R"({"status":"degraded","mode":"protocol_mismatch","expected_revision":"12","received_revision":"11"})"));
}

// A client that connects and says nothing gets the answer at once, and the
// endpoint ends the connection after it.
TEST_F(HealthEndpointTest, SilentClientIsAnsweredAtOnce) {
    start(0);
    const std::uint16_t port = wait_listening();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(exchange(port, "", /*close_write=*/false), node::health_response(kWorkerBody));
    EXPECT_LT(std::chrono::steady_clock::now() - started, node::kHealthLingerLimit);
}

// An open loopback connection to `port` that may send a first piece and then stays quiet.
int open_client(std::uint16_t port, std::string_view first_bytes) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(port);
    peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    if (!first_bytes.empty()) (void)::send(fd, first_bytes.data(), first_bytes.size(), MSG_NOSIGNAL);
    return fd;
}

// What a connection has received, up to `size` bytes, the end of the stream or a 10 s wait.
std::string received_by(int fd, std::size_t size) {
    const timeval limit{.tv_sec = 10, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string received;
    char buffer[512];
    while (received.size() < size) {
        const ssize_t count = ::recv(fd, buffer, sizeof buffer, 0);
        if (count <= 0) break;
        received.append(buffer, static_cast<std::size_t>(count));
    }
    return received;
}

std::size_t open_descriptor_count() {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                                  std::filesystem::directory_iterator()));
}

// Any local process may open connections and never finish its request; a
// thousand of them (silent, or stuck half-way through a request) neither delay
// an ordinary request nor make the endpoint hold a descriptor for each.
TEST_F(HealthEndpointTest, IdleAndSlowClientsDelayNobody) {
    start(0);
    const std::uint16_t port = wait_listening();
    const std::string expected = node::health_response(kWorkerBody);
    const std::size_t descriptors_before = open_descriptor_count();

    std::vector<int> clients;
    for (int i = 0; i < 1000; ++i) {
        const int fd = open_client(port, i % 2 == 0 ? "" : "GET / HT");
        ASSERT_GE(fd, 0) << "connection " << i;
        clients.push_back(fd);
    }
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(exchange(port, "GET / HTTP/1.1\r\nHost: x\r\n\r\n"), expected);
    const auto waited = std::chrono::steady_clock::now() - started;
    // Before, every held connection could make the next one wait for the whole
    // request limit; now nobody waits for anybody. (Accepting the thousand
    // connections first takes a second or two, and on a loaded machine with the
    // sanitizers several: the bound leaves room for that, while even a few held
    // connections' limits in a row would pass it.)
    EXPECT_LT(waited, 3 * node::kHealthLingerLimit);

    // The endpoint keeps a bounded number of connections; the rest are the test's own.
    EXPECT_LE(open_descriptor_count(), descriptors_before + clients.size() + node::kMaxHealthConnections + 2);
    // Each of them was answered, whether it sent part of a request or nothing.
    std::size_t answered = 0;
    for (const int fd : clients) answered += received_by(fd, expected.size()) == expected ? 1 : 0;
    EXPECT_EQ(answered, clients.size());
    for (const int fd : clients) ::close(fd);
}

TEST_F(HealthEndpointTest, TakenPortInAnOrdinaryStartDisablesTheEndpoint) {
    PortBlocker blocker;
    ASSERT_TRUE(blocker.bound());
    std::future<void> finished = start(blocker.port());
    ASSERT_EQ(finished.wait_for(30s), std::future_status::ready);
    finished.get();
    EXPECT_EQ(bind_count(), 0u);
}

// Port 0 leaves the choice to the kernel: the start line names the port chosen.
TEST_F(HealthEndpointTest, PortZeroIsLoggedAsThePortBound) {
    test_support::LogCapture capture;
    start(0);
    const std::uint16_t bound = wait_listening();
    const auto listening = test_support::lines_with_message(capture.finish(), "health endpoint listening");
    ASSERT_EQ(listening.size(), 1u);
    EXPECT_NE(bound, 0);
    EXPECT_EQ(listening[0]["fields"]["port"], bound);
}

// An address that does not resolve, or is no address of this host, is the
// fault of TMBR_HEALTH_BIND whatever the port; a port that is taken, of the port.
TEST_F(HealthEndpointTest, TheSettingAtFaultIsNamed) {
    PortBlocker blocker;
    ASSERT_TRUE(blocker.bound());
    struct Case {
        std::string bind;
        std::uint16_t port;
        std::string setting;
        std::string value;
    };
    // 192.0.2.1 is a documentation address, on no host's interface.
    const std::vector<Case> cases{
        {"not an address", 8001, "TMBR_HEALTH_BIND", "not an address"},
        {"192.0.2.1", 0, "TMBR_HEALTH_BIND", "192.0.2.1"},
        {"127.0.0.1", blocker.port(), "TMBR_WORKER_HEALTH_PORT", std::to_string(blocker.port())},
    };
    // Where the host lets any address be bound, none is foreign.
    char nonlocal = '0';
    std::ifstream("/proc/sys/net/ipv4/ip_nonlocal_bind") >> nonlocal;
    const bool foreign_addresses_bind = nonlocal == '1';
    for (const Case& item : cases) {
        SCOPED_TRACE(item.bind);
        if (item.bind == "192.0.2.1" && foreign_addresses_bind) continue;
        test_support::LogCapture capture;
        std::future<void> finished = start(item.port, false, item.bind);
        ASSERT_EQ(finished.wait_for(30s), std::future_status::ready);
        const auto disabled =
            test_support::lines_with_message(capture.finish(), "health port unavailable, endpoint disabled");
        ASSERT_EQ(disabled.size(), 1u);
        EXPECT_EQ(disabled[0]["fields"]["bind"], item.bind);
        EXPECT_EQ(disabled[0]["fields"]["setting"], item.setting);
        EXPECT_EQ(disabled[0]["fields"]["value"], item.value);
        if (item.bind == "not an address") EXPECT_EQ(disabled[0]["fields"]["error"], "could not resolve to any address");
    }
}

TEST_F(HealthEndpointTest, ReplacementRetriesUntilThePortIsFree) {
    auto blocker = std::make_unique<PortBlocker>();
    ASSERT_TRUE(blocker->bound());
    const std::uint16_t port = blocker->port();
    std::future<void> finished = start(port, /*replacement=*/true);
    // Still trying while the old process holds the port.
    EXPECT_EQ(finished.wait_for(1500ms), std::future_status::timeout);
    blocker.reset();
    EXPECT_EQ(wait_listening(), port);
    EXPECT_EQ(exchange(port, "GET / HTTP/1.1\r\n\r\n"), node::health_response(kWorkerBody));
}

TEST_F(HealthEndpointTest, YieldsThePortDuringAHandoverAndTakesItBackWhenAbandoned) {
    // The endpoint must bind the same port again, so it gets a fixed one.
    const std::uint16_t free_port = PortBlocker().port();
    start(free_port);
    const std::uint16_t port = wait_listening();
    ASSERT_EQ(port, free_port);

    signals.set(node::HandoverSignals::Flag::HandoverActive, true);
    EXPECT_EQ(exchange(port, ""), node::health_response(kWorkerBody));
    signals.set(node::HandoverSignals::Flag::SessionYielded, true);

    // The replacement can bind the port once the endpoint has let it go.
    std::unique_ptr<PortBlocker> replacement;
    for (int attempt = 0; attempt < 300 && !(replacement && replacement->bound()); ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(10ms);
        replacement = std::make_unique<PortBlocker>(port);
    }
    ASSERT_TRUE(replacement->bound());

    // The handover is abandoned: the replacement goes, the flags are cleared.
    replacement.reset();
    signals.set(node::HandoverSignals::Flag::SessionYielded, false);
    signals.set(node::HandoverSignals::Flag::HandoverActive, false);
    EXPECT_EQ(wait_listening(2), port);
    EXPECT_EQ(exchange(port, "GET / HTTP/1.1\r\n\r\n"), node::health_response(kWorkerBody));
}

// Running out of descriptors makes accept fail: the endpoint backs off, keeps
// the waiting client queued, and answers it once descriptors are free again.
[[noreturn]] void run_accept_error_child() {
    ::alarm(120);
    // The log goes to a pipe that this process reads, to know when accept has failed.
    int log_pipe[2];
    if (::pipe(log_pipe) != 0 || ::dup2(log_pipe[1], STDERR_FILENO) < 0) ::_exit(10);
    ::setenv("SPDLOG_LEVEL", "warn", 1);
    log::init_logging();

    node::HealthState state;
    node::HandoverSignals signals;
    asio::io_context io;
    std::promise<std::uint16_t> bound;
    asio::co_spawn(io,
                   node::run_health_endpoint({.bind = "127.0.0.1",
                                        .state = &state,
                                        .signals = &signals,
                                        .on_listening = [&](const asio::ip::tcp::endpoint& endpoint) {
                                            bound.set_value(endpoint.port());
                                        }}),
                   asio::detached);
    std::thread runner([&] { io.run(); });
    const std::uint16_t port = bound.get_future().get();
    // An ordinary exchange and a warning first: the sanitizer's type checks need
    // descriptors the first time they meet a type, and there will be none below.
    if (exchange(port, "") != node::health_response(kWorkerBody)) ::_exit(16);
    log::write(log::Level::Warn, "warm-up", "warm-up", {{"backoff", "50ms"}, {"error", "none"}});

    rlimit limit{256, 256};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(11);
    std::vector<int> fillers;
    for (int fd; (fd = ::fcntl(0, F_DUPFD_CLOEXEC, 0)) >= 0;) fillers.push_back(fd);
    // One descriptor for the client; none is left for the endpoint's accept.
    ::close(fillers.back());
    fillers.pop_back();
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(port);
    peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(client, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0) ::_exit(12);

    // Three failed accepts, then descriptors come back.
    std::string log_text;
    const auto failures = [&] {
        std::size_t count = 0;
        for (std::size_t at = 0; (at = log_text.find("health accept error", at)) != std::string::npos; ++at) {
            ++count;
        }
        return count;
    };
    char buffer[512];
    while (failures() < 3) {
        const ssize_t count = ::read(log_pipe[0], buffer, sizeof buffer);
        if (count <= 0) ::_exit(13);
        log_text.append(buffer, static_cast<std::size_t>(count));
    }
    for (int fd : fillers) ::close(fd);

    ::shutdown(client, SHUT_WR);
    std::string received;
    for (ssize_t count; (count = ::recv(client, buffer, sizeof buffer, 0)) > 0;) {
        received.append(buffer, static_cast<std::size_t>(count));
    }
    if (received != node::health_response(kWorkerBody)) ::_exit(14);
    // Logging is set up once per process: an earlier test may have chosen the JSON form.
    const auto first = [&](std::string_view delay) {
        return std::min(log_text.find(fmt::format("backoff={}", delay)),
                        log_text.find(fmt::format("\"backoff\":\"{}\"", delay)));
    };
    const bool doubled = first("50ms") < first("100ms") && first("100ms") < first("200ms") &&
                         first("200ms") != std::string::npos;
    ::_exit(doubled ? 0 : 15);
}

TEST(HealthEndpointAcceptErrors, BacksOffAndRecovers) {
    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_EXIT(run_accept_error_child(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tamber_worker
