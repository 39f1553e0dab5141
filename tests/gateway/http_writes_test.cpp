// How the HTTP service writes streamed responses, on a plain loopback
// connection read by a Beast client: chunks at hand gathered with the head
// and the end without changing what the client reads, a short or failing
// body ending the connection, the write limit counting only time without
// progress, and when the connection's admission is told of an answer.
#include <atomic>
#include <chrono>
#include <algorithm>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <gtest/gtest.h>

#include "gateway/http_server.hpp"
#include "gateway/scripted_body.hpp"
#include "support/session_harness.hpp"

namespace tamber_worker::http_writes_test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using namespace std::chrono_literals;

using gateway_test::ScriptedBody;
using gateway_test::Step;

// An endless body of `chunk_size`-byte chunks, all at hand.
class EndlessBody final : public gateway::ResponseBody {
public:
    EndlessBody(std::size_t chunk_size, std::size_t chunks, std::shared_ptr<std::atomic<bool>> destroyed)
        : chunk_(chunk_size, 'x'), chunks_(chunks), destroyed_(std::move(destroyed)) {}
    ~EndlessBody() override { *destroyed_ = true; }
    asio::awaitable<std::expected<std::optional<std::string>, std::string>> next() override {
        if (chunks_ == 0) co_return std::nullopt;
        --chunks_;
        co_return chunk_;
    }

private:
    std::string chunk_;
    std::size_t chunks_;
    std::shared_ptr<std::atomic<bool>> destroyed_;
};

using Respond = std::function<gateway::HttpResponse()>;

asio::awaitable<void> serve_one_connection(asio::ip::tcp::acceptor& acceptor, Respond respond,
                                           gateway::HttpServeOptions options, int send_buffer,
                                           std::atomic<bool>& served) {
    auto socket = co_await acceptor.async_accept(asio::use_awaitable);
    if (send_buffer > 0) socket.set_option(asio::socket_base::send_buffer_size(send_buffer));
    gateway::RequestHandler handler = [respond](gateway::HttpRequest) -> asio::awaitable<gateway::HttpResponse> {
        co_return respond();
    };
    auto serving = gateway::serve_http_plain(std::move(socket), options, handler);
    co_await std::move(serving);
    served = true;
}

// Serves one connection with `respond` on a thread of its own.
class OneConnectionServer {
public:
    // A `send_buffer` above 0 fixes the connection's send buffer.
    OneConnectionServer(Respond respond, gateway::HttpServeOptions options, int send_buffer = 0)
        : acceptor_(io_, {asio::ip::address_v4::loopback(), 0}) {
        asio::co_spawn(io_, serve_one_connection(acceptor_, std::move(respond), options, send_buffer, served_),
                       asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    ~OneConnectionServer() {
        io_.stop();
        thread_.join();
    }
    [[nodiscard]] std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    // The connection has ended on the server's side.
    [[nodiscard]] bool served() const { return served_; }

private:
    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_;
    std::thread thread_;
    std::atomic<bool> served_{false};
};

struct Reading {
    bool complete = false;
    unsigned status = 0;
    std::string body;
    bool chunked = false;
};

// Sends one GET in HTTP/`version` and reads the response with Beast.
Reading get(std::uint16_t port, unsigned version = 11) {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::address_v4::loopback(), port});
    const std::string request = version == 11 ? "GET / HTTP/1.1\r\nHost: t\r\n\r\n" : "GET / HTTP/1.0\r\n\r\n";
    asio::write(socket, asio::buffer(request));
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    beast::error_code error;
    http::read(socket, buffer, parser, error);
    Reading reading;
    reading.complete = !error && parser.is_done();
    if (parser.is_header_done()) {
        reading.status = parser.get().result_int();
        reading.chunked = parser.get().chunked();
    }
    reading.body = parser.get().body();
    return reading;
}

