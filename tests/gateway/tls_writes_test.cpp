// How the HTTP service serves a TLS connection, where OpenSSL reads the
// socket itself and large writes are sealed into records by the server and
// sent with one socket write: the bytes a Beast TLS client reads are the
// bytes of the body whatever the chunking, the connection stays usable for
// the next request and ends with a clean close, requests that arrive
// together are each answered, and clients that stop reading or stop sending
// are cut off.
#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <gtest/gtest.h>

#include "gateway/http_serve_impl.hpp"
#include "gateway/scripted_body.hpp"
#include "support/session_harness.hpp"
#include "support/test_pki.hpp"

namespace tamber_worker::tls_writes_test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace ssl = boost::asio::ssl;
using namespace std::chrono_literals;

using gateway_test::ScriptedBody;
using gateway_test::Step;

// Chunks of `size` bytes for ever, at hand.
class EndlessPieces final : public gateway::ResponseBody {
public:
    explicit EndlessPieces(std::size_t size) : chunk_(size, 'z') {}
    asio::awaitable<std::expected<std::optional<std::string>, std::string>> next() override { co_return chunk_; }

private:
    std::string chunk_;
};

std::string random_bytes(std::size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (char& byte : bytes) byte = static_cast<char>(generator());
    return bytes;
}

using TlsStream = beast::ssl_stream<beast::tcp_stream>;

asio::awaitable<void> serve_tls_connection(asio::ip::tcp::acceptor& acceptor, ssl::context& context,
                                           gateway::RequestHandler handler, gateway::HttpServeOptions options,
                                           std::atomic<bool>& served) {
    auto socket = co_await acceptor.async_accept(asio::make_strand(acceptor.get_executor()), asio::use_awaitable);
    gateway::detail::TlsSocket stream(std::move(socket), context.native_handle());
    auto shaking = stream.handshake(5s);
    if (!co_await std::move(shaking)) {
        auto serving = gateway::detail::serve_http_stream(stream, options, handler);
        co_await std::move(serving);
        auto closing = stream.shutdown(2s);
        co_await std::move(closing);
    }
    served = true;
}

// Serves one TLS connection on two threads, each connection on a strand as
// the data gateway does.
class TlsConnectionServer {
public:
    TlsConnectionServer(gateway::RequestHandler handler, gateway::HttpServeOptions options)
        : ca_(testing::TestCa::create("tls writes ca")),
          server_context_(ssl::context::tls_server),
          acceptor_(io_, {asio::ip::address_v4::loopback(), 0}) {
        const testing::IssuedCert leaf = ca_.issue_server();
        server_context_.use_certificate_chain(asio::buffer(leaf.chain_pem));
        server_context_.use_private_key(asio::buffer(leaf.key_pem), ssl::context::pem);
        asio::co_spawn(io_, serve_tls_connection(acceptor_, server_context_, std::move(handler), options, served_),
                       asio::detached);
        for (auto& thread : threads_) thread = std::thread([this] { io_.run(); });
    }
    ~TlsConnectionServer() {
        io_.stop();
        for (auto& thread : threads_) thread.join();
    }
    [[nodiscard]] std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    [[nodiscard]] const std::string& ca_pem() const { return ca_.root_pem(); }
    [[nodiscard]] bool served() const { return served_; }

private:
    testing::TestCa ca_;
    ssl::context server_context_;
    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_;
    // One thread, as on each of the gateway's connection threads: the stream's
    // time limit and its operations never run at once on two threads.
    std::array<std::thread, 1> threads_;
    std::atomic<bool> served_{false};
};

// A blocking Beast TLS client on one connection.
class TlsClient {
public:
    TlsClient(std::uint16_t port, const std::string& ca_pem) : context_(ssl::context::tls_client), stream_(io_, context_) {
        context_.add_certificate_authority(asio::buffer(ca_pem));
        stream_.set_verify_mode(ssl::verify_peer);
        beast::get_lowest_layer(stream_).connect({asio::ip::address_v4::loopback(), port});
        stream_.handshake(ssl::stream_base::client);
    }
    // Sends a GET of `target` and reads its response; none when it did not
    // come whole.
    std::optional<http::response<http::string_body>> get(const std::string& target, bool close = false) {
        http::request<http::empty_body> request(http::verb::get, target, 11);
        request.set(http::field::host, "localhost");
        request.keep_alive(!close);
        beast::error_code error;
        http::write(stream_, request, error);
        if (error) return std::nullopt;
        http::response_parser<http::string_body> parser;
        parser.body_limit(boost::none);
        http::read(stream_, buffer_, parser, error);
        if (error || !parser.is_done()) return std::nullopt;
        return parser.release();
    }
    // How the server's end of the connection reads: eof after its close_notify.
    beast::error_code read_to_end() {
        beast::error_code error;
        std::array<char, 256> rest{};
        while (!error) stream_.read_some(asio::buffer(rest), error);
        return error;
    }
    TlsStream& stream() { return stream_; }

private:
    asio::io_context io_;
    ssl::context context_;
    TlsStream stream_;
    beast::flat_buffer buffer_;
};

