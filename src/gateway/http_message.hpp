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

// A streamed response body. `next` gives the next chunk, none at the end, or
// an error text, after which the server closes the connection. The body is
// destroyed when the response ends in any way (sent, failed, client gone).
class ResponseBody {
public:
    virtual ~ResponseBody() = default;
    [[nodiscard]] virtual boost::asio::awaitable<std::expected<std::optional<std::string>, std::string>> next() = 0;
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
