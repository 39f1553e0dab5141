// Grant checks against tokens minted by Python's hmac and base64, and the
// Authorization header reader.
#include <gtest/gtest.h>
#include <fmt/format.h>

#include "gateway/transfer_bench.hpp"
#include "gateway/transfer_grant.hpp"

namespace tamber_worker::gateway_test {
namespace {

constexpr std::string_view kKey = "grant-key";
constexpr std::uint64_t kNow = 1'700'000'000'000;

// The outer brace pairs are format escapes for one literal brace each, so a body of "a":1 comes
// out as {"a":1}.
std::string payload_with(std::string_view body) { return fmt::format("{{{}}}", body); }

// `extra` lands directly after the expiry number, so a non-empty value has to bring its own
// leading comma.
std::string standard_payload(std::string_view extra = "") {
    return payload_with(fmt::format(R"("sourceNodeId":"self","destNodeId":"peer","kind":"models","expiresAt":{}{})",
                                    kNow + 1000, extra));
}

TEST(TransferGrant, AcceptsWhatTheControllerSignsAndNothingElse) {
    const std::string good = mint_grant_text(kKey, standard_payload(R"(,"hfRepo":"org/m","revision":"r","extra":[1])"));
    // The current time is an argument, which keeps the expiry cases independent of the real clock.
    auto grant = gateway::verify_transfer_grant(good, kKey, "self", kNow);
    ASSERT_TRUE(grant);
    EXPECT_EQ(grant->dest_node_id, "peer");
    EXPECT_EQ(grant->hf_repo, "org/m");
    EXPECT_EQ(grant->expires_at, kNow + 1000);
    // Neither repository nor revision is needed by the check itself; the array form is read too.
    EXPECT_TRUE(gateway::verify_transfer_grant(mint_grant_text(kKey, standard_payload()), kKey, "self", kNow));
    // The array form is positional: source, destination, kind, the two optional values as nulls,
    // then expiry. An expiry of kNow + 1 is the nearest one still accepted; the first refused row
    // shows that expiry equal to now is already too late.
    EXPECT_TRUE(gateway::verify_transfer_grant(
        mint_grant_text(kKey, fmt::format(R"(["self","peer","models",null,null,{}])", kNow + 1)), kKey, "self", kNow));

    const std::size_t dot = good.find('.');
    const std::string payload = good.substr(0, dot);
    const std::string signature = good.substr(dot + 1);
    std::string flipped = payload;
    // Swapping for a letter that is certain to differ changes the payload yet stays inside the
    // base64url alphabet, so the character itself gives no reason to refuse.
    flipped[3] = flipped[3] == 'A' ? 'B' : 'A';
    const std::string long_key(100, 'k');

    // Rows stop after the last field they change; the member defaults supply the right key, the
    // right node and a time before expiry.
    struct Case {
        const char* name;
        std::string token;
        std::string key = std::string(kKey);
        std::string own = "self";
        std::uint64_t now = kNow;
    };
    // The two length rows rest on 32 bytes taking 43 unpadded characters (42 x 6 + 4 = 256 bits).
    // Cutting to 42 characters leaves 252 bits, which hold 31 whole bytes, and one more character
    // makes 44, which is 264 bits or 33 bytes.
    const std::vector<Case> refused = {
        {"expiring exactly now", good, std::string(kKey), "self", kNow + 1000},
        {"expired", good, std::string(kKey), "self", kNow + 5000},
        {"another key", good, "other-key"},
        {"another source node", good, std::string(kKey), "someone-else"},
        {"padded signature", payload + "." + signature + "="},
        {"padded payload", payload + "=." + signature},
        {"plus in the signature", payload + ".+" + signature.substr(1)},
        {"slash in the signature", payload + "./" + signature.substr(1)},
        {"third segment", good + "." + signature},
        {"no dot", payload + signature},
        {"one payload character changed", flipped + "." + signature},
        {"signature of 31 bytes", payload + "." + signature.substr(0, 42)},
        {"signature of 33 bytes", payload + "." + signature + "A"},
        {"blank destination",
         mint_grant_text(kKey, payload_with(fmt::format(R"("sourceNodeId":"self","destNodeId":"  ","kind":"models","expiresAt":{})", kNow + 1)))},
        {"repeated key",
         mint_grant_text(kKey, standard_payload(R"(,"sourceNodeId":"self")"))},
        {"negative expiry",
         mint_grant_text(kKey, payload_with(R"("sourceNodeId":"self","destNodeId":"p","kind":"models","expiresAt":-1)"))},
        {"fractional expiry",
         mint_grant_text(kKey, payload_with(R"("sourceNodeId":"self","destNodeId":"p","kind":"models","expiresAt":1e20)"))},
        {"trailing text", mint_grant_text(kKey, standard_payload() + " x")},
        {"no kind", mint_grant_text(kKey, payload_with(fmt::format(R"("sourceNodeId":"self","destNodeId":"p","expiresAt":{})", kNow + 9)))},
        {"key longer than a block, signed with another", mint_grant_text(long_key, standard_payload()), long_key + "x"},
    };
    // EXPECT rather than ASSERT lets the remaining rows run after a failure, and the streamed name
    // tells which row was wrongly accepted.
    for (const Case& sample : refused) {
        EXPECT_FALSE(gateway::verify_transfer_grant(sample.token, sample.key, sample.own, sample.now)) << sample.name;
    }
    // A key longer than the hash's block is hashed first, as the other side does.
    EXPECT_TRUE(gateway::verify_transfer_grant(mint_grant_text(long_key, standard_payload()), long_key, "self", kNow));
}

TEST(TransferGrant, Base64RefusesNonZeroUnusedBits) {
    EXPECT_EQ(gateway::decode_base64url_strict("QQ"), "A");
    // Two characters carry 12 bits: one byte and four spare bits. In "QQ" (16, 16) the spare bits
    // are 0000; in "QR" (16, 17) they are 0001, so a lenient decoder would read both as "A" and
    // one value would have two spellings.
    EXPECT_FALSE(gateway::decode_base64url_strict("QR"));
    // A lone character holds six bits, too few for a byte.
    EXPECT_FALSE(gateway::decode_base64url_strict("Q"));
    // The values 62, 63 and 60 give 111110 111111 111100, which regroup to fb, ff and two zero
    // spare bits. The row also covers the two characters in which this alphabet differs from plain
    // base64.
    EXPECT_EQ(gateway::decode_base64url_strict("-_8"), std::string("\xfb\xff", 2));
}

TEST(TransferGrant, BearerTokenAndConstantTimeEquality) {
    struct Case {
        std::optional<std::string> header;
        std::optional<std::string> token;
    };
    const std::vector<Case> cases = {
        {"Bearer abc", "abc"},
        {"bearer   abc  ", "abc"},
        {"BEARER\tx y", std::nullopt},
        {"Basic dXNlcjpwYXNz", std::nullopt},
        {"Bearer", std::nullopt},
        {"Bearer    ", std::nullopt},
        {"Bearer t\x01", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const Case& sample : cases) {
        gateway::HeaderList headers = {{"Host", "x"}};
        if (sample.header) headers.emplace_back("authorization", *sample.header);
        // A second, valid header follows the sample. The expected values show that the first one
        // decides: a malformed first header gives no token instead of falling through to "second".
        headers.emplace_back("Authorization", "Bearer second");
        // The row without a header needs a list that has just Host, so the extra one is taken off
        // again.
        if (!sample.header) headers.pop_back();
        EXPECT_EQ(gateway::bearer_token(headers), sample.token) << sample.header.value_or("<none>");
    }
    EXPECT_TRUE(gateway::constant_time_eq("token", "token"));
    EXPECT_FALSE(gateway::constant_time_eq("token", "tokeN"));
    // Unequal lengths must compare as different even though the shorter text is a prefix of the
    // longer.
    EXPECT_FALSE(gateway::constant_time_eq("token", "token2"));
}

}  // namespace
}  // namespace tamber_worker::gateway_test
