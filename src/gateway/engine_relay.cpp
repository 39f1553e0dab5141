#include "gateway/engine_relay.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <limits>
#include <chrono>
#include <compare>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/execution/context_as.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>

#include "gateway/head_parser.hpp"
#include "gateway/http_head.hpp"
#include "gateway/listener_support.hpp"
#include "gateway/parsed_reads.hpp"
#include "gateway/socket_now.hpp"
#include "gateway/thread_load.hpp"

namespace tamber_worker::gateway {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;

namespace {

constexpr std::size_t kRelayChunk = 64 * 1024;

DescriptorLimitWarning engine_descriptor_limit("engine_relay");

class ConnectionPool;

using ResponseParser = detail::HeadParser<false>;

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
    // The head of the request being sent, in memory kept for the next one.
    std::string head;
    // The parser of the answer being read.
    std::optional<ResponseParser> parser;
    // Where body bytes are parsed to before they are handed on: kept with the
    // connection, so that a relayed answer allocates no 64 KiB of its own
    // (freeing and taking back such blocks made the allocator hand pages
    // back to the kernel and fault them in again, request after request).
    std::unique_ptr<char[]> space;
    // The engine's address and the I/O context the connection belongs to.
    PoolKey key;
    bool reused = false;

    explicit Upstream(beast::tcp_stream s) : stream(std::move(s)) {}

    ResponseParser& new_parser() {
        parser.reset();
        return parser.emplace();
    }
};

// Idle engine connections, a list of their own per I/O context: a connection
// is only ever used on the context it was made on, so each connection thread
// takes and gives back under a lock that no other thread takes, but for the
// rare sweep and the final close.
class ConnectionPool {
public:
    explicit ConnectionPool(UpstreamOptions options) : options_(options) {}

    std::unique_ptr<Upstream> take(const PoolKey& key) {
        sweep_if_due();
        Shard& shard = shard_of(key.context);
        const std::lock_guard lock(shard.mutex);
        auto found = shard.idle.find(key.address);
        if (found == shard.idle.end()) return nullptr;
        // An emptied list stays for the connection's return (the sweep
        // forgets it once it stays empty).
        if (found->second.empty()) return nullptr;
        auto connection = std::move(found->second.back().connection);
        found->second.pop_back();
        connection->reused = true;
        return connection;
    }

    void give_back(std::unique_ptr<Upstream> connection) {
        // Closed once the lock is released.
        std::unique_ptr<Upstream> dropped;
        sweep_if_due();
        Shard& shard = shard_of(connection->key.context);
        const auto now = std::chrono::steady_clock::now();
        const std::lock_guard lock(shard.mutex);
        auto& list = shard.idle[connection->key.address];
        if (list.size() >= options_.idle_per_address) {
            dropped = std::move(list.front().connection);
            list.erase(list.begin());
        }
        list.push_back({std::move(connection), now});
    }

    const UpstreamOptions& options() const { return options_; }

    void close_all() {
        std::vector<IdleByAddress> closing;
        const std::lock_guard shards_lock(shards_mutex_);
        for (auto& [context, shard] : shards_) {
            const std::lock_guard lock(shard->mutex);
            closing.push_back(std::move(shard->idle));
            shard->idle.clear();
        }
    }

private:
    struct Idle {
        std::unique_ptr<Upstream> connection;
        std::chrono::steady_clock::time_point since;
    };
    using IdleByAddress = std::map<std::string, std::vector<Idle>, std::less<>>;
    struct Shard {
        std::mutex mutex;
        IdleByAddress idle;
    };

    // The calling thread remembers the shard it used last (by pool, since
    // pools come and go), so finding it takes no shared lock.
    Shard& shard_of(const void* context) {
        struct Last {
            std::uint64_t pool = 0;
            const void* context = nullptr;
            Shard* shard = nullptr;
        };
        thread_local Last last;
        if (last.pool == id_ && last.context == context) return *last.shard;
        const std::lock_guard lock(shards_mutex_);
        auto& shard = shards_[context];
        if (!shard) shard = std::make_unique<Shard>();
        last = {id_, context, shard.get()};
        return *shard;
    }

