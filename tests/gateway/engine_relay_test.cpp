// The engine relay's client against a scripted engine on loopback: kept-alive
// connections reused only when the answer ended cleanly, and idle ones closed
// once they outlive their limit, and kept apart per I/O context; answer heads
// of any size, one after another on a connection.
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/buffers_iterator.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "gateway/engine_relay.hpp"
#include "support/session_harness.hpp"

namespace tamber_worker::engine_relay_test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Answers every request head it reads with `reply(connection, request)`
// (both counted from 0); counts the connections it accepted and those the
// client closed.
class ScriptedEngine {
public:
    using Script = std::function<std::string(int connection, int request)>;

    explicit ScriptedEngine(Script reply)
        : reply_(std::move(reply)), acceptor_(io_, {asio::ip::address_v4::loopback(), 0}) {
        port_ = acceptor_.local_endpoint().port();
        thread_ = std::thread([this] {
            for (int connection = 0;; ++connection) {
                asio::ip::tcp::socket socket(io_);
                boost::system::error_code error;
                acceptor_.accept(socket, error);
                if (error || stopping_) return;
                ++accepted_;
                const std::lock_guard lock(mutex_);
                handlers_.emplace_back([this, connection, s = std::move(socket)]() mutable {
                    serve(std::move(s), connection);
                });
            }
        });
    }

    ~ScriptedEngine() {
        stopping_ = true;
        boost::system::error_code ignored;
        asio::ip::tcp::socket poke(io_);
        poke.connect(acceptor_.local_endpoint(), ignored);
        thread_.join();
        const std::lock_guard lock(mutex_);
        for (auto& handler : handlers_) handler.join();
    }

    [[nodiscard]] std::uint16_t port() const { return port_; }
    [[nodiscard]] int accepted() const { return accepted_; }
    [[nodiscard]] int closed_by_client() const { return closed_; }
    // Every request head read, in order.
    [[nodiscard]] std::vector<std::string> heads() {
        const std::lock_guard lock(mutex_);
        return heads_;
    }

private:
    void serve(asio::ip::tcp::socket socket, int connection) {
        asio::streambuf buffer;
        for (int request = 0;; ++request) {
            boost::system::error_code error;
            const std::size_t head = asio::read_until(socket, buffer, "\r\n\r\n", error);
            if (error) {
                if (!stopping_) ++closed_;
                return;
            }
            {
                const std::lock_guard lock(mutex_);
                heads_.emplace_back(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + head);
            }
            buffer.consume(head);
            asio::write(socket, asio::buffer(reply_(connection, request)), error);
            if (error) return;
        }
    }

    Script reply_;
    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_;
    std::uint16_t port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::thread> handlers_;
    std::vector<std::string> heads_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> accepted_{0};
    std::atomic<int> closed_{0};
};

std::string answer(std::string_view body, std::string_view extra_headers = "") {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + std::string(extra_headers) +
           "\r\n" + std::string(body);
}

// The relay's client on an I/O context of its own; every fetch runs
// it until that request's answer was read to its end.
class RelayClient {
public:
    explicit RelayClient(gateway::UpstreamOptions options = {}) : client_(gateway::make_upstream_client(options)) {}
    // Shares `client` (and its idle connections) with other I/O contexts.
    explicit RelayClient(std::shared_ptr<gateway::UpstreamClient> client) : client_(std::move(client)) {}
    ~RelayClient() {
        client_.reset();
        io_.restart();
        io_.run();
    }

    // The body of the answer to GET `target`, or "error: ..." when it failed.
    std::string fetch(std::uint16_t port, std::string target = "/v1/models") {
        return exchange(port, std::move(target)).body;
    }

