#include "gateway/engine_relay.hpp"

#include <map>
#include <mutex>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>

namespace tamber_worker::gateway {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;

namespace {

constexpr std::size_t kRelayChunk = 64 * 1024;

class ConnectionPool;

// One upstream connection with its read buffer; back to the pool when its
// response was read to the end and both sides keep it alive.
struct Upstream {
    beast::tcp_stream stream;
    beast::flat_buffer buffer;
    std::string address;
    bool reused = false;

    explicit Upstream(beast::tcp_stream s) : stream(std::move(s)) {}
};

class ConnectionPool : public std::enable_shared_from_this<ConnectionPool> {
public:
    explicit ConnectionPool(UpstreamOptions options) : options_(options) {}

    std::unique_ptr<Upstream> take(const std::string& address) {
        const std::lock_guard lock(mutex_);
        auto found = idle_.find(address);
        if (found == idle_.end() || found->second.empty()) return nullptr;
        auto connection = std::move(found->second.back());
        found->second.pop_back();
        connection->reused = true;
        return connection;
    }

    void give_back(std::unique_ptr<Upstream> connection) {
        const std::lock_guard lock(mutex_);
        auto& list = idle_[connection->address];
        if (list.size() >= options_.idle_per_address) list.erase(list.begin());
        list.push_back(std::move(connection));
    }

    const UpstreamOptions& options() const { return options_; }

private:
    UpstreamOptions options_;
    std::mutex mutex_;
    std::map<std::string, std::vector<std::unique_ptr<Upstream>>> idle_;
};

class StreamedBody final : public ResponseBody {
public:
    StreamedBody(std::unique_ptr<Upstream> upstream, std::unique_ptr<http::response_parser<http::buffer_body>> parser,
                 std::shared_ptr<ConnectionPool> pool)
        : upstream_(std::move(upstream)), parser_(std::move(parser)), pool_(std::move(pool)) {}

    asio::awaitable<std::expected<std::optional<std::string>, std::string>> next() override {
        // Not cleared and kept for the body's life: a small answer touches
        // only the bytes it fills.
        if (!space_) space_ = std::make_unique_for_overwrite<char[]>(kRelayChunk);
        while (!parser_->is_done()) {
            parser_->get().body().data = space_.get();
            parser_->get().body().size = kRelayChunk;
            beast::error_code error;
            co_await http::async_read_some(upstream_->stream, upstream_->buffer, *parser_,
                                           asio::redirect_error(asio::use_awaitable, error));
            if (error == http::error::need_buffer) error = {};
            if (error) co_return std::unexpected(error.message());
            const std::size_t got = kRelayChunk - parser_->get().body().size;
            if (got > 0) co_return std::optional<std::string>(std::in_place, space_.get(), got);
        }
        if (parser_->keep_alive() && upstream_) pool_->give_back(std::move(upstream_));
        co_return std::nullopt;
    }

private:
    std::unique_ptr<Upstream> upstream_;
    std::unique_ptr<http::response_parser<http::buffer_body>> parser_;
    std::shared_ptr<ConnectionPool> pool_;
    std::unique_ptr<char[]> space_;
};

class PooledUpstreamClient final : public UpstreamClient {
public:
    explicit PooledUpstreamClient(UpstreamOptions options) : pool_(std::make_shared<ConnectionPool>(options)) {}

    asio::awaitable<std::expected<UpstreamResponse, std::string>> send(UpstreamRequest request) override {
        const std::string address = fmt::format("{}:{}", request.host, request.port);
        http::request<http::string_body> message{http::string_to_verb(request.method), request.target, 11};
        if (message.method() == http::verb::unknown) message.method_string(request.method);
        for (const auto& [name, value] : request.headers) message.insert(name, value);
        message.set(http::field::host, address);
        message.body() = std::move(request.body);
        message.keep_alive(true);
        if (!message.body().empty() || message.method() == http::verb::post || message.method() == http::verb::put ||
            message.method() == http::verb::patch) {
            message.prepare_payload();
        }
        const bool head_request = message.method() == http::verb::head;

        // A kept-alive connection the engine closed meanwhile fails at once:
        // the request then goes over a fresh one.
        for (int attempt = 0; attempt < 2; ++attempt) {
            std::unique_ptr<Upstream> upstream = attempt == 0 ? pool_->take(address) : nullptr;
            if (!upstream) {
                auto connecting = connect(request.host, request.port);
                auto connected = co_await std::move(connecting);
                if (!connected) co_return std::unexpected(connected.error());
                upstream = std::move(*connected);
                upstream->address = address;
            }
            beast::error_code error;
            co_await http::async_write(upstream->stream, message, asio::redirect_error(asio::use_awaitable, error));
            auto parser = std::make_unique<http::response_parser<http::buffer_body>>();
            parser->body_limit(boost::none);
            if (head_request) parser->skip(true);
            if (!error) {
                co_await http::async_read_header(upstream->stream, upstream->buffer, *parser,
                                                 asio::redirect_error(asio::use_awaitable, error));
            }
            if (error) {
                if (upstream->reused) continue;
                co_return std::unexpected(error.message());
            }
            UpstreamResponse response;
            response.status = parser->get().result_int();
            for (const auto& field : parser->get()) response.headers.emplace_back(field.name_string(), field.value());
            if (parser->is_done()) {
                if (parser->keep_alive()) pool_->give_back(std::move(upstream));
            } else {
                response.body = std::make_unique<StreamedBody>(std::move(upstream), std::move(parser), pool_);
            }
            co_return response;
        }
        co_return std::unexpected("engine closed the connection");
    }

private:
    asio::awaitable<std::expected<std::unique_ptr<Upstream>, std::string>> connect(const std::string& host,
                                                                                   std::uint16_t port) {
        const auto executor = co_await asio::this_coro::executor;
        asio::ip::tcp::resolver resolver(executor);
        auto [resolve_error, endpoints] =
            co_await resolver.async_resolve(host, std::to_string(port), asio::as_tuple(asio::use_awaitable));
        if (resolve_error) co_return std::unexpected(resolve_error.message());
        beast::tcp_stream stream(executor);
        stream.expires_after(pool_->options().connect_timeout);
        beast::error_code error;
        co_await stream.async_connect(endpoints, asio::redirect_error(asio::use_awaitable, error));
        stream.expires_never();
        if (error) co_return std::unexpected(error.message());
        stream.socket().set_option(asio::ip::tcp::no_delay(true), error);
        co_return std::make_unique<Upstream>(std::move(stream));
    }

    std::shared_ptr<ConnectionPool> pool_;
};

}  // namespace

std::shared_ptr<UpstreamClient> make_upstream_client(UpstreamOptions options) {
    return std::make_shared<PooledUpstreamClient>(options);
}

}  // namespace tamber_worker::gateway
