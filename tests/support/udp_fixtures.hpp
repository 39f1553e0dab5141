// Fixtures for the LAN discovery tests: a small runtime whose threads can live
// in a network namespace of their own, two such namespaces joined by a veth
// pair (a "worker" and a "controller" host), and a stand-in that answers
// queries as a test scripts it while recording what it got.
//
// Broadcasts go to 255.255.255.255; tests that send them run the sender in a
// private namespace, so no datagram ever leaves the machine. The addresses of
// the link come from the documentation range 192.0.2.0/24 and exist only
// inside those namespaces.
#pragma once

#include <chrono>
#include <cstring>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <poll.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "enrollment/discovery.hpp"
#include "support/child_process.hpp"
#include "util/json.hpp"

namespace tamber_worker::discovery_test {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace std::chrono_literals;

// One I/O thread and a small pool for blocking jobs. An isolated network's
// threads all live in a new network namespace with only loopback up.
class TestNetwork {
public:
    static std::unique_ptr<TestNetwork> on_host() {
        auto network = std::unique_ptr<TestNetwork>(new TestNetwork(false));
        if (!network->start_error_.empty()) throw std::runtime_error(network->start_error_);
        return network;
    }

    // Fails (with the reason) where namespaces cannot be made, for example
    // without the right to create them.
    static std::expected<std::unique_ptr<TestNetwork>, std::string> isolated() {
        auto network = std::unique_ptr<TestNetwork>(new TestNetwork(true));
        if (!network->start_error_.empty()) return std::unexpected(network->start_error_);
        if (auto failure = network->command({"ip", "link", "set", "lo", "up"})) return std::unexpected(*failure);
        return network;
    }

    ~TestNetwork() {
        work_.reset();
        io_.stop();
        if (thread_.joinable()) thread_.join();
        if (pool_) pool_->join();
    }

    TestNetwork(const TestNetwork&) = delete;
    TestNetwork& operator=(const TestNetwork&) = delete;

    asio::io_context& io() { return io_; }
    asio::any_io_executor executor() { return io_.get_executor(); }
    asio::thread_pool& blocking() { return *pool_; }
    // The I/O thread's id, which names this network to `ip … netns`.
    pid_t thread_id() const { return thread_id_; }

    // Runs a coroutine on the network's thread and waits for its result.
    template <class T>
    T run(asio::awaitable<T> body) {
        auto future = asio::co_spawn(io_, std::move(body), asio::use_future);
        if (future.wait_for(120s) != std::future_status::ready) throw std::runtime_error("coroutine did not finish");
        return future.get();
    }

    // Runs `function` on the network's thread and returns its result. Sockets
    // belong to the namespace of the thread that makes them: make them here.
    template <class Function>
    auto call(Function function) -> decltype(function()) {
        using Result = decltype(function());
        std::packaged_task<Result()> task(std::move(function));
        auto future = task.get_future();
        asio::post(io_, [&task] { task(); });
        return future.get();
    }

    // Runs `function` on a pool thread of the network (in its namespace) and
    // returns its result: for blocking socket work that must not stall the
    // I/O thread.
    template <class Function>
    auto call_blocking(Function function) -> decltype(function()) {
        using Result = decltype(function());
        std::packaged_task<Result()> task(std::move(function));
        auto future = task.get_future();
        asio::post(*pool_, [&task] { task(); });
        return future.get();
    }

