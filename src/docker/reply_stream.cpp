/*
 * Sends one HTTP request over the engine's Unix socket and hands out the reply body piece by
 * piece, without collecting it. Opening connects, sends and reads the head, each under a deadline;
 * only then does a ReplyStream exist, so status and headers can be read at once. Reads then go on
 * with the same socket, buffer and parser, all held in State, until the parser has seen the whole
 * body.
 */
#include "docker/reply_stream.hpp"

#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "util/awaitable_tuple.hpp"
#include "util/json.hpp"
#include "util/white_space.hpp"

// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tamber_worker::docker {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Stream = beast::basic_stream<asio::local::stream_protocol, asio::any_io_executor, beast::unlimited_rate_policy>;

namespace {
using util::kTuple;
constexpr std::size_t kChunkBytes = 64 * 1024;
}  // namespace

// Lives on the heap, so a ReplyStream can be moved while stream, buffer and parser stay where they
// are. A moved-from ReplyStream has no State and must not be used.
struct ReplyStream::State {
    explicit State(asio::any_io_executor executor) : stream(asio::make_strand(executor)) {}

    Stream stream;
    // Reading the head may also pull in the first body bytes; they wait here, so later reads must
    // use this same buffer.
    beast::flat_buffer buffer;
    http::response_parser<http::buffer_body> parser;
    std::array<char, kChunkBytes> chunk{};
};

// The constructors, assignment and destructor are defined here because unique_ptr needs the
// complete State to delete it.
ReplyStream::ReplyStream(std::unique_ptr<State> state) : state_(std::move(state)) {}
ReplyStream::ReplyStream(ReplyStream&&) noexcept = default;
ReplyStream& ReplyStream::operator=(ReplyStream&&) noexcept = default;
ReplyStream::~ReplyStream() = default;

asio::awaitable<std::expected<ReplyStream, ReplyStreamError>> ReplyStream::open(
    const DockerClient& client, std::string_view method, std::string target,
    std::vector<std::pair<std::string, std::string>> headers,
    std::optional<std::chrono::steady_clock::duration> head_timeout) {
    auto state = std::make_unique<State>(co_await asio::this_coro::executor);
    const auto failed = [](ReplyStreamError::Step step, const boost::system::error_code& error) {
        return std::unexpected(ReplyStreamError{.step = step, .error = error, .timed_out = error == beast::error::timeout});
    };

    // The deadline is set anew before each step, so connecting, sending and waiting for the head
    // each get the full time rather than sharing it.
    state->stream.expires_after(client.request_timeout());
    auto [connect_error] = co_await state->stream.async_connect(
        asio::local::stream_protocol::endpoint(client.socket_path().string()), kTuple);
    if (connect_error) co_return failed(ReplyStreamError::Step::connect, connect_error);

    http::request<http::empty_body> request{http::string_to_verb(method), std::move(target), 11};
    // The engine needs a Host header; the name itself is never looked at.
    request.set(http::field::host, "docker");
    request.set(http::field::user_agent, "tamber-worker");
    for (const auto& [name, value] : headers) request.set(name, value);
    request.prepare_payload();
    state->stream.expires_after(client.request_timeout());
    auto [write_error, written] = co_await http::async_write(state->stream, request, kTuple);
    (void)written;
    if (write_error) co_return failed(ReplyStreamError::Step::send, write_error);

    // Lifts Beast's default body limit, which would otherwise cut off a long stream. It has to
    // happen before the head is read, where a Content-Length is already checked against the limit.
    state->parser.body_limit(boost::none);
    state->stream.expires_after(head_timeout.value_or(client.request_timeout()));
    auto [head_error, head_read] = co_await http::async_read_header(state->stream, state->buffer, state->parser, kTuple);
    (void)head_read;
    if (head_error) co_return failed(ReplyStreamError::Step::read_head, head_error);
    // Clears the head's deadline, so that it cannot strike while the body is being followed.
    state->stream.expires_never();
    co_return ReplyStream(std::move(state));
}

unsigned ReplyStream::status() const { return state_->parser.get().result_int(); }

std::string ReplyStream::header(std::string_view name) const {
    return std::string(state_->parser.get()[beast::string_view(name.data(), name.size())]);
}

asio::awaitable<std::expected<std::optional<std::string>, boost::system::error_code>> ReplyStream::read_some(
    std::optional<std::chrono::steady_clock::duration> idle) {
    State& state = *state_;
    while (!state.parser.is_done()) {
        // The parser moves this pointer and shrinks this size as it writes, so both are reset to
        // the whole chunk before every read.
        state.parser.get().body().data = state.chunk.data();
        state.parser.get().body().size = state.chunk.size();
        if (idle) {
            state.stream.expires_after(*idle);
        } else {
            state.stream.expires_never();
        }
        auto [read_error, read] = co_await http::async_read_some(state.stream, state.buffer, state.parser, kTuple);
        (void)read;
        // The body size now holds the space left over: 65536 minus 65000 left means 536 bytes
        // arrived. The copy lets the next read overwrite the chunk.
        std::string arrived(state.chunk.data(), state.chunk.size() - state.parser.get().body().size);
        // need_buffer only says that the chunk is full; the rest comes with the next read.
        if (read_error && read_error != http::error::need_buffer) {
            // Cancellation is thrown rather than returned, so callers don't mistake it for a
            // broken stream. An idle timeout is a different code, beast::error::timeout, and is
            // returned.
            if (read_error == asio::error::operation_aborted) throw boost::system::system_error(read_error);
            co_return std::unexpected(read_error);
        }
        // A read may yield only framing, such as a chunk header. Looping on keeps an empty string
        // from reaching the caller.
        if (!arrived.empty()) co_return std::optional<std::string>(std::move(arrived));
    }
    co_return std::optional<std::string>{};
}

// Ends both directions but leaves the socket open; an error, for instance on a connection already
// gone, is ignored.
void ReplyStream::shutdown() {
    boost::system::error_code ignored;
    state_->stream.socket().shutdown(asio::local::stream_protocol::socket::shutdown_both, ignored);
}

std::string error_reply_message(std::string_view body) {
    constexpr std::string_view kNoMessage = "no message";
    // A body that isn't a JSON object, or whose "message" is absent or not a string, falls through
    // to being quoted as plain text.
    if (auto value = json::parse(body); value && value->is_object()) {
        const auto message = value->find("message");
        if (message != value->end() && message->is_string()) {
            // An engine that says `{"message":""}` said nothing either.
            std::string text = message->get<std::string>();
            return util::is_blank(text) ? std::string(kNoMessage) : text;
        }
    }
    // Quotes at most 200 bytes and trims the end after the cut: "page not found\n" gives "page not
    // found", and a body of blanks gives "no message".
    constexpr std::size_t kMaxQuoted = 200;
    std::string text(body.substr(0, kMaxQuoted));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '\t')) {
        text.pop_back();
    }
    return text.empty() ? std::string(kNoMessage) : text;
}

}  // namespace tamber_worker::docker
