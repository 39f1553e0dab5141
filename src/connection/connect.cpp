// The one translation unit that knows the WebSocket-over-TLS stream type.
#include "connection/connect.hpp"

#include <atomic>
#include <mutex>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <fmt/format.h>

#include "enrollment/controller_url.hpp"
#include "core/task.hpp"
#include "util/awaitable_tuple.hpp"

// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tamber_worker::connection {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using error_code = boost::system::error_code;

using util::kTuple;

constexpr std::string_view kTimedOut = "controller connection timed out";

// Without permessage-deflate support: the worker never negotiates compression.
using WsStream = websocket::stream<asio::ssl::stream<beast::tcp_stream>, false>;

// The open connection, shared by its two halves.
struct Link {
    // The context takes ownership of the native handle and frees it on destruction, so the Link
    // needs an SSL_CTX reference of its own. last_activity starts at the construction time, not at
    // zero.
    Link(const asio::any_io_executor& executor, SSL_CTX* native)
        : tls_context(native), ws(executor, tls_context), last_activity(Clock::now().time_since_epoch().count()) {}

    // Declared before ws because ws is built from it; members are destroyed in reverse order, so
    // the stream also goes before its context.
    asio::ssl::context tls_context;
    WsStream ws;
    // When the last frame of any kind arrived; the silence watch reads it.
    std::atomic<Clock::rep> last_activity;

    void note_activity() { last_activity.store(Clock::now().time_since_epoch().count()); }
    Clock::time_point last_activity_at() const { return Clock::time_point(Clock::duration(last_activity.load())); }
};

// Holds the Link through a shared pointer, as LinkReader does, so either half can be dropped first
// while the stream stays alive for the other.
class LinkSender final : public FrameSender {
public:
    explicit LinkSender(std::shared_ptr<Link> link) : link_(std::move(link)) {}

    asio::awaitable<error_code> send_text(std::string text) override {
        // Sets the opcode for the messages that follow; without it the write would use whatever
        // message type the stream was last set to.
        link_->ws.text(true);
        // The buffer only points at `text`. That parameter was taken by value and lives in the
        // coroutine frame, so it outlasts the write.
        auto [error, written] = co_await link_->ws.async_write(asio::buffer(text), kTuple);
        co_return error;
    }

    asio::awaitable<error_code> send_ping() override {
        auto [error] = co_await link_->ws.async_ping({}, kTuple);
        co_return error;
    }

    asio::awaitable<error_code> send_close(std::uint16_t code) override {
        // Finishes only after the controller has answered or the stream has failed.
        // connect_controller switches the stream's timeouts off, so the caller has to bound this
        // wait with its own timer.
        auto [error] = co_await link_->ws.async_close(websocket::close_reason(code), kTuple);
        co_return error;
    }

private:
    std::shared_ptr<Link> link_;
};

// OpenSSL's own words ("stream truncated") say neither which stream nor how.
std::string read_failure_text(const error_code& error) {
    if (error == asio::ssl::error::stream_truncated) {
        return "the TLS stream from the controller was cut short: its TCP connection closed without a TLS close_notify";
    }
    return error.message();
}

class LinkReader final : public FrameReader {
public:
    explicit LinkReader(std::shared_ptr<Link> link) : link_(std::move(link)) {}

