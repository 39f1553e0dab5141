// Registry grants and Basic credentials made in the test, as the controller
// and a pulling worker make them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace tamber_worker::testing {

// Unpadded base64url of the bytes.
[[nodiscard]] std::string grant_base64url(std::string_view bytes);

// A token: the payload's JSON text and its HMAC-SHA256 under `key`.
[[nodiscard]] std::string sign_grant(const json::Value& payload, std::string_view key);

// A grant payload of the given kind, expiring at `expires_at` (ms since the epoch).
[[nodiscard]] json::Value grant_payload(std::string_view source, std::string_view dest, std::string_view kind,
                                        std::uint64_t expires_at);

// "Basic " and the standard Base64 of "user:password".
[[nodiscard]] std::string basic_authorization(std::string_view user, std::string_view password);

}  // namespace tamber_worker::testing
