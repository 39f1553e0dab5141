// Certificate renewal: the client certificate is renewed for the same key once
// two thirds of its remaining validity have passed. The task notifies nobody;
// every controller session loads the identity directory afresh.
//
// A controller that refuses the renewal, or answers with something unusable,
// ends the process (status 1) so that the service manager restarts it with
// whatever identity is on disk. A controller that cannot be reached, times
// out or fails on its side (5xx) is asked again after a growing wait, for as
// long as the current certificate is still valid.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "enrollment/enroll_flow.hpp"
#include "node/identity.hpp"
#include "core/worker_error.hpp"

namespace tamber_worker::enrollment {

// The form of an expiry text, as the warning names it.
inline constexpr std::string_view kCertExpiryForm = "YYYY-MM-DDTHH:MM:SS[.SSS]Z";

// Seconds since the Unix epoch of "YYYY-MM-DDTHH:MM:SSZ" or
// "YYYY-MM-DDTHH:MM:SS.sssZ" (UTC, a real calendar date; the milliseconds are
// checked and ignored); nothing for any other text.
[[nodiscard]] std::optional<std::int64_t> parse_cert_expiry(std::string_view text);

// The sleep before a renewal: two thirds of the time left (rounded down to
// whole seconds), at least 1 s.
[[nodiscard]] std::chrono::seconds renewal_wait(std::int64_t expiry, std::int64_t now);

// Why one renewal did not store a new certificate.
struct RenewalFailure {
    core::WorkerError error;
    // The controller could not be reached or failed on its side; asking again may work.
    bool transient = false;
    // The certificate was obtained but could not be stored.
    bool persisting = false;
};

// One renewal for the identity loaded from `dir`: POST "/renew" over mutual
// TLS with a signing request for the existing key, then "cert.pem" and the
// expiry in "identity.json" replaced (each whole, mode 0600). The returned
// certificate must be for the worker's key; when its "not_after" is
// unreadable, the certificate's own expiry is stored instead. Returns the
// expiry stored.
[[nodiscard]] boost::asio::awaitable<std::expected<std::string, RenewalFailure>> renew_certificate(
    std::filesystem::path dir, node::WorkerIdentity identity);

struct RenewalOptions {
    // Unix time in milliseconds; empty: the system clock.
    std::function<std::int64_t()> now_ms;
    SleepFunction sleep = sleep_on_timer;
    // The wait after a transient failure, doubled after each up to the limit,
    // and never past the current certificate's expiry.
    std::chrono::milliseconds retry_first{std::chrono::seconds(5)};
    std::chrono::milliseconds retry_limit{std::chrono::minutes(5)};
    // Ends the process; empty: at once, with the status. When it returns, the task returns.
    std::function<void(int)> exit;
};

// Runs for the life of the process: sleep, renew, repeat. Every cycle starts
// from the identity files on disk. Ends the process with status 1 on a failure
// that asking again cannot mend.
[[nodiscard]] boost::asio::awaitable<void> renew_certificate_task(std::filesystem::path dir,
                                                                  RenewalOptions options = {});

}  // namespace tamber_worker::enrollment
