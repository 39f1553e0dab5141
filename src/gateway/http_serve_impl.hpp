// The HTTP/1.1 connection loop over a plain TCP stream (beast::tcp_stream)
// or a TLS socket. Included only by the two translation units that serve a
// plain and a TLS connection, so the Beast templates are compiled there
// alone.
#pragma once

#include <array>
#include <charconv>
#include <cerrno>
#include <chrono>
#include <iterator>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>


#include "gateway/deferred_arms.hpp"
#include "gateway/gateway_error.hpp"
#include "gateway/head_parser.hpp"
#include "gateway/http_head.hpp"
#include "gateway/http_server.hpp"
#include "gateway/parsed_reads.hpp"
#include "gateway/socket_now.hpp"
#include "gateway/thread_load.hpp"
#include "gateway/tls_records.hpp"
#include "gateway/tls_socket.hpp"
#include "util/ascii.hpp"

namespace tamber_worker::gateway::detail {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace asio = boost::asio;

using RequestParser = HeadParser<true>;

constexpr std::size_t kBodyReadSize = 256 * 1024;
// How often a TLS client that sent something while waiting is looked at again
// for the end of its connection.
constexpr auto kWatchRecheck = std::chrono::milliseconds(50);

// Writes all of `buffers` (taken by value: a coroutine must not keep a
// reference to a temporary); false when the connection must end. The limit
// counts from the last progress: a slow client that keeps taking bytes is
// never cut off, one that stopped reading is.
template <class Buffers>
asio::awaitable<bool> write_all(beast::tcp_stream& stream, Buffers buffers,
                                std::chrono::steady_clock::duration stall_limit, std::string* /*sealed*/ = nullptr,
                                BytePieces* /*spent*/ = nullptr) {
    beast::buffers_suffix<Buffers> rest(buffers);
    // What the socket takes at once needs no asynchronous write.
    const auto sent = send_now(stream.socket().native_handle(), rest);
    if (!sent) co_return false;
    rest.consume(*sent);
    while (beast::buffer_bytes(rest) > 0) {
        beast::error_code error;
        stream.expires_after(stall_limit);
        const std::size_t written =
            co_await stream.async_write_some(rest, asio::redirect_error(asio::use_awaitable, error));
        stream.expires_never();
        // No progress without an error would only repeat itself.
        if (error || written == 0) co_return false;
        rest.consume(written);
    }
    co_return true;
}

// Over TLS, all of `buffers` is sealed into records first, in `sealed` (kept
// by the caller from one write to the next), and sent with as few socket
// writes as the kernel allows: written record by record, each would be a
// send of its own, which costs more than the encryption itself for a large
// body. Once sealed, the plain bytes are not needed any more: `spent`, when
// given (the pieces `buffers` lie in), is let go of then, before the send
// waits for the client, so that the memory it holds goes back at once.
template <class Buffers>
asio::awaitable<bool> write_all(TlsSocket& stream, Buffers buffers, std::chrono::steady_clock::duration stall_limit,
                                std::string* sealed = nullptr, BytePieces* spent = nullptr) {
    std::string own;
    if (sealed == nullptr) sealed = &own;
    sealed->clear();
    {
        TlsRecordSealer sealer(stream.native_handle(), *sealed);
        if (!sealer.usable()) co_return false;
        for (const auto piece : beast::buffers_range_ref(buffers)) {
            if (!sealer.seal({static_cast<const char*>(piece.data()), piece.size()})) co_return false;
        }
    }
    if (spent != nullptr) *spent = {};
    // What the socket takes at once needs no second coroutine.
    const auto sent = send_now(stream.next_layer().socket().native_handle(), asio::buffer(*sealed));
    if (!sent) co_return false;
    if (*sent == sealed->size()) co_return true;
    auto writing = write_all(stream.next_layer(), asio::buffer(*sealed) + *sent, stall_limit);
    co_return co_await std::move(writing);
}

// Over TLS, OpenSSL reads the socket itself and the coroutine waits only
// when nothing is at hand: no completion is queued for data already there.
// Until the parser has the whole head or message (or its body buffer is
// full: http::error::need_buffer); at the connection's end with nothing of a
// message, http::error::end_of_stream.
template <class Parser>
asio::awaitable<beast::error_code> read_parsed(TlsSocket& stream, beast::flat_buffer& buffer, Parser& parser,
                                               ReadUntil until, std::chrono::steady_clock::duration limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    beast::error_code error;
    while (!parse_buffered(buffer, parser, until, error)) {
        const std::size_t room = read_room(buffer);
        if (room == 0) co_return http::error::buffer_overflow;
        const auto space = buffer.prepare(room);
        std::optional<std::size_t> got = stream.read_now(space, error);
        if (!got) {
            auto reading = stream.read_some(space, error, deadline);
            got = co_await std::move(reading);
        }
        buffer.commit(*got);
        if (error == asio::error::eof) co_return end_of_connection(parser);
        if (error) co_return error;
    }
    co_return error;
}

// The same with the I/O library's reads, over a plain stream that keeps the
// time limit itself (only the model transfer listener's, which reads little).
template <class Parser>
asio::awaitable<beast::error_code> read_parsed(beast::tcp_stream& stream, beast::flat_buffer& buffer, Parser& parser,
                                               ReadUntil until, std::chrono::steady_clock::duration limit) {
    beast::error_code error;
    stream.expires_after(limit);
    if (until == ReadUntil::head) {
        co_await http::async_read_header(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, error));
    } else {
        co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, error));
    }
    stream.expires_never();
    co_return error;
}

