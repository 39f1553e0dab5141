// A server-side TLS connection with no layers between OpenSSL and its
// socket. What arrives is received straight into the connection's own
// buffer, from which OpenSSL decrypts it; what OpenSSL writes goes to the
// socket (with MSG_NOSIGNAL: a client gone never raises SIGPIPE). The I/O
// library's TLS stream passes every record through a pair of memory buffers
// and several layers of completions, which cost more than the decryption of
// a small request.
//
// Large writes are sealed into records first and sent as one (see
// tls_records.hpp); `read_some` is the only read. One connection is used by
// one coroutine at a time, on one thread.
//
// The TLS state and the receive buffer are made only once the client has
// sent the head of its first record: a connection that sends nothing or a
// byte or two (a flood's) costs a socket and this object, not OpenSSL's
// allocations and their wiping at the end. A head that cannot begin a
// ClientHello ends the connection at once, with no TLS state made either.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/system/error_code.hpp>

struct bio_st;
struct ssl_st;
struct ssl_ctx_st;

namespace tamber_worker::gateway::detail {

class TlsSocket {
public:
    using executor_type = boost::beast::tcp_stream::executor_type;
    using Deadline = std::optional<std::chrono::steady_clock::time_point>;

    // `context` must outlive the connection.
    TlsSocket(boost::asio::ip::tcp::socket socket, ssl_ctx_st* context);
    ~TlsSocket();
    TlsSocket(const TlsSocket&) = delete;
    TlsSocket& operator=(const TlsSocket&) = delete;

    // None until the handshake began (see above).
    [[nodiscard]] ssl_st* native_handle() const { return ssl_; }
    // The socket's stream: the lowest layer, as with the library's streams.
    [[nodiscard]] boost::beast::tcp_stream& next_layer() { return next_; }
    [[nodiscard]] executor_type get_executor() { return next_.get_executor(); }

    // The server's side of the handshake, within `limit`;
    // boost::beast::error::timeout when it passed first. Throws
    // std::bad_alloc when OpenSSL cannot make the connection's state.
    [[nodiscard]] boost::asio::awaitable<boost::system::error_code> handshake(
        std::chrono::steady_clock::duration limit);

    // Reads what can be read into `into` (not empty) without waiting: the
    // bytes read (0 with `error` set when the connection failed or ended),
    // or none when nothing is at hand and `read_some` must wait.
    [[nodiscard]] std::optional<std::size_t> read_now(boost::asio::mutable_buffer into,
                                                      boost::system::error_code& error);

    // Reads at least one byte into `into` (not empty), waiting until
    // `deadline` at most (none: without limit). At the end of the connection:
    // boost::asio::error::eof, whether the client closed it with a TLS
    // close_notify or only with its socket. boost::beast::error::timeout when
    // the deadline passed first.
    [[nodiscard]] boost::asio::awaitable<std::size_t> read_some(boost::asio::mutable_buffer into,
                                                                boost::system::error_code& error, Deadline deadline);

    // Says the connection ends (close_notify) and reads and drops what the
    // client still sends until its own close_notify or its end, for `limit`
    // at most.
    [[nodiscard]] boost::asio::awaitable<void> shutdown(std::chrono::steady_clock::duration limit);

    // The client is not expected to have sent anything yet (it waits for an
    // answer just written): OpenSSL does not try the socket itself for the
    // next read, which would mostly find it empty and cost a system call for
    // nothing; the I/O library's receive takes it (after the thread's ready
    // work, on a busy thread: see thread_load.hpp).
    void expect_quiet() { try_socket_ = false; }

    // Bytes of the client are here that no read has taken yet.
    [[nodiscard]] bool has_pending() const;

    // For the connection's BIO.
    static int socket_of(bio_st* bio);
    static int take_received(bio_st* bio, char* data, int size);

private:
    // Waits for OpenSSL's wish: bytes from the client, or room to write.
    [[nodiscard]] boost::asio::awaitable<boost::system::error_code> wait_for(int reason, Deadline deadline);
    [[nodiscard]] boost::asio::awaitable<boost::system::error_code> receive(Deadline deadline);
    // Receives the head of the client's first record, waits for the rest of
    // that record, then makes the TLS state with the head received for OpenSSL.
    [[nodiscard]] boost::asio::awaitable<boost::system::error_code> start(Deadline deadline);
    // Waits, its first record's head received, until the rest of that record
    // is in the kernel: a client that sends part of a ClientHello and falls
    // silent costs no TLS state and no receive buffer.
    [[nodiscard]] boost::asio::awaitable<boost::system::error_code> first_record_whole(Deadline deadline);
    [[nodiscard]] boost::asio::awaitable<boost::system::error_code> wait_writable(Deadline deadline);
    // Sets the timer that cancels the socket's wait at `deadline` (none: no
    // timer); false when the deadline has passed already. Disarming says
    // whether the timer cancelled the wait.
    [[nodiscard]] bool arm(Deadline deadline);
    [[nodiscard]] bool disarm(Deadline deadline);

    boost::beast::tcp_stream next_;
    ssl_ctx_st* context_;
    ssl_st* ssl_ = nullptr;
    // A record's head: its type, version and length.
    static constexpr std::size_t kRecordHead = 5;
    // The first record's head as it comes, before the TLS state is made.
    std::array<char, kRecordHead> first_head_{};
    std::size_t first_head_received_ = 0;
    // What OpenSSL waits for after a read that found nothing at hand.
    int wish_ = 0;
    // Received, not yet taken by OpenSSL: [taken_, received_) of `space_`.
    std::unique_ptr<char[]> space_;
    std::size_t taken_ = 0;
    std::size_t received_ = 0;
    // OpenSSL's reads may try the socket when nothing was received for them.
    bool try_socket_ = true;
    // Cancels a wait that outlasts its deadline. What its handler may still
    // touch after the connection ended is kept apart, shared with it.
    struct WaitState;
    boost::asio::steady_timer timer_;
    std::shared_ptr<WaitState> wait_state_;
};

}  // namespace tamber_worker::gateway::detail
