/*
 * Accepts HTTP connections on a Unix socket and answers each from a table of scripted replies, one
 * request per connection. The constructor binds and listens on the caller's thread, then starts a
 * background thread that runs the accept loop and a coroutine per connection. Callers script
 * replies and read the recorded requests from their own threads, so both collections are guarded
 * by one mutex.
 */
#include "support/docker_engine_stub.hpp"

#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tamber_worker::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using local = asio::local::stream_protocol;

namespace {
// Makes each awaited operation return its error code as a value instead of throwing, so a client
// that disconnects simply ends its own coroutine.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
}

// The io_context is declared first and so destroyed last, after the acceptor and the held sockets
// that refer to it.
struct DockerEngineStub::Server {
    asio::io_context io;
    local::acceptor acceptor{io};
    std::thread thread;

    mutable std::mutex mutex;
    std::map<std::string, Reply> replies;
    std::vector<Request> requests;
    // Connections told to hang stay open here until the stub goes.
    std::vector<std::shared_ptr<local::socket>> hung;

    // Returns a copy, so the lock is released before the caller suspends. For "/info?x=1" it tries
    // that whole string, then "/info", then falls back to 404.
    Reply reply_for(const std::string& target) {
        const std::lock_guard lock(mutex);
        if (auto exact = replies.find(target); exact != replies.end()) return exact->second;
        const std::string path = target.substr(0, target.find('?'));
        if (auto by_path = replies.find(path); by_path != replies.end()) return by_path->second;
        return Reply{404, R"({"message":"page not found"})"};
    }

    asio::awaitable<void> serve(std::shared_ptr<local::socket> socket) {
        beast::flat_buffer buffer;
        http::request<http::string_body> request;
        auto [read_error, read] = co_await http::async_read(*socket, buffer, request, kTuple);
        (void)read;
        if (read_error) co_return;
        const std::string target(request.target());
        {
            const std::lock_guard lock(mutex);
            // Recorded before any reply goes out, so a client that has its answer will find its
            // request in the list.
            requests.push_back(Request{std::string(request.method_string()), target, request.body()});
        }
        const Reply reply = reply_for(target);
        boost::system::error_code ignored;
        switch (reply.behaviour) {
            case Reply::Behaviour::Hang: {
                const std::lock_guard lock(mutex);
                // Without this extra owner the socket would close when the coroutine returns, and
                // the client would see end of stream instead of silence.
                hung.push_back(socket);
                co_return;
            }
            case Reply::Behaviour::Close:
                socket->close(ignored);
                co_return;
            case Reply::Behaviour::Truncate: {
                const std::string head = "HTTP/1.1 " + std::to_string(reply.status) +
                                         " OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                         std::to_string(reply.body.size() + 100) + "\r\n\r\n" + reply.body;
                co_await asio::async_write(*socket, asio::buffer(head), kTuple);
                socket->close(ignored);
                co_return;
            }
            case Reply::Behaviour::Answer:
                break;
        }
        http::response<http::string_body> response{static_cast<http::status>(reply.status), 11};
        response.set(http::field::content_type, "application/json");
        response.set(http::field::connection, "close");
        response.body() = reply.body;
        // Derives Content-Length from the body, so it must follow the body's assignment.
        response.prepare_payload();
        co_await http::async_write(*socket, response, kTuple);
        socket->shutdown(local::socket::shutdown_both, ignored);
    }

    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto socket = std::make_shared<local::socket>(io);
            auto [error] = co_await acceptor.async_accept(*socket, kTuple);
            if (error) co_return;
            // The coroutine shares ownership of the socket, which outlives this loop iteration.
            asio::co_spawn(io, serve(socket), asio::detached);
        }
    }
};

DockerEngineStub::DockerEngineStub(std::filesystem::path socket_path)
    : socket_path_(std::move(socket_path)), server_(std::make_unique<Server>()) {
    std::error_code ignored;
    // A leftover socket file at this path would make bind fail.
    std::filesystem::remove(socket_path_, ignored);
    const local::endpoint endpoint(socket_path_.string());
    server_->acceptor.open(endpoint.protocol());
    server_->acceptor.bind(endpoint);
    server_->acceptor.listen();
    // Queued before the thread starts, because run() returns at once when it has no work.
    asio::co_spawn(server_->io, server_->accept_loop(), asio::detached);
    server_->thread = std::thread([server = server_.get()] { server->io.run(); });
}

DockerEngineStub::~DockerEngineStub() {
    // Stopping makes run() return even with connections pending; the join must finish before the
    // Server is destroyed.
    server_->io.stop();
    server_->thread.join();
    std::error_code ignored;
    std::filesystem::remove(socket_path_, ignored);
}

void DockerEngineStub::script(const std::string& target, Reply reply) {
    const std::lock_guard lock(server_->mutex);
    // Scripting the same target again replaces its earlier reply.
    server_->replies.insert_or_assign(target, std::move(reply));
}

std::vector<DockerEngineStub::Request> DockerEngineStub::requests() const {
    const std::lock_guard lock(server_->mutex);
    return server_->requests;
}

}  // namespace tamber_worker::testing