template <class Stream>
class ParserBodyReader final : public RequestBodyReader, public DeferredArm {
public:
    ParserBodyReader(Stream& stream, beast::flat_buffer& buffer, RequestParser& parser, bool expect_continue,
                     HttpServeOptions options)
        : stream_(stream),
          buffer_(buffer),
          parser_(parser),
          expect_continue_(expect_continue),
          options_(options),
          without_body_(parser.is_done()) {}

    asio::awaitable<std::expected<std::string, std::string>> read_some() override {
        if (!alive_) co_return std::unexpected("request is over");
        if (parser_.is_done()) co_return std::string();
        beast::error_code error;
        if (expect_continue_) {
            expect_continue_ = false;
            static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
            auto writing = write_all(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                                     options_.write_stall_timeout);
            if (!co_await std::move(writing)) co_return std::unexpected("write 100 Continue failed");
        }
        // The body's whole time runs from its first read.
        const auto now = std::chrono::steady_clock::now();
        if (!deadline_) deadline_ = now + options_.body_total_timeout;
        std::string chunk(kBodyReadSize, '\0');
        while (!parser_.is_done()) {
            parser_.body_data = chunk.data();
            parser_.body_room = chunk.size();
            const auto left = *deadline_ - std::chrono::steady_clock::now();
            if (left <= std::chrono::steady_clock::duration::zero()) {
                past_deadline_ = true;
                co_return std::unexpected("the request body's time is up");
            }
            auto reading = read_parsed(stream_, buffer_, parser_, ReadUntil::message,
                                       std::min<std::chrono::steady_clock::duration>(options_.body_idle_timeout, left));
            error = co_await std::move(reading);
            if (error == http::error::need_buffer) error = {};
            if (error && std::chrono::steady_clock::now() >= *deadline_) past_deadline_ = true;
            if (error) co_return std::unexpected(error.message());
            const std::size_t got = chunk.size() - parser_.body_room;
            if (got > 0) {
                chunk.resize(got);
                co_return chunk;
            }
        }
        co_return std::string();
    }

    std::optional<std::uint64_t> announced_length() const override {
        if (without_body_) return 0;
        auto length = parser_.content_length();
        if (length) return static_cast<std::uint64_t>(*length);
        return std::nullopt;
    }

    bool past_deadline() const override { return past_deadline_; }

    void watch_client(std::function<void()> gone) override {
        stop_watching();
        if (!watching_ || !parser_.is_done()) return;
        // Its next request is here already: the client stays.
        bool next_at_hand = buffer_.size() > 0;
        if constexpr (std::is_same_v<Stream, TlsSocket>) {
            next_at_hand = next_at_hand || stream_.has_pending();
        }
        if (next_at_hand) {
            watching_ = false;
            return;
        }
        gone_ = std::move(gone);
        // On a connection thread the watch waits for the thread's next tick:
        // by then nearly every engine has answered and the watch has ended
        // without having cost anything (not even its allocation).
        if (auto* deferred = DeferredArms::of_this_thread()) {
            deferred->defer(*this);
        } else {
            arm_deferred();
        }
    }

