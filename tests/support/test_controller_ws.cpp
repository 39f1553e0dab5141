// The test controller's WebSocket side: one reader recording what the worker
// sends and one writer draining the session's outbox, per connection.
//
// A thin stream layer between WebSocket and TLS lets a test silence the
// controller completely (Beast answers pings by itself, so silence has to sit
// below it) or stop reading the socket.
#include "support/test_controller_transport.hpp"

#include <boost/asio/compose.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames,
// which allocate and free through the same awaitable_frame_base operators.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tamber_worker::testing::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Named, not anonymous: the session coroutine keeps the connection in its frame.
namespace controller_ws {

// Between WebSocket and TLS: can swallow every write (silence) and hold reads back.
template <class Next>
class GateStream {
public:
    using executor_type = typename Next::executor_type;
    using next_layer_type = Next;

    explicit GateStream(Next&& next) : next_(std::move(next)), resume_(next_.get_executor()) {}

    executor_type get_executor() noexcept { return next_.get_executor(); }
    Next& next_layer() noexcept { return next_; }
    const Next& next_layer() const noexcept { return next_; }

    // There is no way back: once set, later writes are swallowed for the life of the stream. A
    // write already handed to next_ still completes.
    void silence() { silent_ = true; }
    void pause_reads() { reads_paused_ = true; }
    // Cancelling the timer only wakes a read that is waiting; what lets it through is the cleared
    // flag, which it checks again.
    void resume_reads() {
        reads_paused_ = false;
        resume_.cancel();
    }

    // Waits while paused, then starts the read on next_, then passes its result up. Pausing holds
    // back reads started later; one already handed to next_ still delivers its data. The error
    // code of the cancelled timer is ignored.
    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return asio::async_compose<Token, void(beast::error_code, std::size_t)>(
            [this, buffers, reading = false](auto& self, beast::error_code ec = {}, std::size_t n = 0) mutable {
                if (reading) {
                    self.complete(ec, n);
                    return;
                }
                if (reads_paused_) {
                    resume_.expires_at(asio::steady_timer::time_point::max());
                    resume_.async_wait(std::move(self));  // woken by resume_reads, then checks again
                    return;
                }
                // Has to be set before the move, because the flag lives in the lambda that moves
                // along with self.
                reading = true;
                next_.async_read_some(buffers, std::move(self));
            },
            token, next_);
    }

    // Step 0 picks the path, step 1 finishes a swallowed write and step 2 passes on the result of
    // a real one. Beast's automatic pongs come through here too, which is why silence covers them.
    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return asio::async_compose<Token, void(beast::error_code, std::size_t)>(
            [this, buffers, step = 0](auto& self, beast::error_code ec = {}, std::size_t n = 0) mutable {
                switch (step) {
                case 0:
                    if (silent_) {
                        step = 1;
                        asio::post(next_.get_executor(), std::move(self));  // never complete inline
                    } else {
                        step = 2;
                        next_.async_write_some(buffers, std::move(self));
                    }
                    return;
                case 1:
                    // Claims the full length, for example 10 of 10 bytes, so the layers above
                    // carry on as if the data had gone out.
                    self.complete({}, asio::buffer_size(buffers));
                    return;
                default:
                    self.complete(ec, n);
                }
            },
            token, next_);
    }

private:
    Next next_;
    asio::steady_timer resume_;
    bool silent_ = false;
    bool reads_paused_ = false;
};

// WebSocket closing goes through the layer below.
template <class Next>
void teardown(beast::role_type role, GateStream<Next>& stream, beast::error_code& ec) {
    using beast::websocket::teardown;
    // The call goes to the TLS stream directly, so neither silence nor paused reads apply to it.
    teardown(role, stream.next_layer(), ec);
}

