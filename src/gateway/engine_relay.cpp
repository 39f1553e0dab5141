#include "gateway/engine_relay.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <compare>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/execution/context_as.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <fmt/format.h>

#include "gateway/http_head.hpp"

namespace tamber_worker::gateway {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;

namespace {

constexpr std::size_t kRelayChunk = 64 * 1024;
// Room for a usual request head without growing.
constexpr std::size_t kUsualRequestHead = 512;

class ConnectionPool;

struct PoolKey {
    const void* context = nullptr;
    std::string address;
    auto operator<=>(const PoolKey&) const = default;
};

// One upstream connection with its read buffer; back to the pool when its
// response was read to the end and both sides keep it alive.
struct Upstream {
    beast::tcp_stream stream;
    beast::flat_buffer buffer;
    // Where body bytes are parsed to before they are handed on: kept with the
    // connection, so that a relayed answer allocates no 64 KiB of its own
    // (freeing and taking back such blocks made the allocator hand pages
    // back to the kernel and fault them in again, request after request).
    std::unique_ptr<char[]> space;
    // The engine's address and the I/O context the connection belongs to.
    PoolKey key;
    bool reused = false;

    explicit Upstream(beast::tcp_stream s) : stream(std::move(s)) {}
};

class ConnectionPool : public std::enable_shared_from_this<ConnectionPool> {
public:
    explicit ConnectionPool(UpstreamOptions options) : options_(options) {}

    std::unique_ptr<Upstream> take(const PoolKey& key) {
        std::vector<std::unique_ptr<Upstream>> stale;
        const std::lock_guard lock(mutex_);
        sweep(stale);
        auto found = idle_.find(key);
        if (found == idle_.end()) return nullptr;
        auto connection = std::move(found->second.back().connection);
        found->second.pop_back();
        if (found->second.empty()) idle_.erase(found);
        connection->reused = true;
        return connection;
    }

    void give_back(std::unique_ptr<Upstream> connection) {
        std::vector<std::unique_ptr<Upstream>> stale;
        const std::lock_guard lock(mutex_);
        sweep(stale);
        auto& list = idle_[connection->key];
        if (list.size() >= options_.idle_per_address) {
            stale.push_back(std::move(list.front().connection));
            list.erase(list.begin());
        }
        list.push_back({std::move(connection), std::chrono::steady_clock::now()});
    }

    const UpstreamOptions& options() const { return options_; }

    void close_all() {
        std::map<PoolKey, std::vector<Idle>> closing;
        const std::lock_guard lock(mutex_);
        closing.swap(idle_);
    }

private:
    struct Idle {
        std::unique_ptr<Upstream> connection;
        std::chrono::steady_clock::time_point since;
    };

    // Moves connections idle for longer than the limit to `stale` (closed by
    // the caller once the lock is released) and forgets addresses left
    // without any; at most a few times per limit.
    void sweep(std::vector<std::unique_ptr<Upstream>>& stale) {
        const auto now = std::chrono::steady_clock::now();
        if (now - last_sweep_ < options_.idle_limit / 4) return;
        last_sweep_ = now;
        for (auto entry = idle_.begin(); entry != idle_.end();) {
            auto& list = entry->second;
            // Oldest first: given back in order.
            auto fresh = std::find_if(list.begin(), list.end(),
                                      [&](const Idle& idle) { return now - idle.since < options_.idle_limit; });
            for (auto old = list.begin(); old != fresh; ++old) stale.push_back(std::move(old->connection));
            list.erase(list.begin(), fresh);
            entry = list.empty() ? idle_.erase(entry) : std::next(entry);
        }
    }

    UpstreamOptions options_;
    std::mutex mutex_;
    std::map<PoolKey, std::vector<Idle>> idle_;
    std::chrono::steady_clock::time_point last_sweep_{};
};

constexpr std::string_view kGivenUp = "the wait for the engine was given up";

// Lets an abort end the wait on `stream` while it lasts.
class WaitGuard {
public:
    WaitGuard(UpstreamAbort* abort, beast::tcp_stream& stream) : abort_(abort) {
        if (abort_ != nullptr) abort_->while_waiting([&stream] { stream.cancel(); });
    }
    WaitGuard(const WaitGuard&) = delete;
    WaitGuard& operator=(const WaitGuard&) = delete;
    ~WaitGuard() {
        if (abort_ != nullptr) abort_->while_waiting(nullptr);
    }

private:
    UpstreamAbort* abort_;
};

class StreamedBody final : public ResponseBody {
public:
    StreamedBody(std::unique_ptr<Upstream> upstream, std::unique_ptr<http::response_parser<http::buffer_body>> parser,
                 std::shared_ptr<ConnectionPool> pool, std::shared_ptr<UpstreamAbort> abort)
        : upstream_(std::move(upstream)), parser_(std::move(parser)), pool_(std::move(pool)), abort_(std::move(abort)) {
        parser_->eager(true);
    }