    // The watch starts: the deferral is over (or there was none).
    void arm_deferred() override {
        watch_ = std::make_shared<Watch>();
        watch_->gone = std::move(gone_);
        arm(watch_);
    }

    void stop_watching() override {
        if (DeferredArm::is_linked()) DeferredArm::unlink();
        gone_ = nullptr;
        if (!watch_) return;
        watch_->stopped = true;
        if (watch_->armed) {
            boost::system::error_code ignored;
            beast::get_lowest_layer(stream_).socket().cancel(ignored);
        }
        if (watch_->recheck) watch_->recheck->cancel();
        watch_.reset();
    }

    ~ParserBodyReader() override { stop_watching(); }

    // The request is over for the handler; the client is watched until the
    // response has been written.
    void end() { alive_ = false; }

private:
    // Outlives the reader while a receive it started is pending.
    struct Watch final {
        std::function<void()> gone;
        bool stopped = false;
        // A wait for the socket to become readable is pending.
        bool armed = false;
        std::array<char, 1> peeked{};
        std::unique_ptr<asio::steady_timer> recheck;
    };
    enum class Seen { gone, stays, quiet, unsure };

    // Waits for the socket to become readable: no task, and over TLS no
    // decryption, while the client stays quiet. A read that only peeks waits
    // as a wait for readability would, but one started while the socket is
    // known to be drained costs no system call (such a wait re-registers the
    // socket every time).
    void arm(const std::shared_ptr<Watch>& watch) {
        watch->armed = true;
        beast::get_lowest_layer(stream_).socket().async_receive(
            asio::buffer(watch->peeked), asio::socket_base::message_peek,
            [this, watch](const boost::system::error_code& error, std::size_t) {
                watch->armed = false;
                if (watch->stopped) return;
                react(watch, error ? Seen::gone : look());
            });
    }

    void react(const std::shared_ptr<Watch>& watch, Seen seen) {
        switch (seen) {
            case Seen::gone:
                watch->stopped = true;
                watch->gone();
                return;
            case Seen::stays:
                watch->stopped = true;
                watching_ = false;
                return;
            case Seen::quiet:
                arm(watch);
                return;
            case Seen::unsure:
                // Over TLS a closing client's last record is data too: it is
                // gone once its end of the connection follows.
                if (!watch->recheck) watch->recheck = std::make_unique<asio::steady_timer>(stream_.get_executor());
                watch->recheck->expires_after(kWatchRecheck);
                watch->recheck->async_wait([this, watch](const boost::system::error_code&) {
                    if (!watch->stopped) react(watch, look());
                });
                return;
        }
    }

