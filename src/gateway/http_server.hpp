// The HTTP/1.1 service of one accepted connection, shared by the two
// listeners: request heads under a time limit (also the idle limit between
// requests), HTTP/2 clients turned away without a response, request bodies
// read on demand with "100 Continue", and responses written whole or streamed.
#pragma once

#include <chrono>
#include <functional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>

#include "gateway/http_message.hpp"

namespace tamber_worker::gateway {

using RequestHandler = std::function<boost::asio::awaitable<HttpResponse>(HttpRequest)>;

struct HttpServeOptions {
    // A request head not complete within this (counted from the moment the
    // server waits for it) ends the connection without a response.
    std::chrono::steady_clock::duration header_timeout = std::chrono::seconds(15);
    // A request body that does not advance for this long fails its read.
    std::chrono::steady_clock::duration body_idle_timeout = std::chrono::seconds(30);
    // A request body not read whole within this of its first read fails its
    // read (RequestBodyReader::past_deadline), however steadily it comes.
    std::chrono::steady_clock::duration body_total_timeout = std::chrono::seconds(60);
    // One write of the response that makes no progress for this long ends the
    // connection (a client that stopped reading); a long stream is not limited.
    std::chrono::steady_clock::duration write_stall_timeout = std::chrono::seconds(60);
    // Plain connections hand file regions to the kernel (sendfile) through
    // this pool, since reading a file may wait for the disk; none: file
    // bodies are read and written like any other.
    boost::asio::thread_pool* blocking = nullptr;
    // The connection's admission: handed to each request, told of each
    // answer, and left before the connection's socket is closed.
    ConnectionAdmission* admission = nullptr;
};

// Serves requests on a plain TCP connection until it ends. Never throws.
[[nodiscard]] boost::asio::awaitable<void> serve_http_plain(boost::asio::ip::tcp::socket socket,
                                                            HttpServeOptions options, RequestHandler handler);

}  // namespace tamber_worker::gateway
