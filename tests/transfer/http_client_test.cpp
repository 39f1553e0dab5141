#include "transfer/http_client.hpp"

#include <atomic>

#include <gtest/gtest.h>

namespace tamber_worker::transfer {
namespace {

using namespace std::chrono_literals;

TEST(HttpReplies, RetryAfterIsWholeSecondsUpToFive) {
    const std::pair<std::optional<std::string_view>, std::chrono::milliseconds> cases[] = {
        {std::nullopt, 100ms}, {"0", 0ms}, {"2", 2s}, {"120", 5s}, {"1.5", 100ms},
        {"-1", 100ms}, {"Wed, 21 Oct 2015 07:28:00 GMT", 100ms}, {"99999999999999999999999", 100ms},
    };
    for (const auto& [value, delay] : cases) EXPECT_EQ(retry_after_delay(value), delay) << value.value_or("none");
}

TEST(HttpReplies, ContentRangeIsReadStrictly) {
    const auto range = parse_content_range("bytes 100-199/1000");
    ASSERT_TRUE(range.has_value());
    EXPECT_EQ(range->first, 100U);
    EXPECT_EQ(range->last, 199U);
    EXPECT_EQ(range->total, 1000U);
    EXPECT_FALSE(parse_content_range("bytes 0-9/*")->total.has_value());
    for (const char* bad : {"bytes */1000", "items 0-9/10", "bytes 9-0/10", "bytes 0-9/5", "bytes 0-9", "bytes a-9/10",
                            "bytes 0-9/10x"}) {
        EXPECT_FALSE(parse_content_range(bad).has_value()) << bad;
    }
}

// A token the header cannot carry is refused before anything is sent, in
// words that say what is wrong with it.
TEST(HttpReplies, AnAuthorizationTheHeaderCannotCarryIsRefusedByName) {
    HttpClient client{HttpClientSettings{}};
    const std::atomic<bool> stop{false};
    RangeRequester requester(client, stop, true);
    const std::pair<std::string, std::string> cases[] = {
        {"Bearer a\r\nX-Injected: 1", "the authorization value holds a line break"},
        {"Bearer a\nb", "the authorization value holds a line break"},
        {std::string("Bearer hf_a\0b", 13), "the authorization value holds a NUL byte"},
    };
    for (const auto& [authorization, error] : cases) {
        // Port 1 on loopback: a request that went out would fail otherwise.
        const auto outcome = requester.get(DownloadSource{authorization, "http://127.0.0.1:1/f"}, 0, std::nullopt,
                                           std::nullopt, [](std::span<const char>) { return true; });
        ASSERT_TRUE(outcome.failure.has_value()) << error;
        EXPECT_EQ(outcome.failure->kind, RequestFailure::Kind::Transport);
        EXPECT_EQ(outcome.failure->error, error);
    }
}

}  // namespace
}  // namespace tamber_worker::transfer
