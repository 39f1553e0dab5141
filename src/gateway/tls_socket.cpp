#include "gateway/tls_socket.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <span>

#include <sys/ioctl.h>
#include <sys/socket.h>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "gateway/socket_now.hpp"
#include "gateway/thread_load.hpp"
#include "gateway/tls_records.hpp"

namespace tamber_worker::gateway::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
using boost::system::error_code;

namespace {

int send_without_signal(BIO* bio, const char* data, int size) {
    BIO_clear_retry_flags(bio);
    if (size <= 0) return 0;
    const iovec piece{const_cast<char*>(data), static_cast<std::size_t>(size)};
    const auto sent = send_now(TlsSocket::socket_of(bio), std::span<const iovec>(&piece, 1));
    if (sent && *sent > 0) return static_cast<int>(*sent);
    if (sent) {
        BIO_set_retry_write(bio);
    } else {
        errno = sent.error();
    }
    return -1;
}

// Made once, kept for the life of the process.
const BIO_METHOD* socket_method() {
    static const BIO_METHOD* const method =
        new_bio_method("socket without SIGPIPE", TlsSocket::take_received, send_without_signal);
    return method;
}

// The error OpenSSL reports for a call that failed with `reason`; its queue
// is left empty for the next call.
error_code failure_of(int reason) {
    const unsigned long queued = ERR_peek_last_error();
    const int system = errno;
    ERR_clear_error();
    if (reason == SSL_ERROR_ZERO_RETURN) return asio::error::eof;
    if (queued != 0) return {static_cast<int>(queued), asio::error::get_ssl_category()};
    if (reason == SSL_ERROR_SYSCALL && system != 0) return {system, boost::system::system_category()};
    return asio::error::eof;
}

}  // namespace

// Room for a whole record of the largest size with its framing.
constexpr std::size_t kReceiveSpace = 17 * 1024;

struct TlsSocket::WaitState {
    asio::ip::tcp::socket* socket = nullptr;
    // Which wait the timer is set for; a timer of an earlier one does nothing.
    std::uint64_t wait = 0;
    bool expired = false;
};

int TlsSocket::socket_of(BIO* bio) { return static_cast<TlsSocket*>(BIO_get_data(bio))->next_.socket().native_handle(); }

int TlsSocket::take_received(BIO* bio, char* data, int size) {
    BIO_clear_retry_flags(bio);
    auto* self = static_cast<TlsSocket*>(BIO_get_data(bio));
    if (size <= 0) return 0;
    if (const std::size_t staged = self->received_ - self->taken_; staged > 0) {
        const std::size_t count = std::min(staged, static_cast<std::size_t>(size));
        std::memcpy(data, self->space_.get() + self->taken_, count);
        self->taken_ += count;
        return static_cast<int>(count);
    }
    if (!self->try_socket_) {
        BIO_set_retry_read(bio);
        return -1;
    }
    // What the socket has is taken at once, with no completion of the I/O
    // library to wait for (a body the client is sending, a request that came
    // behind another).
    for (;;) {
        const ssize_t got = ::recv(self->next_.socket().native_handle(), data, static_cast<std::size_t>(size),
                                   MSG_DONTWAIT);
        // (At the end of the connection too: the receive that waits reports it.)
        if (got > 0) return static_cast<int>(got);
        if (got < 0 && errno == EINTR) continue;
        BIO_set_retry_read(bio);
        return -1;
    }
}

TlsSocket::TlsSocket(asio::ip::tcp::socket socket, ssl_ctx_st* context)
    : next_(std::move(socket)),
      context_(context),
      timer_(next_.get_executor()),
      wait_state_(std::make_shared<WaitState>()) {
    wait_state_->socket = &next_.socket();
}

namespace {

// The record layer's most a record may carry unencrypted.
constexpr std::size_t kLargestPlainRecord = std::size_t{1} << 14;

// Whether `head`, the first bytes of a record head (up to all five), can
// begin a ClientHello: a handshake record (22) of TLS 1.0 to 1.3 (3.1 to
// 3.4) carrying 1 byte to 16 KiB (a ClientHello may come in several
// records; none may be empty).
bool can_begin_client_hello(std::span<const char> head) {
    const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(head[at]); };
    if (!head.empty() && byte(0) != 22) return false;
    if (head.size() > 1 && byte(1) != 3) return false;
    if (head.size() > 2 && (byte(2) < 1 || byte(2) > 4)) return false;
    if (head.size() < 5) return true;
    const std::size_t length = (std::size_t{byte(3)} << 8) | byte(4);
    return length >= 1 && length <= kLargestPlainRecord;
}

}  // namespace

