/*
 * Checks that an enrollment token splits into its secret and its pin by position, and that a bad
 * token is refused with the reason for the first rule it breaks. The sample token is 97 bytes
 * long: a 10-byte prefix, 43 bytes of secret, one "_" and 43 bytes of pin. The bad tokens are
 * small changes to it, so the expected reasons also fix the order of the rules: prefix, length,
 * separator, content.
 */
#include "enrollment/enroll.hpp"

#include <gtest/gtest.h>

namespace tamber_worker {
namespace {

// Halves that use "_" and "-" themselves, so a separator search would go wrong.
const std::string kSecret = "ab_cd-ef_gh-ij_kl-mn_op-qr_st-uv_wx-yz_AB-C";
const std::string kPin = "Zz9_-_Yy8_-_Xx7_-_Ww6_-_Vv5_-_Uu4_-_Tt3_-_S";
const std::string kToken = "tb_enroll_" + kSecret + "_" + kPin;

TEST(EnrollToken, ParsesBothHalvesUnchanged) {
    // The offsets used in these tests rest on both halves being 43 bytes.
    ASSERT_EQ(kSecret.size(), 43u);
    ASSERT_EQ(kPin.size(), 43u);
    const auto token = enrollment::parse_enroll_token(kToken);
    ASSERT_TRUE(token.has_value()) << token.error().display();
    EXPECT_EQ(token->token_secret, kSecret);
    EXPECT_EQ(token->ca_pin, kPin);
}

TEST(EnrollToken, NamesTheFirstRuleThatFails) {
    std::string dash_separator = kToken;
    // Index 53 is the separator, right after the prefix and the secret; the length stays 97, so
    // the length rule passes.
    dash_separator[10 + 43] = '-';
    std::string padded_half = kToken;
    padded_half.back() = '=';
    std::string non_ascii_same_length = kToken;
    // Two bytes replace two, so the text is still 97 bytes and reaches the content rule. In the
    // table below, the same two bytes replace a single one, which makes 98 and fails on length
    // first.
    non_ascii_same_length.replace(20, 2, "\xc3\xa9");

    struct Case {
        std::string text;
        const char* reason;
    };
    const std::vector<Case> cases{
        {"", "missing tb_enroll_ prefix"},
        {"TB_ENROLL_" + kSecret + "_" + kPin, "missing tb_enroll_ prefix"},
        {kToken + "\n", "wrong length"},
        {"tb_enroll_" + kSecret + "x_" + kPin, "wrong length"},
        {"tb_enroll_" + kSecret + "_" + kPin + "=", "wrong length"},
        {"tb_enroll_" + kSecret.substr(0, 42) + "\xc3\xa9" + "_" + kPin, "wrong length"},
        {dash_separator, "missing separator"},
        {padded_half, "non-base64url content"},
        {non_ascii_same_length, "non-base64url content"},
        {"tb_enroll_" + kSecret + "_" + kPin.substr(0, 42) + "+", "non-base64url content"},
    };
    for (const Case& c : cases) {
        const auto token = enrollment::parse_enroll_token(c.text);
        ASSERT_FALSE(token.has_value()) << c.text;
        EXPECT_EQ(token.error().kind, core::WorkerError::Kind::EnrollmentTokenMalformed);
        EXPECT_EQ(token.error().display(), std::string("enrollment token malformed: ") + c.reason) << c.text;
        // The secret never travels in an error.
        EXPECT_EQ(token.error().display().find(kSecret), std::string::npos);
    }
}

TEST(Base64Url, AcceptsOnlyTheUrlSafeAlphabet) {
    // Empty text passes the alphabet check, so a length rule has to stand beside it.
    EXPECT_TRUE(enrollment::is_base64url(""));
    EXPECT_TRUE(enrollment::is_base64url("AZaz09-_"));
    for (const char* text : {"a+b", "a/b", "a=", "a b", "\xc3\xa9"}) {
        EXPECT_FALSE(enrollment::is_base64url(text)) << text;
    }
}

}  // namespace
}  // namespace tamber_worker