    // What the socket says about the client, read without taking anything.
    Seen look() {
        const int fd = beast::get_lowest_layer(stream_).socket().native_handle();
        pollfd state{.fd = fd, .events = POLLIN | POLLRDHUP, .revents = 0};
        if (::poll(&state, 1, 0) < 0) return Seen::quiet;
        if ((state.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return Seen::gone;
        char first = 0;
        const ssize_t got = ::recv(fd, &first, 1, MSG_PEEK | MSG_DONTWAIT);
        // Its end of the connection, with nothing before it.
        if (got == 0) return Seen::gone;
        if (got < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? Seen::quiet : Seen::gone;
        if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
            return Seen::stays;
        } else {
            return (state.revents & POLLRDHUP) != 0 ? Seen::gone : Seen::unsure;
        }
    }

    Stream& stream_;
    beast::flat_buffer& buffer_;
    RequestParser& parser_;
    bool expect_continue_;
    HttpServeOptions options_;
    bool without_body_;
    bool alive_ = true;
    bool watching_ = true;
    // When the body's whole time is up (set at its first read), and whether
    // a read failed for it.
    std::optional<std::chrono::steady_clock::time_point> deadline_;
    bool past_deadline_ = false;
    // What a watch put off calls once it sees the client gone.
    std::function<void()> gone_;
    std::shared_ptr<Watch> watch_;
};

// Sends the regions of a file body of exactly `length` bytes from the file
// (sendfile); false when the connection must end.
[[nodiscard]] asio::awaitable<bool> send_file_regions(beast::tcp_stream& stream, ResponseBody& body,
                                                      std::uint64_t length, const HttpServeOptions& options);

constexpr std::size_t kUsualHead = 1024;
// Buffers a connection keeps between its responses, up to this much each
// (what a large body made them grow to goes).
constexpr std::size_t kKeptSpace = 16 * 1024;

// Where a connection gathers (and over TLS seals) what it writes, kept from
// one response to the next so a small answer allocates none of it.
struct ResponseSpace {
    std::string out;
    std::string sealed;

    ResponseSpace() { out.reserve(kUsualHead); }
    void trim() {
        out.clear();
        if (out.capacity() > kKeptSpace) std::string().swap(out);
        if (sealed.capacity() > kKeptSpace) std::string().swap(sealed);
    }
};

// The line that opens a chunk of `size` bytes.
inline void append_chunk_size(std::string& out, std::size_t size) {
    char digits[2 * sizeof(std::size_t)];
    const auto end = std::to_chars(std::begin(digits), std::end(digits), size, 16).ptr;
    out.append(digits, end).append("\r\n");
}

// What a streamed response holds back before it writes anyway.
constexpr std::size_t kHeldBackBytes = 64 * 1024;

// False when the connection must end (write failed, or a streamed body
// failed or ended short of its announced length).
//
// A response goes out in as few writes as it can without delaying anything:
// its head, chunks and end are gathered while the body has its next chunk at
// hand, and whatever is gathered is written before the body is waited for.
// (Over TLS each write ends in a record of its own and is a send of its own.)
template <class Stream>
asio::awaitable<bool> write_response(Stream& stream, HttpResponse& response, unsigned version, bool keep_alive,
                                     bool head_only, const HttpServeOptions& options, ResponseSpace& space) {
    std::string& out = space.out;
    out.clear();
    // Over TLS: what `out` is sealed into on its way out.
    std::string& sealed = space.sealed;
    if (!response.stream) {
        append_whole_response_head(out, response, version, keep_alive, head_only);
        const std::array<asio::const_buffer, 2> whole{
            asio::buffer(out), head_only ? asio::const_buffer() : asio::buffer(response.body)};
        auto writing = write_all(stream, whole, options.write_stall_timeout, &sealed);
        // A response that says the connection closes is the last one.
        co_return co_await std::move(writing) && keep_alive;
    }

    const bool chunked = !response.stream_length && version >= 11;
    // An HTTP/1.0 client without a length reads to the end of the connection.
    if (!response.stream_length && !chunked) keep_alive = false;
    append_streamed_response_head(out, response, version, keep_alive, chunked);
    // Writes what is gathered; false when the connection must end.
    const auto flush = [&stream, &out, &sealed, &options]() -> asio::awaitable<bool> {
        if (out.empty()) co_return true;
        auto writing = write_all(stream, asio::buffer(out), options.write_stall_timeout, &sealed);
        const bool written = co_await std::move(writing);
        out.clear();
        co_return written;
    };
    if (head_only) {
        auto writing = flush();
        co_return co_await std::move(writing) && keep_alive;
    }

    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
        if (options.blocking != nullptr && response.stream_length && response.stream->has_file_regions()) {
            auto writing = flush();
            if (!co_await std::move(writing)) co_return false;
            auto sending = send_file_regions(stream, *response.stream, *response.stream_length, options);
            const bool whole = co_await std::move(sending);
            co_return whole && keep_alive;
        }
    }

    std::uint64_t sent = 0;
    bool whole = true;
    // What is gathered and then `pieces` (one chunk of `size` bytes) from
    // their own memory, for one write.
    std::vector<asio::const_buffer> gather;
    const auto gather_behind = [&](const auto& pieces, std::size_t size) {
        if (chunked) append_chunk_size(out, size);
        gather.clear();
        // (No empty piece: a TLS stream would write nothing of the rest.)
        if (!out.empty()) gather.push_back(asio::buffer(out));
        for (const std::string_view piece : pieces) {
            if (!piece.empty()) gather.push_back(asio::buffer(piece));
        }
        static constexpr std::string_view kChunkEnd = "\r\n";
        if (chunked) gather.push_back(asio::buffer(kChunkEnd));
        return std::span<const asio::const_buffer>(gather);
    };
    const bool pieced = response.stream->has_pieces();
    for (;;) {
        if (pieced) {
            if (!response.stream->ready()) {
                auto writing = flush();
                if (!co_await std::move(writing)) co_return false;
            }
            auto producing = response.stream->next_pieces();
            auto next = co_await std::move(producing);
            if (!next) {
                whole = false;
                break;
            }
            if (!*next) break;
            const std::size_t size = (*next)->size();
            if (size == 0) continue;
            if (response.stream_length && sent + size > *response.stream_length) {
                whole = false;
                break;
            }
            // A small chunk is gathered like any other; a large one goes
            // out straight from its pieces.
            if (out.size() + size < kHeldBackBytes) {
                if (chunked) append_chunk_size(out, size);
                for (const std::string_view piece : (*next)->pieces) out += piece;
                if (chunked) out += "\r\n";
            } else {
                auto writing = write_all(stream, gather_behind((*next)->pieces, size), options.write_stall_timeout,
                                         &sealed, &**next);
                if (!co_await std::move(writing)) co_return false;
                out.clear();
            }
            sent += size;
            continue;
        }
        // A chunk `next` gave, handed back to the body once used.
        std::optional<std::string> given;
        auto at_hand = response.stream->take_at_hand();
        if (!at_hand) {
            if (!response.stream->ready()) {
                auto writing = flush();
                if (!co_await std::move(writing)) co_return false;
            }
            auto producing = response.stream->next();
            auto next = co_await std::move(producing);
            if (!next) {
                at_hand.emplace(std::unexpected(std::move(next.error())));
            } else if (!*next) {
                at_hand.emplace(std::nullopt);
            } else {
                given = std::move(**next);
                at_hand.emplace(std::string_view(*given));
            }
        }
        if (!*at_hand) {
            whole = false;
            break;
        }
        if (!**at_hand) break;
        const std::string_view chunk = ***at_hand;
        // Copied into what goes out, or written: the body may have its memory back.
        const auto hand_back = [&response, &given] {
            if (given) response.stream->reuse(std::move(*given));
        };
        if (chunk.empty()) {
            hand_back();
            continue;
        }
        if (response.stream_length && sent + chunk.size() > *response.stream_length) {
            whole = false;
            break;
        }
        // A chunk that makes what is gathered large enough to go goes out
        // from its own memory, behind what is gathered, rather than copied.
        if (!chunked && out.size() + chunk.size() >= kHeldBackBytes) {
            const std::array<std::string_view, 1> pieces{chunk};
            auto writing = write_all(stream, gather_behind(pieces, chunk.size()), options.write_stall_timeout, &sealed);
            if (!co_await std::move(writing)) co_return false;
            out.clear();
            sent += chunk.size();
            hand_back();
            continue;
        }
        if (chunked) append_chunk_size(out, chunk.size());
        out += chunk;
        if (chunked) out += "\r\n";
        sent += chunk.size();
        hand_back();
        if (out.size() >= kHeldBackBytes) {
            auto writing = flush();
            if (!co_await std::move(writing)) co_return false;
        }
    }
    // A body that ended short of its announced length must not let the client
    // read the next response as the rest of this one.
    if (response.stream_length && sent != *response.stream_length) whole = false;
    if (chunked && whole) out += "0\r\n\r\n";
    auto writing = flush();
    const bool written = co_await std::move(writing);
    co_return written && whole && keep_alive;
}

// How long, and for how many bytes, the rest of a refused head is read and
// dropped after the answer, so that closing with unread bytes does not reset
// the connection before the client has read the answer.
constexpr auto kRefusalDrainTime = std::chrono::seconds(2);
constexpr std::size_t kRefusalDrainBytes = 1024 * 1024;

// Over TLS the connection's own shutdown drains the client's rest.
inline asio::awaitable<void> drain_after_refusal(TlsSocket& /*stream*/) { co_return; }

inline asio::awaitable<void> drain_after_refusal(beast::tcp_stream& stream) {
    beast::error_code error;
    stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, error);
    if (error) co_return;
    std::array<char, 16 * 1024> dropped;
    std::size_t total = 0;
    stream.expires_after(kRefusalDrainTime);
    while (!error && total < kRefusalDrainBytes) {
        total += co_await stream.async_read_some(asio::buffer(dropped), asio::redirect_error(asio::use_awaitable, error));
    }
    stream.expires_never();
}