asio::awaitable<error_code> TlsSocket::first_record_whole(Deadline deadline) {
    const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(first_head_[at]); };
    const int length = (int{byte(3)} << 8) | byte(4);
    const int socket = next_.socket().native_handle();
    int queued = 0;
    if (::ioctl(socket, FIONREAD, &queued) == 0 && queued >= length) co_return error_code();
    // The socket reads as ready only once the whole record is there (or the
    // client's end); where the system will not, the TLS state is made now.
    if (::setsockopt(socket, SOL_SOCKET, SO_RCVLOWAT, &length, sizeof length) != 0) co_return error_code();
    if (!arm(deadline)) co_return beast::error::timeout;
    error_code error;
    co_await next_.socket().async_wait(asio::socket_base::wait_read, asio::redirect_error(asio::use_awaitable, error));
    const bool expired = disarm(deadline);
    const int one = 1;
    if (::setsockopt(socket, SOL_SOCKET, SO_RCVLOWAT, &one, sizeof one) != 0 && !error) {
        error = error_code(errno, boost::system::system_category());
    }
    if (expired) co_return beast::error::timeout;
    co_return error;
}

asio::awaitable<error_code> TlsSocket::start(Deadline deadline) {
    while (first_head_received_ < kRecordHead) {
        if (!arm(deadline)) co_return beast::error::timeout;
        error_code error;
        const std::size_t got = co_await next_.socket().async_receive(
            asio::buffer(first_head_.data() + first_head_received_, kRecordHead - first_head_received_),
            asio::redirect_error(asio::use_awaitable, error));
        if (disarm(deadline)) co_return beast::error::timeout;
        if (error) co_return error;
        first_head_received_ += got;
        // Anything else ends here, before OpenSSL's state and buffer are made.
        if (!can_begin_client_hello(std::span<const char>(first_head_.data(), first_head_received_))) {
            co_return error_code(boost::system::errc::protocol_error, boost::system::generic_category());
        }
    }
    auto whole = first_record_whole(deadline);
    if (const error_code error = co_await std::move(whole)) co_return error;
    space_ = std::make_unique_for_overwrite<char[]>(kReceiveSpace);
    std::memcpy(space_.get(), first_head_.data(), kRecordHead);
    taken_ = 0;
    received_ = kRecordHead;
    const BIO_METHOD* method = socket_method();
    ssl_ = method != nullptr ? SSL_new(context_) : nullptr;
    BIO* bio = ssl_ != nullptr ? BIO_new(method) : nullptr;
    if (bio == nullptr) {
        SSL_free(ssl_);
        ssl_ = nullptr;
        ERR_clear_error();
        throw std::bad_alloc();
    }
    BIO_set_data(bio, this);
    BIO_set_init(bio, 1);
    // One BIO reads and writes (the connection takes it over).
    SSL_set_bio(ssl_, bio, bio);
    // Takes all that was received at once rather than a record header and
    // then its body.
    SSL_set_read_ahead(ssl_, 1);
    SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_set_accept_state(ssl_);
    co_return error_code();
}

TlsSocket::~TlsSocket() {
    wait_state_->socket = nullptr;
    SSL_free(ssl_);
}

bool TlsSocket::has_pending() const {
    return received_ > taken_ || (ssl_ != nullptr && SSL_has_pending(ssl_) == 1);
}

bool TlsSocket::arm(Deadline deadline) {
    if (!deadline) return true;
    if (*deadline <= std::chrono::steady_clock::now()) return false;
    const std::uint64_t this_wait = ++wait_state_->wait;
    wait_state_->expired = false;
    timer_.expires_at(*deadline);
    timer_.async_wait([state = wait_state_, this_wait](const error_code& timer_error) {
        if (timer_error || state->socket == nullptr || state->wait != this_wait) return;
        state->expired = true;
        error_code ignored;
        state->socket->cancel(ignored);
    });
    return true;
}

bool TlsSocket::disarm(Deadline deadline) {
    if (!deadline) return false;
    const bool expired = wait_state_->expired;
    ++wait_state_->wait;
    timer_.cancel();
    return expired;
}

