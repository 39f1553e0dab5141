// The HTTP requests and responses the listeners hand to their request
// handlers, kept free of the HTTP library so that handlers build cheaply: a
// request head with a body the handler may read, and a response whose body is
// either whole or streamed chunk by chunk.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "gateway/byte_pieces.hpp"

namespace tamber_worker::gateway {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The first value of header `name` (compared ASCII case-insensitively), or none.
[[nodiscard]] std::optional<std::string_view> find_header(const HeaderList& headers, std::string_view name);

// A request body as the handler reads it. The server answers "100 Continue"
// before the first read when the client waits for it.
class RequestBodyReader {
public:
    virtual ~RequestBodyReader() = default;
    // The next piece of the body; an empty string at its end; the error text
    // when reading failed.
    [[nodiscard]] virtual boost::asio::awaitable<std::expected<std::string, std::string>> read_some() = 0;
    // The length the client announced, none for a chunked body.
    [[nodiscard]] virtual std::optional<std::uint64_t> announced_length() const = 0;
    // Whether a read failed because the body's whole time was up.
    [[nodiscard]] virtual bool past_deadline() const { return false; }
    // Calls `gone` (once, on the connection's executor) when the client
    // closes or loses its connection before `stop_watching`, so that a
    // handler waiting on someone else (a silent engine) can give up. Watches
    // only after the whole body was read; when the client sends more
    // meanwhile (its next request), watching ends there and the bytes stay
    // for the server. Watching costs no task and no read while the client is
    // quiet. By default `gone` is never called.
    virtual void watch_client(std::function<void()> gone);
    // Ends the watch; `gone` is not called after this.
    virtual void stop_watching() {}
};

// The credential a request passed the listener's check with: the
// controller's data token, or any other (the scrape token, a registry grant,
// a transfer grant). Part of the gateway's let-in limit is kept for the first.
enum class LetInCredential { data_token, other };

// A let-in ask's answer: let in, refused, or waiting for a place that a
// request in flight holds (see ConnectionAdmission::let_in_or_wait).
enum class LetInAnswer { granted, refused, waits };

// A connection's standing with its listener's admission (see
// gateway/admission.hpp): on its way in until a request passes the
// listener's credential check.
class ConnectionAdmission {
public:
    virtual ~ConnectionAdmission() = default;
    // The request passed the credential check with `credential`, held by
    // `holder` (a grant's destination node, the scrape token, ...; empty for
    // the data token). False when the listener lets no more connections of
    // that credential or holder in: the request must go no further, and its
    // connection is not kept.
    [[nodiscard]] virtual bool let_in(LetInCredential credential, std::string_view holder) = 0;
    // The same, but a request of another credential than the data token
    // that finds every place it could take busy with another's request in
    // flight may wait for one of them (`waits`): its handler then awaits
    // let_in_waited before going on.
    [[nodiscard]] virtual LetInAnswer let_in_or_wait(LetInCredential credential, std::string_view holder) {
        return let_in(credential, holder) ? LetInAnswer::granted : LetInAnswer::refused;
    }
    // After `waits`: true once a place came, false when none came within
    // the wait (the request then goes no further, as a refused one).
    [[nodiscard]] virtual boost::asio::awaitable<bool> let_in_waited() { co_return false; }
    // The server answered a request of the connection: wrote its response,
    // or has it whole at hand to write (see HttpResponse::whole_at_hand).
    virtual void answered() = 0;
    // The connection ends; called before its socket is closed.
    virtual void leave() = 0;
};

struct HttpRequest {
    std::string method;
    // The request target as sent: path and query.
    std::string target;
    HeaderList headers;
    // Never null; a request without a body reads as ended at once.
    std::shared_ptr<RequestBodyReader> body;
    // The connection's admission; none: every request is let in.
    ConnectionAdmission* admission = nullptr;

