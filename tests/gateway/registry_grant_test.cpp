// Transfer grants: the one check that every defect fails alike, and the
// boundaries of the token's encoding, signature and expiry.
#include <gtest/gtest.h>

#include "gateway/transfer_grant.hpp"
#include "support/registry_grants.hpp"
#include "util/hashing.hpp"

namespace tamber_worker::gateway {
namespace {

using testing::grant_base64url;
using testing::grant_payload;
using testing::sign_grant;

// The key and the time are constants, so the expiry boundaries can be tested to the millisecond
// without the real clock.
constexpr std::string_view kGrantKey = "data-token-of-the-source";
constexpr std::uint64_t kGrantNow = 1'700'000'000'000;

// The key and the node's own id are fixed here; a case can vary only the token and the time.
std::optional<TransferGrant> check_grant(const std::string& token, std::uint64_t now = kGrantNow) {
    return verify_transfer_grant(token, kGrantKey, "node-source", now);
}

// Nothing is signed here: the given bytes are encoded as they are, which lets a case attach a
// signature of the wrong length.
std::string signed_with_segments(const std::string& payload_segment, std::string_view signature_bytes) {
    return payload_segment + "." + grant_base64url(signature_bytes);
}

TEST(TransferGrant, AValidGrantCarriesItsFieldsUntilItExpires) {
    // The grant has one millisecond to live. It is valid at kGrantNow and refused at kGrantNow +
    // 1, so the time must be strictly below the expiry.
    json::Value payload = grant_payload("node-source", "node-dest", "registry", kGrantNow + 1);
    payload["hfRepo"] = "org/model";
    // A key the reader does not know is ignored, not refused, while the absent revision reads as
    // nullopt.
    payload["unknownKey"] = 5;
    const std::string token = sign_grant(payload, kGrantKey);

    const auto grant = check_grant(token);
    ASSERT_TRUE(grant.has_value());
    EXPECT_EQ(grant->source_node_id, "node-source");
    EXPECT_EQ(grant->dest_node_id, "node-dest");
    EXPECT_EQ(grant->kind, "registry");
    EXPECT_EQ(grant->hf_repo, "org/model");
    EXPECT_EQ(grant->revision, std::nullopt);
    EXPECT_EQ(grant->expires_at, kGrantNow + 1);
    EXPECT_FALSE(check_grant(token, kGrantNow + 1).has_value()) << "a grant expiring exactly now is refused";
    EXPECT_FALSE(check_grant(token, kGrantNow + 2).has_value());
}

TEST(TransferGrant, ThePositionalFormReadsToo) {
    // The fields may also come as an array, where position takes the place of the key; the nulls
    // hold the places of optional fields.
    const json::Value payload = json::Value::array({"node-source", "node-dest", "models", nullptr, nullptr, kGrantNow + 5});
    EXPECT_TRUE(check_grant(sign_grant(payload, kGrantKey)).has_value());
}

TEST(TransferGrant, EveryDefectIsRefused) {
    const json::Value good = grant_payload("node-source", "node-dest", "registry", kGrantNow + 1000);
    const std::string token = sign_grant(good, kGrantKey);
    const std::string payload_segment = token.substr(0, token.find('.'));
    // The signature covers the base64url text of the payload, not the JSON behind it, so even
    // another encoding of the same JSON would need a new signature.
    const auto signature = util::hmac_sha256(kGrantKey, payload_segment);
    const std::string signature_bytes(reinterpret_cast<const char*>(signature.data()), signature.size());
    std::string tampered = token;
    // The replacement always differs from the character it replaces and stays within the alphabet,
    // so the text changes without becoming undecodable for its characters.
    tampered[3] = tampered[3] == 'A' ? 'B' : 'A';

    // A payload whose base64url text carries "-" or "_" so the standard
    // alphabet's "+" and "/" can be swapped in.
    json::Value odd = good;
    std::string swapped;
    for (int i = 0; i < 64 && swapped.empty(); ++i) {
        // Base64 works on groups of three bytes, so the growing run of question marks shifts the
        // tail until a suitable group lines up. Three "~" on a group boundary, for example, encode
        // as "fn5-".
        odd["pad"] = std::string(static_cast<std::size_t>(i), '?') + "~~~>>>";
        const std::string candidate = sign_grant(odd, kGrantKey);
        // The character must stand before the dot, in the payload and not merely in the signature.
        // When none is found the position is npos, the largest value, and the candidate is passed
        // over.
        if (candidate.find_first_of("-_") < candidate.find('.')) swapped = candidate;
    }
    ASSERT_FALSE(swapped.empty());
    std::ranges::replace(swapped, '-', '+');
    std::ranges::replace(swapped, '_', '/');

    json::Value negative_expiry = good;
    negative_expiry["expiresAt"] = -1;
    json::Value fractional_expiry = good;
    fractional_expiry["expiresAt"] = 1.5e12;
    json::Value missing_kind = good;
    missing_kind.erase("kind");

    // Field defects are signed with the right key, so the signature cannot be what refuses them.
    // The 31-byte and 33-byte signatures are the right 32 bytes cut or extended by one, so
    // comparing only a common prefix would accept them.
    const struct {
        std::string name;
        std::string token;
    } cases[] = {
        {"no dot", payload_segment},
        {"a third segment", token + "." + grant_base64url(signature_bytes)},
        {"padded signature", token + "="},
        {"standard alphabet", swapped},
        {"changed payload", tampered},
        {"31-byte signature", signed_with_segments(payload_segment, signature_bytes.substr(0, 31))},
        {"33-byte signature", signed_with_segments(payload_segment, signature_bytes + "x")},
        {"other key", sign_grant(good, "another key")},
        {"another source", sign_grant(grant_payload("node-other", "node-dest", "registry", kGrantNow + 1000), kGrantKey)},
        {"blank destination", sign_grant(grant_payload("node-source", " \t ", "registry", kGrantNow + 1000), kGrantKey)},
        {"negative expiry", sign_grant(negative_expiry, kGrantKey)},
        {"fractional expiry", sign_grant(fractional_expiry, kGrantKey)},
        {"missing kind", sign_grant(missing_kind, kGrantKey)},
        {"payload not JSON", signed_with_segments(grant_base64url("{not json"),
                                                  std::string_view(reinterpret_cast<const char*>(
                                                                       util::hmac_sha256(kGrantKey, grant_base64url("{not json")).data()),
                                                                   32))},
        {"empty", ""},
    };
    for (const auto& entry : cases) {
        EXPECT_FALSE(check_grant(entry.token).has_value()) << entry.name;
    }
}

}  // namespace
}  // namespace tamber_worker::gateway