    // Runs a command inside the network; the failure's text, or none.
    std::optional<std::string> command(std::vector<std::string> argv) {
        std::promise<testing::ChildResult> done;
        asio::post(*pool_, [&] { done.set_value(testing::run_child(argv)); });
        const testing::ChildResult result = done.get_future().get();
        if (result.exit_code == 0) return std::nullopt;
        return fmt::format("{}: exit {}: {}", fmt::join(argv, " "), result.exit_code, result.err);
    }

private:
    explicit TestNetwork(bool isolate) {
        std::promise<std::string> started;
        thread_ = std::thread([this, isolate, &started] {
            // A namespace belongs to the thread that made it and to the
            // threads it starts afterwards: the pool is made here for that.
            if (isolate && ::unshare(CLONE_NEWNET) != 0) {
                started.set_value(fmt::format("cannot create a network namespace: {}", std::strerror(errno)));
                return;
            }
            thread_id_ = static_cast<pid_t>(::syscall(SYS_gettid));
            pool_.emplace(2);
            started.set_value("");
            io_.run();
        });
        start_error_ = started.get_future().get();
    }

    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
    std::optional<asio::thread_pool> pool_;
    std::thread thread_;
    pid_t thread_id_ = 0;
    std::string start_error_;
};

// Two isolated networks joined by a veth pair: the worker at 192.0.2.2 with
// its default route over the link (so that broadcasts leave through it), the
// controller at 192.0.2.1.
struct LinkedNetworks {
    static constexpr std::string_view kWorkerAddress = "192.0.2.2";
    static constexpr std::string_view kControllerAddress = "192.0.2.1";

    std::unique_ptr<TestNetwork> worker;
    std::unique_ptr<TestNetwork> controller;

    static std::expected<LinkedNetworks, std::string> create() {
        auto controller = TestNetwork::isolated();
        if (!controller) return std::unexpected(controller.error());
        auto worker = TestNetwork::isolated();
        if (!worker) return std::unexpected(worker.error());
        const std::string controller_netns = std::to_string((*controller)->thread_id());
        const std::vector<std::vector<std::string>> worker_setup{
            {"ip", "link", "add", "tmbr-w", "type", "veth", "peer", "name", "tmbr-c", "netns", controller_netns},
            {"ip", "addr", "add", fmt::format("{}/24", kWorkerAddress), "dev", "tmbr-w"},
            {"ip", "link", "set", "tmbr-w", "up"},
            {"ip", "route", "add", "default", "dev", "tmbr-w"},
        };
        for (const auto& argv : worker_setup) {
            if (auto failure = (*worker)->command(argv)) return std::unexpected(*failure);
        }
        const std::vector<std::vector<std::string>> controller_setup{
            {"ip", "addr", "add", fmt::format("{}/24", kControllerAddress), "dev", "tmbr-c"},
            {"ip", "link", "set", "tmbr-c", "up"},
        };
        for (const auto& argv : controller_setup) {
            if (auto failure = (*controller)->command(argv)) return std::unexpected(*failure);
        }
        return LinkedNetworks{std::move(*worker), std::move(*controller)};
    }
};

// A stand-in for whoever answers queries: a controller, a relay, or a noisy
// neighbour. It records every datagram it gets and answers each as the
// script says (datagrams sent back to the sender, in order).
class Responder {
public:
    struct Received {
        std::string text;
        udp::endpoint sender;
    };
    // The datagrams to send back for the `index`-th datagram received (from 0).
    using Script = std::function<std::vector<std::string>(std::size_t index, const Received& received)>;

    Responder(TestNetwork& network, udp::endpoint bind, Script script)
        : state_(network.call([&] { return std::make_shared<State>(network.io(), bind, std::move(script)); })) {
        asio::co_spawn(network.io(), serve(state_), asio::detached);
    }
    ~Responder() {
        asio::post(state_->socket.get_executor(), [state = state_] {
            boost::system::error_code ignored;
            state->socket.close(ignored);
        });
    }
    Responder(const Responder&) = delete;
    Responder& operator=(const Responder&) = delete;

    std::uint16_t port() const { return state_->port; }
    std::vector<Received> received() const {
        std::lock_guard lock(state_->mutex);
        return state_->received;
    }
    std::size_t count() const {
        std::lock_guard lock(state_->mutex);
        return state_->received.size();
    }

private:
    struct State {
        State(asio::io_context& io, const udp::endpoint& bind, Script answer)
            : socket(io, bind), port(socket.local_endpoint().port()), script(std::move(answer)) {}
        udp::socket socket;
        std::uint16_t port;
        Script script;
        mutable std::mutex mutex;
        std::vector<Received> received;
    };