    // Races reading a message against the silence watch; whichever finishes first cancels the
    // other. Read errors come back as values and not as exceptions, so a failed read also wins the
    // race and is then sorted into Close or Ended.
    asio::awaitable<InboundFrame> read_frame(Clock::duration silence_limit) override {
        using namespace asio::experimental::awaitable_operators;
        // Time spent between two reads, while the session handles the previous frame, must not
        // count as silence, so the clock starts afresh here.
        link_->note_activity();
        beast::flat_buffer buffer;
        auto outcome = co_await (read_message(buffer) || watch_silence(silence_limit));
        if (outcome.index() == 1) co_return InboundFrame{.kind = InboundFrame::Kind::Silent};
        const error_code error = std::get<0>(outcome);
        // Beast reports a completed close handshake as this error. It has to be tested before the
        // general error branch, or an orderly close would be reported as Ended and its code lost.
        if (error == websocket::error::closed) {
            const websocket::close_reason& reason = link_->ws.reason();
            InboundFrame frame{.kind = InboundFrame::Kind::Close, .data = std::string(reason.reason.c_str())};
            // A close frame without a status leaves close_code empty, which the session reports
            // differently from a numbered code. Codes such as 4401 pass through unchanged.
            if (reason.code != websocket::close_code::none) frame.close_code = static_cast<std::uint16_t>(reason.code);
            co_return frame;
        }
        if (error) co_return InboundFrame{.kind = InboundFrame::Kind::Ended, .data = read_failure_text(error)};
        const auto kind = link_->ws.got_text() ? InboundFrame::Kind::Text : InboundFrame::Kind::Binary;
        co_return InboundFrame{.kind = kind, .data = beast::buffers_to_string(buffer.data())};
    }

private:
    // One whole message, piece by piece, so that a message arriving in many
    // frames keeps the silence watch quiet while its pieces arrive.
    asio::awaitable<error_code> read_message(beast::flat_buffer& buffer) {
        // Each pass appends to the same buffer, so it holds the whole message at the end. The 0
        // lets Beast choose the size of each piece; the total is bounded by read_message_max.
        for (;;) {
            auto [error, size] = co_await link_->ws.async_read_some(buffer, 0, kTuple);
            if (error) co_return error;
            link_->note_activity();
            if (link_->ws.is_message_done()) co_return error_code{};
        }
    }

    // Completes once no frame has arrived for `limit`; every frame (control
    // frames included, through the control callback) pushes the end back.
    asio::awaitable<void> watch_silence(Clock::duration limit) {
        // Frames do not touch the timer; they only move last_activity, and the loop works out the
        // end again on waking. With a limit of 30 s and frames at 0 s and 20 s, the timer fires at
        // 30 s, finds the end now at 50 s and sleeps again until then.
        asio::steady_timer timer(co_await asio::this_coro::executor);
        for (;;) {
            const Clock::time_point end = link_->last_activity_at() + limit;
            if (Clock::now() >= end) co_return;
            timer.expires_at(end);
            auto [error] = co_await timer.async_wait(kTuple);
            // Cancelled because a frame arrived: the read has won.
            if (error) throw boost::system::system_error(error);
        }
    }

    std::shared_ptr<Link> link_;
};

core::WorkerError timed_out() { return core::WorkerError::io(std::string(kTimedOut)); }

// The TCP stream reports this error when its deadline passes, whether during connect, TLS
// handshake or upgrade, so all three steps can map it to the same message.
bool is_timeout(const error_code& error) { return error == beast::error::timeout; }

// The outcome of a name lookup that runs on the blocking pool.
struct Lookup {
    explicit Lookup(const asio::any_io_executor& executor) : done(executor) {}

    core::Doorbell done;
    // The job writes the result on a pool thread while the coroutine reads it on its own executor.
    std::mutex mutex;
    error_code error;
    std::vector<tcp::endpoint> endpoints;
};

// An IP literal is answered at once, without a thread or a query. Other hosts are looked up on the
// pool while the coroutine waits for the bell or the deadline. The returned list can be empty,
// which the caller has to check.
asio::awaitable<std::expected<std::vector<tcp::endpoint>, core::WorkerError>> resolve(const ConnectTarget& target,
                                                                                 asio::thread_pool& blocking,
                                                                                 Clock::time_point deadline) {
    using namespace asio::experimental::awaitable_operators;
    error_code literal_error;
    const asio::ip::address literal = asio::ip::make_address(target.host, literal_error);
    if (!literal_error) co_return std::vector<tcp::endpoint>{tcp::endpoint(literal, target.port)};
    // The placeholder of an unusable address must never leave the host as a query.
    if (enrollment::is_unroutable_controller(target.host, target.port)) {
        co_return std::unexpected(core::WorkerError::io("could not resolve to any address"));
    }

    // Shared with the job, because on a timeout this coroutine returns while the lookup may still
    // be running and will write its result later.
    auto lookup = std::make_shared<Lookup>(co_await asio::this_coro::executor);
    // Host and port are copied into the job, since `target` is a reference that may be gone by the
    // time a late job runs.
    asio::post(blocking, [lookup, host = target.host, port = std::to_string(target.port), &blocking] {
        tcp::resolver resolver(blocking.get_executor());
        error_code error;
        // The port is already a number, so numeric_service keeps the resolver from looking it up
        // as a service name.
        const auto results = resolver.resolve(host, port, tcp::resolver::numeric_service, error);
        {
            std::lock_guard lock(lookup->mutex);
            lookup->error = error;
            for (const auto& entry : results) lookup->endpoints.push_back(entry.endpoint());
        }
        // Rung after the result is stored and the lock released, so the woken coroutine finds the
        // endpoints complete and does not block on the mutex.
        lookup->done.ring();
    });
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    auto outcome = co_await (lookup->done.wait() || timer.async_wait(kTuple));
    if (outcome.index() == 1) co_return std::unexpected(timed_out());
    std::lock_guard lock(lookup->mutex);
    if (lookup->error) co_return std::unexpected(core::WorkerError::io(lookup->error.message()));
    co_return std::move(lookup->endpoints);
}