    asio::awaitable<std::expected<std::optional<std::string>, std::string>> next() override {
        while (!parse_buffered()) {
            if (abort_ && abort_->aborted()) co_return std::unexpected(std::string(kGivenUp));
            prepare_space();
            beast::error_code error;
            {
                const WaitGuard waiting(abort_.get(), upstream_->stream);
                co_await http::async_read_some(upstream_->stream, upstream_->buffer, *parser_,
                                               asio::redirect_error(asio::use_awaitable, error));
            }
            if (abort_ && abort_->aborted()) co_return std::unexpected(std::string(kGivenUp));
            if (error == http::error::need_buffer) error = {};
            if (error) co_return std::unexpected(error.message());
            got_ = kRelayChunk - parser_->get().body().size;
        }
        if (failure_) co_return std::unexpected(*failure_);
        if (got_ > 0) {
            const std::size_t got = std::exchange(got_, 0);
            co_return std::optional<std::string>(std::in_place, upstream_->space.get(), got);
        }
        // Bytes past the end of the answer would be read as the start of the
        // next one: such a connection is not reused.
        if (parser_->keep_alive() && upstream_ && upstream_->buffer.size() == 0) pool_->give_back(std::move(upstream_));
        upstream_.reset();
        co_return std::nullopt;
    }

    bool ready() override { return parse_buffered(); }

private:
    // Not cleared: a small answer touches only the bytes it fills.
    void prepare_space() {
        auto& space = upstream_->space;
        if (!space) space = std::make_unique_for_overwrite<char[]>(kRelayChunk);
        parser_->get().body().data = space.get();
        parser_->get().body().size = kRelayChunk;
    }

    // Parses what the engine has sent already, without waiting for more;
    // true when a chunk, the end or a failure is at hand.
    bool parse_buffered() {
        if (got_ > 0 || failure_ || parser_->is_done()) return true;
        if (!upstream_ || upstream_->buffer.size() == 0) return false;
        prepare_space();
        beast::error_code error;
        const std::size_t used = parser_->put(upstream_->buffer.data(), error);
        upstream_->buffer.consume(used);
        if (error == http::error::need_more || error == http::error::need_buffer) error = {};
        if (error) failure_ = error.message();
        got_ = kRelayChunk - parser_->get().body().size;
        return got_ > 0 || failure_ || parser_->is_done();
    }

    std::unique_ptr<Upstream> upstream_;
    std::unique_ptr<http::response_parser<http::buffer_body>> parser_;
    std::shared_ptr<ConnectionPool> pool_;
    std::shared_ptr<UpstreamAbort> abort_;
    // Body bytes parsed into the connection's space and not yet handed out.
    std::size_t got_ = 0;
    std::optional<std::string> failure_;
};

class PooledUpstreamClient final : public UpstreamClient {
public:
    explicit PooledUpstreamClient(UpstreamOptions options) : pool_(std::make_shared<ConnectionPool>(options)) {}

    asio::awaitable<std::expected<UpstreamResponse, std::string>> send(UpstreamRequest request) override {
        const std::string address = fmt::format("{}:{}", request.host, request.port);
        const auto executor = co_await asio::this_coro::executor;
        const PoolKey key{&asio::query(executor, asio::execution::context_as<asio::execution_context&>), address};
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
        // Head and body in one write.
        std::string head;
        head.reserve(kUsualRequestHead);
        detail::append_head(head, message);
        const std::array<asio::const_buffer, 2> whole{asio::buffer(head), asio::buffer(message.body())};

        // A kept-alive connection the engine closed meanwhile fails at once:
        // the request then goes over a fresh one.
        UpstreamAbort* const abort = request.abort.get();
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (abort != nullptr && abort->aborted()) co_return std::unexpected(std::string(kGivenUp));
            std::unique_ptr<Upstream> upstream = attempt == 0 ? pool_->take(key) : nullptr;
            if (!upstream) {
                auto connecting = connect(request.host, request.port);
                auto connected = co_await std::move(connecting);
                if (!connected) co_return std::unexpected(connected.error());
                upstream = std::move(*connected);
                upstream->key = key;
            }
            // Given up while connecting.
            if (abort != nullptr && abort->aborted()) co_return std::unexpected(std::string(kGivenUp));
            beast::error_code error;
            auto parser = std::make_unique<http::response_parser<http::buffer_body>>();
            parser->body_limit(boost::none);
            if (head_request) parser->skip(true);
            {
                const WaitGuard waiting(abort, upstream->stream);
                co_await asio::async_write(upstream->stream, whole, asio::redirect_error(asio::use_awaitable, error));
                if (!error) {
                    co_await http::async_read_header(upstream->stream, upstream->buffer, *parser,
                                                     asio::redirect_error(asio::use_awaitable, error));
                }
            }
            if (abort != nullptr && abort->aborted()) co_return std::unexpected(std::string(kGivenUp));
            if (error) {
                if (upstream->reused) continue;
                co_return std::unexpected(error.message());
            }
            UpstreamResponse response;
            response.status = parser->get().result_int();
            const auto& head = parser->get();
            response.headers.reserve(static_cast<std::size_t>(std::distance(head.begin(), head.end())));
            for (const auto& field : head) response.headers.emplace_back(field.name_string(), field.value());
            if (parser->is_done()) {
                if (parser->keep_alive()) pool_->give_back(std::move(upstream));
            } else {
                response.body = std::make_unique<StreamedBody>(std::move(upstream), std::move(parser), pool_, request.abort);
            }
            co_return response;
        }
        co_return std::unexpected("engine closed the connection");
    }

    void close_idle() override { pool_->close_all(); }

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