// A head the server refuses (over the parser's limit, or a target the parser
// takes for none) is answered before the connection ends.
template <class Stream>
asio::awaitable<void> refuse_head(Stream& stream, GatewayError refusal, unsigned version,
                                  const HttpServeOptions& options, ResponseSpace& space) {
    HttpResponse response = refusal.into_response();
    // (Says false: the connection does not go on.)
    auto writing = write_response(stream, response, version == 10 ? 10 : 11, false, false, options, space);
    co_await std::move(writing);
    auto draining = drain_after_refusal(stream);
    co_await std::move(draining);
}

// A handler ends the connection after its response by giving it a
// "Connection: close" field (a refusal the client should retry on a fresh
// connection). The field is taken out; the head says it again as any
// closing response does.
inline bool take_connection_close(HttpResponse& response) {
    const auto before = response.headers.size();
    std::erase_if(response.headers, [](const auto& field) {
        return util::equal_ignoring_ascii_case(field.first, "connection") &&
               util::equal_ignoring_ascii_case(field.second, "close");
    });
    return response.headers.size() != before;
}

// Leaves the connection's admission when it goes: declared after the
// connection's stream, it goes before the stream closes the socket, so
// admission never shuts down a socket number that is another's by then.
struct LeaveBeforeClosing {
    ConnectionAdmission* admission;
    explicit LeaveBeforeClosing(ConnectionAdmission* leaving) : admission(leaving) {}
    LeaveBeforeClosing(const LeaveBeforeClosing&) = delete;
    LeaveBeforeClosing& operator=(const LeaveBeforeClosing&) = delete;
    ~LeaveBeforeClosing() {
        if (admission != nullptr) admission->leave();
    }
};

