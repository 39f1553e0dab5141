// Enrollment tokens, and the check of the CA a controller returns.
//
// Enrollment tokens: "tb_enroll_" + a 43-character secret + "_" + the
// 43-character SPKI pin of the controller CA (97 ASCII bytes in all).
//
// The token is a secret: it is never logged, written to a file or put into an
// error text; the errors name only the rule that failed.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "protocol/enrollment.hpp"
#include "core/worker_error.hpp"

namespace tamber_worker::enrollment {

struct EnrollToken {
    // Opaque to the worker; only the whole token text goes to the controller.
    std::string token_secret;
    // The controller CA's pin, the only server the enrollment request trusts.
    std::string ca_pin;
};

// Parses the text exactly as given (the caller trims). Failures are
// `EnrollmentTokenMalformed` with "missing tb_enroll_ prefix", "wrong length",
// "missing separator" or "non-base64url content".
[[nodiscard]] std::expected<EnrollToken, core::WorkerError> parse_enroll_token(std::string_view text);

// Every byte is one of A-Z, a-z, 0-9, "-", "_" (true for the empty text).
[[nodiscard]] bool is_base64url(std::string_view text);

// Reads a discovery enrollment reply and checks that the controller returned
// the CA whose pin it announced: both the reply's `spki_pin` and the pin of
// the first certificate of its `ca` must equal `expected_pin`. Failures:
// `IdentityStore` "enroll response: {} — body={}" for a body that is not an
// `EnrollResponse`, `PinVerification` otherwise.
[[nodiscard]] std::expected<protocol::EnrollResponse, core::WorkerError> check_ca_pin(std::string_view body,
                                                                                std::string_view expected_pin);

}  // namespace tamber_worker::enrollment