TEST(HttpWrites, ChunksAtHandAndChunksWaitedForReadTheSame) {
    const std::deque<Step> mixed = {{"one,"}, {"two,", true}, {"three,"}, {"four,"}, {"five", true}};
    struct Case {
        std::string name;
        std::deque<Step> steps;
        std::optional<std::uint64_t> length;
        unsigned version;
        bool complete;
        std::string body;
    };
    // Chunks large enough to go out from their own memory.
    const std::string large(100 * 1024, 'l');
    const std::string larger(200 * 1024 + 1, 'L');
    const std::deque<Step> big = {{"head,"}, {large}, {larger, true}, {"tail"}};
    const std::string big_body = "head," + large + larger + "tail";
    const std::vector<Case> cases = {
        {"chunked", mixed, std::nullopt, 11, true, "one,two,three,four,five"},
        {"large chunks", big, std::nullopt, 11, true, big_body},
        {"large chunks with their length", big, big_body.size(), 11, true, big_body},
        {"large chunks longer than their length", big, big_body.size() - 10, 11, false, "head," + large},
        {"all at hand", {{"a"}, {"b"}, {"c"}}, std::nullopt, 11, true, "abc"},
        {"empty", {}, std::nullopt, 11, true, ""},
        {"with its length", mixed, 23, 11, true, "one,two,three,four,five"},
        {"to the end of the connection", mixed, std::nullopt, 10, true, "one,two,three,four,five"},
        // What was sent before reaches the client; the response stays incomplete.
        {"short of its length", mixed, 30, 11, false, "one,two,three,four,five"},
        {"longer than its length", mixed, 10, 11, false, "one,two,"},
        {"failing", {{"one,"}, {"two,"}, {"", true, true}}, std::nullopt, 11, false, "one,two,"},
        {"failing at once", {{"", false, true}}, std::nullopt, 11, false, ""},
    };
    // Chunks as strings, and as pieces of received memory: of 3 bytes, and
    // of 97 for the large chunks, still more pieces than one write takes
    // (1,024) at a thirtieth of the count (pieces of 3 there cost 20 s at -O0).
    for (const bool in_pieces : {false, true}) {
        for (const auto& test : cases) {
            SCOPED_TRACE(test.name + (in_pieces ? ", in pieces" : ""));
            const bool large = std::ranges::any_of(test.steps, [](const Step& step) { return step.chunk.size() > 1024; });
            const std::size_t piece_size = !in_pieces ? 0 : large ? 97 : 3;
            auto destroyed = std::make_shared<std::atomic<bool>>(false);
            OneConnectionServer server(
                [&] {
                    gateway::HttpResponse response;
                    response.stream = std::make_unique<ScriptedBody>(test.steps, destroyed, piece_size);
                    response.stream_length = test.length;
                    return response;
                },
                {});
            const Reading reading = get(server.port(), test.version);
            EXPECT_EQ(reading.complete, test.complete);
            if (test.complete) {
                EXPECT_EQ(reading.status, 200u);
            }
            EXPECT_EQ(reading.chunked, !test.length && test.version == 11);
            EXPECT_EQ(reading.body, test.body);
            EXPECT_TRUE(test_support::comes_within(3000ms, [&] { return destroyed->load(); }));
        }
    }
}

