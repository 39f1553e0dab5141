// The transport of one controller session: name resolution, TCP, the pinned
// mutual-TLS handshake and the WebSocket upgrade at "/ws/worker". The open
// connection is handed out as two halves behind small interfaces, so that the
// WebSocket-over-TLS stream type stays inside one translation unit.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/system/error_code.hpp>

#include "tls/pinned.hpp"
#include "core/worker_error.hpp"

namespace tamber_worker::connection {

// Limits of the open connection.
inline constexpr std::size_t kMaxInboundMessageBytes = 64ull << 20;
inline constexpr std::size_t kWriteBufferBytes = 128ull << 10;

// The sending half. One send at a time; each is written and flushed whole. A
// send cancelled half-way (terminal cancellation) leaves the connection unusable.
class FrameSender {
public:
    virtual ~FrameSender() = default;
    [[nodiscard]] virtual boost::asio::awaitable<boost::system::error_code> send_text(std::string text) = 0;
    // A ping with an empty payload.
    [[nodiscard]] virtual boost::asio::awaitable<boost::system::error_code> send_ping() = 0;
    // The close frame with `code`, then the rest of the closing handshake
    // (the controller's close frame, the end of TLS and TCP).
    [[nodiscard]] virtual boost::asio::awaitable<boost::system::error_code> send_close(std::uint16_t code) = 0;
};

struct InboundFrame {
    enum class Kind {
        Text,
        Binary,
        // The controller's close frame; `close_code` is absent when it carried none.
        Close,
        // The frame stream ended or reading failed (including a frame that breaks
        // the protocol, such as a masked frame from the server or an oversized message).
        Ended,
        // No frame of any kind (pings, pongs and partial messages included) for the whole limit.
        Silent,
    };

    Kind kind = Kind::Ended;
    // Text or binary message, the close frame's reason, or why the stream ended.
    std::string data;
    std::optional<std::uint16_t> close_code;
};

// The receiving half. Pings are answered by the connection itself. One read
// at a time; a read cancelled half-way leaves the connection unusable.
class FrameReader {
public:
    virtual ~FrameReader() = default;
    [[nodiscard]] virtual boost::asio::awaitable<InboundFrame> read_frame(
        std::chrono::steady_clock::duration silence_limit) = 0;
};

// Both halves run their operations on `executor` (a strand): every coroutine
// that uses either half must run there. The TCP connection closes, without a
// close frame, once both halves are gone.
struct ControllerConnection {
    std::unique_ptr<FrameSender> sender;
    std::unique_ptr<FrameReader> reader;
    boost::asio::any_io_executor executor;
};

struct ConnectTarget {
    // "wss://{host}:{port}/ws/worker": its authority is the upgrade's "Host"
    // exactly as written, its path the request target.
    std::string session_url;
    std::string host;
    std::uint16_t port = 0;
};

// Opens the connection. Must be awaited from a coroutine running on a strand;
// the connection's halves use that strand. Name resolution runs on
// `blocking`; a resolution still running when the limit expires finishes
// there and its result is dropped. The whole set-up is bounded by `limit`
// ("controller connection timed out", an `Io` error). Failures: `Io` for
// resolution and TCP, `Tls` for the handshake (the pin verifier's reason when
// it refused), `WebSocket` for the upgrade.
[[nodiscard]] boost::asio::awaitable<std::expected<ControllerConnection, core::WorkerError>> connect_controller(
    const ConnectTarget& target, const tls::SharedClientConfig& config, boost::asio::thread_pool& blocking,
    std::chrono::steady_clock::duration limit);

// The TLS server name for `host`: the host itself when it is a DNS name or an
// IP literal, else "localhost". IP literals are never sent as SNI.
[[nodiscard]] std::string tls_server_name(std::string_view host);

}  // namespace tamber_worker::connection