template <class Next, class Handler>
void async_teardown(beast::role_type role, GateStream<Next>& stream, Handler&& handler) {
    using beast::websocket::async_teardown;
    async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

using WsStream = websocket::stream<GateStream<TlsStream>>;

// Both coroutines hold it by shared_ptr, so it lives until reader and writer are done. They run on
// the controller's thread, which is why wake and reader_done need no lock. session and state stay
// empty until the upgrade is accepted.
struct WsConnection {
    WsConnection(std::shared_ptr<ControllerShared> shared, TlsStream&& tls, asio::any_io_executor executor)
        : shared(std::move(shared)), ws(std::move(tls)), wake(executor) {}

    std::shared_ptr<ControllerShared> shared;
    WsStream ws;
    asio::steady_timer wake;  // the writer sleeps on it while the outbox is empty
    std::shared_ptr<WsSession> session;
    std::shared_ptr<SessionState> state;
    bool reader_done = false;

    tcp::socket& socket() { return beast::get_lowest_layer(ws).socket(); }
    // Ends the connection without a close frame or a TLS close_notify. Pending socket operations
    // fail, which is how the reader learns of it.
    void close_socket() {
        beast::error_code ignored;
        socket().shutdown(tcp::socket::shutdown_both, ignored);
        socket().close(ignored);
    }
};

}  // namespace controller_ws

namespace {

using controller_ws::WsConnection;
using controller_ws::WsStream;

constexpr std::size_t kWsMessageLimit = 256ull << 20;

asio::awaitable<void> read_loop(std::shared_ptr<WsConnection> connection) {
    for (;;) {
        beast::flat_buffer buffer;
        auto [ec, n] = co_await connection->ws.async_read(buffer, kTuple);
        if (ec) {
            // Whichever operation read the worker's close frame (this read, or our
            // own close handshake), its code is kept in reason().
            std::optional<std::uint16_t> code;
            // none means that no code arrived, as when the connection just broke; end_session then
            // gets an empty optional instead of 0.
            if (connection->ws.reason().code != websocket::close_code::none) {
                code = connection->ws.reason().code;
            }
            connection->shared->end_session(*connection->state, ec.message(), code);
            break;
        }
        std::string data = beast::buffers_to_string(buffer.data());
        if (connection->ws.got_text()) {
            connection->shared->on_text_frame(connection->session, *connection->state, std::move(data));
        } else {
            connection->shared->record_event(*connection->state, {WsEvent::Kind::binary, std::move(data), 0});
        }
    }
    connection->reader_done = true;
    // A writer asleep on wake has no deadline, so without this it would keep the connection alive
    // for good. A busy writer sees reader_done once the outbox is empty.
    connection->wake.cancel();
}

asio::awaitable<void> write_loop(std::shared_ptr<WsConnection> connection) {
    WsStream& ws = connection->ws;
    for (;;) {
        // No wake-up gets lost between this look and the wait below: the coroutine does not give
        // up the thread in between, and wake_writer runs on that same thread.
        std::optional<Outgoing> item = connection->shared->take_outgoing(*connection->state);
        if (!item) {
            if (connection->reader_done) {
                break;
            }
            connection->wake.expires_at(asio::steady_timer::time_point::max());
            co_await connection->wake.async_wait(kTuple);
            continue;
        }
        beast::error_code ec;
        switch (item->kind) {
        case Outgoing::Kind::text:
        case Outgoing::Kind::binary: {
            ws.text(item->kind == Outgoing::Kind::text);
            std::size_t n = 0;
            if (item->fragment_size == 0) {
                std::tie(ec, n) = co_await ws.async_write(asio::buffer(item->data), kTuple);
                break;
            }
            // One message in several frames of at most fragment_size bytes.
            std::string_view rest = item->data;
            // With fragment_size 3, "abcdefg" goes out as "abc", "def" and a final "g";
            // rest.empty() marks the last frame. The check sits at the end so that empty data
            // still sends one empty frame.
            do {
                std::string_view piece = rest.substr(0, item->fragment_size);
                rest.remove_prefix(piece.size());
                std::tie(ec, n) =
                    co_await ws.async_write_some(rest.empty(), asio::buffer(piece.data(), piece.size()), kTuple);
            } while (!ec && !rest.empty());
            break;
        }
        case Outgoing::Kind::ping:
            std::tie(ec) = co_await ws.async_ping(websocket::ping_data(item->data), kTuple);
            break;
        case Outgoing::Kind::close:
            // Finishes only when the closing handshake is over, so items queued behind it wait
            // that long. With code 0 Beast sends an empty close frame and leaves out the reason.
            std::tie(ec) = co_await ws.async_close(websocket::close_reason(static_cast<websocket::close_code>(item->code), item->data), kTuple);
            break;
        case Outgoing::Kind::raw: {
            std::size_t n = 0;
            // Written below the WebSocket layer, so the bytes go out without framing, but still
            // through the gate: after silence they are swallowed too.
            std::tie(ec, n) = co_await asio::async_write(ws.next_layer(), asio::buffer(item->data), kTuple);
            break;
        }
        case Outgoing::Kind::drop:
            connection->close_socket();
            ws.next_layer().resume_reads();  // a paused reader must see the end too
            break;
        case Outgoing::Kind::silence:
            ws.next_layer().silence();
            break;
        case Outgoing::Kind::stop_reading:
            ws.next_layer().pause_reads();
            break;
        case Outgoing::Kind::resume_reading:
            ws.next_layer().resume_reads();
            break;
        }
        connection->shared->outgoing_done(*connection->state);
        if (ec) {
            // The connection is unusable; make the reader notice too.
            connection->close_socket();
            break;
        }
    }
    connection->state->wake_writer = nullptr;
}

}  // namespace

