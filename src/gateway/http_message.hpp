// The HTTP requests and responses the listeners hand to their request
// handlers, kept free of the HTTP library so that handlers build cheaply: a
// request head with a body the handler may read, and a response whose body is
// either whole or streamed chunk by chunk.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace tamber_worker::gateway {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Waits until the awaiting task is cancelled.
[[nodiscard]] boost::asio::awaitable<void> wait_until_cancelled();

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
    // Completes once the client has closed or lost its connection, and never
    // while it stays, so that a handler waiting on someone else (a silent
    // engine) can give up. Watches only after the whole body was read; bytes
    // the client sends meanwhile (its next request) are kept for the server,
    // and watching ends there. Observes cancellation; by default never completes.
    [[nodiscard]] virtual boost::asio::awaitable<void> client_gone();
};

struct HttpRequest {
    std::string method;
    // The request target as sent: path and query.
    std::string target;
    HeaderList headers;
    // Never null; a request without a body reads as ended at once.
    std::shared_ptr<RequestBodyReader> body;

    [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const {
        return find_header(headers, name);
    }
    // The target without its query.
    [[nodiscard]] std::string_view path() const;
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
    // The server hands back each chunk `next` gave once it is written, for
    // a body that would rather reuse its memory than allocate anew.
    virtual void reuse(std::string&& /*chunk*/) {}

    // A body made of file regions may have the kernel send them straight from
    // the file (plain connections): the server then asks `next_region`
    // instead of `next`, never both of one body.
    [[nodiscard]] virtual bool has_file_regions() const { return false; }
    // The next region, paced as `next` would be; none at the end.
    [[nodiscard]] virtual boost::asio::awaitable<std::expected<std::optional<FileRegion>, std::string>> next_region();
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
};

}  // namespace tamber_worker::gateway