    // Closes connections idle for longer than the limit, in every shard, and
    // forgets addresses left without any; at most a few times per limit.
    void sweep_if_due() {
        const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
        auto last = last_sweep_.load(std::memory_order_relaxed);
        const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(options_.idle_limit / 4);
        if (now - last < period.count()) return;
        // Another thread sweeps just now.
        if (!last_sweep_.compare_exchange_strong(last, now)) return;
        const auto limit = options_.idle_limit;
        const auto at = std::chrono::steady_clock::now();
        // Closed once the locks are released.
        std::vector<std::unique_ptr<Upstream>> stale;
        const std::lock_guard shards_lock(shards_mutex_);
        for (auto& [context, shard] : shards_) {
            const std::lock_guard lock(shard->mutex);
            for (auto entry = shard->idle.begin(); entry != shard->idle.end();) {
                auto& list = entry->second;
                // Oldest first: given back in order.
                auto fresh =
                    std::find_if(list.begin(), list.end(), [&](const Idle& idle) { return at - idle.since < limit; });
                for (auto old = list.begin(); old != fresh; ++old) stale.push_back(std::move(old->connection));
                list.erase(list.begin(), fresh);
                entry = list.empty() ? shard->idle.erase(entry) : std::next(entry);
            }
        }
    }

    static std::uint64_t next_id() {
        static std::atomic<std::uint64_t> made{0};
        return ++made;
    }

    UpstreamOptions options_;
    const std::uint64_t id_ = next_id();
    std::mutex shards_mutex_;
    std::map<const void*, std::unique_ptr<Shard>> shards_;
    // Of the steady clock; the first use sweeps (nothing).
    std::atomic<std::chrono::steady_clock::rep> last_sweep_{std::numeric_limits<std::chrono::steady_clock::rep>::min() / 2};
};

constexpr std::string_view kGivenUp = "the wait for the engine was given up";

// Reads the engine's answer into the connection's buffer and parser until
// the head is complete, or (`until` message) until some of the body, its
// end or a full body buffer is at hand. Not limited in time: a streamed
// answer may pause as long as the engine likes.
asio::awaitable<beast::error_code> receive_parsed(Upstream& upstream, detail::ReadUntil until) {
    auto& parser = *upstream.parser;
    beast::error_code error;
    for (;;) {
        const std::size_t body_room = until == detail::ReadUntil::head ? 0 : parser.body_room;
        if (detail::parse_buffered(upstream.buffer, parser, until, error)) co_return error;
        // Body bytes at hand are handed on before anything more is waited for.
        if (until == detail::ReadUntil::message && parser.body_room != body_room) co_return error;
        const std::size_t room = detail::read_room(upstream.buffer);
        if (room == 0) co_return http::error::buffer_overflow;
        const std::size_t got = co_await upstream.stream.socket().async_receive(
            upstream.buffer.prepare(room), asio::redirect_error(asio::use_awaitable, error));
        upstream.buffer.commit(got);
        if (error == asio::error::eof) co_return detail::end_of_connection(parser);
        if (error) co_return error;
    }
}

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
    StreamedBody(std::unique_ptr<Upstream> upstream, std::shared_ptr<ConnectionPool> pool,
                 std::shared_ptr<UpstreamAbort> abort)
        : upstream_(std::move(upstream)), pool_(std::move(pool)), abort_(std::move(abort)) {
        upstream_->parser->eager(true);
    }

    asio::awaitable<std::expected<std::optional<std::string>, std::string>> next() override {
        while (!parse_buffered()) {
            if (abort_ && abort_->aborted()) co_return std::unexpected(std::string(kGivenUp));
            prepare_space();
            beast::error_code error;
            {
                const WaitGuard waiting(abort_.get(), upstream_->stream);
                auto reading = receive_parsed(*upstream_, detail::ReadUntil::message);
                error = co_await std::move(reading);
            }
            if (abort_ && abort_->aborted()) co_return std::unexpected(std::string(kGivenUp));
            if (error == http::error::need_buffer) error = {};
            if (error) co_return std::unexpected(error.message());
            got_ = kRelayChunk - upstream_->parser->body_room;
        }
        auto at_hand = take();
        if (!at_hand) co_return std::unexpected(std::move(at_hand.error()));
        if (!*at_hand) co_return std::nullopt;
        co_return std::optional<std::string>(std::in_place, **at_hand);
    }

    bool ready() override { return parse_buffered(); }

