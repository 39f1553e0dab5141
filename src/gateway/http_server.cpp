#include "gateway/http_server.hpp"

#include <algorithm>
#include <cerrno>

#include <pthread.h>
#include <signal.h>
#include <sys/sendfile.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>

#include "gateway/http_serve_impl.hpp"
#include "util/blocking.hpp"

namespace tamber_worker::gateway {

namespace detail {

namespace {

// What one sendfile call moved: bytes, 0 at the end of the file, or -errno.
ssize_t send_from_file(int socket, int file, std::uint64_t offset, std::uint64_t length) {
    // sendfile moves at most this much per call.
    constexpr std::uint64_t kLargestCall = 0x7ffff000;
    // sendfile has no MSG_NOSIGNAL: a client gone raises SIGPIPE, which is
    // kept blocked and taken back here whatever the process does with it.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    sigset_t previous;
    ::pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
    auto position = static_cast<off_t>(offset);
    ssize_t result = 0;
    for (;;) {
        result = ::sendfile(socket, file, &position, std::min(length, kLargestCall));
        if (result >= 0) break;
        if (errno != EINTR) {
            result = -errno;
            break;
        }
    }
    sigset_t pending;
    sigemptyset(&pending);
    if (::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
        const timespec no_wait{};
        (void)::sigtimedwait(&pipe_signal, nullptr, &no_wait);
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return result;
}

// True once the socket takes more bytes; false when `limit` passed first.
asio::awaitable<bool> wait_writable(beast::tcp_stream& stream, std::chrono::steady_clock::duration limit) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(stream.get_executor(), limit);
    beast::error_code error;
    auto writable = stream.socket().async_wait(asio::socket_base::wait_write,
                                               asio::redirect_error(asio::use_awaitable, error));
    auto waiting = std::move(writable) || timer.async_wait(asio::use_awaitable);
    const auto first = co_await std::move(waiting);
    co_return first.index() == 0 && !error;
}

// A response message for `response`'s status and headers, its fields kept in
// `arena`.
template <class Body>
http::response<Body, ArenaFields> response_head_message(HeadArena& arena, const HttpResponse& response,
                                                         unsigned version) {
    http::response<Body, ArenaFields> message{std::piecewise_construct, std::make_tuple(),
                                              std::make_tuple(arena.allocator())};
    message.result(static_cast<http::status>(response.status));
    message.version(version);
    for (const auto& [name, value] : response.headers) message.insert(name, value);
    return message;
}

}  // namespace

void append_whole_response_head(std::string& out, HttpResponse& response, unsigned version, bool keep_alive,
                                bool head_only) {
    if (append_quick_response_head(out, response.status, version, response.headers, keep_alive, ResponseFraming::whole,
                                   response.body.size())) {
        return;
    }
    append_whole_response_head_with_beast(out, response, version, keep_alive, head_only);
}

void append_streamed_response_head(std::string& out, const HttpResponse& response, unsigned version,
                                   bool keep_alive, bool chunked) {
    const ResponseFraming framing = response.stream_length ? ResponseFraming::length
                                    : chunked              ? ResponseFraming::chunked
                                                           : ResponseFraming::to_the_end;
    if (append_quick_response_head(out, response.status, version, response.headers, keep_alive, framing,
                                   response.stream_length.value_or(0))) {
        return;
    }
    append_streamed_response_head_with_beast(out, response, version, keep_alive, chunked);
}

void append_whole_response_head_with_beast(std::string& out, HttpResponse& response, unsigned version,
                                           bool keep_alive, bool head_only) {
    HeadArena arena;
    auto message = response_head_message<http::string_body>(arena, response, version);
    message.keep_alive(keep_alive);
    message.body() = std::move(response.body);
    const bool announced = message.find(http::field::content_length) != message.end();
    if (!(head_only && announced)) message.prepare_payload();
    response.body = std::move(message.body());
    append_head(out, message);
}

void append_streamed_response_head_with_beast(std::string& out, const HttpResponse& response, unsigned version,
                                              bool keep_alive, bool chunked) {
    HeadArena arena;
    auto message = response_head_message<http::empty_body>(arena, response, version);
    if (response.stream_length) {
        message.content_length(*response.stream_length);
    } else if (chunked) {
        message.chunked(true);
    }
    message.keep_alive(keep_alive);
    append_head(out, message);
}

asio::awaitable<bool> send_file_regions(beast::tcp_stream& stream, ResponseBody& body, std::uint64_t length,
                                        const HttpServeOptions& options) {
    auto& socket = stream.socket();
    beast::error_code error;
    socket.native_non_blocking(true, error);
    if (error) co_return false;
    std::uint64_t sent = 0;
    for (;;) {
        auto producing = body.next_region();
        auto next = co_await std::move(producing);
        if (!next) co_return false;
        if (!*next) break;
        const FileRegion region = **next;
        if (sent + region.length > length) co_return false;
        std::uint64_t done = 0;
        while (done < region.length) {
            // Reading the file may wait for the disk: not on an I/O thread.
            auto sending = [fd = socket.native_handle(), region, done] {
                return send_from_file(fd, region.fd, region.offset + done, region.length - done);
            };
            const ssize_t moved = co_await util::run_blocking(*options.blocking, std::move(sending));
            if (moved == -EAGAIN || moved == -EWOULDBLOCK) {
                auto waiting = wait_writable(stream, options.write_stall_timeout);
                if (!co_await std::move(waiting)) co_return false;
                continue;
            }
            // 0: the file became shorter than announced.
            if (moved <= 0) co_return false;
            done += static_cast<std::uint64_t>(moved);
        }
        sent += region.length;
    }
    // A body that ended short of its announced length must not let the client
    // read the next response as the rest of this one.
    co_return sent == length;
}

}  // namespace detail

boost::asio::awaitable<void> serve_http_plain(boost::asio::ip::tcp::socket socket, HttpServeOptions options,
                                              RequestHandler handler) {
    try {
        boost::beast::tcp_stream stream(std::move(socket));
        // Admission may shut the socket down until the connection has left it.
        const detail::LeaveBeforeClosing leaving(options.admission);
        auto serving = detail::serve_http_stream(stream, options, handler);
        co_await std::move(serving);
        boost::beast::error_code ignored;
        stream.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
    } catch (const std::exception&) {
        // The connection ends; nothing a peer sends may end more than that.
    }
    if (options.admission != nullptr) options.admission->leave();
}

}  // namespace tamber_worker::gateway
