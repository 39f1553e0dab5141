// Enrollment: turning an enrollment token, or a controller found on the LAN
// and an administrator's approval, into a persisted worker identity.
//
// Both flows make a new key pair per attempt, talk to the controller over a
// TLS connection that trusts nothing but the expected CA pin, check that the
// CA the controller returns is the pinned one, and only then write the
// identity directory (as a set, "identity.json" last).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "protocol/enrollment.hpp"
#include "core/worker_error.hpp"

namespace tamber_worker::enrollment {

// Waits that tests shorten or record. The default sleeps on a steady timer of
// the calling coroutine's executor (and so observes its cancellation).
using SleepFunction = std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)>;
[[nodiscard]] boost::asio::awaitable<void> sleep_on_timer(std::chrono::milliseconds duration);

// Writes the identity of a successful enrollment into `identity_dir()`:
// "key.pem", "cert.pem", "ca.pem" and "identity.json" (whose controller_url is
// "wss://{host}:{port}/ws/worker"), replacing any identity there as a set.
[[nodiscard]] std::expected<void, core::WorkerError> persist_identity(std::string_view host, std::uint16_t port,
                                                                std::string_view private_key_pem,
                                                                const protocol::EnrollResponse& reply);

// Whether the first certificate of `certificate_pem` parses and carries the
// public key of the PKCS#8 key in `private_key_pem`. The error says which part
// is unusable or that they do not belong together.
[[nodiscard]] std::expected<void, std::string> check_certificate_for_key(std::string_view certificate_pem,
                                                                         std::string_view private_key_pem);

// Enrolls with a token at a controller address ("wss://host:port"): POST
// "/enroll" pinned to the token's CA pin, reply checks, persisted identity.
// A malformed token fails before anything else happens; no failure before the
// final write touches the identity directory.
[[nodiscard]] boost::asio::awaitable<std::expected<void, core::WorkerError>> enroll_with_token(std::string controller_address,
                                                                                       std::string token);

// What a discovery enrollment tells the controller about this host.
struct EnrollmentMetadata {
    std::string hostname;
    // NODE_DISPLAY_NAME when set and not empty, else the host name.
    std::string display_name;
    // "{} GPU(s)".
    std::string gpu_summary;
};

// The claim polling of an enrollment that waits for approval: the first wait,
// doubled after every "pending" or "approved" answer up to the limit.
struct ClaimPolling {
    std::chrono::milliseconds first{std::chrono::seconds(1)};
    std::chrono::milliseconds limit{std::chrono::seconds(10)};
    SleepFunction sleep = sleep_on_timer;
};

// Enrolls without a token at a controller found by LAN discovery: POST
// "/enroll/discovery" pinned to the announced pin; a pending request is then
// claimed until the controller answers with the identity, a refusal or an
// expiry. There is no deadline of our own. A refusal of tokenless enrollment
// ("rejected", or "discovery_ip_blocked") is `TokenlessEnrollmentRefused`.
[[nodiscard]] boost::asio::awaitable<std::expected<void, core::WorkerError>> enroll_via_discovery(
    EnrollmentMetadata metadata, protocol::Announce controller, std::string cluster, ClaimPolling polling = {});

// "/enroll/requests/{id}/claim" with the id percent-encoded as one path
// segment (everything but unreserved characters escaped). An id that is empty,
// "." or "..", or holds control characters is refused: it would not name
// the request it came from.
[[nodiscard]] std::expected<std::string, std::string> claim_path(std::string_view request_id);

}  // namespace tamber_worker::enrollment