    struct Answer {
        // "name: value" lines, in the order the engine sent them.
        std::string headers;
        std::string body;
    };
    Answer exchange(std::uint16_t port, std::string target = "/v1/models", std::string method = "GET",
                    gateway::HeaderList headers = {}, std::string body = {}) {
        auto work = [this, port, target, method, headers, body]() -> asio::awaitable<Answer> {
            gateway::UpstreamRequest request;
            request.method = method;
            request.headers = headers;
            request.body = body;
            request.host = "127.0.0.1";
            request.port = port;
            request.target = target;
            auto sending = client_->send(std::move(request));
            auto response = co_await std::move(sending);
            if (!response) co_return Answer{.body = "error: " + response.error()};
            Answer answer;
            for (const auto& [name, value] : response->headers) answer.headers += name + ": " + value + "\n";
            while (response->body) {
                auto reading = response->body->next();
                auto chunk = co_await std::move(reading);
                if (!chunk) co_return Answer{.body = "error: " + chunk.error()};
                if (!*chunk) break;
                answer.body += **chunk;
            }
            co_return answer;
        };
        auto result = asio::co_spawn(io_, work(), asio::use_future);
        io_.restart();
        io_.run();
        return result.get();
    }

private:
    asio::io_context io_;
    std::shared_ptr<gateway::UpstreamClient> client_;
};

TEST(EngineRelayClient, ReusesAConnectionOnlyWhenItsAnswerEndedCleanly) {
    struct Case {
        std::string name;
        ScriptedEngine::Script reply;
        // What three requests in a row read, and over how many connections.
        std::vector<std::string> bodies;
        int connections;
    };
    const std::vector<std::string> in_turn = {"answer 0", "answer 1", "answer 2"};
    const std::vector<std::string> each_first = {"answer 0", "answer 0", "answer 0"};
    const std::vector<Case> cases = {
        {"length", [](int, int request) { return answer("answer " + std::to_string(request)); }, in_turn, 1},
        {"chunked",
         [](int, int request) {
             return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n7\r\nanswer \r\n1\r\n" +
                    std::to_string(request) + "\r\n0\r\n\r\n";
         },
         in_turn, 1},
        {"engine closes",
         [](int, int request) { return answer("answer " + std::to_string(request), "Connection: close\r\n"); },
         each_first, 3},
        // Bytes past the end of an answer (here a whole stale answer) must
        // never be read as the answer to the next request.
        {"bytes past the end",
         [](int, int request) { return answer("answer " + std::to_string(request)) + answer("stale"); }, each_first,
         3},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        ScriptedEngine engine(test.reply);
        RelayClient client;
        std::vector<std::string> bodies;
        for (int i = 0; i < 3; ++i) bodies.push_back(client.fetch(engine.port()));
        EXPECT_EQ(bodies, test.bodies);
        EXPECT_EQ(engine.accepted(), test.connections);
    }
}

// What the engine reads: the method as the client sent it, even one HTTP
// libraries have no name for (such a request once ended the client's
// connection instead), the fields in order, and the engine's own address.
TEST(EngineRelayClient, TheEngineReadsTheRequestAsSent) {
    ScriptedEngine engine([](int, int) { return answer("ok"); });
    RelayClient client;
    const gateway::HeaderList fields{{"Accept", "application/json"}, {"x-trace", " 7 "}};
    for (const std::string method : {"GET", "BREW", "PROPFIND"}) {
        EXPECT_EQ(client.exchange(engine.port(), "/v1/x?y=1", method, fields).body, "ok") << method;
    }
    // A TRACE should come without a body; one that has one goes on with it.
    EXPECT_EQ(client.exchange(engine.port(), "/v1/x?y=1", "TRACE", fields, "ping").body, "ok");
    const auto heads = engine.heads();
    ASSERT_EQ(heads.size(), 4u);
    const std::string host = fmt::format("Host: 127.0.0.1:{}\r\n", engine.port());
    EXPECT_EQ(heads[0], "GET /v1/x?y=1 HTTP/1.1\r\nAccept: application/json\r\nx-trace: 7\r\n" + host + "\r\n");
    EXPECT_EQ(heads[1], "BREW /v1/x?y=1 HTTP/1.1\r\nAccept: application/json\r\nx-trace: 7\r\n" + host + "\r\n");
    EXPECT_TRUE(heads[2].starts_with("PROPFIND /v1/x?y=1 HTTP/1.1\r\n")) << heads[2];
    EXPECT_TRUE(heads[3].starts_with("TRACE /v1/x?y=1 HTTP/1.1\r\n")) << heads[3];
    EXPECT_NE(heads[3].find("\r\nContent-Length: 4\r\n"), std::string::npos) << heads[3];
}