asio::awaitable<error_code> TlsSocket::receive(Deadline deadline) {
    // The client waits for the answer just written: on a busy thread what
    // is ready runs first (see thread_load.hpp).
    if (!try_socket_ && RequestAtWork::others_at_work(kOthersBeforeEmptyRead, false)) {
        co_await asio::post(next_.get_executor(), asio::use_awaitable);
    }
    if (!arm(deadline)) co_return beast::error::timeout;
    error_code error;
    // A receive of the I/O library rather than a wait for readability,
    // which would re-register the socket with the reactor every time.
    const std::size_t got = co_await next_.socket().async_receive(
        asio::buffer(space_.get(), kReceiveSpace), asio::redirect_error(asio::use_awaitable, error));
    if (disarm(deadline)) co_return beast::error::timeout;
    try_socket_ = true;
    taken_ = 0;
    received_ = error ? 0 : got;
    co_return error;
}

asio::awaitable<error_code> TlsSocket::wait_writable(Deadline deadline) {
    if (!arm(deadline)) co_return beast::error::timeout;
    error_code error;
    co_await next_.socket().async_wait(asio::socket_base::wait_write, asio::redirect_error(asio::use_awaitable, error));
    if (disarm(deadline)) co_return beast::error::timeout;
    co_return error;
}

asio::awaitable<error_code> TlsSocket::wait_for(int reason, Deadline deadline) {
    if (reason == SSL_ERROR_WANT_READ) {
        auto receiving = receive(deadline);
        co_return co_await std::move(receiving);
    }
    auto waiting = wait_writable(deadline);
    co_return co_await std::move(waiting);
}

asio::awaitable<error_code> TlsSocket::handshake(std::chrono::steady_clock::duration limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    if (ssl_ == nullptr) {
        auto starting = start(deadline);
        if (const error_code error = co_await std::move(starting)) co_return error;
    }
    ERR_clear_error();
    for (;;) {
        const int result = SSL_do_handshake(ssl_);
        if (result == 1) {
            // (What checking a client's certificate may have left.)
            ERR_clear_error();
            co_return error_code();
        }
        const int reason = SSL_get_error(ssl_, result);
        if (reason != SSL_ERROR_WANT_READ && reason != SSL_ERROR_WANT_WRITE) co_return failure_of(reason);
        auto waiting = wait_for(reason, deadline);
        if (const error_code error = co_await std::move(waiting)) co_return error;
    }
}

std::optional<std::size_t> TlsSocket::read_now(asio::mutable_buffer into, error_code& error) {
    error = {};
    // (No TLS without a handshake.)
    if (ssl_ == nullptr) {
        error = asio::error::not_connected;
        return 0;
    }
    // (An error another connection of this thread left behind would make
    // OpenSSL take a plain "wait" for a failure.)
    if (ERR_peek_error() != 0) ERR_clear_error();
    std::size_t got = 0;
    const int result = SSL_read_ex(ssl_, into.data(), into.size(), &got);
    if (result == 1) return got;
    const int reason = SSL_get_error(ssl_, result);
    if (reason == SSL_ERROR_WANT_READ || reason == SSL_ERROR_WANT_WRITE) {
        wish_ = reason;
        return std::nullopt;
    }
    error = failure_of(reason);
    return 0;
}

asio::awaitable<std::size_t> TlsSocket::read_some(asio::mutable_buffer into, error_code& error, Deadline deadline) {
    for (;;) {
        if (const auto got = read_now(into, error)) co_return *got;
        auto waiting = wait_for(wish_, deadline);
        error = co_await std::move(waiting);
        if (error) co_return 0;
    }
}

asio::awaitable<void> TlsSocket::shutdown(std::chrono::steady_clock::duration limit) {
    if (ssl_ == nullptr) co_return;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    ERR_clear_error();
    for (;;) {
        const int result = SSL_shutdown(ssl_);
        if (result == 1) co_return;
        if (result == 0) {
            // Ours went out; what the client still sends is read and dropped
            // until its own close_notify or its end.
            char dropped[4096];
            error_code error;
            do {
                auto reading = read_some(asio::buffer(dropped), error, deadline);
                co_await std::move(reading);
            } while (!error);
            co_return;
        }
        const int reason = SSL_get_error(ssl_, result);
        if (reason != SSL_ERROR_WANT_READ && reason != SSL_ERROR_WANT_WRITE) {
            ERR_clear_error();
            co_return;
        }
        auto waiting = wait_for(reason, deadline);
        if (co_await std::move(waiting)) co_return;
    }
}

}  // namespace tamber_worker::gateway::detail