// Requests without a passing credential that one kept-alive connection may
// have answered within kUnheardWindow; the answer to the next one closes it.
// A client with a wrong token, a health probe or a registry client's first
// unauthenticated ask stays far below; a flood of refused requests must
// come back through a new connection, and through admission, instead.
inline constexpr std::size_t kUnheardPerWindow = 64;
inline constexpr std::chrono::seconds kUnheardWindow{10};

// The connection's admission as its requests see it: says on to the
// listener's, and notes whether the request at hand passed the credential
// check, counting those that did not.
class PacedAdmission final : public ConnectionAdmission {
public:
    explicit PacedAdmission(ConnectionAdmission& inner) : inner_(inner) {}
    bool let_in(LetInCredential credential, std::string_view holder) override {
        const bool passed = inner_.let_in(credential, holder);
        if (passed) let_in_ = true;
        return passed;
    }
    LetInAnswer let_in_or_wait(LetInCredential credential, std::string_view holder) override {
        const LetInAnswer answer = inner_.let_in_or_wait(credential, holder);
        if (answer == LetInAnswer::granted) let_in_ = true;
        return answer;
    }
    asio::awaitable<bool> let_in_waited() override {
        auto waiting = inner_.let_in_waited();
        const bool passed = co_await std::move(waiting);
        if (passed) let_in_ = true;
        co_return passed;
    }
    void answered() override {
        let_in_ = false;
        inner_.answered();
    }
    void leave() override { inner_.leave(); }
    // Whether the request at hand, answered without being let in, is one
    // too many for the window: its answer is the connection's last.
    [[nodiscard]] bool one_too_many() {
        if (let_in_) return false;
        const auto now = std::chrono::steady_clock::now();
        if (unheard_ == 0 || now - window_start_ >= kUnheardWindow) {
            window_start_ = now;
            unheard_ = 0;
        }
        return ++unheard_ > kUnheardPerWindow;
    }

private:
    ConnectionAdmission& inner_;
    bool let_in_ = false;
    std::size_t unheard_ = 0;
    std::chrono::steady_clock::time_point window_start_;
};