// A client that takes the response slowly but steadily gets all of it, even
// though each large chunk takes longer than the limit to go out; one that
// stops reading loses its connection after the limit.
TEST(HttpWrites, TheWriteLimitCountsOnlyTimeWithoutProgress) {
    gateway::HttpServeOptions options;
    options.write_stall_timeout = 800ms;
    // At most about 4 MiB/s are read: the chunk takes two seconds at least.
    constexpr std::size_t kChunk = 8 * 1024 * 1024;
    {
        auto destroyed = std::make_shared<std::atomic<bool>>(false);
        OneConnectionServer server(
            [&] {
                gateway::HttpResponse response;
                response.stream = std::make_unique<EndlessBody>(kChunk, 1, destroyed);
                return response;
            },
            // Small buffers on both ends: the writer sees progress with every read.
            options, 64 * 1024);
        asio::io_context io;
        asio::ip::tcp::socket socket(io);
        socket.open(asio::ip::tcp::v4());
        // A small window keeps the kernel from taking the chunks in at once.
        socket.set_option(asio::socket_base::receive_buffer_size(64 * 1024));
        socket.connect({asio::ip::address_v4::loopback(), server.port()});
        asio::write(socket, asio::buffer(std::string_view("GET / HTTP/1.1\r\nHost: t\r\n\r\n")));
        std::string received;
        std::vector<char> piece(64 * 1024);
        const auto start = std::chrono::steady_clock::now();
        while (!received.ends_with("\r\n0\r\n\r\n") && std::chrono::steady_clock::now() - start < 60s) {
            boost::system::error_code error;
            const std::size_t got = socket.read_some(asio::buffer(piece), error);
            received.append(piece.data(), got);
            if (error) break;
            std::this_thread::sleep_for(15ms);
        }
        EXPECT_TRUE(received.ends_with("\r\n0\r\n\r\n"));
        EXPECT_EQ(std::count(received.begin(), received.end(), 'x'), static_cast<std::ptrdiff_t>(kChunk));
    }
    {
        auto destroyed = std::make_shared<std::atomic<bool>>(false);
        OneConnectionServer server(
            [&] {
                gateway::HttpResponse response;
                response.stream = std::make_unique<EndlessBody>(1024 * 1024, 1'000'000, destroyed);
                return response;
            },
            options);
        asio::io_context io;
        asio::ip::tcp::socket socket(io);
        socket.connect({asio::ip::address_v4::loopback(), server.port()});
        asio::write(socket, asio::buffer(std::string_view("GET / HTTP/1.1\r\nHost: t\r\n\r\n")));
        EXPECT_TRUE(test_support::comes_within(10000ms, [&] { return server.served() && destroyed->load(); }));
    }
}

// The connection's admission as the server tells it: how often a request
// was answered, and how often its response's body was gone by then.
class WatchedAdmission final : public gateway::ConnectionAdmission {
public:
    explicit WatchedAdmission(std::shared_ptr<std::atomic<bool>> body_gone) : body_gone_(std::move(body_gone)) {}
    bool let_in(gateway::LetInCredential /*credential*/, std::string_view /*holder*/) override { return true; }
    void answered() override {
        ++answers;
        if (*body_gone_) ++answers_after_the_body;
    }
    void leave() override { left = true; }

    std::atomic<int> answers{0};
    std::atomic<int> answers_after_the_body{0};
    std::atomic<bool> left{false};

private:
    std::shared_ptr<std::atomic<bool>> body_gone_;
};

// A request is answered once: an answer whole at hand as soon as it is, so
// that its client holds no place while it is written; any other (however
// its write is timed) once it is written, its body gone.
TEST(HttpWrites, AnAnswerWholeAtHandIsAnsweredBeforeItIsWritten) {
    struct Case {
        const char* name;
        bool whole_at_hand;
        std::optional<std::chrono::steady_clock::duration> written_within;
        bool answered_first;
    };
    const std::vector<Case> cases = {
        {"streamed", false, std::nullopt, false},
        {"streamed within a time", false, 5s, false},
        {"whole at hand", true, std::nullopt, true},
        {"whole at hand within a time", true, 5s, true},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        auto destroyed = std::make_shared<std::atomic<bool>>(false);
        WatchedAdmission admission(destroyed);
        gateway::HttpServeOptions options;
        options.admission = &admission;
        OneConnectionServer server(
            [&] {
                gateway::HttpResponse response;
                response.stream = std::make_unique<ScriptedBody>(std::deque<Step>{{"one,"}, {"two"}}, destroyed);
                response.whole_at_hand = test.whole_at_hand;
                response.written_within = test.written_within;
                return response;
            },
            options);
        const Reading reading = get(server.port());
        EXPECT_TRUE(reading.complete);
        EXPECT_EQ(reading.body, "one,two");
        ASSERT_TRUE(test_support::comes_within(3000ms, [&] { return server.served(); }));
        EXPECT_EQ(admission.answers, 1);
        EXPECT_EQ(admission.answers_after_the_body, test.answered_first ? 0 : 1);
        EXPECT_TRUE(admission.left);
    }
}

}  // namespace
}  // namespace tamber_worker::http_writes_test
