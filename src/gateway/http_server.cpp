#include "gateway/http_server.hpp"

#include <boost/asio/redirect_error.hpp>

#include "gateway/http_serve_impl.hpp"

namespace tamber_worker::gateway {

boost::asio::awaitable<void> serve_http_plain(boost::asio::ip::tcp::socket socket, HttpServeOptions options,
                                              RequestHandler handler) {
    try {
        boost::beast::tcp_stream stream(std::move(socket));
        auto serving = detail::serve_http_stream(stream, options, handler);
        co_await std::move(serving);
        boost::beast::error_code ignored;
        stream.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
    } catch (const std::exception&) {
        // The connection ends; nothing a peer sends may end more than that.
    }
}

}  // namespace tamber_worker::gateway