    static asio::awaitable<void> serve(std::shared_ptr<State> state) {
        std::vector<char> buffer(65536);
        for (;;) {
            Received received;
            auto [error, size] = co_await state->socket.async_receive_from(
                asio::buffer(buffer), received.sender, asio::as_tuple(asio::use_awaitable));
            if (error) co_return;
            received.text.assign(buffer.data(), size);
            std::size_t index = 0;
            {
                std::lock_guard lock(state->mutex);
                index = state->received.size();
                state->received.push_back(received);
            }
            for (const std::string& answer : state->script(index, received)) {
                boost::system::error_code ignored;
                state->socket.send_to(asio::buffer(answer), received.sender, 0, ignored);
            }
        }
    }

    std::shared_ptr<State> state_;
};

// A script that answers the `which`-th datagram (from 0) with `answers` and ignores the rest.
inline Responder::Script answer_nth(std::size_t which, std::vector<std::string> answers) {
    return [which, answers = std::move(answers)](std::size_t index, const Responder::Received&) {
        return index == which ? answers : std::vector<std::string>{};
    };
}

// Sends `datagram` from a new socket bound to `from` to `to`; call it on the
// network's thread (a responder's script runs there).
inline void send_from(asio::io_context& io, const udp::endpoint& from, const udp::endpoint& to,
                      std::string_view datagram) {
    udp::socket socket(io, from);
    socket.send_to(asio::buffer(datagram), to);
}

// Waits up to `limit` for a datagram on a socket used synchronously; its
// size, or none when nothing came.
inline std::optional<std::size_t> receive_within(udp::socket& socket, std::vector<char>& buffer,
                                                 udp::endpoint& sender, std::chrono::milliseconds limit) {
    pollfd ready{.fd = socket.native_handle(), .events = POLLIN, .revents = 0};
    if (::poll(&ready, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
    return socket.receive_from(asio::buffer(buffer), sender);
}

inline udp::endpoint endpoint(std::string_view address, std::uint16_t port) {
    return {asio::ip::make_address(std::string(address)), port};
}

// A UDP port of the network that was free a moment ago on `address`.
inline std::uint16_t free_udp_port(TestNetwork& network, std::string_view address = "127.0.0.1") {
    return network.call([&] {
        udp::socket socket(network.io(), endpoint(address, 0));
        return socket.local_endpoint().port();
    });
}

// An announce datagram as a controller writes it.
struct AnnounceFields {
    std::string cluster = "lab";
    std::string host = "ctl.lab";
    std::uint16_t mtls_port = 9443;
    std::string spki_pin = "PIN-A";
    std::string enrollment_mode = "approval";
    std::optional<std::string> enrollment_expires_at;
};

inline std::string announce_text(const AnnounceFields& fields) {
    json::Value announce{
        {"v", 2},
        {"kind", "tamber.announce"},
        {"cluster", fields.cluster},
        {"host", fields.host},
        {"mtls_port", fields.mtls_port},
        {"spki_pin", fields.spki_pin},
        {"enrollment_mode", fields.enrollment_mode},
        {"enrollment_expires_at",
         fields.enrollment_expires_at ? json::Value(*fields.enrollment_expires_at) : json::Value(nullptr)},
    };
    return json::dump(announce);
}

inline enrollment::DiscoveredController controller_of(const AnnounceFields& fields) {
    const auto mode = json::read<protocol::EnrollmentMode>(json::Value(fields.enrollment_mode));
    return enrollment::DiscoveredController{
        .host = fields.host,
        .spki_pin = fields.spki_pin,
        .enrollment_expires_at = fields.enrollment_expires_at,
        .mtls_port = fields.mtls_port,
        .enrollment_mode = mode.value_or(protocol::EnrollmentMode::Disabled),
    };
}

// Waits (polling) until `condition` holds; fails the test after a long safety limit.
inline void wait_until(const std::function<bool()>& condition) {
    const auto limit = std::chrono::steady_clock::now() + 60s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > limit) {
            ADD_FAILURE() << "condition not reached";
            return;
        }
        std::this_thread::sleep_for(2ms);
    }
}

// Short waits for the discovery calls, so that the tests run fast.
inline enrollment::DiscoveryOptions quick_options(std::chrono::milliseconds resend = 50ms) {
    enrollment::DiscoveryOptions options;
    options.resend_interval = resend;
    return options;
}

}  // namespace tamber_worker::discovery_test