bool is_dns_label_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Accepts one trailing dot, at most 253 characters without it, and labels of 1 to 63 characters
// that neither begin nor end with a hyphen. Underscores are allowed. "a..b" fails: the first dot
// is at 1, so the next label starts at 2, where the second dot makes it empty.
bool is_dns_name(std::string_view name) {
    if (name.ends_with('.')) name.remove_suffix(1);
    if (name.empty() || name.size() > 253) return false;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = name.find('.', start);
        const std::string_view label = name.substr(start, dot == std::string_view::npos ? dot : dot - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        for (const char c : label) {
            if (!is_dns_label_char(c)) return false;
        }
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

// The authority and path of the session address, as written.
std::pair<std::string, std::string> authority_and_path(std::string_view url) {
    // After the scheme is removed, "controller:8443/ws/worker" splits at its first slash, index
    // 15, into "controller:8443" and "/ws/worker". Without a slash the path is "/".
    if (const auto scheme = url.find("://"); scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
    const auto slash = url.find('/');
    if (slash == std::string_view::npos) return {std::string(url), "/"};
    return {std::string(url.substr(0, slash)), std::string(url.substr(slash))};
}

// The order matters: a deadline is reported as such first, then the verifier's own reason, which
// would otherwise be hidden behind OpenSSL's general error text. A connection closed in
// mid-handshake can surface as either of two errors, and both give one message.
core::WorkerError handshake_failure(WsStream& ws, const error_code& error) {
    if (is_timeout(error)) return timed_out();
    if (auto refusal = tls::verification_failure(ws.next_layer().native_handle())) {
        return core::WorkerError::tls(fmt::format("invalid peer certificate: {}", *refusal));
    }
    if (error == asio::error::eof || error == asio::ssl::error::stream_truncated) {
        return core::WorkerError::tls("tls handshake eof");
    }
    return core::WorkerError::tls(error.message());
}

// A declined upgrade still fills in the response, so its status can be shown, for example "HTTP
// error: 403 Forbidden". Other errors carry only their own text.
core::WorkerError upgrade_failure(const error_code& error, const websocket::response_type& response) {
    if (is_timeout(error)) return timed_out();
    if (error == websocket::error::upgrade_declined) {
        return core::WorkerError::websocket(fmt::format("HTTP error: {} {}", response.result_int(),
                                                  std::string_view(response.reason())));
    }
    return core::WorkerError::websocket(error.message());
}

}  // namespace

// The fallback covers hosts that are neither literal nor name: "my host" contains a space, fails
// is_dns_name and gives "localhost".
std::string tls_server_name(std::string_view host) {
    error_code literal_error;
    (void)asio::ip::make_address(std::string(host), literal_error);
    if (!literal_error || is_dns_name(host)) return std::string(host);
    return "localhost";
}

asio::awaitable<std::expected<ControllerConnection, core::WorkerError>> connect_controller(
    const ConnectTarget& target, const tls::SharedClientConfig& config, asio::thread_pool& blocking,
    Clock::duration limit) {
    // One deadline is shared by all steps instead of a fresh limit for each. With a limit of 10 s,
    // a lookup that takes 4 s leaves 6 s for TCP, TLS and the upgrade together.
    const Clock::time_point deadline = Clock::now() + limit;
    const asio::any_io_executor executor = co_await asio::this_coro::executor;

    auto endpoints = co_await resolve(target, blocking, deadline);
    if (!endpoints) co_return std::unexpected(std::move(endpoints.error()));
    if (endpoints->empty()) co_return std::unexpected(core::WorkerError::io("could not resolve to any address"));

    auto link = std::make_shared<Link>(executor, config->acquire_native());
    WsStream& ws = link->ws;
    beast::tcp_stream& transport = beast::get_lowest_layer(ws);

    // Every step from here on times out at the deadline through the TCP stream.
    transport.expires_at(deadline);
    // Tries the endpoints in turn until one accepts; the deadline covers all attempts together,
    // not each one.
    auto [connect_error, endpoint] = co_await transport.async_connect(*endpoints, kTuple);
    if (connect_error) {
        co_return std::unexpected(is_timeout(connect_error) ? timed_out() : core::WorkerError::io(connect_error.message()));
    }

    // The name travels in the first handshake message, so it must be set before async_handshake.
    if (!tls::set_server_name(ws.next_layer().native_handle(), tls_server_name(target.host))) {
        co_return std::unexpected(core::WorkerError::tls("cannot set the TLS server name"));
    }
    auto [handshake_error] = co_await ws.next_layer().async_handshake(asio::ssl::stream_base::client, kTuple);
    if (handshake_error) co_return std::unexpected(handshake_failure(ws, handshake_error));

    // The stream's own timers stay off: the upgrade is already bounded by the TCP deadline, and
    // silence afterwards is measured by LinkReader.
    ws.set_option(websocket::stream_base::timeout{
        .handshake_timeout = websocket::stream_base::none(),
        .idle_timeout = websocket::stream_base::none(),
        .keep_alive_pings = false,
    });
    // A larger message makes the read fail, which read_frame reports as Ended.
    ws.read_message_max(kMaxInboundMessageBytes);
    // Each text goes out as a single frame instead of being split at the size of the write buffer.
    ws.auto_fragment(false);
    ws.write_buffer_bytes(kWriteBufferBytes);
    const auto [authority, path] = authority_and_path(target.session_url);
    // Exactly the handshake's five fields, in this order, and nothing else.
    ws.set_option(websocket::stream_base::decorator([authority](websocket::request_type& request) {
        // Beast generated this key and checks the controller's answer against it, so the same
        // value must go back into the request. It is copied into a string because clear() frees
        // the storage the field view points to.
        const std::string key(request[http::field::sec_websocket_key]);
        request.clear();
        request.set(http::field::host, authority);
        request.set(http::field::connection, "Upgrade");
        request.set(http::field::upgrade, "websocket");
        request.set(http::field::sec_websocket_version, "13");
        request.set(http::field::sec_websocket_key, key);
    }));
    websocket::response_type response;
    auto [upgrade_error] = co_await ws.async_handshake(response, authority, path, kTuple);
    if (upgrade_error) co_return std::unexpected(upgrade_failure(upgrade_error, response));
    if (response.count(http::field::sec_websocket_protocol) != 0) {
        co_return std::unexpected(core::WorkerError::websocket("the controller chose a subprotocol, but none was requested"));
    }
    if (response.count(http::field::sec_websocket_extensions) != 0) {
        co_return std::unexpected(core::WorkerError::websocket("the controller chose an extension, but none was requested"));
    }
    // The deadline would otherwise stay armed on the TCP stream and cut off reads and writes of
    // the open session.
    transport.expires_never();

    // Lets pings, pongs and close frames push back the silence watch, as message pieces do. The
    // pointer is raw because the callback is stored inside the Link's own stream: a shared pointer
    // there would form a cycle and the connection would never be released.
    ws.control_callback([raw = link.get()](websocket::frame_type, beast::string_view) { raw->note_activity(); });
    co_return ControllerConnection{
        .sender = std::make_unique<LinkSender>(link),
        .reader = std::make_unique<LinkReader>(link),
        .executor = executor,
    };
}

}  // namespace tamber_worker::connection
