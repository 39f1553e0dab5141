/*
 * Checks a signed token and returns the grant inside it once every check has passed. The signature
 * is computed over the payload segment as received, still encoded; only then is the payload
 * decoded, read as JSON through the Codec below and checked field by field. The grant's kind,
 * hf_repo and revision are returned without being compared to anything, so matching them to the
 * request is left to the caller.
 */
#include "gateway/grants.hpp"

#include <algorithm>

#include <openssl/crypto.h>

#include "tls/openssl.hpp"
#include "util/hashing.hpp"
#include "util/json_record.hpp"
#include "util/white_space.hpp"

namespace tamber_worker::json {

// Has to stand before the read_text<TransferGrant> call below, which needs this specialization to
// be declared already.
template <>
struct Codec<gateway::TransferGrant> : RecordCodec<gateway::TransferGrant> {
    using Grant = gateway::TransferGrant;
    static constexpr std::string_view name = "struct TransferGrant";
    static constexpr auto fields = std::tuple{
        required("sourceNodeId", &Grant::source_node_id),
        required("destNodeId", &Grant::dest_node_id),
        required("kind", &Grant::kind),
        optional("hfRepo", &Grant::hf_repo),
        optional("revision", &Grant::revision),
        required("expiresAt", &Grant::expires_at),
    };
    static constexpr RecordPolicy policy{.array = ArrayForm::TrailingDefaults};
};

}  // namespace tamber_worker::json

namespace tamber_worker::gateway {

namespace {

// Unpadded base64url in canonical form: the standard alphabet's canonical
// decoder does the work once the two alphabet differences are swapped and
// the fill it expects is added; "=", "+" and "/" in the text are refused.
std::optional<std::string> decode_grant_segment(std::string_view segment) {
    // Without this a "+" would pass the swap below unchanged, and two spellings of one segment
    // would decode alike.
    if (segment.find_first_of("=+/") != std::string_view::npos) return std::nullopt;
    std::string standard(segment);
    std::ranges::replace(standard, '-', '+');
    std::ranges::replace(standard, '_', '/');
    // The outer remainder turns a fill of 4 into 0: 6 characters get two "=", 7 get one, 8 get
    // none.
    standard.append((4 - standard.size() % 4) % 4, '=');
    auto bytes = tls::base64_decode_canonical(standard);
    if (!bytes) return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
}

}  // namespace

std::optional<TransferGrant> verify_transfer_grant(std::string_view token, std::string_view key,
                                                   std::string_view own_node_id, std::uint64_t now_ms) {
    const auto dot = token.find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    const std::string_view payload_segment = token.substr(0, dot);
    const std::string_view signature_segment = token.substr(dot + 1);
    // Exactly one dot is allowed.
    if (signature_segment.find('.') != std::string_view::npos) return std::nullopt;

    // The signature is checked before the payload is parsed, so a forged
    // token costs no JSON parsing.
    const auto signature = decode_grant_segment(signature_segment);
    if (!signature) return std::nullopt;
    const auto expected = util::hmac_sha256(key, payload_segment);
    // The sizes must match first, since CRYPTO_memcmp reads expected.size() bytes from both sides.
    // Its running time does not depend on where they differ.
    if (signature->size() != expected.size() ||
        CRYPTO_memcmp(signature->data(), expected.data(), expected.size()) != 0) {
        return std::nullopt;
    }

    const auto payload = decode_grant_segment(payload_segment);
    if (!payload) return std::nullopt;
    auto grant = json::read_text<TransferGrant>(*payload);
    if (!grant) return std::nullopt;
    if (grant->source_node_id != own_node_id) return std::nullopt;
    if (util::trim_white_space(grant->dest_node_id).empty()) return std::nullopt;
    // The expiry moment itself is already too late: a grant expiring at 5000 passes at 4999 and
    // fails at 5000.
    if (grant->expires_at <= now_ms) return std::nullopt;
    return std::move(*grant);
}

}  // namespace tamber_worker::gateway