asio::awaitable<void> serve_websocket(std::shared_ptr<ControllerShared> shared, TlsStream tls, HttpRequest request,
                                      HttpRequestRecord record) {
    auto executor = co_await asio::this_coro::executor;
    auto connection = std::make_shared<WsConnection>(shared, std::move(tls), executor);
    WsStream& ws = connection->ws;
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = std::chrono::seconds(30);
    // No idle limit and no automatic pings: a quiet worker is not cut off, and the pings it
    // receives come from the outbox.
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws.set_option(timeouts);
    ws.read_message_max(kWsMessageLimit);
    // Beast may otherwise split a long message on its own, which would break the rule that
    // fragment_size 0 sends one frame.
    ws.auto_fragment(false);

    auto [accept_error] = co_await ws.async_accept(request, kTuple);
    if (accept_error) {
        shared->note_tls_failure("websocket accept: " + accept_error.message());
        co_return;
    }
    // Must come before the callbacks and loops below, which use connection->state. Items queued
    // before the writer starts are not lost, as it looks at the outbox first.
    std::tie(connection->session, connection->state) = shared->open_session(std::move(record));
    // The state holds the callback below and the connection holds the state, so a shared_ptr in it
    // would form a cycle.
    std::weak_ptr<WsConnection> weak = connection;
    connection->state->wake_writer = [weak] {
        if (auto alive = weak.lock()) {
            alive->wake.cancel();
        }
    };
    // Runs while async_read handles a control frame. A bare pointer is enough, because the
    // callback is stored in ws, which the connection owns. For a close frame the payload is only
    // the reason text, so the code comes from ws.reason().
    ws.control_callback([raw = connection.get()](websocket::frame_type kind, beast::string_view payload) {
        WsEvent event{WsEvent::Kind::ping, std::string(payload), 0};
        if (kind == websocket::frame_type::pong) {
            event.kind = WsEvent::Kind::pong;
        } else if (kind == websocket::frame_type::close) {
            event.kind = WsEvent::Kind::close;
            event.close_code = raw->ws.reason().code;
        }
        raw->shared->record_event(*raw->state, std::move(event));
    });

    // The writer gets a coroutine of its own while this one reads, as Beast allows one read and
    // one write in flight at a time.
    asio::co_spawn(executor, write_loop(connection), log_exception);
    co_await read_loop(connection);
}


}  // namespace tamber_worker::testing::detail