    std::optional<std::expected<std::optional<std::string_view>, std::string>> take_at_hand() override {
        if (!parse_buffered()) return std::nullopt;
        return take();
    }

private:
    // What `parse_buffered` found.
    std::expected<std::optional<std::string_view>, std::string> take() {
        if (failure_) return std::unexpected(*failure_);
        if (got_ > 0) return std::string_view(upstream_->space.get(), std::exchange(got_, 0));
        // Bytes past the end of the answer would be read as the start of the
        // next one: such a connection is not reused.
        if (upstream_) {
            if (upstream_->parser->keep_alive() && upstream_->buffer.size() == 0) pool_->give_back(std::move(upstream_));
            upstream_.reset();
        }
        return std::nullopt;
    }

    // Not cleared: a small answer touches only the bytes it fills.
    void prepare_space() {
        auto& space = upstream_->space;
        if (!space) space = std::make_unique_for_overwrite<char[]>(kRelayChunk);
        upstream_->parser->body_data = space.get();
        upstream_->parser->body_room = kRelayChunk;
    }

    // Parses what the engine has sent already, without waiting for more;
    // true when a chunk, the end or a failure is at hand.
    bool parse_buffered() {
        // The connection goes (back to the pool) once the answer has ended.
        if (got_ > 0 || failure_ || !upstream_) return true;
        auto& parser = *upstream_->parser;
        if (parser.is_done()) return true;
        if (upstream_->buffer.size() == 0) return false;
        prepare_space();
        beast::error_code error;
        const std::size_t used = parser.put(upstream_->buffer.data(), error);
        upstream_->buffer.consume(used);
        if (error == http::error::need_more || error == http::error::need_buffer) error = {};
        if (error) failure_ = error.message();
        got_ = kRelayChunk - parser.body_room;
        return got_ > 0 || failure_ || parser.is_done();
    }

    std::unique_ptr<Upstream> upstream_;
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
        const auto executor = co_await asio::this_coro::executor;
        PoolKey key{&asio::query(executor, asio::execution::context_as<asio::execution_context&>), {}};
        // "host:port", without a formatting library's run per request.
        char port[8];
        const auto port_end = std::to_chars(std::begin(port), std::end(port), request.port).ptr;
        key.address.reserve(request.host.size() + 1 + static_cast<std::size_t>(port_end - port));
        key.address.append(request.host).append(1, ':').append(port, port_end);
        const bool head_request = request.method == "HEAD";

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
            upstream->head.clear();
            detail::append_engine_request_head(upstream->head, request.method, request.target, request.headers,
                                               key.address, request.body);
            // Head and body in one write.
            const std::array<asio::const_buffer, 2> whole{asio::buffer(upstream->head), asio::buffer(request.body)};
            beast::error_code error;
            auto& parser = upstream->new_parser();
            if (head_request) parser.skip(true);
            {
                const WaitGuard waiting(abort, upstream->stream);
                // What the socket takes at once needs no asynchronous write.
                beast::buffers_suffix<std::array<asio::const_buffer, 2>> rest(whole);
                if (const auto sent = detail::send_now(upstream->stream.socket().native_handle(), rest); sent) {
                    rest.consume(*sent);
                } else {
                    error.assign(sent.error(), boost::system::system_category());
                }
                if (!error && beast::buffer_bytes(rest) > 0) {
                    co_await asio::async_write(upstream->stream, rest, asio::redirect_error(asio::use_awaitable, error));
                }
                if (!error) {
                    // The engine has only just been sent the request: on a busy
                    // thread what is ready runs first (see thread_load.hpp).
                    if (detail::RequestAtWork::others_at_work(detail::kOthersBeforeEmptyRead, true)) {
                        co_await asio::post(executor, asio::use_awaitable);
                        // (An abort meanwhile found no wait to end.)
                        if (abort != nullptr && abort->aborted()) co_return std::unexpected(std::string(kGivenUp));
                    }
                    auto reading = receive_parsed(*upstream, detail::ReadUntil::head);
                    error = co_await std::move(reading);
                }
            }
            if (abort != nullptr && abort->aborted()) co_return std::unexpected(std::string(kGivenUp));
            if (error) {
                if (upstream->reused) continue;
                co_return std::unexpected(error.message());
            }
            UpstreamResponse response;
            response.status = parser.status;
            response.headers = std::move(parser.fields);
            if (parser.is_done()) {
                if (parser.keep_alive()) pool_->give_back(std::move(upstream));
            } else {
                response.body = std::make_unique<StreamedBody>(std::move(upstream), pool_, request.abort);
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
        if (error) {
            // Out of descriptors: one warning a shortage, not one a request.
            engine_descriptor_limit.met(error);
            co_return std::unexpected(error.message());
        }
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