// Ends the connection when its response is not written whole within the
// response's time: the socket is shut down, so that a write waiting on a
// client that does not read fails at once and the connection goes. Lives on
// the connection's thread, as its timer does.
class WriteDeadline {
public:
    WriteDeadline(asio::ip::tcp::socket& socket, std::optional<std::chrono::steady_clock::duration> within) {
        if (!within) return;
        timer_.emplace(socket.get_executor(), *within);
        timer_->async_wait([fd = socket.native_handle(), armed = armed_](const boost::system::error_code& error) {
            if (!error && *armed) ::shutdown(fd, SHUT_RDWR);
        });
    }
    WriteDeadline(const WriteDeadline&) = delete;
    WriteDeadline& operator=(const WriteDeadline&) = delete;
    // (A deadline that passed just as the write ended shuts nothing down:
    // its socket may be another's by the time the timer's handler runs.)
    ~WriteDeadline() {
        *armed_ = false;
        if (timer_) timer_->cancel();
    }

private:
    std::shared_ptr<bool> armed_ = std::make_shared<bool>(true);
    std::optional<asio::steady_timer> timer_;
};

// The connection loop; returns when the connection is to be closed.
template <class Stream>
asio::awaitable<void> serve_http_stream(Stream& stream, HttpServeOptions options, const RequestHandler& handler) {
    beast::flat_buffer buffer;
    ResponseSpace space;
    std::optional<PacedAdmission> admission;
    if (options.admission != nullptr) admission.emplace(*options.admission);
    for (;;) {
        RequestParser parser;
        auto reading = read_parsed(stream, buffer, parser, ReadUntil::head, options.header_timeout);
        if (const beast::error_code error = co_await std::move(reading)) {
            if (error == http::error::header_limit || error == http::error::buffer_overflow) {
                auto refusing = refuse_head(stream, GatewayError::head_too_large(), parser.version, options, space);
                co_await std::move(refusing);
            }
            // (A control byte in the target, say.)
            if (error == http::error::bad_target) {
                auto refusing = refuse_head(stream, GatewayError::bad_request_target(), parser.version, options, space);
                co_await std::move(refusing);
            }
            co_return;
        }
        // "PRI * HTTP/2.0": the HTTP/2 connection preface.
        if (parser.version >= 20 || parser.method == "PRI") co_return;
        // (Only the gateway's connections keep to one thread each.)
        std::optional<RequestAtWork> at_work;
        if constexpr (std::is_same_v<Stream, TlsSocket>) at_work.emplace();
        HttpRequest request;
        request.method = std::move(parser.method);
        request.target = std::move(parser.target);
        request.headers = std::move(parser.fields);
        request.admission = admission ? &*admission : nullptr;
        const bool expect_continue = parser.expects_continue;
        auto reader = std::make_shared<ParserBodyReader<Stream>>(stream, buffer, parser, expect_continue, options);
        request.body = reader;
        const unsigned version = parser.version;
        bool keep_alive = parser.keep_alive();
        const bool head_only = parser.verb == http::verb::head;

        // GCC 12 may destroy temporaries of a co_await expression twice: every
        // coroutine call is built in a statement of its own.
        auto handling = handler(std::move(request));
        HttpResponse response = co_await std::move(handling);
        reader->end();
        // A body the handler left unread is not skipped over: the connection ends.
        if (!parser.is_done()) keep_alive = false;
        const bool last_answer = take_connection_close(response);
        if (last_answer) keep_alive = false;
        if (admission && admission->one_too_many()) keep_alive = false;
        // An answer whole at hand waits on its client alone: the place it
        // took goes back before it is written.
        const bool answered_first = admission && response.whole_at_hand;
        if (answered_first) admission->answered();
        bool keep = false;
        {
            const WriteDeadline deadline(beast::get_lowest_layer(stream).socket(), response.written_within);
            auto writing = write_response(stream, response, version, keep_alive, head_only, options, space);
            keep = co_await std::move(writing);
        }
        response.stream.reset();
        if (admission && !answered_first) admission->answered();
        at_work.reset();
        space.trim();
        if (last_answer) {
            auto draining = drain_after_refusal(stream);
            co_await std::move(draining);
        }
        if (!keep) co_return;
        if constexpr (std::is_same_v<Stream, TlsSocket>) stream.expect_quiet();
    }
}

}  // namespace tamber_worker::gateway::detail