    [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const {
        return find_header(headers, name);
    }
    // The target without its query.
    [[nodiscard]] std::string_view path() const;
    // Called by a handler once the request's credential passed; false: the
    // request goes no further (see ConnectionAdmission::let_in).
    [[nodiscard]] bool let_in(LetInCredential credential, std::string_view holder) const {
        return admission == nullptr || admission->let_in(credential, holder);
    }
    // The same, where the handler may wait for a place (see ConnectionAdmission).
    [[nodiscard]] LetInAnswer let_in_or_wait(LetInCredential credential, std::string_view holder) const {
        return admission == nullptr ? LetInAnswer::granted : admission->let_in_or_wait(credential, holder);
    }
    [[nodiscard]] boost::asio::awaitable<bool> let_in_waited() const {
        if (admission == nullptr) co_return true;
        auto waiting = admission->let_in_waited();
        co_return co_await std::move(waiting);
    }
};

// A stretch of an open file that goes out unchanged. The descriptor belongs
// to the body that handed the region out.
struct FileRegion {
    int fd = -1;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

// A streamed response body. `next` gives the next chunk, none at the end, or
// an error text, after which the server closes the connection. The body is
// destroyed when the response ends in any way (sent, failed, client gone).
class ResponseBody {
public:
    virtual ~ResponseBody() = default;
    [[nodiscard]] virtual boost::asio::awaitable<std::expected<std::optional<std::string>, std::string>> next() = 0;
    // True when `next` would answer at once, without waiting for anyone: its
    // chunk is already at hand, or the body has ended. The server then holds
    // back what it has ready to send and sends both together; while a body
    // is not ready, everything before it goes out first. Never true for a
    // body that would wait.
    [[nodiscard]] virtual bool ready() { return false; }
    // What `next` would give at once, taken without a wait: a chunk (its bytes
    // valid until the body is used again), the end (none), or the error that
    // ends it; nothing at all when `next` would have to wait. Spares a body
    // that has its answer at hand the round through `next`.
    [[nodiscard]] virtual std::optional<std::expected<std::optional<std::string_view>, std::string>> take_at_hand() {
        return std::nullopt;
    }
    // The server hands back each chunk `next` gave once it no longer needs it
    // (written, or copied into what is written), for a body that would
    // rather reuse its memory than allocate anew.
    virtual void reuse(std::string&& /*chunk*/) {}

    // A body made of file regions may have the kernel send them straight from
    // the file (plain connections): the server then asks `next_region`
    // instead of `next`, never both of one body.
    [[nodiscard]] virtual bool has_file_regions() const { return false; }
    // The next region, paced as `next` would be; none at the end.
    [[nodiscard]] virtual boost::asio::awaitable<std::expected<std::optional<FileRegion>, std::string>> next_region();

    // A body whose chunks are pieces of memory it received (and keeps alive
    // until the server drops the chunk) has the server ask `next_pieces`
    // instead of `next`, never both of one body: each chunk goes out as one,
    // straight from its pieces, without being gathered first.
    [[nodiscard]] virtual bool has_pieces() const { return false; }
    [[nodiscard]] virtual boost::asio::awaitable<std::expected<std::optional<BytePieces>, std::string>> next_pieces();
};

struct HttpResponse {
    unsigned status = 200;
    HeaderList headers;
    // The whole body, unless `stream` is set.
    std::string body;
    std::unique_ptr<ResponseBody> stream;
    // For a streamed body: its exact length (sent with Content-Length; a body
    // that ends early aborts the connection), or none (sent chunked).
    std::optional<std::uint64_t> stream_length;
    // The answer is whole at hand: writing it waits on its client alone. The
    // connection's let-in place is then given back before it is written, so
    // that a client reading it slowly holds none meanwhile.
    bool whole_at_hand = false;
    // None: only a write that makes no progress ends the connection (see
    // HttpServeOptions::write_stall_timeout). Else the response must be
    // written whole within this, or the connection ends.
    std::optional<std::chrono::steady_clock::duration> written_within;
};

}  // namespace tamber_worker::gateway
