/*
 * Builds signed grant tokens and Basic credentials for tests. A payload object is dumped to JSON,
 * encoded as base64url and signed, which gives "segment.signature"; the functions share no state.
 */
#include "support/registry_grants.hpp"

#include <algorithm>

#include "tls/openssl.hpp"
#include "util/hashing.hpp"

namespace tamber_worker::testing {

std::string grant_base64url(std::string_view bytes) {
    std::string text = tls::base64_encode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    // For example, the bytes fb ff encode as "+/8=" and leave here as "-_8".
    std::ranges::replace(text, '+', '-');
    std::ranges::replace(text, '/', '_');
    while (text.ends_with('=')) text.pop_back();
    return text;
}

std::string sign_grant(const json::Value& payload, std::string_view key) {
    const std::string segment = grant_base64url(json::dump(payload));
    // The MAC covers the encoded segment, not the raw JSON, so a verifier can check the text as it
    // arrived, before decoding it.
    const auto signature = util::hmac_sha256(key, segment);
    return segment + "." +
           grant_base64url(std::string_view(reinterpret_cast<const char*>(signature.data()), signature.size()));
}

json::Value grant_payload(std::string_view source, std::string_view dest, std::string_view kind,
                          std::uint64_t expires_at) {
    json::Value payload = json::Value::object();
    payload["sourceNodeId"] = source;
    payload["destNodeId"] = dest;
    payload["kind"] = kind;
    payload["expiresAt"] = expires_at;
    return payload;
}

std::string basic_authorization(std::string_view user, std::string_view password) {
    const std::string credentials = std::string(user) + ":" + std::string(password);
    return "Basic " +
           tls::base64_encode(reinterpret_cast<const unsigned char*>(credentials.data()), credentials.size());
}

}  // namespace tamber_worker::testing
