/*
 * Splits an enrollment token into its secret and CA pin by fixed byte positions, and checks a
 * discovery enrollment reply against an expected CA pin. Both jobs stop at the first rule that
 * fails, so the order of the checks decides which error the caller sees. Nothing here keeps state
 * or touches the network or disk; the results are handed back for the enrollment flows to act on.
 */
#include "enrollment/enroll.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "tls/pinned.hpp"
#include "util/utf8.hpp"

namespace tamber_worker::enrollment {

namespace {

constexpr std::string_view kTokenPrefix = "tb_enroll_";
constexpr std::size_t kHalfLength = 43;
// Secret, separator and pin: 43 + 1 + 43 = 87 bytes after the prefix.
constexpr std::size_t kRemainderLength = 2 * kHalfLength + 1;

bool is_base64url_byte(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

bool is_base64url(std::string_view text) { return std::ranges::all_of(text, is_base64url_byte); }

std::expected<EnrollToken, core::WorkerError> parse_enroll_token(std::string_view text) {
    if (!text.starts_with(kTokenPrefix)) {
        return std::unexpected(core::WorkerError::token_malformed("missing tb_enroll_ prefix"));
    }
    const std::string_view remainder = text.substr(kTokenPrefix.size());
    // The exact length keeps the separator index 43 and the pin's range 44 to 86 in bounds. It
    // also rules out empty halves, which is_base64url would accept.
    if (remainder.size() != kRemainderLength) {
        return std::unexpected(core::WorkerError::token_malformed("wrong length"));
    }
    // "_" is itself a base64url character, so the separator is found by position.
    if (remainder[kHalfLength] != '_') {
        return std::unexpected(core::WorkerError::token_malformed("missing separator"));
    }
    const std::string_view secret = remainder.substr(0, kHalfLength);
    const std::string_view pin = remainder.substr(kHalfLength + 1);
    if (!is_base64url(secret) || !is_base64url(pin)) {
        return std::unexpected(core::WorkerError::token_malformed("non-base64url content"));
    }
    return EnrollToken{std::string(secret), std::string(pin)};
}

std::expected<protocol::EnrollResponse, core::WorkerError> check_ca_pin(std::string_view body,
                                                                 std::string_view expected_pin) {
    auto response = json::read_text<protocol::EnrollResponse>(body);
    if (!response) {
        return std::unexpected(
            core::WorkerError::identity_store(fmt::format("enroll response: {} — body={}", util::printable_excerpt(response.error().text()), util::printable_excerpt(body))));
    }
    // The reply's own pin field is only a statement; the check after it computes the pin from the
    // PEM itself.
    if (response->spki_pin != expected_pin) {
        return std::unexpected(
            core::WorkerError::pin_verification("controller returned a different CA than the discovery pin"));
    }
    if (tls::pem_first_certificate_pin(response->ca) != expected_pin) {
        return std::unexpected(
            core::WorkerError::pin_verification("returned CA PEM does not hash to the discovery pin"));
    }
    return std::move(*response);
}

}  // namespace tamber_worker::enrollment
