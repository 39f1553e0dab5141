/*
 * Decides whether a request's bearer token grants a transfer from this node. The token is taken
 * out of the Authorization header, split at its dot and checked against an HMAC of its payload
 * text; only then is the payload decoded and parsed, so unsigned input never reaches the JSON
 * reader. Node, destination and expiry are judged last, while the kind, repository and revision
 * are handed back as read, for the caller to compare. No state is kept between calls, and the
 * current time is passed in.
 */
#include "gateway/transfer_grant.hpp"

#include <chrono>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "tls/openssl.hpp"
#include "util/ascii.hpp"
#include "util/white_space.hpp"

namespace tamber_worker::gateway {

namespace {

constexpr std::size_t kSignatureSize = 32;

bool is_url_safe_base64_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

std::optional<std::string> decode_base64url_strict(std::string_view text) {
    // Four characters carry three bytes, so a remainder of 2 or 3 gives one or two more bytes, but
    // a single leftover character has only 6 bits, less than a byte.
    if (text.size() % 4 == 1) return std::nullopt;
    std::string standard;
    standard.reserve(text.size() + 3);
    for (const char c : text) {
        // Also refuses "=", "+" and "/", so the standard alphabet and padding below come only from
        // the translation here: a 43-character signature gets one "=" and decodes to 32 bytes.
        if (!is_url_safe_base64_char(c)) return std::nullopt;
        standard.push_back(c == '-' ? '+' : c == '_' ? '/' : c);
    }
    while (standard.size() % 4 != 0) standard.push_back('=');
    // The canonical decoder refuses non-zero unused bits.
    auto bytes = tls::base64_decode_canonical(standard);
    if (!bytes) return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
}

bool constant_time_eq(std::string_view left, std::string_view right) {
    if (left.size() != right.size()) return false;
    if (left.empty()) return true;
    return CRYPTO_memcmp(left.data(), right.data(), left.size()) == 0;
}

std::optional<TransferGrant> verify_transfer_grant(std::string_view token, std::string_view key,
                                                   std::string_view own_node_id, std::uint64_t now_ms) {
    const std::size_t dot = token.find('.');
    // Exactly one dot: none or a second one is refused.
    if (dot == std::string_view::npos || token.find('.', dot + 1) != std::string_view::npos) return std::nullopt;
    const std::string_view payload_segment = token.substr(0, dot);
    const auto signature = decode_base64url_strict(token.substr(dot + 1));
    if (!signature) return std::nullopt;

    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int mac_size = 0;
    // A key longer than the block size is hashed first, as RFC 2104 says; OpenSSL does that.
    if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
             reinterpret_cast<const unsigned char*>(payload_segment.data()), payload_segment.size(), mac,
             &mac_size) == nullptr ||
        mac_size != kSignatureSize) {
        return std::nullopt;
    }
    // The size is compared first because CRYPTO_memcmp reads 32 bytes from both sides.
    if (signature->size() != kSignatureSize ||
        CRYPTO_memcmp(signature->data(), mac, kSignatureSize) != 0) {
        return std::nullopt;
    }

    const auto payload = decode_base64url_strict(payload_segment);
    if (!payload) return std::nullopt;
    // The record reader refuses a repeated key: a signed grant must say one thing.
    auto grant = json::read_text<TransferGrant>(*payload);
    if (!grant) return std::nullopt;
    if (grant->source_node_id != own_node_id) return std::nullopt;
    if (util::trim_white_space(grant->dest_node_id).empty()) return std::nullopt;
    // The expiry is exclusive: a grant with expires_at 1000 passes at 999 and fails at 1000.
    if (grant->expires_at <= now_ms) return std::nullopt;
    return std::move(*grant);
}

std::optional<std::string> bearer_token(const HeaderList& headers) {
    const auto value = find_header(headers, "authorization");
    if (!value) return std::nullopt;
    for (const char c : *value) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte != '\t' && (byte < 0x20 || byte > 0x7e)) return std::nullopt;
    }
    // Only a space ends the scheme, so "Bearer", a tab and a token yields nothing.
    const std::size_t space = value->find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    if (!util::equal_ignoring_ascii_case(value->substr(0, space), "bearer")) return std::nullopt;
    const std::string_view token = util::trim_white_space(value->substr(space + 1));
    if (token.empty()) return std::nullopt;
    return std::string(token);
}

std::uint64_t grant_clock_now_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    // A clock set before 1970 counts as 0; the cast alone would wrap it to a huge time at which
    // grants look expired.
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace tamber_worker::gateway