TEST(EngineRelayClient, IdleConnectionsAreClosedOnceTheyOutliveTheirLimit) {
    ScriptedEngine stopped([](int, int) { return answer("from the engine that stops"); });
    ScriptedEngine other([](int, int) { return answer("from another engine"); });
    gateway::UpstreamOptions options;
    options.idle_limit = 200ms;
    RelayClient client(options);
    EXPECT_EQ(client.fetch(stopped.port()), "from the engine that stops");
    // Used again within the limit: the same connection.
    EXPECT_EQ(client.fetch(stopped.port()), "from the engine that stops");
    EXPECT_EQ(stopped.accepted(), 1);
    EXPECT_EQ(stopped.closed_by_client(), 0);

    // Past the limit, any use of the pool closes it.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(client.fetch(other.port()), "from another engine");
    EXPECT_TRUE(test_support::comes_within(3000ms, [&] { return stopped.closed_by_client() == 1; }));
    EXPECT_EQ(client.fetch(stopped.port()), "from the engine that stops");
    EXPECT_EQ(stopped.accepted(), 2);
}

// Each connection thread of the gateway has an I/O context of its own: an
// engine connection made on one must never be handed to another (its
// completions would run on the wrong thread, and it would outlive its
// context when the threads stop).
TEST(EngineRelayClient, ConnectionsStayWithTheContextTheyWereMadeOn) {
    ScriptedEngine engine([](int connection, int) { return answer("connection " + std::to_string(connection)); });
    const auto shared = gateway::make_upstream_client();
    {
        RelayClient first(shared);
        RelayClient second(shared);
        EXPECT_EQ(first.fetch(engine.port()), "connection 0");
        EXPECT_EQ(second.fetch(engine.port()), "connection 1");
        EXPECT_EQ(first.fetch(engine.port()), "connection 0");
        EXPECT_EQ(second.fetch(engine.port()), "connection 1");
        EXPECT_EQ(engine.accepted(), 2);
        // Before the contexts go: every idle connection is closed.
        shared->close_idle();
    }
    EXPECT_TRUE(test_support::comes_within(3000ms, [&] { return engine.closed_by_client() == 2; }));
}

// An answer's head is parsed into memory its connection keeps and takes
// back for the next answer; heads larger than that space, and one answer
// after another on the same connection, must come through whole.
TEST(EngineRelayClient, AnswerHeadsOfAnySizeComeThroughWholeOneAfterAnother) {
    struct Case {
        std::string name;
        std::string headers;
    };
    std::string many;
    for (int i = 0; i < 60; ++i) many += fmt::format("X-Field-{}: value number {} of many\r\n", i, i);
    const std::vector<Case> cases = {
        {"small", "Content-Type: application/json\r\n"},
        {"many fields", many},
        {"one long value", "X-Long: " + std::string(6000, 'v') + "\r\n"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        ScriptedEngine engine(
            [&test](int, int request) { return answer("answer " + std::to_string(request), test.headers); });
        RelayClient client;
        std::string expected = "Content-Length: 8\n";
        for (std::string_view rest = test.headers; !rest.empty();) {
            const std::size_t end = rest.find("\r\n");
            expected += std::string(rest.substr(0, end)) + "\n";
            rest.remove_prefix(end + 2);
        }
        for (int i = 0; i < 3; ++i) {
            const auto got = client.exchange(engine.port());
            EXPECT_EQ(got.body, "answer " + std::to_string(i));
            EXPECT_EQ(got.headers, expected);
        }
        EXPECT_EQ(engine.accepted(), 1);
    }
}

// Idle connections are kept per I/O context, but any use of the pool, from
// whichever context, closes those that outlived their limit.
TEST(EngineRelayClient, IdleConnectionsOfOneContextAreClosedByTheUseOfAnother) {
    ScriptedEngine stopped([](int, int) { return answer("from the engine that stops"); });
    ScriptedEngine other([](int, int) { return answer("from another engine"); });
    gateway::UpstreamOptions options;
    options.idle_limit = 200ms;
    const auto shared = gateway::make_upstream_client(options);
    RelayClient first(shared);
    RelayClient second(shared);
    EXPECT_EQ(first.fetch(stopped.port()), "from the engine that stops");
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(second.fetch(other.port()), "from another engine");
    EXPECT_TRUE(test_support::comes_within(3000ms, [&] { return stopped.closed_by_client() == 1; }));
    shared->close_idle();
}

}  // namespace
}  // namespace tamber_worker::engine_relay_test