TEST(TlsWrites, BodiesReadWholeAndTheConnectionGoesOnAndEndsCleanly) {
    const std::string big = random_bytes(3 * 1024 * 1024 + 17, 1);
    const std::string odd = random_bytes(16 * 1024 + 1, 2);
    // Record-sized and smaller pieces at hand, large ones after pauses.
    auto pieces = [&] {
        return std::deque<Step>{{big.substr(0, 1)},
                                 {odd},
                                 {big.substr(1, 1024 * 1024), true},
                                 {big.substr(1 + 1024 * 1024, 5)},
                                 {big.substr(6 + 1024 * 1024), true}};
    };
    const std::string whole_body = big.substr(0, 1) + odd + big.substr(1);
    gateway::RequestHandler handler = [&](gateway::HttpRequest request) -> asio::awaitable<gateway::HttpResponse> {
        gateway::HttpResponse response;
        // "?pieces=N": the body hands its chunks out in pieces of N bytes.
        const std::string_view path = request.path();
        std::size_t piece_size = 0;
        if (const auto at = request.target.find("?pieces="); at != std::string::npos) {
            piece_size = std::stoul(request.target.substr(at + 8));
        }
        if (path == "/sized" || path == "/chunked") {
            response.stream = std::make_unique<ScriptedBody>(pieces(), nullptr, piece_size);
            if (path == "/sized") response.stream_length = whole_body.size();
        } else {
            response.body = odd;
        }
        co_return response;
    };
    TlsConnectionServer server(handler, {});
    TlsClient client(server.port(), server.ca_pem());
    // Record-sized and odd pieces: each piece is sealed where it lies.
    for (const std::string target : {"/sized", "/whole", "/chunked", "/sized", "/sized?pieces=16381",
                                     "/chunked?pieces=16381", "/sized?pieces=4093", "/chunked?pieces=1021"}) {
        SCOPED_TRACE(target);
        const auto response = client.get(target);
        ASSERT_TRUE(response);
        EXPECT_EQ(response->result_int(), 200u);
        EXPECT_EQ(response->chunked(), target.starts_with("/chunked"));
        const std::string& expected = target == "/whole" ? odd : whole_body;
        EXPECT_EQ(response->body().size(), expected.size());
        EXPECT_TRUE(response->body() == expected);
    }
    const auto last = client.get("/whole", /*close=*/true);
    ASSERT_TRUE(last);
    EXPECT_TRUE(last->body() == odd);
    // The server's close_notify, written by the TLS stream after sealed writes.
    EXPECT_EQ(client.read_to_end(), asio::error::eof);
    EXPECT_TRUE(test_support::comes_within(3000ms, [&] { return server.served(); }));
}

TEST(TlsWrites, AClientThatStopsReadingIsCutOffAfterTheLimit) {
    gateway::HttpServeOptions options;
    options.write_stall_timeout = 500ms;
    gateway::RequestHandler handler = [](gateway::HttpRequest) -> asio::awaitable<gateway::HttpResponse> {
        gateway::HttpResponse response;
        response.stream = std::make_unique<EndlessPieces>(1024 * 1024);
        co_return response;
    };
    TlsConnectionServer server(handler, options);
    TlsClient client(server.port(), server.ca_pem());
    http::request<http::empty_body> request(http::verb::get, "/", 11);
    request.set(http::field::host, "localhost");
    http::write(client.stream(), request);
    // Nothing more is read.
    EXPECT_TRUE(test_support::comes_within(10000ms, [&] { return server.served(); }));
}

// Answers every request with its own target.
gateway::RequestHandler echo_target() {
    return [](gateway::HttpRequest request) -> asio::awaitable<gateway::HttpResponse> {
        gateway::HttpResponse response;
        response.body = request.target;
        co_return response;
    };
}

std::string get_request(std::string_view target) {
    return "GET " + std::string(target) + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
}

TEST(TlsWrites, RequestsThatArriveTogetherAreEachAnswered) {
    TlsConnectionServer server(echo_target(), {});
    TlsClient client(server.port(), server.ca_pem());
    // A record with one request and one with the next and the start of a
    // third, sent at once (the server's TLS layer reads both and decrypts
    // the first); the rest of the third comes later, in a record of its own.
    const std::string third = get_request("/three");
    asio::write(client.stream(), asio::buffer(get_request("/one")));
    asio::write(client.stream(), asio::buffer(get_request("/two") + third.substr(0, 9)));
    std::this_thread::sleep_for(100ms);
    asio::write(client.stream(), asio::buffer(third.substr(9)));
    beast::flat_buffer buffer;
    for (const std::string target : {"/one", "/two", "/three"}) {
        http::response<http::string_body> response;
        beast::error_code error;
        http::read(client.stream(), buffer, response, error);
        ASSERT_FALSE(error) << target << ": " << error.message();
        EXPECT_EQ(response.body(), target);
    }
}

TEST(TlsWrites, ClientsThatStopSendingAreLetGoAfterTheHeadLimit) {
    gateway::HttpServeOptions options;
    options.header_timeout = 300ms;
    // Idle after an answer, and halfway through a head.
    for (const std::string rest : {"", "GET /half HTTP/1.1\r\nHo"}) {
        SCOPED_TRACE(rest);
        TlsConnectionServer server(echo_target(), options);
        TlsClient client(server.port(), server.ca_pem());
        const auto first = client.get("/first");
        ASSERT_TRUE(first);
        EXPECT_EQ(first->body(), "/first");
        if (!rest.empty()) asio::write(client.stream(), asio::buffer(rest));
        const auto started = std::chrono::steady_clock::now();
        // No answer, the server's close_notify and the end.
        EXPECT_EQ(client.read_to_end(), asio::error::eof);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
        EXPECT_TRUE(test_support::comes_within(3000ms, [&] { return server.served(); }));
    }
}

TEST(TlsWrites, AClientThatClosesItsSocketWithoutATlsGoodbyeEndsItsConnection) {
    TlsConnectionServer server(echo_target(), {});
    TlsClient client(server.port(), server.ca_pem());
    ASSERT_TRUE(client.get("/first"));
    beast::get_lowest_layer(client.stream()).socket().close();
    EXPECT_TRUE(test_support::comes_within(3000ms, [&] { return server.served(); }));
}

}  // namespace
}  // namespace tamber_worker::tls_writes_test
