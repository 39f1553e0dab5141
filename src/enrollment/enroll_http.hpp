// The HTTPS client of enrollment, approval polling and renewal: one POST per
// connection over the pinned TLS configuration, HTTP/1.1, no proxy of any
// kind, a 10 s limit on resolving + connecting + the TLS handshake, the
// caller's limit on the whole request, and a size budget on the response.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tls/pinned.hpp"
#include "core/worker_error.hpp"

namespace tamber_worker::enrollment {

// A transport failure of the HTTPS client: its own text and the chain of
// causes, outermost first.
struct HttpFailure {
    enum class Cause {
        Timeout,   // the client's own limit, or an I/O time-out
        TooLarge,  // a response head the client refuses as too large
        Tls,       // handshake or record-layer failure
        Io,        // an operating-system error (connect refused, reset, …)
        Other,     // malformed HTTP and anything else
    };
    struct Link {
        Cause cause = Cause::Other;
        std::string text;
    };

    std::string text;
    // The failure arose while building the client.
    bool building = false;
    std::vector<Link> causes;

    // The text followed by ": " and each cause's text.
    [[nodiscard]] std::string joined() const;
};

// The `WorkerError` of a transport failure: a time-out is `Io` "timed out"; a
// head too large is `Io` with the budget text; a building or TLS failure, or
// any mention of the pin refusal, is `Tls`; an I/O cause is `Io`; anything
// else `WebSocket`. The text is `joined()` (except for the budget case).
[[nodiscard]] core::WorkerError map_http_error(const HttpFailure& failure);

inline constexpr std::size_t kEnrollmentResponseBudget = 1024 * 1024;
inline constexpr std::chrono::seconds kEnrollmentRequestTimeout{30};
inline constexpr std::chrono::seconds kEnrollmentConnectTimeout{10};
// The failure text of a response over its budget.
inline constexpr std::string_view kResponseTooLarge = "enrollment HTTPS response exceeds 1 MiB";

struct HttpResponse {
    std::uint16_t status = 0;
    // Invalid UTF-8 replaced by U+FFFD.
    std::string body;
};

class EnrollmentHttpClient {
public:
    EnrollmentHttpClient(tls::SharedClientConfig config, std::chrono::milliseconds request_timeout,
                         std::chrono::milliseconds connect_timeout = kEnrollmentConnectTimeout)
        : config_(std::move(config)), request_timeout_(request_timeout), connect_timeout_(connect_timeout) {}

    // POSTs `body` to https://host:port{path} on a new connection and reads the
    // response within `budget` bytes: the head counts 17 bytes plus the reason
    // phrase plus, per header field, name + value + 4; the body gets the rest.
    // An overflow is `Io` with kResponseTooLarge; transport failures go through
    // `map_http_error`. A placeholder controller address fails before any
    // name lookup.
    [[nodiscard]] boost::asio::awaitable<std::expected<HttpResponse, core::WorkerError>> post(
        std::string host, std::uint16_t port, std::string path, std::string content_type, std::string body,
        std::size_t budget = kEnrollmentResponseBudget) const;

private:
    tls::SharedClientConfig config_;
    std::chrono::milliseconds request_timeout_;
    std::chrono::milliseconds connect_timeout_;
};

// A client over a copy of the pinned configuration.
[[nodiscard]] std::expected<EnrollmentHttpClient, core::WorkerError> enrollment_http_client(
    tls::SharedClientConfig config, std::chrono::milliseconds request_timeout);

// A JSON POST with a fresh client (30 s) and the 1 MiB response budget; the
// status and body text, or the failure. Each call opens its own connection.
[[nodiscard]] boost::asio::awaitable<std::expected<HttpResponse, core::WorkerError>> post_enrollment_json(
    tls::SharedClientConfig config, std::string host, std::uint16_t port, std::string path, std::string json_body);


}  // namespace tamber_worker::enrollment
