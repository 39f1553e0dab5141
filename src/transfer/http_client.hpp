// The HTTP client of one model transfer, over libcurl: every peer and upstream
// request of the model goes through it. Requests honour the proxy variables
// and the system CA store, follow redirects (never carrying the Authorization
// header to another host), and keep idle connections for reuse. One request
// runs on the calling thread, and its body is handed over chunk by chunk as
// the connection delivers it, so nothing is buffered beyond the client's
// receive buffer.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace tamber_worker::transfer {

struct HttpClientSettings {
    std::string user_agent = "tamber-worker";
    std::chrono::milliseconds connect_timeout{10'000};
    // A request or body that delivers nothing for this long fails. Time a
    // transfer spends paced by the bandwidth limiter does not count.
    std::chrono::milliseconds read_timeout{30'000};
    std::chrono::seconds tcp_keepalive{30};
    long max_idle_connections = 16;
    std::chrono::seconds idle_connection_lifetime{90};
    // Bytes the client reads from the connection at once.
    long receive_buffer = 512 * 1024;
};

// What is fetched: a URL and the Authorization value to send with it, if any.
struct DownloadSource {
    std::optional<std::string> authorization;
    std::string url;
};

// How one request failed before its body.
struct RequestFailure {
    enum class Kind {
        Unauthorized,      // 401
        Throttled,         // 429, with the delay to wait
        RangeNotHonoured,  // 416, or a range asked for and not served as asked
        Status,            // any other status outside 200-299
        Transport,         // no response head
    };
    Kind kind = Kind::Transport;
    std::chrono::milliseconds retry_delay{0};
    long status = 0;
    std::string error;
};

class HttpClient {
public:
    explicit HttpClient(HttpClientSettings settings = {});
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    [[nodiscard]] const HttpClientSettings& settings() const { return settings_; }

    struct Shared;
    [[nodiscard]] Shared& shared() { return *shared_; }

private:
    HttpClientSettings settings_;
    std::unique_ptr<Shared> shared_;
};

// One connection's worth of requests: the handle keeps its connection between
// tries. Used by one thread at a time. `stop` aborts a running request.
class RangeRequester {
public:
    // `one_connection_per_request`: HTTP/1.1 only, so that parallel parts of a
    // file each get a TCP connection of their own (HTTP/2 would multiplex them).
    RangeRequester(HttpClient& client, const std::atomic<bool>& stop, bool one_connection_per_request);
    ~RangeRequester();
    RangeRequester(const RangeRequester&) = delete;
    RangeRequester& operator=(const RangeRequester&) = delete;

    // Takes each body chunk; false ends the reading (not an error). The time
    // it spends (pacing, writing) does not count as silence of the connection.
    using Consumer = std::function<bool(std::span<const char>)>;

    struct Outcome {
        std::optional<RequestFailure> failure;  // the response was refused before its body
        std::optional<std::string> body_error;  // the body broke (after a head was accepted)
    };

    // GET of the source from `start`, to `end` (inclusive) when given. A
    // partial reply is accepted only when its Content-Range starts at `start`
    // and, when it gives a total, that total is `total`.
    [[nodiscard]] Outcome get(const DownloadSource& source, std::uint64_t start, std::optional<std::uint64_t> end,
                              std::optional<std::uint64_t> total, const Consumer& consumer);

    struct State;

private:
    std::unique_ptr<State> state_;
};

// The parsed value of a Content-Range header: "bytes FIRST-LAST/TOTAL" or "bytes FIRST-LAST/*".
struct ContentRange {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    std::optional<std::uint64_t> total;
};
[[nodiscard]] std::optional<ContentRange> parse_content_range(std::string_view value);

// The wait a 429 asks for: Retry-After in whole seconds, at most 5 s; 100 ms
// when it is missing or not a whole number.
[[nodiscard]] std::chrono::milliseconds retry_after_delay(std::optional<std::string_view> value);

}  // namespace tamber_worker::transfer
